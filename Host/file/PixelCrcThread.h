// A thread that computes the CRC-32 of images' pixels ahead of the live image writer (VeltranoImage) that stores
// them, so that a writer fed faster than it writes spends its own time on the write alone: the CRC-32 of a large
// frame takes more than half as long as its write into the page cache. Jobs run in the order submitted; submit
// is called by one thread at a time. The destructor lets the running job finish, breaks the promises of those
// not started (their answers throw std::future_error) and joins the thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace Veltrano
{
    class MemImage;

    // The CRC-32 (zlib's) of the pixels of one image, to come. It is the CRC of the bytes at `pixels` only.
    struct PixelCrc
    {
        const void* pixels = nullptr;
        size_t size = 0;
        std::shared_future<uint32_t> value;

        // Whether this is the CRC of those bytes.
        bool covers(const void* at, size_t count) const { return value.valid() && at == pixels && count == size; }
    };

    class PixelCrcThread
    {
    public:
        // Starts the thread here, not at the first job, so that a recording thread that submits never waits for
        // a thread to start. Throws std::system_error when it cannot be started.
        PixelCrcThread();
        ~PixelCrcThread();
        PixelCrcThread(const PixelCrcThread&) = delete;
        PixelCrcThread& operator=(const PixelCrcThread&) = delete;

        // Starts the CRC-32 of the image's pixels, which must not change: the image is held until it is computed.
        // A null image gives a PixelCrc that covers nothing.
        PixelCrc submit(std::shared_ptr<const MemImage> image);

    private:
        struct Job
        {
            std::shared_ptr<const MemImage> image;
            std::promise<uint32_t> crc;
        };

        void run();

        std::mutex m_mutex;
        std::condition_variable m_wake;
        std::deque<Job> m_jobs;  // guarded by m_mutex
        bool m_stopping = false; // guarded by m_mutex
        std::thread m_thread;    // last: it starts once the members it uses are made
    };
}
