#include "Host/file/PixelCrcThread.h"

#include "Host/image/MemImage.h"

#include <libdeflate.h>

#include <optional>

namespace Veltrano
{
    namespace
    {
        // libdeflate's CRC-32 (carry-less multiplication), the writer's own: zlib's table-driven one costs about as
        // much as the write of the pixels itself.
        uint32_t crcOf(const MemImage& image)
        {
            return libdeflate_crc32(0, image.rawPointer(), image.storageSize());
        }
    }

    PixelCrcThread::PixelCrcThread() : m_thread([this] { run(); }) {}

    PixelCrcThread::~PixelCrcThread()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
            m_jobs.clear();
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

    PixelCrc PixelCrcThread::submit(std::shared_ptr<const MemImage> image)
    {
        PixelCrc answer;
        if (!image)
            return answer;
        answer.pixels = image->rawPointer();
        answer.size = image->storageSize();
        Job job;
        answer.value = job.crc.get_future().share();
        job.image = std::move(image);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_jobs.push_back(std::move(job));
        }
        m_wake.notify_one();
        return answer;
    }

    void PixelCrcThread::run()
    {
        for (;;)
        {
            std::optional<Job> job;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
                if (m_stopping)
                    return;
                job.emplace(std::move(m_jobs.front()));
                m_jobs.pop_front();
            }
            const uint32_t crc = crcOf(*job->image);
            // The pixels go before the answer: whoever waits for it may count on them being released.
            job->image.reset();
            job->crc.set_value(crc);
        }
    }
}
