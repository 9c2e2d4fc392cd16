// Test-only: a stream whose ...Impls and doWork() follow scripts (results, throws, gates), and which records
// every call and every announcement with the thread it ran on. The record lives in a shared Recorder, so an
// impl that is still running while the subclass part is destroyed (destruction tests) touches only live state.
#pragma once

#include "Stream/core/Stream.h"

#include "Host/thread/ThreadName.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Veltrano::Testing
{
    using namespace std::chrono_literals;

    // Generous bound for every wait of the tests: long enough for a loaded sanitizer run, short enough to fail.
    constexpr std::chrono::seconds waitBound(10);

    class TestFrame : public StreamData
    {
    public:
        explicit TestFrame(Stream* stream, uint64_t arrival = 0, uint64_t device = 0) : StreamData(stream)
        {
            setTimestampArrival(arrival);
            setTimestampDevice(device);
        }
        std::unique_ptr<StreamData> clone() const override { return std::make_unique<TestFrame>(*this); }

        int payload = 0;
    };

    struct Call
    {
        std::string name;
        std::thread::id thread;
        std::string threadName;
    };

    struct Announcement
    {
        Stream::StateChange change;
        std::thread::id thread;
    };

    // A one-shot gate: the scripted code reports that it arrived and waits (bounded) to be released.
    class Gate
    {
    public:
        void arriveAndWait()
        {
            m_arrived.set_value();
            m_release.wait_for(waitBound);
        }
        // Reports the arrival without waiting for the release.
        void arrive() { m_arrived.set_value(); }
        bool waitArrived() { return m_arrivedFuture.wait_for(waitBound) == std::future_status::ready; }
        void release() { m_releasePromise.set_value(); }

    private:
        std::promise<void> m_arrived;
        std::shared_future<void> m_arrivedFuture = m_arrived.get_future().share();
        std::promise<void> m_releasePromise;
        std::shared_future<void> m_release = m_releasePromise.get_future().share();
    };

    class Recorder : public SignalReceiver
    {
    public:
        ~Recorder() override { disconnectAll(); }

        void listenTo(Stream& stream)
        {
            stream.signalStateChanged.connect(this, [this](Stream::StateChange change) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_announcements.push_back({change, std::this_thread::get_id()});
                m_changed.notify_all();
            });
        }

        void recordCall(const std::string& name)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_calls.push_back({name, std::this_thread::get_id(), Threading::currentThreadName()});
            if (name == "doWork")
                m_workTimes.push_back(std::chrono::steady_clock::now());
            m_changed.notify_all();
        }

        std::vector<Call> calls() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            std::vector<Call> out;
            for (const auto& c : m_calls)
                if (c.name != "doWork")
                    out.push_back(c);
            return out;
        }

        std::vector<std::string> callNames() const
        {
            std::vector<std::string> names;
            for (const auto& c : calls())
                names.push_back(c.name);
            return names;
        }

        std::vector<Announcement> announcements() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_announcements;
        }

        std::vector<Stream::StateChange> changes() const
        {
            std::vector<Stream::StateChange> out;
            for (const auto& a : announcements())
                out.push_back(a.change);
            return out;
        }

        size_t workCount() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_workTimes.size();
        }

        std::vector<std::chrono::steady_clock::time_point> workTimes() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_workTimes;
        }

        // Waits until doWork() has been called `count` times in all; false when the time ran out.
        bool waitForWork(size_t count, std::chrono::milliseconds timeout = waitBound)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_changed.wait_for(lock, timeout, [&] { return m_workTimes.size() >= count; });
        }

        void clear()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_calls.clear();
            m_announcements.clear();
            m_workTimes.clear();
        }

    private:
        mutable std::mutex m_mutex;
        std::condition_variable m_changed;
        std::vector<Call> m_calls;
        std::vector<Announcement> m_announcements;
        std::vector<std::chrono::steady_clock::time_point> m_workTimes;
    };

    class ScriptedStream : public Stream
    {
    public:
        using Script = std::function<bool()>;
        using WorkScript = std::function<NextCall()>;

        explicit ScriptedStream(const std::string& name = "ScriptedStream", bool withWorker = true,
                                std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>())
            : Stream(name)
            , m_recorder(std::move(recorder))
            , m_withWorker(withWorker)
        {
            m_recorder->listenTo(*this);
        }

        // Closes as a subclass must, unless a test wants to see what the base destructor says.
        ~ScriptedStream() override
        {
            if (closeOnDestruction)
                closeAsync().wait_for(waitBound);
        }

        // An impl without script succeeds (open, close, start, stop) or keeps the base default (pause, resume).
        void setScript(const std::string& impl, Script script)
        {
            std::lock_guard<std::mutex> lock(m_scriptMutex);
            m_scripts[impl] = std::move(script);
        }
        void setResult(const std::string& impl, bool result)
        {
            setScript(impl, [result] { return result; });
        }
        void clearScripts()
        {
            std::lock_guard<std::mutex> lock(m_scriptMutex);
            m_scripts.clear();
        }
        // Without a work script doWork() answers "no further calls".
        void setWork(WorkScript work)
        {
            std::lock_guard<std::mutex> lock(m_scriptMutex);
            m_work = std::move(work);
        }
        void setWorksWhilePaused(bool value) { m_worksWhilePaused = value; }
        // Takes effect when the worker starts.
        void setRequiresOpenGl(bool value) { m_requiresOpenGl = value; }

        Recorder& recorder() { return *m_recorder; }
        std::shared_ptr<Recorder> sharedRecorder() { return m_recorder; }

        using Stream::changeState;
        using Stream::rescheduleWork;

        Data::Kind kind() const override { return Data::KIND_ANY; }
        ThreadingMode threadingMode() const override
        {
            return m_withWorker ? Stream::threadingMode() : ThreadingMode::CallerThread;
        }

        bool closeOnDestruction = true;

    protected:
        bool openImpl() override { return run("open", [] { return true; }); }
        bool closeImpl() override { return run("close", [] { return true; }); }
        bool startImpl() override { return run("start", [] { return true; }); }
        bool stopImpl() override { return run("stop", [] { return true; }); }
        bool pauseImpl() override { return run("pause", [this] { return Stream::pauseImpl(); }); }
        bool resumeImpl() override { return run("resume", [this] { return Stream::resumeImpl(); }); }
        bool worksWhilePaused() const override { return m_worksWhilePaused; }
        bool workerThreadRequiresOpenGl() const override { return m_requiresOpenGl; }

        NextCall doWork() override
        {
            m_recorder->recordCall("doWork");
            WorkScript work;
            {
                std::lock_guard<std::mutex> lock(m_scriptMutex);
                work = m_work;
            }
            return work ? work() : NextCall();
        }

    private:
        template <typename Default>
        bool run(const std::string& impl, Default fallback)
        {
            // Copies out what it needs first: the script may block while the subclass part goes away.
            auto recorder = m_recorder;
            recorder->recordCall(impl);
            Script script;
            {
                std::lock_guard<std::mutex> lock(m_scriptMutex);
                auto it = m_scripts.find(impl);
                if (it != m_scripts.end())
                    script = it->second;
            }
            return script ? script() : fallback();
        }

        std::shared_ptr<Recorder> m_recorder;
        const bool m_withWorker;
        std::atomic<bool> m_worksWhilePaused{false};
        std::atomic<bool> m_requiresOpenGl{false};
        std::mutex m_scriptMutex;
        std::map<std::string, Script> m_scripts;
        WorkScript m_work;
    };

    inline bool isReady(const std::shared_future<bool>& future, std::chrono::milliseconds timeout = waitBound)
    {
        return future.valid() && future.wait_for(timeout) == std::future_status::ready;
    }
}
