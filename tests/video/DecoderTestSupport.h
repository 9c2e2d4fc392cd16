// Collects the images a VideoDecoder emits, so tests can await a count with a bound and read the pictures.
#pragma once

#include "Stream/video/VideoDecoder.h"

#include "Host/image/MemImage.h"
#include "Host/image/SharedImage.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace Veltrano::Testing
{
    // Gathers images under a mutex, as the decoder may emit on another thread than the test's. The
    // connected slot holds `this`, so the collector must be alive whenever the decoder emits.
    class ImageCollector
    {
    public:
        explicit ImageCollector(VideoDecoder& decoder)
        {
            decoder.signalDecodedImage.connect([this](std::shared_ptr<SharedImage> image) {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_images.push_back(std::move(image));
                }
                // Announced after the lock is released, so a woken waiter need not wait for the
                // mutex.
                m_changed.notify_all();
            });
        }

        bool waitFor(size_t count, std::chrono::milliseconds bound = std::chrono::seconds(20))
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // The predicate covers images that came before the call and spurious wake-ups. More
            // images than asked for also satisfy it; false means the bound passed first.
            return m_changed.wait_for(lock, bound, [&] { return m_images.size() >= count; });
        }

        // Returns a copy of the list, so the caller can go through it while more images arrive;
        // its pointers keep the images alive.
        std::vector<std::shared_ptr<SharedImage>> images() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_images;
        }

        size_t count() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_images.size();
        }

        static const uint8_t* pixels(const std::shared_ptr<SharedImage>& image)
        {
            return static_cast<const uint8_t*>(image->mem()->rawPointer());
        }

    private:
        mutable std::mutex m_mutex;
        std::condition_variable m_changed;
        std::vector<std::shared_ptr<SharedImage>> m_images;
    };
}
