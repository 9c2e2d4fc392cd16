// Threads that each own an FFV1 encoder of one layout and encode whole frames side by side. Every frame is a key
// frame that decodes alone, so which encoder takes it does not change its bytes; the caller keeps the order by
// waiting for the answers in the order it submitted them. Used by one thread at a time.
// An encoder zeroes a packet buffer of many times a frame at its first frame, which can take longer than dozens of
// frames where memory touched for the first time is expensive (virtual machines). So a thread is added only when
// the frames waiting would keep the busy encoders longer than a new encoder takes to start, as measured on the
// first one, up to the limit: a stream the first encoder keeps up with costs one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Veltrano
{
    class Ffv1EncoderPool
    {
    public:
        // At most `maxThreads` threads (at least 1); the first `initialThreads` (at least 1) start with the first
        // frames whatever the measurements say. Throws std::runtime_error for a layout FFV1 does not take.
        Ffv1EncoderPool(int width, int height, int channels, int maxThreads, int initialThreads = 1);
        // Lets the frames being encoded finish, drops those not started, joins the threads.
        ~Ffv1EncoderPool();
        Ffv1EncoderPool(const Ffv1EncoderPool&) = delete;
        Ffv1EncoderPool& operator=(const Ffv1EncoderPool&) = delete;

        // Queues tightly packed pixels of the pool's layout, read by an encoder thread later: they must stay as
        // they are while `owner` lives, which the pool holds until the frame is encoded (and then drops, on the
        // encoder's thread). No copy is made here: a copy into memory touched for the first time costs more than
        // the frame's encoding share where page faults are expensive (virtual machines). The answer is the packet,
        // or the encoder's std::runtime_error.
        std::future<std::vector<uint8_t>> submit(const uint8_t* pixels, std::shared_ptr<const void> owner);
        bool fits(int width, int height, int channels) const;
        int maxThreads() const { return m_maxThreads; }

    private:
        struct Job
        {
            const uint8_t* pixels = nullptr;
            std::shared_ptr<const void> owner;
            std::promise<std::vector<uint8_t>> packet;
            // Whom what its encoding logs belongs to (LogOwner): the owner of the thread that submitted it.
            const void* logOwner = nullptr;
        };

        void run();

        const int m_width, m_height, m_channels, m_maxThreads, m_initialThreads;
        std::mutex m_mutex;
        std::condition_variable m_wake;
        std::deque<Job> m_jobs;  // guarded by m_mutex
        int m_idle = 0;  // threads waiting for a job; guarded by m_mutex
        // Seconds the first encoder took for its first frame, and for each frame since on average (0 until
        // measured); guarded by m_mutex.
        double m_startSeconds = 0.0;
        double m_frameSeconds = 0.0;
        bool m_stopping = false;  // guarded by m_mutex
        std::vector<std::thread> m_threads;  // only the submitting thread and the destructor touch it
    };
}
