#include "Host/app/ReportOutput.h"

#include "Host/core/EscapedLine.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Veltrano
{
    ReportOutput::ReportOutput(std::FILE* stream) : m_stream(stream)
    {
    }

    void ReportOutput::write(const std::string& text)
    {
        if (m_error == 0)
            m_error = writeWhole(m_stream, text);
    }

    void ReportOutput::writeJson(const QJsonObject& document)
    {
        // Qt writes the characters of a string as they are, beyond its control characters: names from outside
        // the process may hold C1 controls or bidi overrides.
        write(String::escapedJson(QJsonDocument(document).toJson(QJsonDocument::Indented).toStdString()) + "\n");
    }

    int ReportOutput::end(int exitCode)
    {
        if (m_error == 0 && std::fflush(m_stream) != 0)
            m_error = errno ? errno : EIO;
        if (m_error == 0 && std::ferror(m_stream))
            m_error = EIO;
        // A file system that writes back late (NFS) tells its errors when a descriptor of the file closes;
        // closing a duplicate asks without closing the stream.
        if (m_error == 0)
        {
            const int copy = ::dup(fileno(m_stream));
            if (copy >= 0 && ::close(copy) != 0 && errno != EINTR)
                m_error = errno;
        }
        if (m_error == 0)
            return exitCode;
        writeWhole(stderr, "veltrano-host: the report is incomplete: writing it to standard output failed: " +
                               std::string(std::strerror(m_error)) + "\n");
        return exitCode == 0 ? 1 : exitCode;
    }

    int ReportOutput::writeWhole(std::FILE* stream, const std::string& text)
    {
        if (std::fflush(stream) != 0)
            return errno ? errno : EIO;
        const int fd = fileno(stream);
        size_t done = 0;
        while (done < text.size())
        {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return errno;
            if (n == 0)
                return EIO;
            done += static_cast<size_t>(n);
        }
        return 0;
    }
} // namespace Veltrano
