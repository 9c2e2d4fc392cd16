#include "Stream/video/FfmpegLog.h"

extern "C"
{
#include <libavutil/log.h>
}

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace Veltrano
{
    namespace
    {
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
            char line[2048];
            const int length = av_log_format_line2(context, level, format, args, line, sizeof line, &printPrefix);
            if (length <= 0)
                return;
            size_t size = std::min(static_cast<size_t>(length), sizeof line - 1);
            if (static_cast<size_t>(length) > size && line[size - 1] != '\n')
                line[size - 1] = '\n';  // a cut line still ends its line
            writeAll(line, size);
        }
    }

    void FfmpegLog::writeWholeLines()
    {
        static std::once_flag once;
        std::call_once(once, [] { av_log_set_callback(wholeLineCallback); });
    }
}
