#include "Host/file/Ffv1EncoderPool_p.h"

#include "Host/file/Ffv1Codec_p.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>

namespace Veltrano
{
    Ffv1EncoderPool::Ffv1EncoderPool(int width, int height, int channels, int maxThreads)
        : m_width(width), m_height(height), m_channels(channels), m_maxThreads(std::max(1, maxThreads))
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
        for (std::thread& thread : m_threads)
            thread.join();
    }

    bool Ffv1EncoderPool::fits(int width, int height, int channels) const
    {
        return width == m_width && height == m_height && channels == m_channels;
    }

    std::future<std::vector<uint8_t>> Ffv1EncoderPool::submit(std::vector<uint8_t> pixels)
    {
        Job job{std::move(pixels), {}};
        std::future<std::vector<uint8_t>> packet = job.packet.get_future();
        bool grow = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_jobs.push_back(std::move(job));
            grow = static_cast<int>(m_jobs.size()) > m_idle && static_cast<int>(m_threads.size()) < m_maxThreads;
        }
        if (grow)
        {
            try
            {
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
                if (m_stopping)
                    return;
                job.emplace(std::move(m_jobs.front()));
                m_jobs.pop_front();
            }
            try
            {
                if (!encoder)
                    encoder = std::make_unique<Ffv1Encoder>(m_width, m_height, m_channels);
                job->packet.set_value(encoder->encode(job->pixels.data()));
            }
            catch (...)
            {
                job->packet.set_exception(std::current_exception());
            }
        }
    }
}
