// Work handed to another thread logs for the owner it is done for: a pool's task for whoever queued it, a queue's
// processing for the one that made the queue, a slot for the one that connected it, a timer's callback for the one
// that made the timer, a command for the main thread for whoever queued it. The thread that delivers or runs the
// work has an owner of its own in each case, so a line that took the deliverer's owner would show.
#include "Host/core/LogObservers.h"
#include "Host/core/LogOwner.h"
#include "Host/thread/MainThread.h"
#include "Host/thread/PlaybackTimer.h"
#include "Host/thread/ThreadPool.h"
#include "Stream/core/BackgroundThreadQueue.h"
#include "Stream/core/Signal.h"
#include "Stream/core/TaskManager.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Veltrano;

namespace
{
    constexpr auto kWait = std::chrono::seconds(30);
    const char* const kCategory = "LogOwnerHandOverTest";

    // The owner each line of the test's category was logged for, by its text, and a future for each awaited text.
    class Owners
    {
    public:
        Owners()
            : m_id(LogObservers::add(
                  [this](const Log::Record& record)
                  {
                      if (record.category != kCategory)
                          return;
                      std::lock_guard<std::mutex> lock(m_mutex);
                      auto& line = m_lines[record.message];
                      if (line.seen)
                          return;
                      line.seen = true;
                      line.owner.set_value(record.owner);
                  }))
        {
        }
        ~Owners() { LogObservers::remove(m_id); }
        Owners(const Owners&) = delete;
        Owners& operator=(const Owners&) = delete;

        std::shared_future<const void*> of(const std::string& text)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_lines[text].future;
        }

    private:
        struct Line
        {
            std::promise<const void*> owner;
            std::shared_future<const void*> future = owner.get_future().share();
            bool seen = false;
        };
        std::mutex m_mutex;
        std::map<std::string, Line> m_lines;
        int m_id;
    };

    void logLine(const std::string& text)
    {
        VELTRANO_LOG(4, kCategory, text);
    }

    // Runs `body` on a thread of its own in the scope of `owner`, and waits for it.
    void onThreadFor(const void* owner, const std::function<void()>& body)
    {
        std::thread([owner, &body] {
            LogOwner::Scope scope(owner);
            body();
        }).join();
    }

    struct Payload
    {
        std::string text;
    };

    class LoggingConsumer : public BackgroundThreadConsumer<Payload>
    {
    public:
        void process(TimestampedPayload<Payload> payload) override { logLine(payload.payload->text); }
    };

    // The owners of a case: `maker` makes the thing (a queue, a timer) or connects the slot; `deliverer` hands work
    // to it; the line must name `expected`.
    const char kMaker = 'm';
    const char kDeliverer = 'd';
    const void* const maker = &kMaker;
    const void* const deliverer = &kDeliverer;
} // namespace

// Each case hands one line's work over and names the owner the line must be logged for.
TEST(LogOwnerHandOver, WorkLogsForTheOwnerItIsDoneFor)
{
    Owners owners;

    struct Case
    {
        const char* name;
        // Hands the line `name` over; returns once it may have been logged (the wait is bounded below).
        std::function<void(const std::string&)> handOver;
        const void* expected;
    };
    Threading::ThreadPool pool(2);
    TaskManager tasks(2, "HandOverTasks");
    LoggingConsumer consumer;
    std::unique_ptr<BackgroundThreadQueue<Payload>> queue;
    {
        LogOwner::Scope scope(maker);
        queue = std::make_unique<BackgroundThreadQueue<Payload>>(&consumer, 4);
    }
    SignalImpl<true, std::string> connectedByTheMaker;
    SignalImpl<true, std::string> connectedByNoOwner;
    {
        LogOwner::Scope scope(maker);
        connectedByTheMaker.connect([](std::string text) { logLine(text); });
    }
    connectedByNoOwner.connect([](std::string text) { logLine(text); });
    std::unique_ptr<Threading::PlaybackTimer> timer;
    {
        LogOwner::Scope scope(maker);
        timer = std::make_unique<Threading::PlaybackTimer>();
    }
    std::promise<std::string> timerText;
    std::shared_future<std::string> timerTextFuture = timerText.get_future().share();
    timer->setCallback([timerTextFuture](uint64_t) { logLine(timerTextFuture.get()); });
    timer->setRangeTimestamps({0.0});

    const std::vector<Case> cases{
        // A pool's workers are shared: each task logs for whoever queued it.
        {"pool task queued by the deliverer",
         [&](const std::string& text) { onThreadFor(deliverer, [&] { pool.enqueue([text] { logLine(text); }); }); },
         deliverer},
        {"pool task queued by the maker",
         [&](const std::string& text) { onThreadFor(maker, [&] { pool.enqueue([text] { logLine(text); }); }); },
         maker},
        {"task manager task queued by the deliverer",
         [&](const std::string& text) { onThreadFor(deliverer, [&] { tasks.addTask([text] { logLine(text); }); }); },
         deliverer},
        // The queue's consumer works for the one that made the queue, not for the thread that delivers frames.
        {"queue task delivered by the deliverer",
         [&](const std::string& text)
         {
             onThreadFor(deliverer,
                         [&]
                         {
                             queue->start(false);
                             queue->enqueue({0, 0, std::make_shared<Payload>(Payload{text})});
                         });
         },
         maker},
        // A slot runs for the one that connected it; one connected outside every owner runs for the emitter.
        {"slot connected by the maker, emitted by the deliverer",
         [&](const std::string& text) { onThreadFor(deliverer, [&] { connectedByTheMaker.emitSignal(text); }); },
         maker},
        {"slot connected by no owner, emitted by the deliverer",
         [&](const std::string& text) { onThreadFor(deliverer, [&] { connectedByNoOwner.emitSignal(text); }); },
         deliverer},
        // The timer's thread plays for the one that made the timer, whoever starts it.
        {"timer started by the deliverer",
         [&](const std::string& text)
         {
             timerText.set_value(text);
             onThreadFor(deliverer, [&] { timer->start(0); });
         },
         maker},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::shared_future<const void*> owner = owners.of(c.name);
        c.handOver(c.name);
        ASSERT_EQ(owner.wait_for(kWait), std::future_status::ready);
        EXPECT_EQ(owner.get(), c.expected);
    }
    queue->stop();
    timer->stop();
}

// A command queued for the main thread, at once or after a delay, logs for whoever queued it, not for what the
// main thread does meanwhile.
TEST(LogOwnerHandOver, MainThreadCommandsLogForWhoeverQueuedThem)
{
    int argc = 1;
    char name[] = "LogOwnerHandOverTest";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    Owners owners;
    const std::shared_future<const void*> now = owners.of("main thread command");
    const std::shared_future<const void*> later = owners.of("main thread command after a delay");
    QEventLoop loop;
    onThreadFor(deliverer,
                [&]
                {
                    QtHelpers::runOnMainThread([] { logLine("main thread command"); });
                    QtHelpers::runOnMainThread(
                        [&loop]
                        {
                            logLine("main thread command after a delay");
                            loop.quit();
                        },
                        20);
                });
    LogOwner::Scope mainThreadWork(maker);
    QTimer::singleShot(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kWait).count()), &loop,
                       &QEventLoop::quit);
    loop.exec();
    ASSERT_EQ(now.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    ASSERT_EQ(later.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(now.get(), deliverer);
    EXPECT_EQ(later.get(), deliverer);
}
