// FFmpeg's messages on stderr, one whole line per write.
//
// FFmpeg's default log callback writes a line's context prefix and its text in separate writes. It serialises
// them only against its own messages, so a line of ours from another thread can land between the two and
// leave both lines broken in a log that merges the process's output.
#pragma once

namespace Veltrano
{
    class FfmpegLog
    {
    public:
        // Replaces FFmpeg's process-wide log callback with one that formats each message as FFmpeg does (no
        // colour, no "repeated" folding) and writes it in one write. FFmpeg's log level still decides what is
        // written. Idempotent; any thread.
        static void writeWholeLines();
    };
}
