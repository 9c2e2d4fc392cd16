// Threads that each own an FFV1 encoder of one layout and encode whole frames side by side. Every frame is a key
// frame that decodes alone, so which encoder takes it does not change its bytes; the caller keeps the order by
// waiting for the answers in the order it submitted them. Used by one thread at a time.
// An encoder holds a packet buffer of many times a frame (it zeroes it once), so threads are added only while
// frames wait with every thread busy, up to the limit: a stream the first encoder keeps up with costs one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace Veltrano
{
    class Ffv1EncoderPool
    {
    public:
        // At most `maxThreads` threads (at least 1). Throws std::runtime_error for a layout FFV1 does not take.
        Ffv1EncoderPool(int width, int height, int channels, int maxThreads);
        // Lets the frames being encoded finish, drops those not started, joins the threads.
        ~Ffv1EncoderPool();
        Ffv1EncoderPool(const Ffv1EncoderPool&) = delete;
        Ffv1EncoderPool& operator=(const Ffv1EncoderPool&) = delete;

        // Queues tightly packed pixels of the pool's layout; the answer is the packet, or the encoder's
        // std::runtime_error.
        std::future<std::vector<uint8_t>> submit(std::vector<uint8_t> pixels);
        bool fits(int width, int height, int channels) const;
        int maxThreads() const { return m_maxThreads; }

    private:
        struct Job
        {
            std::vector<uint8_t> pixels;
            std::promise<std::vector<uint8_t>> packet;
        };

        void run();

        const int m_width, m_height, m_channels, m_maxThreads;
        std::mutex m_mutex;
        std::condition_variable m_wake;
        std::deque<Job> m_jobs;  // guarded by m_mutex
        int m_idle = 0;  // threads waiting for a job; guarded by m_mutex
        bool m_stopping = false;  // guarded by m_mutex
        std::vector<std::thread> m_threads;  // only the submitting thread and the destructor touch it
    };
}
