#include "Host/core/String.h"

#include <charconv>

namespace Veltrano::String
{
    std::vector<std::string> split(const std::string& text, const std::string& separator, int options)
    {
        std::vector<std::string> parts;
        auto push = [&](std::string part) {
            if (!(part.empty() && (options & SkipEmptyParts)))
                parts.push_back(std::move(part));
        };
        if (separator.empty())
        {
            push(text);
            return parts;
        }
        size_t start = 0;
        for (size_t pos = text.find(separator); pos != std::string::npos; pos = text.find(separator, start))
        {
            push(text.substr(start, pos - start));
            start = pos + separator.size();
        }
        push(text.substr(start));
        return parts;
    }

    std::string fromDouble(double value)
    {
        char buffer[64];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        return std::string(buffer, result.ptr);
    }

    std::string toLowerCopy(const std::string& text)
    {
        std::string out = text;
        for (char& c : out)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return out;
    }

    std::string replaceAllCopy(const std::string& text, const std::string& find, const std::string& replacement)
    {
        if (find.empty())
            return text;
        std::string out;
        size_t start = 0;
        for (size_t pos = text.find(find); pos != std::string::npos; pos = text.find(find, start))
        {
            out.append(text, start, pos - start);
            out += replacement;
            start = pos + find.size();
        }
        out.append(text, start, std::string::npos);
        return out;
    }

    bool startsWith(const std::string& text, const std::string& prefix)
    {
        return text.compare(0, prefix.size(), prefix) == 0;
    }
}
