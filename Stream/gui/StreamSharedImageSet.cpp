// StreamSharedImageSet: the reference counting goes through the cache.
#include "Stream/gui/StreamSharedImageSet.h"

#include "Stream/gui/ImageStreamCache.h"

namespace Veltrano
{
    // Copying an empty handle counts nothing. The destructor makes the same test, so a reference
    // is given back only where one was held.
    StreamSharedImageSet::StreamSharedImageSet(const StreamSharedImageSet& other)
        : m_cache(other.m_cache), m_set(other.m_set)
    {
        if (m_cache && m_set)
            m_cache->inc(m_set);
    }

    StreamSharedImageSet::~StreamSharedImageSet()
    {
        if (m_cache && m_set)
            m_cache->dec(m_set);
    }
}
