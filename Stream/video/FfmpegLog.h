// FFmpeg's messages on stderr, one whole line per write, and no floods from what a peer sends.
//
// FFmpeg's default log callback writes a line's context prefix and its text in separate writes. It serialises
// them only against its own messages, so a line of ours from another thread can land between the two and
// leave both lines broken in a log that merges the process's output.
//
// A decoder fed by a hostile or broken sender complains about every packet. The lines of decoders and of
// hardware devices (which a decoder opens at each reopening) go out at most once a second per kind (one FFmpeg
// message text); the others are counted, and the count goes to our log (category "FFmpeg", warning) with the
// last of them, in place of the next line of the kind or at flushHeldBack().
#pragma once

namespace Veltrano
{
    class FfmpegLog
    {
    public:
        // Replaces FFmpeg's process-wide log callback with one that formats each message as FFmpeg does (no
        // colour, no "repeated" folding), holds back the repeats described above, and writes each line in one
        // write. FFmpeg's log level still decides what is written. Idempotent; any thread.
        static void writeWholeLines();

        // Logs the counts of held-back lines whose kind has been quiet for a second (every count with
        // `force`). Any thread.
        static void flushHeldBack(bool force = false);
    };
}
