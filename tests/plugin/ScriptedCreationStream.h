// Test-only: the stream class that the stream-creating algorithm templates build in the tests. Its
// constructor, configure(), open and start follow a process-wide script, and it counts its live instances and
// its running worker threads, so that a stream or a worker that an algorithm leaks shows in the counts.
#pragma once

#include "Host/config/Properties.h"
#include "Host/data/DataList.h"
#include "Stream/core/Stream.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Veltrano::Testing
{
    struct CreationScript
    {
        bool constructorThrows = false;
        bool configureThrows = false;
        // Runs the transitions on the requesting thread, so that an exception of openImpl reaches the open
        // request instead of resolving its future to false.
        bool withoutWorker = false;
        bool openThrows = false;
        bool openResult = true;
        bool startResult = true;
        // What isCompatible answers.
        bool compatible = true;
        // Called at the start of the constructor and of openImpl (after the counts of earlier streams settled).
        std::function<void()> onConstruct;
        std::function<void()> onOpen;
    };

    class ScriptedCreationStream : public Stream
    {
    public:
        static inline CreationScript script;
        static inline std::atomic<int> liveInstances{0};
        static inline std::atomic<int> runningWorkers{0};
        // The size of the last list that isCompatible saw.
        static inline size_t lastCompatibilityListSize = 0;

        static void resetScript()
        {
            script = CreationScript();
            lastCompatibilityListSize = 0;
        }

        ScriptedCreationStream() : ScriptedCreationStream(DataList()) {}
        explicit ScriptedCreationStream(DataList data) : Stream("Scripted Creation Stream"), m_data(std::move(data))
        {
            if (script.onConstruct)
                script.onConstruct();
            if (script.constructorThrows)
                throw std::runtime_error("no such device");
            ++liveInstances;
        }

        ~ScriptedCreationStream() override
        {
            closeAsync().wait_for(std::chrono::seconds(10));
            --liveInstances;
        }

        static bool isCompatible(DataList data)
        {
            lastCompatibilityListSize = data.size();
            return script.compatible;
        }

        Data::Kind kind() const override { return Data::KIND_ANY; }
        ThreadingMode threadingMode() const override
        {
            return m_withoutWorker ? ThreadingMode::CallerThread : ThreadingMode::WorkerThread;
        }

        void configure(const Properties* record) override
        {
            if (script.configureThrows)
                throw std::runtime_error("bad configuration");
            if (record)
                received.push_back(*record);
        }
        // Writes the stream's own key only.
        void configuration(Properties* record) const override
        {
            if (record)
                record->setParam("streamKey", 7);
        }

        const DataList& data() const { return m_data; }

        // Every record configure() received, in order.
        std::vector<Properties> received;

    protected:
        bool openImpl() override
        {
            markWorker();
            if (script.onOpen)
                script.onOpen();
            if (script.openThrows)
                throw std::runtime_error("device lost");
            return script.openResult;
        }
        bool startImpl() override
        {
            markWorker();
            return script.startResult;
        }
        bool stopImpl() override { return true; }
        bool closeImpl() override { return true; }
        // Like a simulated source: asks to be called again for as long as it runs.
        NextCall doWork() override
        {
            return std::optional<TimePoint>(
                std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()) +
                std::chrono::milliseconds(2));
        }

    private:
        struct WorkerMark
        {
            WorkerMark() { ++runningWorkers; }
            ~WorkerMark() { --runningWorkers; }
        };

        // Counts the worker thread once; the count drops when the thread ends, before its join returns.
        void markWorker()
        {
            if (!m_withoutWorker)
            {
                thread_local WorkerMark mark;
                (void)mark;
            }
        }

        const bool m_withoutWorker = script.withoutWorker;
        DataList m_data;
    };
} // namespace Veltrano::Testing
