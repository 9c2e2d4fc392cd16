// Test-only helpers of the recorder tests: a frame without payload, a test clock for every host Timer,
// injected memory-usage ratios and a save held open by the exporter's hook.
#pragma once

#include "Stream/core/StreamData.h"

#include "Host/core/Platform.h"
#include "Host/core/Timer.h"
#include "Host/file/BackgroundExporter.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <mutex>
#include <vector>

namespace Veltrano::Testing
{
    class PlainFrame : public StreamData
    {
    public:
        explicit PlainFrame(Stream* stream, uint64_t device = 0, uint64_t arrival = 0) : StreamData(stream)
        {
            setTimestampDevice(device);
            setTimestampArrival(arrival);
        }
        std::unique_ptr<StreamData> clone() const override { return std::make_unique<PlainFrame>(*this); }
    };

    // While it lives, every Timer reads this clock, advanced only by advance().
    class TestClock
    {
    public:
        TestClock()
        {
            Timer::setClockForTesting([this] { return std::chrono::steady_clock::time_point(
                                                   std::chrono::milliseconds(m_ms.load())); });
        }
        ~TestClock() { Timer::setClockForTesting({}); }
        void advance(int64_t ms) { m_ms += ms; }

    private:
        std::atomic<int64_t> m_ms{1000};
    };

    // While it lives, memory queries answer the given ratios in turn (the last one repeats).
    class InjectedMemoryUsage
    {
    public:
        explicit InjectedMemoryUsage(std::vector<double> ratios) : m_ratios(std::move(ratios))
        {
            Platform::setMemoryUsageForTesting([this] {
                std::lock_guard<std::mutex> lock(m_mutex);
                const double r = m_ratios.at(std::min(m_next, m_ratios.size() - 1));
                ++m_next;
                return r;
            });
        }
        ~InjectedMemoryUsage() { Platform::setMemoryUsageForTesting({}); }
        size_t queries() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_next;
        }

    private:
        mutable std::mutex m_mutex;
        std::vector<double> m_ratios;
        size_t m_next = 0;
    };
}

#include <filesystem>
#include <string>
#include <unistd.h>

namespace Veltrano::Testing
{
    // A fresh directory per test, removed with its content afterwards.
    // Holds the next save of any exporter until release() (or 20 s), then lets it succeed, or fail with
    // `failure` when that is not empty; waitStarted() returns once the save waits.
    class HeldSave
    {
    public:
        explicit HeldSave(std::string failure = "")
        {
            std::shared_future<void> released = m_release.get_future().share();
            BackgroundExporter::setNextSaveHook([this, released, failure](const std::string&) {
                m_started.set_value();
                released.wait_for(std::chrono::seconds(20));
                return failure;
            });
        }
        ~HeldSave()
        {
            release();
            BackgroundExporter::setNextSaveHook({});
        }
        bool waitStarted()
        {
            return m_startedFuture.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        }
        void release()
        {
            if (!m_released)
                m_release.set_value();
            m_released = true;
        }

    private:
        std::promise<void> m_started;
        std::future<void> m_startedFuture = m_started.get_future();
        std::promise<void> m_release;
        bool m_released = false;
    };

    // Fails every save of any exporter with `failure` until release(), counting them; the saves after it succeed.
    class FailingSaves
    {
    public:
        explicit FailingSaves(std::string failure) : m_state(std::make_shared<State>())
        {
            m_state->failure = std::move(failure);
            arm(m_state);
        }
        ~FailingSaves() { release(); }
        FailingSaves(const FailingSaves&) = delete;
        FailingSaves& operator=(const FailingSaves&) = delete;
        void release()
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            m_state->released = true;
            BackgroundExporter::setNextSaveHook({});
        }
        int failed() const
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            return m_state->failed;
        }

    private:
        struct State
        {
            std::mutex mutex;
            std::string failure;
            bool released = false; // guarded by mutex
            int failed = 0;        // guarded by mutex
        };
        // The exporter takes a hook for one save: each failure sets the next.
        static void arm(const std::shared_ptr<State>& state)
        {
            BackgroundExporter::setNextSaveHook([state](const std::string&) {
                std::lock_guard<std::mutex> lock(state->mutex);
                if (state->released)
                    return std::string();
                ++state->failed;
                arm(state);
                return state->failure;
            });
        }
        std::shared_ptr<State> m_state;
    };

    class TempDir
    {
    public:
        explicit TempDir(const std::string& tag)
        {
            char pattern[] = "/tmp/veltrano-recording-XXXXXX";
            const char* made = ::mkdtemp(pattern);
            m_path = std::string(made ? made : "/tmp") + "/" + tag;
            std::filesystem::create_directories(m_path);
        }
        ~TempDir()
        {
            std::error_code ignored;
            std::filesystem::remove_all(std::filesystem::path(m_path).parent_path(), ignored);
        }
        const std::string& path() const { return m_path; }
        std::string file(const std::string& name) const { return m_path + "/" + name; }

    private:
        std::string m_path;
    };
}

#include "Host/testing/TestPaths.h"

#include <cstdlib>

namespace Veltrano::Testing
{
    // Runs the independent reader (tests/host/vlo_reader.py) on a file; its exit status (0: all checks hold).
    inline int runVloReader(const std::string& arguments)
    {
        const std::string command = std::string(VELTRANO_PYTHON) + " " + sourcePath("tests/host/vlo_reader.py") +
                                    " " + arguments + " > /dev/null";
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
}
