// ReportOutput: the job's report as the file the job writes on standard output: the text report line by line as
// it is made, or one JSON document at the end. Every write is checked, the last flush included: once one fails or
// falls short (a full disk, /dev/full, a pipe whose reader has gone), nothing more is written, so that the report
// stops where it was lost rather than going on after a gap, and end() fails the job with one line on stderr. The
// host writes nothing else to standard output. One thread (the GUI thread, or main() before it runs a session).
#pragma once

#include <cstdio>
#include <string>

class QJsonObject;

namespace Veltrano
{
    class ReportOutput
    {
    public:
        // `stream`: where the report goes; it outlives this object.
        explicit ReportOutput(std::FILE* stream = stdout);
        ReportOutput(const ReportOutput&) = delete;
        ReportOutput& operator=(const ReportOutput&) = delete;

        // Appends `text` to the report, after whatever stdio still holds for the stream; nothing once the report
        // was lost.
        void write(const std::string& text);
        // Appends the document, every character a terminal could take for a control (C1, bidi and other format
        // characters, line separators) written as a JSON escape, so that it reads back as the text it holds.
        void writeJson(const QJsonObject& document);

        // Flushes the stream and checks that the whole report reached it. When part of it was lost, writes one
        // "veltrano-host:" line with the reason on stderr and returns 1 for an `exitCode` of 0; a code that
        // already tells of a failure (a usage error, a plug-in that did not load, a signal) stays, as it says
        // which. Otherwise returns `exitCode`. Call once, last.
        int end(int exitCode);

        // Writes `text` to `stream` in one write (more only when the kernel takes part of it), after whatever
        // stdio still holds for it: the log writes whole lines to stderr from any thread, so lines written so
        // meet the log's only at line ends when the two share a terminal or a pipe. Returns 0, or the errno of the
        // write that failed (EIO for one that took nothing).
        static int writeWhole(std::FILE* stream, const std::string& text);

    private:
        std::FILE* m_stream;
        // The errno of the first write that failed; 0 while the report is whole.
        int m_error = 0;
    };
} // namespace Veltrano
