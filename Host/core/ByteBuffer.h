// Owned bytes (ByteBuffer) and a non-owning window onto bytes (ByteBufferView). A buffer's bytes are not
// initialised by alloc(); copies are deep. Not synchronised: one thread writes a buffer at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Veltrano
{
    class ByteBufferView;

    class ByteBuffer
    {
    public:
        ByteBuffer() = default;
        // A buffer of `size` uninitialised bytes.
        explicit ByteBuffer(size_t size) { alloc(size); }
        ByteBuffer(const ByteBuffer& other);
        ByteBuffer(ByteBuffer&& other) noexcept;
        ByteBuffer& operator=(const ByteBuffer& other);
        ByteBuffer& operator=(ByteBuffer&& other) noexcept;
        ~ByteBuffer() = default;

        // A new buffer holding a copy of the `size` bytes at `data` (data may be null when size is 0).
        static ByteBuffer copyFrom(const void* data, size_t size);

        // Replaces the contents with `size` uninitialised bytes.
        void alloc(size_t size);
        void clear();

        uint8_t* data() { return m_data.get(); }
        const uint8_t* data() const { return m_data.get(); }
        size_t size() const { return m_size; }
        bool empty() const { return m_size == 0; }

        ByteBufferView view() const;
        bool operator==(const ByteBuffer& other) const;
        bool operator!=(const ByteBuffer& other) const { return !(*this == other); }

    private:
        std::unique_ptr<uint8_t[]> m_data;
        size_t m_size = 0;
    };

    class ByteBufferView
    {
    public:
        ByteBufferView() = default;
        ByteBufferView(const void* data, size_t size) : m_data(static_cast<const uint8_t*>(data)), m_size(size) {}
        ByteBufferView(const ByteBuffer& buffer) : m_data(buffer.data()), m_size(buffer.size()) {}

        const uint8_t* data() const { return m_data; }
        size_t size() const { return m_size; }
        bool empty() const { return m_size == 0; }

        // The bytes [offset, offset + count), clamped to the view; past the end gives an empty view.
        ByteBufferView subView(size_t offset, size_t count = SIZE_MAX) const;

    private:
        const uint8_t* m_data = nullptr;
        size_t m_size = 0;
    };
}
