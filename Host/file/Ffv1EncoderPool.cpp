/*
 * Queues frames for encoding on background threads and hands back a future for the packet.
 * submit() puts a job in the shared queue, decides under the same lock whether the backlog is
 * worth another thread, then wakes a waiting one. run() is the loop of such a thread: it takes the
 * oldest job, encodes it with its own encoder, answers through the job's promise and records the
 * time taken. Those times feed the next decision in submit().
 */
#include "Host/file/Ffv1EncoderPool_p.h"

#include "Host/core/LogOwner.h"
#include "Host/file/Ffv1Codec_p.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>

namespace Veltrano
{
    // m_maxThreads must stay declared before m_initialThreads, whose clamp reads it: limits of 4
    // and 8 give 4 and 4.
    Ffv1EncoderPool::Ffv1EncoderPool(int width, int height, int channels, int maxThreads, int initialThreads)
        : m_width(width), m_height(height), m_channels(channels), m_maxThreads(std::max(1, maxThreads)),
          m_initialThreads(std::clamp(initialThreads, 1, m_maxThreads))
    {
        // A layout FFV1 refuses is told at once, not with the first packet.
        Ffv1Encoder probe(width, height, channels);
    }

    Ffv1EncoderPool::~Ffv1EncoderPool()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
            // Nobody waits for them any more: their answers are broken promises.
            m_jobs.clear();
        }
        m_wake.notify_all();
        // Joined without the lock, since a thread needs m_mutex to see m_stopping and to record
        // its last timing.
        for (std::thread& thread : m_threads)
            thread.join();
    }

    bool Ffv1EncoderPool::fits(int width, int height, int channels) const
    {
        return width == m_width && height == m_height && channels == m_channels;
    }

    std::future<std::vector<uint8_t>> Ffv1EncoderPool::submit(const uint8_t* pixels, std::shared_ptr<const void> owner)
    {
        Job job;
        job.pixels = pixels;
        job.owner = std::move(owner);
        job.logOwner = LogOwner::current();
        // Taken before the job moves into the queue, where a thread may already be answering it.
        std::future<std::vector<uint8_t>> packet = job.packet.get_future();
        bool grow = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_jobs.push_back(std::move(job));
            const int threads = static_cast<int>(m_threads.size());
            // With one thread, 4 frames waiting, 0.02 s a frame and 0.05 s to start, 4 * 0.02 / 1
            // = 0.08 exceeds 0.05 and a thread is added; with two threads, 0.04 does not.
            if (threads < m_initialThreads)
                grow = true;
            else if (threads < m_maxThreads && static_cast<int>(m_jobs.size()) > m_idle && m_frameSeconds > 0.0)
                grow = static_cast<double>(m_jobs.size()) * m_frameSeconds / threads > m_startSeconds;
        }
        if (grow)
        {
            try
            {
                // Started outside the lock so that running threads go on taking jobs meanwhile.
                m_threads.emplace_back([this] { run(); });
            }
            catch (const std::system_error&)
            {
                // Fewer threads only make it slower; without any, nothing would encode.
                if (m_threads.empty())
                    throw;
            }
        }
        m_wake.notify_one();
        return packet;
    }

    void Ffv1EncoderPool::run()
    {
        std::unique_ptr<Ffv1Encoder> encoder;
        for (;;)
        {
            std::optional<Job> job;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                ++m_idle;
                m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
                --m_idle;
                // Tested before the queue is read, because the destructor has emptied it.
                if (m_stopping)
                    return;
                job.emplace(std::move(m_jobs.front()));
                m_jobs.pop_front();
            }
            const auto begin = std::chrono::steady_clock::now();
            const bool first = !encoder;
            LogOwner::Scope scope(job->logOwner);
            try
            {
                if (!encoder)
                    encoder = std::make_unique<Ffv1Encoder>(m_width, m_height, m_channels);
                std::vector<uint8_t> packet = encoder->encode(job->pixels);
                // The pixels go before the answer: whoever waits for it may count on them being released.
                job->owner.reset();
                job->packet.set_value(std::move(packet));
            }
            catch (...)
            {
                job->owner.reset();
                job->packet.set_exception(std::current_exception());
            }
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
            std::lock_guard<std::mutex> lock(m_mutex);
            // A later thread's first frame counts in neither figure, so start-up cost stays out of
            // the average: 0.020 followed by 0.030 gives 0.022.
            if (first && m_startSeconds == 0.0)
                m_startSeconds = seconds;
            else if (!first)
                m_frameSeconds = m_frameSeconds == 0.0 ? seconds : 0.8 * m_frameSeconds + 0.2 * seconds;
        }
    }
}
