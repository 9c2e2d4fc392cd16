#include "Stream/core/TaskManager.h"

#include "Host/thread/ThreadName.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Veltrano
{
    namespace
    {
        constexpr auto kBound = std::chrono::seconds(10);

        enum class Kind
        {
            AddTask,         // runs on the pool
            Deferred,        // addFuture of a deferred std::async
            ThrowingTask,    // addTask whose callable throws
            ThrowingDeferred // deferred future whose function throws
        };
        enum class Query
        {
            IsReady,
            AllReady,
            WaitFor,
            WaitAll
        };

        const char* name(Query query)
        {
            switch (query)
            {
            case Query::IsReady:
                return "isReady";
            case Query::AllReady:
                return "allReady";
            case Query::WaitFor:
                return "waitFor";
            case Query::WaitAll:
                return "waitAll";
            }
            return "";
        }

        // The task's own exception, told apart by its type alone. The test never touches the caught object: the
        // pool thread may free it after this thread caught it, ordered only by the exception's reference count
        // inside libstdc++, which ThreadSanitizer does not see.
        class TaskFailure : public std::runtime_error
        {
        public:
            TaskFailure() : std::runtime_error("task failed") {}
        };

        struct Ran
        {
            std::atomic<bool> ran{false};
            std::thread::id thread;
            std::string threadName;
        };
    } // namespace

    // Each task kind under each query: whether the query reports the task ready, whether the task's exception
    // surfaces exactly once, and on which thread the function ran.
    TEST(TaskManagerTest, KindsAndQueries)
    {
        struct Row
        {
            Kind kind;
            Query query;
            bool throws;       // the query itself reports the task's exception
            bool runsOnCaller; // the query runs a deferred function
        };
        std::vector<Row> rows;
        for (Query query : {Query::IsReady, Query::AllReady, Query::WaitFor, Query::WaitAll})
        {
            rows.push_back({Kind::AddTask, query, false, false});
            rows.push_back({Kind::ThrowingTask, query, true, false});
            // A deferred function runs only in waitFor and waitAll, on the calling thread; the other queries
            // find it ready at once without running it.
            const bool runs = query == Query::WaitFor || query == Query::WaitAll;
            rows.push_back({Kind::Deferred, query, false, runs});
            rows.push_back({Kind::ThrowingDeferred, query, runs, runs});
        }

        for (const Row& row : rows)
        {
            SCOPED_TRACE(std::string(name(row.query)) + " kind " + std::to_string(static_cast<int>(row.kind)));
            auto ran = std::make_shared<Ran>();
            auto body = [ran, kind = row.kind]
            {
                ran->thread = std::this_thread::get_id();
                ran->threadName = Threading::currentThreadName();
                ran->ran = true;
                if (kind == Kind::ThrowingTask || kind == Kind::ThrowingDeferred)
                    throw TaskFailure();
            };

            TaskManager manager(2);
            const bool deferred = row.kind == Kind::Deferred || row.kind == Kind::ThrowingDeferred;
            const TaskManager::TaskId id =
                deferred ? manager.addFuture(std::async(std::launch::deferred, body)) : manager.addTask(body);

            auto query = [&]() -> bool
            {
                switch (row.query)
                {
                case Query::IsReady:
                    return manager.isReady(id);
                case Query::AllReady:
                    return manager.allReady();
                case Query::WaitFor:
                    manager.waitFor(id);
                    return true;
                case Query::WaitAll:
                    manager.waitAll();
                    return true;
                }
                return false;
            };

            // Ask until the task is reported ready or its exception arrives.
            int exceptions = 0;
            bool ready = false;
            const auto deadline = std::chrono::steady_clock::now() + kBound;
            while (!ready && std::chrono::steady_clock::now() < deadline)
            {
                try
                {
                    ready = query();
                }
                catch (const TaskFailure&)
                {
                    ++exceptions;
                    break;
                }
                if (!ready)
                    std::this_thread::yield();
            }
            EXPECT_EQ(exceptions, row.throws ? 1 : 0);
            // Asked again, the query finds the task finished and stays quiet.
            EXPECT_NO_THROW(EXPECT_TRUE(query()));

            if (deferred && !row.runsOnCaller)
            {
                EXPECT_FALSE(ran->ran) << "a deferred function ran on a query that must not run it";
                // waitAll runs it, here, and reports its exception once.
                if (row.kind == Kind::ThrowingDeferred)
                    EXPECT_THROW(manager.waitAll(), TaskFailure);
                else
                    EXPECT_NO_THROW(manager.waitAll());
                EXPECT_TRUE(ran->ran);
                EXPECT_EQ(ran->thread, std::this_thread::get_id());
            }
            EXPECT_NO_THROW(manager.waitAll());
            EXPECT_TRUE(manager.allReady());
            EXPECT_TRUE(manager.isReady(id));

            ASSERT_TRUE(ran->ran);
            if (deferred)
            {
                EXPECT_EQ(ran->thread, std::this_thread::get_id());
            }
            else
            {
                EXPECT_NE(ran->thread, std::this_thread::get_id());
                EXPECT_EQ(ran->threadName, "TaskManager");
            }
        }
    }

    TEST(TaskManagerTest, NewManagerAndUnknownIdsAreReady)
    {
        TaskManager manager(1, "Recorder");
        EXPECT_TRUE(manager.allReady());
        EXPECT_TRUE(manager.isReady(TaskManager::TaskId(0)));
        EXPECT_TRUE(manager.isReady(TaskManager::TaskId(-5)));
        manager.waitAll();
        manager.waitFor(TaskManager::TaskId(12));
        EXPECT_EQ(manager.numThreads(), 1);

        TaskManager named("Finisher");
        EXPECT_GE(named.numThreads(), 1);
        EXPECT_EQ(TaskManager(3).numThreads(), 3);
    }

    TEST(TaskManagerTest, IdsCountUpAndFuturesFromElsewhereAreTracked)
    {
        TaskManager manager(2);
        std::promise<void> gate;
        const auto first = manager.addFuture(gate.get_future());
        const auto second = manager.addTask([] {});
        EXPECT_EQ(first.value, 0);
        EXPECT_EQ(second.value, 1);
        EXPECT_FALSE(manager.isReady(first));
        EXPECT_FALSE(manager.allReady());
        // A future made elsewhere notifies nobody; waitFor finds it by looking again.
        auto waiter = std::async(std::launch::async, [&] { manager.waitFor(first); });
        gate.set_value();
        ASSERT_EQ(waiter.wait_for(kBound), std::future_status::ready);
        EXPECT_TRUE(manager.isReady(first));
        manager.waitAll();
        EXPECT_TRUE(manager.allReady());
    }

    // Before the fix a task still running when its manager was destroyed notified a freed condition
    // variable. The destructor now finishes and joins the pool first.
    TEST(TaskManagerTest, DestroyedWhileATaskRuns)
    {
        auto manager = std::make_unique<TaskManager>(2);
        std::promise<void> started;
        auto finished = std::make_shared<std::atomic<bool>>(false);
        manager->addTask(
            [&started, finished]
            {
                started.set_value();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                *finished = true;
            });
        ASSERT_EQ(started.get_future().wait_for(kBound), std::future_status::ready);
        manager.reset();
        EXPECT_TRUE(*finished);
    }
} // namespace Veltrano
