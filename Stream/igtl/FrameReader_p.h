// Internal to the OpenIGTLink bridge: reassembles messages from a byte stream that arrives in pieces of any
// size. It owns no socket: its user reads into buffer() whatever has arrived and reports the count through
// advance(), so a header or body split by a pause is completed, never dropped. Header fields come from the
// library's header object, except the version and the 64-bit body size, read raw. A body is gathered in a
// buffer that grows with the bytes that have come (an announced size costs nothing until the bytes are there),
// then copied into its message; a body above the cap is read past in chunks. A version-1 body no larger than
// one this reader has already received whole goes straight into its message's own buffer, and so does the
// content of a version-2 body that a kept message (below) takes.
// Buffers stay for the messages that follow: the body buffer, and the last large messages once no one else
// holds them, for a later message of their class and of a similar size, whatever the size. A stream of large
// frames thus neither copies each twice nor makes and faults in fresh memory for each. A buffer that served no
// body of at least half its size for kIdleRelease goes, at the next header or through releaseIfIdle; nothing
// kept is larger than a body the peer has sent whole. Use from one thread.
#pragma once

#include "Stream/igtl/Wire_p.h"

#include <igtlMessageBase.h>
#include <igtlTimeStamp.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Veltrano::IGTL::Wire
{
    class FrameReader
    {
    public:
        struct Header
        {
            uint16_t version = 0;
            uint64_t bodySize = 0;  // as announced, 64 bits
            uint64_t crc = 0;
            std::string type;
            std::string deviceName;  // up to 20 characters
            double timestampSeconds = 0.0;
        };

        // What advance() completed.
        enum class Event
        {
            None,       // nothing complete yet
            Corrupt,    // not OpenIGTLink (a version other than 1 or 2): nothing more is read
            Oversized,  // a header whose body is above the cap: the body is being read past
            Message,    // message() holds a complete, unpacked message
            Refused,    // a body that was read whole but failed its checks, its framing, CRC or unpack
            Empty,      // a message was created for a header announcing an empty body
        };

        // Called for every header within the cap; answers the message object to read the body into, or null to
        // read the body past.
        using Creator = std::function<igtl::MessageBase::Pointer(const Header&)>;

        FrameReader(bool crcCheck, Creator creator);

        // Where the next bytes go, and how many of the current part's bytes fit there now: what the part still
        // needs, or less while a body's buffer has not grown that far yet (never 0 unless corrupt).
        uint8_t* buffer();
        size_t space() const;
        // `count` bytes (at most space()) were written at buffer(). Completes at most one part. When the message
        // object or a buffer cannot be made (the creator or an allocation throws), the exception passes on and
        // the reader takes no more bytes.
        Event advance(size_t count);

        // The last header read.
        const Header& header() const { return m_header; }
        // The message completed by the last Message event (or created for the last Empty or Refused one).
        // Valid until the next header: a caller that keeps it keeps a reference, and the reader then leaves it
        // alone.
        igtl::MessageBase::Pointer message() const { return m_message; }
        // Why the last Refused body was refused, as a phrase ("its CRC does not match").
        const char* refusal() const { return m_refusal; }

        // Between messages, once nothing has arrived for a while: lets go of the kept buffers. Call it whenever
        // a read found nothing.
        void releaseIfIdle(std::chrono::steady_clock::time_point now);
        // Bytes held for later messages: the body buffer and the kept messages' buffers.
        uint64_t keptBytes() const;

        // Nothing for this long, and the kept buffers go.
        static constexpr std::chrono::seconds kIdleRelease{2};

    private:
        enum class State
        {
            Header,
            Body,     // into m_body; version 2 has its content cut out afterwards
            Direct,   // into the message's own buffer (version 1, of a size received whole before)
            Prefix,   // a large version-2 body's extended header: its content may go into a kept message
            Content,  // that content, into the kept message's buffer
            Tail,     // the metadata after it
            Skip,
            Corrupt,
        };

        struct FreeBytes
        {
            void operator()(uint8_t* bytes) const { std::free(bytes); }
        };

        // A message kept for later ones, with the size its buffer holds.
        struct Kept
        {
            igtl::MessageBase::Pointer message;
            size_t capacity = 0;
            std::chrono::steady_clock::time_point used;
        };

        Event headerComplete();
        Event bodyComplete();
        Event prefixComplete();
        Event contentComplete();
        // Notes why a body is refused; the second answers false, for the unpack steps.
        Event refuse(const char* why);
        bool refused(const char* why);
        // Hands m_message to the kept ones when its buffer is worth keeping.
        void keepMessage();
        // A kept message of the class of `fresh` that no one else holds, whose buffer takes `bodySize` bytes
        // and is at most twice that, made ready to receive them; null when there is none.
        igtl::MessageBase::Pointer reuseMessage(const igtl::MessageBase& fresh, uint64_t bodySize);
        // Lets go of the kept buffers that served no body of at least half their size for kIdleRelease.
        void releaseUnused(std::chrono::steady_clock::time_point now);
        bool unpackVersion1();
        bool unpackVersion2();
        void startHeader();
        // Makes room for the next bytes of a body whose buffer is full: twice what has come, at least one step
        // more, never past the announced size. Throws std::bad_alloc.
        void growBody();

        bool m_crcCheck;
        Creator m_creator;
        State m_state = State::Header;
        std::array<uint8_t, kHeaderSize> m_headerBytes{};
        uint64_t m_remaining = kHeaderSize;
        uint64_t m_filled = 0;
        Header m_header;
        igtl::MessageBase::Pointer m_headerObject;
        igtl::TimeStamp::Pointer m_timestamp;
        igtl::MessageBase::Pointer m_message;
        size_t m_messageCapacity = 0;  // what m_message's buffer holds, for keeping it
        const char* m_refusal = "";
        std::vector<Kept> m_kept;
        std::chrono::steady_clock::time_point m_lastProgress = std::chrono::steady_clock::now();
        uint8_t* m_direct = nullptr;  // the message's body buffer, in state Direct
        // The largest body this reader has received whole.
        uint64_t m_largestReceived = 0;
        // Grown by realloc: bytes that have not come are never written (nor, for a large block, made resident).
        std::unique_ptr<uint8_t, FreeBytes> m_body;
        size_t m_bodyCapacity = 0;
        std::chrono::steady_clock::time_point m_bodyUsed;
        std::vector<uint8_t> m_skipBuffer;
        std::array<uint8_t, kExtendedHeaderSize> m_prefix{};
        std::vector<uint8_t> m_tail;
        uint64_t m_tailSize = 0;
        uint64_t m_bodyCrc = 0;  // of the current body's bytes so far
    };
}
