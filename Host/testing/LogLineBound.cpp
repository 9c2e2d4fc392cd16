#include "Host/testing/LogLineBound.h"

#include "Host/core/LogRepeatLimit.h"

#include <algorithm>

namespace Veltrano::Testing
{
    LogLineBound::LogLineBound() : m_start(std::chrono::steady_clock::now()) {}

    size_t LogLineBound::perKey() const
    {
        // Each window starts with a line at or after the end of the one before, so a stretch holds no more
        // windows than whole windows fit in it, and one more. Only a window that held lines back writes a count,
        // and the next window of such a key is either one line or comes after a window away: a fresh window's
        // count is paid for by the windows after it, but for the last one.
        const auto windows = size_t((std::chrono::steady_clock::now() - m_start) / LogRepeatLimit::kWindow) + 1;
        return size_t(LogRepeatLimit::kFreeLines) * windows + 1;
    }

    size_t LogLineBound::perSource() const
    {
        const auto spans = size_t((std::chrono::steady_clock::now() - m_start) / kSourceSpan) + 1;
        return spans * (kSourceLinesPerSpan - 1);
    }

    size_t LogLineBound::mostWithin(const std::vector<std::chrono::steady_clock::time_point>& times,
                                    std::chrono::steady_clock::duration span)
    {
        size_t most = 0;
        size_t first = 0;
        for (size_t last = 0; last < times.size(); ++last)
        {
            while (times[last] - times[first] >= span)
                ++first;
            most = std::max(most, last - first + 1);
        }
        return most;
    }

    double LogLineBound::seconds() const
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    }

    std::string LogLineBound::shapeOf(const Log::Record& record)
    {
        // The count's own wording: a count stands for the lines of the key of its last line.
        const std::string marker = LogRepeatLimit::summary(0, "").substr(1);
        std::string text = record.message;
        if (record.count > 1)
        {
            const size_t at = text.find(marker);
            if (at != std::string::npos)
                text.erase(0, at + marker.size());
        }
        text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }), text.end());
        return std::to_string(record.level) + " " + record.category + ": " + text;
    }

    std::map<std::string, size_t> LogLineBound::byShape(const std::vector<Log::Record>& records)
    {
        std::map<std::string, size_t> shapes;
        for (const Log::Record& record : records)
            ++shapes[shapeOf(record)];
        return shapes;
    }
}
