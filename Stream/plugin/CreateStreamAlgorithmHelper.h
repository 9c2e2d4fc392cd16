// CreateStreamAlgorithmHelper::Helper<S, fromData>: how CreateStreamAlgorithm tests a data list and builds its
// stream class S from it. Only the variant over data lists (fromData true) exists: S provides
// static bool isCompatible(DataList) and a constructor taking a DataList.
#pragma once

#include "Host/data/DataList.h"

#include <memory>
#include <utility>

namespace Veltrano::CreateStreamAlgorithmHelper
{
    template <typename S, bool fromData> struct Helper;

    template <typename S> struct Helper<S, true>
    {
        static bool isStreamCompatible(DataList data) { return S::isCompatible(std::move(data)); }
        // A new, closed stream built from the list; the caller owns it. Exceptions of S reach the caller.
        static std::unique_ptr<S> createStream(DataList data) { return std::make_unique<S>(std::move(data)); }
    };
} // namespace Veltrano::CreateStreamAlgorithmHelper
