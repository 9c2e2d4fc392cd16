// Which characters a line escapes, checked against Python's own Unicode tables for every code point, and the
// same rule in a JSON document, checked by reading the document back.
#include "Host/core/EscapedLine.h"
#include "Host/core/Log.h"
#include "Host/core/LogCapture.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace Veltrano;

namespace
{
    std::string utf8(uint32_t codePoint)
    {
        std::string out;
        if (codePoint < 0x80)
            out += char(codePoint);
        else if (codePoint < 0x800)
        {
            out += char(0xC0 | (codePoint >> 6));
            out += char(0x80 | (codePoint & 0x3F));
        }
        else if (codePoint < 0x10000)
        {
            out += char(0xE0 | (codePoint >> 12));
            out += char(0x80 | ((codePoint >> 6) & 0x3F));
            out += char(0x80 | (codePoint & 0x3F));
        }
        else
        {
            out += char(0xF0 | (codePoint >> 18));
            out += char(0x80 | ((codePoint >> 12) & 0x3F));
            out += char(0x80 | ((codePoint >> 6) & 0x3F));
            out += char(0x80 | (codePoint & 0x3F));
        }
        return out;
    }

    // Python's general category of every code point from U+0080 on, one two-letter code each, in order.
    std::string pythonCategories()
    {
        const char* python = std::getenv("VELTRANO_PYTHON");
        const std::string command =
            std::string(python && *python ? python : "python3") +
            " -c \"import sys, unicodedata; sys.stdout.write(''.join(unicodedata.category(chr(c)) "
            "for c in range(0x80, 0x110000)))\"";
        std::FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe)
            return {};
        std::string text;
        char buffer[65536];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            text.append(buffer, n);
        ::pclose(pipe);
        return text;
    }

    // Every valid code point above ASCII: escaped when Python calls it a control (C1), a format character or a
    // line or paragraph separator, kept when it is anything else Python knows. A code point that Python's
    // (older) Unicode leaves unassigned may be either, since the table may know a newer version.
    TEST(EscapedLine, EveryCodePointIsEscapedExactlyWhenUnicodeCallsItAControlOrFormatCharacter)
    {
        const std::string categories = pythonCategories();
        ASSERT_EQ(categories.size(), size_t(0x110000 - 0x80) * 2) << "python3 with unicodedata is needed";
        int escaped = 0;
        int formatCharacters = 0;
        for (uint32_t c = 0x80; c < 0x110000; ++c)
        {
            const std::string category = categories.substr(size_t(c - 0x80) * 2, 2);
            if (category == "Cs")
                continue;  // no valid UTF-8
            const std::string text = utf8(c);
            const bool isEscaped = String::escapedLine(text) != text;
            EXPECT_EQ(isEscaped, !String::isSafeLine(text)) << std::hex << c;
            if (category == "Cn")
                continue;
            const bool expected = category == "Cc" || category == "Cf" || category == "Zl" || category == "Zp";
            EXPECT_EQ(isEscaped, expected) << "U+" << std::hex << c << " (" << category << ")";
            escaped += isEscaped;
            formatCharacters += category == "Cf";
        }
        // C1, U+2028/U+2029 and the format characters Python knows.
        EXPECT_EQ(escaped, 32 + 2 + formatCharacters);
        EXPECT_GT(formatCharacters, 150);
    }

    TEST(EscapedLine, AJsonDocumentEscapesTheSameCharactersAndReadsBackUnchanged)
    {
        struct Case
        {
            const char* name;
            std::string text;
            const char* escapes;  // what the document must hold instead of the raw characters
        };
        const Case cases[] = {
            {"plain text and kept UTF-8", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93 \xf0\x9f\x98\x80", ""},
            {"C1 CSI", "a\xc2\x9b" "31m", "\\u009b"},
            {"bidi override", "\xe2\x80\xae" "gnp.exe", "\\u202e"},
            {"zero-width joiner and byte order mark", "a\xe2\x80\x8d" "b\xef\xbb\xbf", "\\u200d"},
            {"line separator", "a\xe2\x80\xa8" "b", "\\u2028"},
            {"DEL", "a\x7f" "b", "\\u007f"},
            {"tag character as a surrogate pair", "flag\xf3\xa0\x81\xa7", "\\udb40\\udc67"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            QJsonObject object;
            object["name"] = QString::fromStdString(c.text);
            const std::string written = QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
            const std::string escaped = String::escapedJson(written);
            EXPECT_TRUE(String::isSafeLine(escaped)) << escaped;
            EXPECT_NE(escaped.find(c.escapes), std::string::npos) << escaped;
            QJsonParseError error{};
            const QJsonDocument read = QJsonDocument::fromJson(QByteArray::fromStdString(escaped), &error);
            ASSERT_EQ(error.error, QJsonParseError::NoError) << escaped;
            EXPECT_EQ(read.object()["name"].toString().toStdString(), c.text);
        }
        // A byte that no valid UTF-8 holds (Qt never writes one) still gives a document a reader takes.
        EXPECT_EQ(String::escapedJson("{\"a\": \"x\xff\"}\n"), "{\"a\": \"x\\ufffd\"}\n");
        // The layout stays as it was.
        EXPECT_EQ(String::escapedJson("{\n    \"a\": 1\n}\n"), "{\n    \"a\": 1\n}\n");
    }

    // What every log sink receives: the same escapes.
    TEST(EscapedLine, TheLogEscapesFormatAndC1CharactersInMessageAndCategory)
    {
        LogCapture capture(2);
        Log::log(3, "Igtl\xe2\x80\xae", "device \"\xe2\x80\xae" "fdp.exe\xc2\x9b" "\xe2\x80\x8b\xf3\xa0\x80\x81\"");
        EXPECT_EQ(capture.count(3, "Igtl\\u202e", "device \"\\u202efdp.exe\\u009b\\u200b\\U000e0001\""), 1);
    }
}
