/*
 * Pins how IPAddress treats text: the shape check in isValid, what a constructed address holds and
 * logs, and what resolveHostname returns when a lookup succeeds or fails. The first two tests walk
 * tables of rows, with SCOPED_TRACE adding the row's text to a failure. Log expectations rest on a
 * LogCapture created before the call under test, a fresh one per case, so counts do not mix.
 */
#include "Stream/network/IPAddress.h"

#include "Host/core/LogCapture.h"

#include <gtest/gtest.h>

#include <string>

namespace Veltrano::Network
{
    namespace
    {
        // Shapes around the edges of the pattern: the group count, the digit count, anything around it.
        TEST(IPAddressTest, IsValidChecksTheShapeOfTheWholeText)
        {
            struct Row
            {
                const char* text;
                bool valid;
            };
            const Row rows[] = {
                {"127.0.0.1", true},     {"1.22.133.4", true},   {"999.255.0.1", true},
                {"1.2.3", false},        {"1.2.3.4.5", false},   {" 1.2.3.4", false},
                {"1.2.3.4 ", false},     {"1.2.3.1234", false},  {"", false},
                {"a.b.c.d", false},      {"1..2.3", false},      {"localhost", false},
                {"1234.1.1.1", false},   {"01.002.3.4", true},   {"1.2.3.4.", false},
            };
            for (const Row& row : rows)
            {
                SCOPED_TRACE(row.text);
                EXPECT_EQ(IPAddress::isValid(row.text), row.valid);
            }
        }

        // Only the exact loopback name is resolved; anything invalid is logged once and kept.
        TEST(IPAddressTest, SetResolvesOnlyTheExactLoopbackNameAndKeepsInvalidTexts)
        {
            struct Row
            {
                const char* text;
                const char* held;
                int invalidLines;
            };
            const Row rows[] = {
                {"localhost", "127.0.0.1", 0},
                {"LocalHost", "LocalHost", 1},
                {"", "", 1},
                {"10.1.2.3", "10.1.2.3", 0},
            };
            for (const Row& row : rows)
            {
                SCOPED_TRACE(row.text);
                LogCapture capture;
                const IPAddress address(row.text);
                EXPECT_EQ(address.get(), row.held);
                EXPECT_EQ(capture.count(4, "", "Invalid IP address"), row.invalidLines);
                // Counts records from level 3 up whatever their text, so an extra one beside the
                // expected line fails the row too.
                EXPECT_EQ(capture.recordsAtLeast(3).size(), size_t(row.invalidLines));
            }
        }

        TEST(IPAddressTest, ResolveHostnameAnswersTheNameUnchangedOnResolverErrors)
        {
            {
                LogCapture capture;
                EXPECT_EQ(IPAddress::resolveHostname("localhost"), "127.0.0.1");
                EXPECT_TRUE(capture.recordsAtLeast(3).empty());
            }
            {
                // A label longer than 63 characters is rejected by the resolver before any query goes out.
                const std::string name = std::string(70, 'x') + ".invalid";
                LogCapture capture;
                // The returned name alone would not show that the lookup failed; the single logged
                // error below does.
                EXPECT_EQ(IPAddress::resolveHostname(name), name);
                const auto errors = capture.recordsAtLeast(4);
                ASSERT_EQ(errors.size(), 1u);
                EXPECT_EQ(errors[0].category, "");
                // rfind from position 0 can match only at the start, so this tests the prefix and
                // leaves the resolver's own wording open.
                EXPECT_EQ(errors[0].message.rfind("getaddrinfo error: ", 0), 0u) << errors[0].message;
            }
        }

    }
}
