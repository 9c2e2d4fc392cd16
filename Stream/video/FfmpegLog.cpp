#include "Stream/video/FfmpegLog.h"

#include "Host/core/Log.h"

extern "C"
{
#include <libavutil/log.h>
}

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

namespace Veltrano
{
    namespace
    {
        const char* const kCategory = "FFmpeg";
        // A line whose pieces never end it is written once it is this long.
        constexpr size_t kMaxPending = 4096;

        bool isPeerDrivenContext(void* context)
        {
            const AVClass* avClass = *static_cast<const AVClass* const*>(context);
            if (!avClass)
                return false;
            const AVClassCategory category = avClass->get_category ? avClass->get_category(context) : avClass->category;
            return category == AV_CLASS_CATEGORY_DECODER ||
                   (avClass->class_name && std::strcmp(avClass->class_name, "AVHWDeviceContext") == 0);
        }

        // Decoders and hardware devices: what a peer's packets drive, up to a line per packet; also a helper
        // logging on a decoder's behalf ("[mpeg4 @ ...] [IMGUTILS @ ...]", its parent named as FFmpeg's prefix
        // names it). Encoders, muxers and the rest log what our own calls cause.
        bool drivenByPeer(void* context)
        {
            if (!context)
                return false;
            if (isPeerDrivenContext(context))
                return true;
            const AVClass* avClass = *static_cast<const AVClass* const*>(context);
            if (!avClass || avClass->parent_log_context_offset <= 0)
                return false;
            void* parent = *reinterpret_cast<void**>(static_cast<uint8_t*>(context) + avClass->parent_log_context_offset);
            return parent && isPeerDrivenContext(parent);
        }

        // How many HeldLines live on this thread.
        thread_local int t_held = 0;

        // The line a thread is writing in pieces: FFmpeg continues a line in the next message of the same thread.
        struct PendingLine
        {
            std::string text;
            int level = 0;
            // The format of the line's first piece, which names its kind; null for a line of our own calls.
            const char* kind = nullptr;
        };

        // The line without the heap addresses of its context prefix ("[hevc_nvenc @ 0x7fa5...] " becomes
        // "[hevc_nvenc] "): each opening of an encoder has a context of its own, and its lines are the same.
        std::string withoutAddresses(const std::string& text)
        {
            std::string plain;
            plain.reserve(text.size());
            size_t at = 0;
            for (;;)
            {
                const size_t mark = text.find(" @ 0x", at);
                if (mark == std::string::npos)
                    break;
                size_t end = mark + 5;
                while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end])))
                    ++end;
                plain.append(text, at, mark - at);
                at = end;
            }
            plain.append(text, at, std::string::npos);
            return plain;
        }

        void writeLine(PendingLine& line)
        {
            while (!line.text.empty() && (line.text.back() == '\n' || line.text.back() == '\r'))
                line.text.pop_back();
            if (line.kind)
                Log::logKeyed(line.level, kCategory, line.kind, "decoder", line.text);
            else
                Log::logKeyed(line.level, kCategory, withoutAddresses(line.text), "", line.text);
            line.text.clear();
            line.kind = nullptr;
        }

        void wholeLineCallback(void* context, int level, const char* format, va_list args)
        {
            if (level > av_log_get_level() || t_held > 0)
                return;
            // Whether the next message begins a line, so that only a line's first piece gets the context
            // prefix; per thread, since messages of different threads do not continue each other.
            thread_local int printPrefix = 1;
            thread_local PendingLine pending;
            const bool startsLine = printPrefix != 0;
            char piece[2048];
            const int length = av_log_format_line2(context, level, format, args, piece, sizeof piece, &printPrefix);
            if (length <= 0)
                return;
            const size_t size = std::min(static_cast<size_t>(length), sizeof piece - 1);
            if (startsLine)
            {
                // A line left unended by its last piece is written as it is.
                if (!pending.text.empty())
                    writeLine(pending);
                pending.level = FfmpegLog::levelOf(level);
                pending.kind = drivenByPeer(context) ? format : nullptr;
            }
            pending.text.append(piece, size);
            if (printPrefix != 0 || pending.text.size() >= kMaxPending)
            {
                // Our log's level decides as well; a line below it is not built.
                if (pending.level >= Log::g_globalLevel.load(std::memory_order_relaxed) &&
                    Log::isAccepted(pending.level, kCategory))
                    writeLine(pending);
                else
                {
                    pending.text.clear();
                    pending.kind = nullptr;
                }
            }
        }
    }

    FfmpegLog::HeldLines::HeldLines()
    {
        ++t_held;
    }

    FfmpegLog::HeldLines::~HeldLines()
    {
        --t_held;
    }

    int FfmpegLog::levelOf(int ffmpegLevel)
    {
        if (ffmpegLevel <= AV_LOG_ERROR)
            return 4;
        if (ffmpegLevel <= AV_LOG_WARNING)
            return 3;
        if (ffmpegLevel <= AV_LOG_INFO)
            return 2;
        return 1;
    }

    void FfmpegLog::writeWholeLines()
    {
        static std::once_flag once;
        std::call_once(once, [] { av_log_set_callback(wholeLineCallback); });
    }
}
