// The CPU face every expression node shares: what the assignment and the GPU evaluator ask of a node before
// anything is computed. Queries are const, allocate nothing that outlives the call, and may run on any thread
// while no other thread changes the tree.
#pragma once

#include "Host/image/ImageDescriptor.h"

#include <cstdint>

namespace Veltrano::ImageMath
{
    class ExprInterface
    {
    public:
        virtual ~ExprInterface();

        // The descriptor of the node's result: extent, channel count and value type.
        virtual ImageDescriptor imgDesc() const = 0;
        // The number of images the node involves (0 for constants).
        virtual int32_t numImgs() const = 0;
        // 0: the GPU path cannot carry the node's data; 2: no objection; 1: what a root requests.
        virtual int32_t deviceStrategy() const = 0;
    };
}
