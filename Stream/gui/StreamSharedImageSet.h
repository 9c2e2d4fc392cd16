// StreamSharedImageSet: a handle on an image stream's cached image set (ImageStreamCache). The set lives while
// a handle on it does; holders read the set through the handle. Copying a handle counts one reference more,
// destroying it one less; a handle is never reseated. Handles are made, copied and destroyed on the GUI thread.
#pragma once

namespace Veltrano
{
    class ImageStreamCache;
    class SharedImageSet;

    class StreamSharedImageSet
    {
    public:
        // An empty handle: no cache, no set.
        StreamSharedImageSet() = default;
        StreamSharedImageSet(const StreamSharedImageSet& other);
        StreamSharedImageSet& operator=(const StreamSharedImageSet&) = delete;
        virtual ~StreamSharedImageSet();

        SharedImageSet* get() const { return m_set; }
        SharedImageSet* operator->() const { return m_set; }
        ImageStreamCache* cache() const { return m_cache; }
        explicit operator bool() const { return m_set != nullptr; }

    private:
        friend class ImageStreamCache;
        // Takes over a reference the cache has already counted.
        StreamSharedImageSet(ImageStreamCache* cache, SharedImageSet* set) : m_cache(cache), m_set(set) {}

        ImageStreamCache* const m_cache = nullptr;
        SharedImageSet* const m_set = nullptr;
    };
}
