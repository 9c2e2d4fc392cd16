// The key under which the shader generation names a leaf: the address of what the leaf stands for, optionally
// with a type to tell apart two kinds of leaf at one address. Equal when both addresses are equal and the types
// are both absent or both present and equal; the hash agrees with that equality.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <typeindex>

namespace Veltrano::ImageMath::internal
{
    struct TaggingIndex
    {
        const void* address = nullptr;
        std::optional<std::type_index> type;

        bool operator==(const TaggingIndex& o) const { return address == o.address && type == o.type; }
        bool operator!=(const TaggingIndex& o) const { return !(*this == o); }
    };
}

template <>
struct std::hash<Veltrano::ImageMath::internal::TaggingIndex>
{
    size_t operator()(const Veltrano::ImageMath::internal::TaggingIndex& index) const noexcept
    {
        size_t h = std::hash<const void*>()(index.address);
        // An absent type mixes in nothing, so it can only collide, never break the agreement with ==.
        if (index.type)
            h ^= std::hash<std::type_index>()(*index.type) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return h;
    }
};
