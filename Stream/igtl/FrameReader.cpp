// Header, body and version-2 framing, body checks and the library's unpack, one part at a time.
#include "Stream/igtl/FrameReader_p.h"

#include "Stream/igtl/Crc64_p.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <typeinfo>

namespace Veltrano::IGTL::Wire
{
    namespace
    {
        using Clock = std::chrono::steady_clock;

        // The first piece of a body's buffer, and the least it grows by.
        constexpr uint64_t kBodyStep = 64 * 1024;
        // Messages whose buffers are kept for later ones: smaller ones come cheaply from the allocator, larger
        // ones as fresh pages the first write faults in, one at a time.
        constexpr size_t kKeptMessageBytes = kBodyStep;
        // Two: a consumer may still hold the last message (its frame's pixels are the message's buffer) while
        // the next one arrives.
        constexpr size_t kKeptMessages = 2;

        // The library receives into a message only through SetMessageHeader and AllocatePack, which free its
        // buffer and make a new one for every message. This reaches the members its subclasses may touch, to
        // receive into a buffer again: the sizes, and the two flags that say what of it was unpacked.
        struct PackAccess : igtl::MessageBase
        {
            // The buffer holds at least kHeaderSize + bodySize bytes; the next Unpack reads header and body
            // from it.
            static void prepare(igtl::MessageBase& message, uint64_t bodySize)
            {
                unsigned char* header = message.*(&PackAccess::m_Header);
                message.*(&PackAccess::m_PackSize) = static_cast<int>(kHeaderSize + bodySize);
                message.*(&PackAccess::m_Body) = header + kHeaderSize;
                message.*(&PackAccess::m_IsHeaderUnpacked) = 0;
                message.*(&PackAccess::m_IsBodyUnpacked) = 0;
            }
        };

        // Whether only the caller's reference holds the message. Taking a reference of its own first takes
        // the library's count lock, after every release another thread made.
        bool heldOnlyByCaller(const igtl::MessageBase& message)
        {
            message.Register();
            const bool alone = message.GetReferenceCount() == 2;
            message.UnRegister();
            return alone;
        }
    }

    FrameReader::FrameReader(bool crcCheck, Creator creator)
        : m_crcCheck(crcCheck),
          m_creator(std::move(creator)),
          m_headerObject(igtl::MessageBase::New()),
          m_timestamp(igtl::TimeStamp::New())
    {
        startHeader();
    }

    void FrameReader::startHeader()
    {
        m_state = State::Header;
        m_remaining = kHeaderSize;
        m_filled = 0;
    }

    uint8_t* FrameReader::buffer()
    {
        switch (m_state)
        {
        case State::Header:
            return m_headerBytes.data() + m_filled;
        case State::Body:
            return m_body.get() + m_filled;
        case State::Direct:
        case State::Content:
            return m_direct + m_filled;
        case State::Prefix:
            return m_prefix.data() + m_filled;
        case State::Tail:
            return m_tail.data() + m_filled;
        case State::Skip:
            return m_skipBuffer.data();
        default:
            return nullptr;
        }
    }

    size_t FrameReader::space() const
    {
        switch (m_state)
        {
        case State::Corrupt:
            return 0;
        case State::Skip:
            return static_cast<size_t>(std::min<uint64_t>(m_remaining, m_skipBuffer.size()));
        case State::Body:
            return static_cast<size_t>(std::min<uint64_t>(m_remaining, m_bodyCapacity - m_filled));
        default:
            return static_cast<size_t>(m_remaining);
        }
    }

    FrameReader::Event FrameReader::advance(size_t count)
    {
        if (m_state == State::Corrupt)
            return Event::Corrupt;
        count = static_cast<size_t>(std::min<uint64_t>(count, space()));
        // The CRC follows the bytes as they come, while they are still in the cache: a large body is not read
        // from memory a second time.
        if (m_crcCheck && count > 0 && m_state != State::Header && m_state != State::Skip)
            m_bodyCrc = crc64(buffer(), count, m_bodyCrc);
        const uint64_t before = m_filled;
        m_filled += count;
        m_remaining -= count;
        if (m_state == State::Header)
        {
            // The version is known after two bytes: anything else than OpenIGTLink is refused before it could
            // hold the link waiting for a header that never completes.
            if (before < 2 && m_filled >= 2)
            {
                const uint16_t version = readBigEndian16(m_headerBytes.data());
                if (version != 1 && version != 2)
                {
                    m_state = State::Corrupt;
                    return Event::Corrupt;
                }
            }
            if (m_remaining > 0)
                return Event::None;
            try
            {
                return headerComplete();
            }
            catch (...)
            {
                // Mid-frame without a buffer for the body: nothing more can be read in step.
                m_state = State::Corrupt;
                m_message = nullptr;
                throw;
            }
        }
        if (m_remaining > 0)
        {
            if (m_state == State::Body && m_filled == m_bodyCapacity)
            {
                try
                {
                    growBody();
                }
                catch (...)
                {
                    m_state = State::Corrupt;
                    m_message = nullptr;
                    throw;
                }
            }
            return Event::None;
        }
        if (m_state == State::Skip)
        {
            startHeader();
            return Event::None;
        }
        if (m_state == State::Prefix)
        {
            try
            {
                return prefixComplete();
            }
            catch (...)
            {
                m_state = State::Corrupt;
                m_message = nullptr;
                throw;
            }
        }
        if (m_state == State::Content && m_tailSize > 0)
        {
            m_state = State::Tail;
            m_tail.resize(static_cast<size_t>(m_tailSize));
            m_filled = 0;
            m_remaining = m_tailSize;
            return Event::None;
        }
        if (m_state == State::Content || m_state == State::Tail)
            return contentComplete();
        return bodyComplete();
    }

    FrameReader::Event FrameReader::prefixComplete()
    {
        const uint64_t extendedSize = readBigEndian16(m_prefix.data());
        const uint64_t tailSize = uint64_t(readBigEndian16(m_prefix.data() + 2)) + readBigEndian32(m_prefix.data() + 4);
        const uint64_t rest = m_header.bodySize - kExtendedHeaderSize;
        // The plain extended header, a content, metadata that fits a small buffer: the content goes straight
        // into a kept message's buffer. Anything else takes the ordinary way, which checks the framing.
        if (extendedSize == kExtendedHeaderSize && tailSize <= kBodyStep && tailSize < rest)
        {
            const uint64_t contentSize = rest - tailSize;
            if (igtl::MessageBase::Pointer kept = reuseMessage(*m_message, contentSize))
            {
                m_message = kept;
                m_direct = static_cast<uint8_t*>(m_message->GetPackBodyPointer());
                m_tailSize = tailSize;
                m_state = State::Content;
                m_filled = 0;
                m_remaining = contentSize;
                return Event::None;
            }
        }
        m_state = State::Body;
        m_filled = kExtendedHeaderSize;
        m_remaining = rest;
        growBody();
        if (m_header.bodySize * 2 >= m_bodyCapacity)
            m_bodyUsed = Clock::now();
        std::memcpy(m_body.get(), m_prefix.data(), kExtendedHeaderSize);
        return m_remaining > 0 ? Event::None : bodyComplete();
    }

    FrameReader::Event FrameReader::contentComplete()
    {
        startHeader();
        m_largestReceived = std::max(m_largestReceived, m_header.bodySize);
        const uint64_t contentSize = m_header.bodySize - kExtendedHeaderSize - m_tailSize;
        if (m_crcCheck && m_bodyCrc != m_header.crc)
            return refuse("its CRC does not match");
        if (!checkBody(m_header.type, m_direct, contentSize))
            return refuse("its body does not fit its type");
        std::array<uint8_t, kHeaderSize> v1 = m_headerBytes;
        writeBigEndian16(v1.data() + kVersionOffset, 1);
        writeBigEndian64(v1.data() + kBodySizeOffset, contentSize);
        std::memcpy(m_message->GetPackPointer(), v1.data(), kHeaderSize);
        if (!(m_message->Unpack(0) & igtl::MessageBase::UNPACK_BODY))
            return refuse("the library could not unpack it");
        return Event::Message;
    }

    FrameReader::Event FrameReader::headerComplete()
    {
        const RawHeader raw = readRawHeader(m_headerBytes.data());
        m_header.version = raw.version;
        m_header.bodySize = raw.bodySize;
        m_header.crc = readBigEndian64(m_headerBytes.data() + kCrcOffset);

        // The library refuses version 2 and keeps the size in an int: it gets the fields it reads well (type,
        // name, time stamp) from a copy that says version 1 and carries a size it can hold.
        std::array<uint8_t, kHeaderSize> patched = m_headerBytes;
        writeBigEndian16(patched.data() + kVersionOffset, 1);
        if (raw.version != 1 || raw.bodySize > kBodyCap)
            writeBigEndian64(patched.data() + kBodySizeOffset, 0);
        m_headerObject->InitPack();
        std::memcpy(m_headerObject->GetPackPointer(), patched.data(), kHeaderSize);
        m_headerObject->Unpack(m_crcCheck ? 1 : 0);
        m_header.type = m_headerObject->GetDeviceType();
        m_header.deviceName = m_headerObject->GetDeviceName();
        m_headerObject->GetTimeStamp(m_timestamp);
        m_header.timestampSeconds = m_timestamp->GetTimeStamp();
        // The last message's dispatch is over: its buffer may serve a later one.
        keepMessage();
        releaseUnused(Clock::now());

        m_filled = 0;
        m_remaining = raw.bodySize;
        m_bodyCrc = 0;
        if (raw.bodySize > kBodyCap)
        {
            m_state = State::Skip;
            m_skipBuffer.resize(kSkipChunk);
            return Event::Oversized;
        }
        m_message = m_creator ? m_creator(m_header) : igtl::MessageBase::Pointer();
        if (!m_message)
        {
            if (raw.bodySize == 0)
            {
                startHeader();
                return Event::None;
            }
            m_state = State::Skip;
            m_skipBuffer.resize(kSkipChunk);
            return Event::None;
        }
        if (raw.bodySize == 0)
        {
            startHeader();
            return Event::Empty;
        }
        if (raw.version == 1)
        {
            if (igtl::MessageBase::Pointer kept = reuseMessage(*m_message, raw.bodySize))
            {
                m_message = kept;
                std::memcpy(m_message->GetPackPointer(), m_headerBytes.data(), kHeaderSize);
                m_direct = static_cast<uint8_t*>(m_message->GetPackBodyPointer());
                m_state = State::Direct;
                return Event::None;
            }
            if (raw.bodySize <= m_largestReceived)
            {
                m_message->SetMessageHeader(m_headerObject);
                m_message->AllocatePack();
                m_messageCapacity = static_cast<size_t>(raw.bodySize);
                m_direct = static_cast<uint8_t*>(m_message->GetPackBodyPointer());
                m_state = State::Direct;
                return Event::None;
            }
        }
        // A large version-2 body whose first message of its size came before: its extended header tells where
        // the content lies, which may go straight into a kept message.
        if (raw.version == 2 && raw.bodySize >= kKeptMessageBytes && !m_kept.empty())
        {
            m_state = State::Prefix;
            m_remaining = kExtendedHeaderSize;
            return Event::None;
        }
        // Only the first step is made now: a peer that announces a large body and sends little costs little.
        // A buffer kept from earlier bodies takes as much as it holds.
        m_state = State::Body;
        growBody();
        if (raw.bodySize * 2 >= m_bodyCapacity)
            m_bodyUsed = Clock::now();
        return Event::None;
    }

    void FrameReader::keepMessage()
    {
        igtl::MessageBase::Pointer message = m_message;
        const size_t capacity = m_messageCapacity;
        m_message = nullptr;
        m_messageCapacity = 0;
        if (!message || capacity < kKeptMessageBytes)
            return;
        if (m_kept.size() >= kKeptMessages)
            m_kept.erase(m_kept.begin());
        m_kept.push_back({message, capacity, Clock::now()});
    }

    igtl::MessageBase::Pointer FrameReader::reuseMessage(const igtl::MessageBase& fresh, uint64_t bodySize)
    {
        for (auto kept = m_kept.begin(); kept != m_kept.end(); ++kept)
        {
            const igtl::MessageBase& candidate = *kept->message.GetPointer();
            if (typeid(candidate) != typeid(fresh) || kept->capacity < bodySize || kept->capacity / 2 > bodySize ||
                !heldOnlyByCaller(candidate))
                continue;
            igtl::MessageBase::Pointer message = kept->message;
            m_messageCapacity = kept->capacity;
            m_kept.erase(kept);
            PackAccess::prepare(*message, bodySize);
            return message;
        }
        return nullptr;
    }

    void FrameReader::releaseUnused(Clock::time_point now)
    {
        m_kept.erase(std::remove_if(m_kept.begin(), m_kept.end(),
                                    [&](const Kept& kept) { return now - kept.used >= kIdleRelease; }),
                     m_kept.end());
        if (m_body && m_state != State::Body && now - m_bodyUsed >= kIdleRelease)
        {
            m_body.reset();
            m_bodyCapacity = 0;
        }
    }

    void FrameReader::releaseIfIdle(Clock::time_point now)
    {
        if (m_state == State::Header && m_filled == 0)
            releaseUnused(now);
    }

    uint64_t FrameReader::keptBytes() const
    {
        uint64_t bytes = m_bodyCapacity;
        for (const Kept& kept : m_kept)
            bytes += kept.capacity;
        return bytes;
    }

    void FrameReader::growBody()
    {
        const uint64_t total = m_filled + m_remaining;
        const uint64_t wanted = std::min(total, std::max(m_filled + kBodyStep, 2 * m_filled));
        if (wanted <= m_bodyCapacity)
            return;
        // realloc moves only what has come (the buffer is full when it grows) and, for a large block, remaps
        // the pages instead of copying them.
        void* grown = std::realloc(m_body.get(), static_cast<size_t>(wanted));
        if (!grown)
            throw std::bad_alloc();
        (void)m_body.release();
        m_body.reset(static_cast<uint8_t*>(grown));
        m_bodyCapacity = static_cast<size_t>(wanted);
        noteBodyBuffer(wanted);
    }

    FrameReader::Event FrameReader::bodyComplete()
    {
        const bool direct = m_state == State::Direct;
        startHeader();
        m_largestReceived = std::max(m_largestReceived, m_header.bodySize);
        if (direct)
        {
            // The CRC is ours (the library's goes a byte at a time), so the library unpacks unchecked.
            const size_t size = static_cast<size_t>(m_header.bodySize);
            if (!checkBody(m_header.type, m_direct, size))
                return refuse("its body does not fit its type");
            if (m_crcCheck && m_bodyCrc != m_header.crc)
                return refuse("its CRC does not match");
            if (!(m_message->Unpack(0) & igtl::MessageBase::UNPACK_BODY))
                return refuse("the library could not unpack it");
            return Event::Message;
        }
        const bool unpacked = m_header.version == 1 ? unpackVersion1() : unpackVersion2();
        // A version-1 stream's next bodies of this size go straight into their messages: the buffer would
        // only be held.
        if (m_header.version == 1 && m_bodyCapacity > kBodyStep)
        {
            m_body.reset();
            m_bodyCapacity = 0;
        }
        return unpacked ? Event::Message : Event::Refused;
    }

    FrameReader::Event FrameReader::refuse(const char* why)
    {
        m_refusal = why;
        return Event::Refused;
    }

    bool FrameReader::refused(const char* why)
    {
        m_refusal = why;
        return false;
    }

    bool FrameReader::unpackVersion1()
    {
        const uint8_t* body = m_body.get();
        const size_t size = static_cast<size_t>(m_header.bodySize);
        if (!checkBody(m_header.type, body, size))
            return refused("its body does not fit its type");
        if (m_crcCheck && m_bodyCrc != m_header.crc)
            return refused("its CRC does not match");
        // The header object still holds this message's header: no other was read since.
        m_message->SetMessageHeader(m_headerObject);
        m_message->AllocatePack();
        m_messageCapacity = size;
        std::memcpy(m_message->GetPackBodyPointer(), body, size);
        if (!(m_message->Unpack(0) & igtl::MessageBase::UNPACK_BODY))
            return refused("the library could not unpack it");
        return true;
    }

    bool FrameReader::unpackVersion2()
    {
        const uint8_t* body = m_body.get();
        const size_t size = static_cast<size_t>(m_header.bodySize);
        // The CRC covers the whole body: extended header, content and metadata.
        if (m_crcCheck && m_bodyCrc != m_header.crc)
            return refused("its CRC does not match");
        const std::optional<ContentRange> content = locateContent(body, size);
        if (!content)
            return refused("its version-2 sizes do not fit the body");
        const uint8_t* bytes = body + content->offset;
        if (!checkBody(m_header.type, bytes, content->size))
            return refused("its body does not fit its type");
        // The content becomes a version-1 body of its own size; its CRC was checked above with the whole body.
        std::array<uint8_t, kHeaderSize> v1 = m_headerBytes;
        writeBigEndian16(v1.data() + kVersionOffset, 1);
        writeBigEndian64(v1.data() + kBodySizeOffset, content->size);
        if (igtl::MessageBase::Pointer kept = content->size > 0 ? reuseMessage(*m_message, content->size) : nullptr)
        {
            m_message = kept;
            std::memcpy(m_message->GetPackPointer(), v1.data(), kHeaderSize);
        }
        else
        {
            m_headerObject->InitPack();
            std::memcpy(m_headerObject->GetPackPointer(), v1.data(), kHeaderSize);
            m_headerObject->Unpack(0);
            m_message->SetMessageHeader(m_headerObject);
            m_message->AllocatePack();
            m_messageCapacity = static_cast<size_t>(content->size);
        }
        if (content->size > 0)
            std::memcpy(m_message->GetPackBodyPointer(), bytes, static_cast<size_t>(content->size));
        if (!(m_message->Unpack(0) & igtl::MessageBase::UNPACK_BODY))
            return refused("the library could not unpack it");
        return true;
    }
}
