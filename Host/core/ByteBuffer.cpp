/*
 * Keeps heap bytes as a pointer and a separate size, with a null pointer for size 0. Copies
 * allocate anew, moves hand over the allocation, and views only borrow it, so alloc() or clear()
 * leaves earlier views dangling.
 */
#include "Host/core/ByteBuffer.h"

#include <algorithm>
#include <cstring>

namespace Veltrano
{
    ByteBuffer::ByteBuffer(const ByteBuffer& other)
    {
        *this = other;
    }

    ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
        : m_data(std::move(other.m_data))
        , m_size(other.m_size)
    {
        // Moving nulls the pointer but not the plain size, which must follow it.
        other.m_size = 0;
    }

    ByteBuffer& ByteBuffer::operator=(const ByteBuffer& other)
    {
        // For a self-assignment alloc() would free the very bytes about to be copied.
        if (this != &other)
        {
            alloc(other.m_size);
            if (m_size)
                std::memcpy(m_data.get(), other.m_data.get(), m_size);
        }
        return *this;
    }

    ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept
    {
        m_data = std::move(other.m_data);
        m_size = other.m_size;
        other.m_size = 0;
        return *this;
    }

    ByteBuffer ByteBuffer::copyFrom(const void* data, size_t size)
    {
        ByteBuffer buffer(size);
        if (size)
            std::memcpy(buffer.data(), data, size);
        return buffer;
    }

    void ByteBuffer::alloc(size_t size)
    {
        // new runs before reset(), so a failed allocation throws with the old bytes and size
        // intact.
        m_data.reset(size ? new uint8_t[size] : nullptr);
        m_size = size;
    }

    void ByteBuffer::clear()
    {
        m_data.reset();
        m_size = 0;
    }

    ByteBufferView ByteBuffer::view() const
    {
        return ByteBufferView(*this);
    }

    bool ByteBuffer::operator==(const ByteBuffer& other) const
    {
        return m_size == other.m_size && (m_size == 0 || std::memcmp(m_data.get(), other.m_data.get(), m_size) == 0);
    }

    ByteBufferView ByteBufferView::subView(size_t offset, size_t count) const
    {
        // Also keeps the subtraction below from wrapping; of 10 bytes, offset 8 and count 5 give
        // 2.
        if (offset >= m_size)
            return ByteBufferView(m_data + m_size, 0);
        return ByteBufferView(m_data + offset, std::min(count, m_size - offset));
    }
}
