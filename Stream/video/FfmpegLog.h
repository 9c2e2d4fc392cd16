// FFmpeg's messages go to our log (category "FFmpeg"), one whole line each, and no floods from what a peer
// sends.
//
// FFmpeg's default log callback writes a line's context prefix and its text in separate writes. It serialises
// them only against its own messages, so a line of ours from another thread can land between the two and
// leave both lines broken in a log that merges the process's output. Our log writes each line in one write.
//
// A decoder fed by a hostile or broken sender complains about every packet. The lines of decoders and of
// hardware devices (which a decoder opens at each reopening) go to the log keyed by their message text (one
// FFmpeg format string), whatever a peer's bytes make of it, so that the log limits each kind. The other lines
// (encoders, muxers: what our own calls cause) are keyed by their text without the context's address, which
// differs with every opening of the same encoder.
#pragma once

namespace Veltrano
{
    class FfmpegLog
    {
    public:
        // Replaces FFmpeg's process-wide log callback with one that formats each message as FFmpeg does (no
        // colour, no "repeated" folding) and hands each whole line to our log. FFmpeg's log level still decides
        // what is written. Idempotent; any thread.
        static void writeWholeLines();

        // The level of our log that a message of FFmpeg's `level` gets.
        static int levelOf(int ffmpegLevel);

        // While one lives, FFmpeg's lines from the thread that made it are left out: the lines of a call whose
        // own line the log held back (an encoder's opening) stay out with it, and its count stands for them.
        // Lines FFmpeg logs from threads of its own are not held. Nests.
        class HeldLines
        {
        public:
            HeldLines();
            ~HeldLines();
            HeldLines(const HeldLines&) = delete;
            HeldLines& operator=(const HeldLines&) = delete;
        };
    };
}
