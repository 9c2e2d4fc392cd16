#include "Stream/video/FfmpegLog.h"

#include "Stream/core/RateLimitedLog.h"

#include "Host/core/EscapedLine.h"

extern "C"
{
#include <libavutil/log.h>
}

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Veltrano
{
    namespace
    {
        const char* const kCategory = "FFmpeg";
        // FFmpeg has some thousand message texts, a decoder meets a few dozen; past this many kinds the others
        // share one, so that the table stays small whatever is logged.
        constexpr size_t kMaxKinds = 128;

        // The kinds met so far, by FFmpeg's format string: a literal in FFmpeg's code, one per message text.
        // Entries are never removed, so a limiter found under the lock is used after it.
        struct Kinds
        {
            std::mutex mutex;
            std::map<const char*, std::unique_ptr<RateLimitedLog>> byFormat;  // guarded by mutex
        };

        Kinds& kinds()
        {
            static Kinds* table = new Kinds;  // never destroyed: FFmpeg may log while statics are destroyed
            return *table;
        }

        RateLimitedLog& kindOf(const char* format)
        {
            Kinds& table = kinds();
            std::lock_guard<std::mutex> lock(table.mutex);
            if (table.byFormat.size() >= kMaxKinds && table.byFormat.count(format) == 0)
                format = nullptr;
            std::unique_ptr<RateLimitedLog>& kind = table.byFormat[format];
            if (!kind)
                kind = std::make_unique<RateLimitedLog>(3, kCategory, "FFmpeg lines of this kind");
            return *kind;
        }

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
        // names it). Encoders, muxers and the rest log what our own calls cause and stay as they are.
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

        void writeAll(const char* text, size_t size)
        {
            while (size > 0)
            {
                const ssize_t n = ::write(STDERR_FILENO, text, size);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    return;
                text += n;
                size -= static_cast<size_t>(n);
            }
        }

        void wholeLineCallback(void* context, int level, const char* format, va_list args)
        {
            if (level > av_log_get_level())
                return;
            // Whether the next message begins a line, so that only a line's first piece gets the context
            // prefix; per thread, since messages of different threads do not continue each other.
            thread_local int printPrefix = 1;
            // Whether the line this thread is in was held back: its later pieces go with it.
            thread_local bool holdingLine = false;
            const bool startsLine = printPrefix != 0;
            char line[2048];
            const int length = av_log_format_line2(context, level, format, args, line, sizeof line, &printPrefix);
            if (length <= 0)
                return;
            size_t size = std::min(static_cast<size_t>(length), sizeof line - 1);
            if (static_cast<size_t>(length) > size && line[size - 1] != '\n')
                line[size - 1] = '\n';  // a cut line still ends its line
            if (startsLine)
            {
                holdingLine = false;
                if (drivenByPeer(context))
                {
                    std::string text(line, size);
                    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                        text.pop_back();
                    // A summary in our log stands for this line when others were held back.
                    holdingLine = kindOf(format).admit(text) != RateLimitedLog::Outcome::Free;
                }
            }
            if (holdingLine)
                return;
            // A decoder's lines carry bytes of a peer's stream: as in our own log, none may break the line or
            // drive the terminal. A line's own end stays.
            const bool endsLine = line[size - 1] == '\n';
            const std::string_view body(line, endsLine ? size - 1 : size);
            if (String::isSafeLine(body))
                return writeAll(line, size);
            std::string escaped = String::escapedLine(body);
            if (endsLine)
                escaped += '\n';
            writeAll(escaped.data(), escaped.size());
        }
    }

    void FfmpegLog::writeWholeLines()
    {
        static std::once_flag once;
        std::call_once(once, [] { av_log_set_callback(wholeLineCallback); });
    }

    void FfmpegLog::flushHeldBack(bool force)
    {
        std::vector<RateLimitedLog*> all;
        {
            Kinds& table = kinds();
            std::lock_guard<std::mutex> lock(table.mutex);
            for (const auto& entry : table.byFormat)
                all.push_back(entry.second.get());
        }
        for (RateLimitedLog* kind : all)
            kind->flush(force);
    }
}
