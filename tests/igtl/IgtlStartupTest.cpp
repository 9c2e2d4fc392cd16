// A process whose first OpenIGTLink messages are created on several threads at once. Runs in a process of its
// own: only the very first messages of a process reach the library's lazily built object-factory registry, and
// the leak check at exit (asan) or the race detector (tsan) sees what goes wrong there.
#include "Stream/igtl/Names.h"
#include "Stream/igtl/TypeFactory.h"

#include <gtest/gtest.h>

#include <igtlImageMessage.h>
#include <igtlTransformMessage.h>

#include <atomic>
#include <thread>
#include <vector>

namespace
{
    using namespace Veltrano::IGTL;

    TEST(IgtlStartup, FirstMessagesCreatedOnManyThreadsAtOnce)
    {
        constexpr int kThreads = 8;
        std::atomic<int> ready{0};
        std::atomic<int> created{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                // Spin rather than wait on a condition: the point is to reach the library in the same instant.
                ready.fetch_add(1);
                while (ready.load() < kThreads)
                    std::this_thread::yield();
                igtl::MessageBase::Pointer message;
                if (i % 2)
                    message = igtl::ImageMessage::New().GetPointer();
                else
                    message = igtl::TransformMessage::New().GetPointer();
                if (message)
                    created.fetch_add(1);
            });
        for (auto& thread : threads)
            thread.join();

        EXPECT_EQ(created.load(), kThreads);
        // The registry the threads went through is the one the message factory uses afterwards.
        EXPECT_TRUE(TypeFactory::getInstance().create(TypeImage));
    }
}
