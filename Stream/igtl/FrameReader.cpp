// Header, body and version-2 framing, body checks and the library's unpack, one part at a time.
#include "Stream/igtl/FrameReader_p.h"

#include "Stream/igtl/Crc64_p.h"

#include <algorithm>
#include <cstring>

namespace Veltrano::IGTL::Wire
{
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
        m_target = m_headerBytes.data();
        m_remaining = kHeaderSize;
        m_filled = 0;
    }

    uint8_t* FrameReader::buffer()
    {
        if (m_state == State::Skip)
            return m_skipBuffer.data();
        return m_state == State::Corrupt ? nullptr : m_target + m_filled;
    }

    size_t FrameReader::space() const
    {
        switch (m_state)
        {
        case State::Corrupt:
            return 0;
        case State::Skip:
            return static_cast<size_t>(std::min<uint64_t>(m_remaining, m_skipBuffer.size()));
        default:
            return static_cast<size_t>(m_remaining);
        }
    }

    FrameReader::Event FrameReader::advance(size_t count)
    {
        if (m_state == State::Corrupt)
            return Event::Corrupt;
        count = static_cast<size_t>(std::min<uint64_t>(count, space()));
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
            return Event::None;
        if (m_state == State::Skip)
        {
            startHeader();
            return Event::None;
        }
        return bodyComplete();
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
        m_message = nullptr;

        m_filled = 0;
        m_remaining = raw.bodySize;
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
        noteBodyBuffer(raw.bodySize);
        if (raw.version == 1)
        {
            m_message->SetMessageHeader(m_headerObject);
            m_message->AllocatePack();
            m_target = static_cast<uint8_t*>(m_message->GetPackBodyPointer());
            m_state = State::Body;
        }
        else
        {
            m_body.resize(static_cast<size_t>(raw.bodySize));
            m_target = m_body.data();
            m_state = State::OwnBody;
        }
        return Event::None;
    }

    FrameReader::Event FrameReader::bodyComplete()
    {
        const State state = m_state;
        startHeader();
        bool unpacked = false;
        if (state == State::Body)
        {
            const auto* body = static_cast<const uint8_t*>(m_message->GetPackBodyPointer());
            // The CRC is ours (the library's goes a byte at a time), so the library unpacks unchecked.
            unpacked = checkBody(m_header.type, body, m_header.bodySize) &&
                       (!m_crcCheck || crc64(body, static_cast<size_t>(m_header.bodySize)) == m_header.crc) &&
                       (m_message->Unpack(0) & igtl::MessageBase::UNPACK_BODY);
        }
        else
        {
            unpacked = unpackVersion2();
            // A large version-2 body is not kept for the next message.
            if (m_body.capacity() > kSkipChunk)
                std::vector<uint8_t>().swap(m_body);
        }
        return unpacked ? Event::Message : Event::Refused;
    }

    bool FrameReader::unpackVersion2()
    {
        // The CRC covers the whole body: extended header, content and metadata.
        if (m_crcCheck && crc64(m_body.data(), m_body.size()) != m_header.crc)
            return false;
        const std::optional<ContentRange> content = locateContent(m_body.data(), m_body.size());
        if (!content)
            return false;
        const uint8_t* bytes = m_body.data() + content->offset;
        if (!checkBody(m_header.type, bytes, content->size))
            return false;
        // The content becomes a version-1 body of its own size; its CRC was checked above with the whole body.
        std::array<uint8_t, kHeaderSize> v1 = m_headerBytes;
        writeBigEndian16(v1.data() + kVersionOffset, 1);
        writeBigEndian64(v1.data() + kBodySizeOffset, content->size);
        m_headerObject->InitPack();
        std::memcpy(m_headerObject->GetPackPointer(), v1.data(), kHeaderSize);
        m_headerObject->Unpack(0);
        m_message->SetMessageHeader(m_headerObject);
        m_message->AllocatePack();
        if (content->size > 0)
            std::memcpy(m_message->GetPackBodyPointer(), bytes, static_cast<size_t>(content->size));
        return (m_message->Unpack(0) & igtl::MessageBase::UNPACK_BODY) != 0;
    }
}
