// Test-only: a stream group built like the simulated one (a tracking stream that is also a StreamGroup and
// emits compound frames from doWork), with scriptable transitions; a tracking substream that records the
// thread that destroys it; a pausable scripted stream for wrappers; and an ordered log of what reached which
// signal, from any thread.
#pragma once

#include "Stream/core/StreamGroup.h"
#include "Stream/core/TrackingStream.h"
#include "Stream/core/TrackingSubstream.h"

#include "ScriptedStream.h"

#include <deque>

namespace Veltrano::Testing
{
    // Ordered record of events from any thread, with the thread each one happened on.
    class EventLog
    {
    public:
        // Text and thread id go in under one lock, so index i in both vectors describes the same
        // event; threadOf relies on that.
        void add(const std::string& text)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back(text);
            m_threads.push_back(std::this_thread::get_id());
            m_changed.notify_all();
        }
        std::vector<std::string> events() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_events;
        }
        // Returns the thread of the first event with this text, so a repeated event reports its
        // earliest thread. An unlogged text gives the default id, which no running thread has;
        // contains builds on that.
        std::thread::id threadOf(const std::string& text) const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (size_t i = 0; i < m_events.size(); ++i)
                if (m_events[i] == text)
                    return m_threads[i];
            return {};
        }
        bool contains(const std::string& text) const { return threadOf(text) != std::thread::id(); }
        bool waitFor(const std::string& text)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // The predicate is checked before sleeping, so an event logged before the call counts
            // at once. Returns false if the text has not appeared within waitBound.
            return m_changed.wait_for(
                lock, waitBound, [&] { return std::find(m_events.begin(), m_events.end(), text) != m_events.end(); });
        }
        void clear()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.clear();
            m_threads.clear();
        }

    private:
        mutable std::mutex m_mutex;
        std::condition_variable m_changed;
        std::vector<std::string> m_events;
        std::vector<std::thread::id> m_threads;
    };

    class TestGroup : public TrackingStream, public StreamGroup<TestGroup>
    {
    public:
        using Script = std::function<bool()>;

        explicit TestGroup(bool pausing = true) : TrackingStream("Test group"), m_pausing(pausing) {}
        // Closing is waited for here because afterwards the scripts and the mutex are destroyed
        // and virtual calls no longer reach closeImpl of this class.
        ~TestGroup() override { closeAsync().wait_for(waitBound); }

        using StreamGroup::emitMainAndSubSignals;

        // Hands the emission to doWork (the group must be running); the future is ready once it was made.
        std::shared_future<void> emitOnWorker(std::shared_ptr<const CompoundStreamData> data, bool emitSubstreams)
        {
            auto promise = std::make_shared<std::promise<void>>();
            // The future must be taken before the promise is moved into the queue below. If the
            // group is destroyed with the emission still queued, the promise dies unset and the
            // future becomes ready with a broken_promise error.
            std::shared_future<void> done = promise->get_future().share();
            std::lock_guard<std::mutex> lock(m_mutex);
            m_emissions.push_back({std::move(data), emitSubstreams, std::move(promise)});
            return done;
        }

        // An impl without script succeeds.
        void setScript(const std::string& impl, Script script)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Replaces an earlier script for the same impl. The key must be one of the strings
            // passed to run, such as "open" or "pause"; another key is stored but never looked up.
            m_scripts[impl] = std::move(script);
        }

        // Holds the default id until doWork has run for the first time.
        std::thread::id workerId() const { return m_workerId.load(); }

        bool supportsPausing() const override { return m_pausing; }

    protected:
        bool openImpl() override { return run("open"); }
        bool closeImpl() override { return run("close"); }
        bool startImpl() override { return run("start"); }
        bool stopImpl() override { return run("stop"); }
        bool pauseImpl() override { return run("pause"); }
        bool resumeImpl() override { return run("resume"); }

        NextCall doWork() override
        {
            m_workerId = std::this_thread::get_id();
            std::optional<Emission> emission;
            {
                // The lock covers only the dequeue. Emitting happens after it is released, so a
                // slot may call emitOnWorker or setScript without locking the non-recursive mutex
                // twice.
                std::lock_guard<std::mutex> lock(m_mutex);
                if (!m_emissions.empty())
                {
                    emission = std::move(m_emissions.front());
                    // One emission is taken per call, in the order queued: three queued emissions
                    // need three doWork calls.
                    m_emissions.pop_front();
                }
            }
            if (emission)
            {
                emitMainAndSubSignals(emission->data, emission->emitSubstreams);
                emission->done->set_value();
            }
            // Asks to be called again one millisecond from now even when idle, since emitOnWorker
            // only queues and wakes nobody.
            return NextCall(std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()) +
                            std::chrono::milliseconds(1));
        }

    private:
        struct Emission
        {
            std::shared_ptr<const CompoundStreamData> data;
            bool emitSubstreams;
            std::shared_ptr<std::promise<void>> done;
        };

        bool run(const std::string& impl)
        {
            // The script is copied under the lock and called without it, so it may block or
            // replace scripts while doWork and emitOnWorker still get the mutex. Its return value
            // becomes the result of the impl.
            Script script;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                auto it = m_scripts.find(impl);
                if (it != m_scripts.end())
                    script = it->second;
            }
            return script ? script() : true;
        }

        const bool m_pausing;
        // Guards m_scripts and m_emissions; m_workerId is atomic and read without it.
        std::mutex m_mutex;
        std::map<std::string, Script> m_scripts;
        std::deque<Emission> m_emissions;
        std::atomic<std::thread::id> m_workerId{};
    };

    // A tracking substream that logs "destroyed:<name>" on the destroying thread.
    class LoggedTrackingSubstream : public TrackingSubstream
    {
    public:
        LoggedTrackingSubstream(StreamGroupBase* parent, const std::string& name, std::shared_ptr<EventLog> log)
            : TrackingSubstream(parent, name), m_log(std::move(log))
        {
        }
        ~LoggedTrackingSubstream() override
        {
            m_log->add("destroyed:" + name());
            closeAlone();
        }

    private:
        // Shared with the test, so the log can still be read after the substream is gone.
        std::shared_ptr<EventLog> m_log;
    };

    // A scripted stream whose pause and resume succeed, when it says it can pause.
    class PausableStream : public ScriptedStream
    {
    public:
        explicit PausableStream(bool pausing = true, const std::string& name = "Wrapped")
            : ScriptedStream(name), m_pausing(pausing)
        {
            // Without pausing no results are set here, and pause and resume keep whatever
            // ScriptedStream does by default.
            if (pausing)
            {
                setResult("pause", true);
                setResult("resume", true);
            }
        }
        bool supportsPausing() const override { return m_pausing; }

    private:
        const bool m_pausing;
    };

    inline bool waitReady(const std::shared_future<void>& future)
    {
        // Ready also covers a future that holds an exception; only get() tells that apart from a
        // made emission.
        return future.wait_for(waitBound) == std::future_status::ready;
    }
}
