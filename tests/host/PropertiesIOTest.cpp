// Control records as text: round trips of every value type and of nested records, texts that are not
// records, and the rule that the text is always valid UTF-8 (it travels as a WebSocket text message).
#include "Host/config/PropertiesIO.h"

#include "Host/core/LogCapture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <limits>

namespace Veltrano
{
    namespace
    {
        // Whether Python's strict UTF-8 decoder accepts the text.
        bool pythonDecodesStrictly(const std::string& text)
        {
            char path[] = "/tmp/propertiesio-XXXXXX";
            const int fd = ::mkstemp(path);
            if (fd < 0)
                return false;
            ::close(fd);
            {
                std::ofstream out(path, std::ios::binary);
                out << text;
            }
            const std::string command = std::string(VELTRANO_PYTHON) +
                                        " -c \"import sys; open(sys.argv[1], 'rb').read().decode('utf-8', 'strict')\" " +
                                        path + " 2>/dev/null";
            const int status = std::system(command.c_str());
            std::remove(path);
            return status == 0;
        }
    }

    TEST(PropertiesIOTest, RecordsRoundTrip)
    {
        Properties named("roiSettings");
        named.setParam("x", 12);
        named.setParam("w", -640);

        Properties unnamed;
        unnamed.setParam("value", 2.5);

        Properties nested("configuration");
        nested.setParam("name", std::string("camera"));
        Properties* sub = nested.addSubProperties("Increment");
        sub->setParam("x", 2);
        sub->addSubProperties("Deeper")->setParam("flag", true);

        Properties types("types");
        types.setParam("bool", false);
        types.setParam("int", std::numeric_limits<int>::min());
        types.setParam("uint64", std::numeric_limits<uint64_t>::max());
        types.setParam("double", 0.1);
        types.setParam("nan", std::numeric_limits<double>::quiet_NaN());
        types.setParam("empty", std::optional<int>());
        types.setParam("vec2", Eigen::Vector2d(1.5, -2));
        types.setParam("vec3", Eigen::Vector3d(1, 2, 3));
        types.setParam("mat4", Eigen::Matrix4d::Identity().eval());

        Properties utf8("texte");
        utf8.setParam("unicode", std::string("Grüße, 東京, \xF0\x9F\x98\x80"));

        // FF is never UTF-8, C3 28 is a lead byte followed by a non-continuation byte.
        Properties latin("bytes");
        latin.setParam("path", std::string("C:/Bilder/\xFF\xC3\x28.png"));

        struct Row
        {
            const char* name;
            const Properties* record;
        };
        const Row rows[] = {{"named", &named},   {"unnamed", &unnamed}, {"nested", &nested},
                            {"types", &types},   {"utf8", &utf8},       {"invalid UTF-8 bytes", &latin}};
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.name);
            const auto text = PropertiesIO::saveToString(*row.record, 1, "");
            ASSERT_TRUE(text);
            EXPECT_TRUE(pythonDecodesStrictly(*text)) << *text;
            const auto back = PropertiesIO::loadFromString(*text, 1);
            ASSERT_TRUE(back);
            EXPECT_EQ(back->name(), row.record->name());
            EXPECT_TRUE(*back == *row.record);
        }
        std::string path;
        ASSERT_TRUE(PropertiesIO::loadFromString(*PropertiesIO::saveToString(latin, 1, ""), 1)->param("path", path));
        EXPECT_EQ(path, "C:/Bilder/\xFF\xC3\x28.png");
    }

    TEST(PropertiesIOTest, TextsThatAreNotRecordsGiveNone)
    {
        LogCapture capture;
        const std::string valid = *PropertiesIO::saveToString(Properties("setGainSuccess"), 1, "");
        const char* texts[] = {"", "a", "NotImplemented", "properties", "properties \"x\" {",
                               "properties \"x\" { param \"k\" int 1x }", "\xFF\xFE"};
        for (const char* text : texts)
        {
            SCOPED_TRACE(text);
            EXPECT_FALSE(PropertiesIO::loadFromString(text, 1));
        }
        EXPECT_FALSE(PropertiesIO::loadFromString(valid.substr(0, valid.size() - 2), 1));
        EXPECT_TRUE(capture.recordsAtLeast(3).empty());
        ASSERT_TRUE(PropertiesIO::loadFromString(valid, 1));
        EXPECT_EQ(PropertiesIO::loadFromString(valid, 1)->name(), "setGainSuccess");
    }

    TEST(PropertiesIOTest, OtherFormatsGiveNoneAndOneLine)
    {
        LogCapture capture;
        EXPECT_FALSE(PropertiesIO::saveToString(Properties("x"), 2, ""));
        EXPECT_FALSE(PropertiesIO::loadFromString(*PropertiesIO::saveToString(Properties("x"), 1, ""), 0));
        EXPECT_EQ(capture.recordsAtLeast(4).size(), 2u);
    }
}
