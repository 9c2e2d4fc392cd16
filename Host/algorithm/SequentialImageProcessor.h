// SequentialImageProcessor: the interface of host algorithms that can process a stream of images one at a time
// (a filter applied to every frame of a live stream), besides their ordinary compute() on a data list.
// processImage may run on any one thread at a time (the caller serialises); setSequentialMode is only recorded.
#pragma once

#include "Host/data/DataComponentList.h"

#include <atomic>
#include <memory>
#include <utility>

namespace Veltrano
{
    class SharedImage;

    class SequentialImageProcessor
    {
    public:
        virtual ~SequentialImageProcessor();

        // The result for one image and its components: a new image (or none, when the image yields nothing)
        // and the components that go with it.
        virtual std::pair<std::shared_ptr<SharedImage>, DataComponentList> processImage(
            const SharedImage& image, const DataComponentList& components) = 0;

        // True: the caller hands images one at a time, as they come.
        virtual void setSequentialMode(bool sequential) { m_sequentialMode = sequential; }
        bool sequentialMode() const { return m_sequentialMode.load(); }

    private:
        std::atomic<bool> m_sequentialMode{false};
    };
} // namespace Veltrano
