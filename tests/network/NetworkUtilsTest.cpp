/*
 * Checks the subnet test, the choice of local address and the listing of host addresses. The
 * subnet rows pair each result with the error expected in the log, since a parse failure and an
 * address outside the subnet both return false. The host's addresses are compared with what the ip
 * command prints, so that test depends on the machine it runs on.
 */
#include "Stream/network/NetworkUtils.h"
#include "Stream/network/NetworkUtils_p.h"

#include "Stream/network/IPAddress.h"

#include "Host/core/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace Veltrano::Network
{
    namespace
    {
        TEST(NetworkUtilsTest, IsAddressInSubnetComparesOnlyThePrefix)
        {
            struct Row
            {
                const char* name;
                const char* address;
                const char* subnet;
                bool inside;
                bool parseError;
            };
            const Row rows[] = {
                {"prefix 0 matches anything", "203.0.113.9", "10.0.0.0/0", true, false},
                {"difference after the prefix", "192.168.1.77", "192.168.1.0/24", true, false},
                {"host bits of the network ignored", "192.168.1.77", "192.168.1.5/24", true, false},
                {"difference inside the prefix", "192.168.2.77", "192.168.1.0/24", false, false},
                {"prefix 32, equal", "10.0.0.1", "10.0.0.1/32", true, false},
                {"odd prefix", "10.0.0.129", "10.0.0.0/25", false, false},
                {"no slash", "10.0.0.1", "10.0.0.0", false, true},
                {"prefix 33", "10.0.0.1", "10.0.0.0/33", false, true},
                {"bad address", "10.0.0", "10.0.0.0/8", false, true},
            };
            for (const Row& row : rows)
            {
                SCOPED_TRACE(row.name);
                // A new capture for each row keeps one row's error out of the next row's count.
                LogCapture capture;
                EXPECT_EQ(isAddressInSubnet(row.address, row.subnet), row.inside);
                const auto errors = capture.recordsAtLeast(3);
                // Stops the test on a wrong count, as errors[0] is read below.
                ASSERT_EQ(errors.size(), row.parseError ? 1u : 0u);
                if (row.parseError)
                {
                    EXPECT_EQ(errors[0].level, 4);
                    EXPECT_EQ(errors[0].category, "Network.isAddressInSubnet");
                    EXPECT_EQ(errors[0].message.rfind("Error parsing address or subnet: ", 0), 0u);
                    // Some detail must follow the fixed prefix.
                    EXPECT_GT(errors[0].message.size(), std::string("Error parsing address or subnet: ").size());
                }
            }
        }

        TEST(NetworkUtilsTest, LocalAddressTowardsLoopbackIsTheLoopbackAddress)
        {
            EXPECT_EQ(Detail::localAddressTowards("127.0.0.1", 53), "127.0.0.1");
            EXPECT_ANY_THROW(Detail::localAddressTowards("not an address", 53));
        }

        // The IPv4 addresses of an independent listing, in its order, without 127.x.
        std::vector<std::string> listedAddresses()
        {
            std::vector<std::string> addresses;
            // Closes the pipe on every return; a null pipe is not passed to pclose.
            std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen("ip -4 -o addr show", "r"), pclose);
            if (!pipe)
                return addresses;
            char line[1024];
            while (std::fgets(line, sizeof(line), pipe.get()))
            {
                // "<index>: <name>    inet <a.b.c.d>/<prefix> ..."
                std::istringstream words(line);
                std::string word;
                while (words >> word && word != "inet")
                {
                }
                // Fails when the words ran out before "inet", so such a line is skipped.
                if (!(words >> word))
                    continue;
                const std::string address = word.substr(0, word.find('/'));
                if (address.rfind("127.", 0) != 0)
                    addresses.push_back(address);
            }
            return addresses;
        }

        TEST(NetworkUtilsTest, HostAddressesMatchAnIndependentListing)
        {
            LogCapture capture;
            const std::vector<std::string> withLoopback = getHostIPAddresses(true);
            const std::vector<std::string> without = getHostIPAddresses(false);
            // front() and begin() + 1 below need at least one element.
            ASSERT_FALSE(withLoopback.empty());
            EXPECT_EQ(withLoopback.front(), "127.0.0.1");
            EXPECT_EQ(std::vector<std::string>(withLoopback.begin() + 1, withLoopback.end()), without);
            // Compares order as well as content, so an address that comes or goes between the two
            // listings fails the test.
            EXPECT_EQ(without, listedAddresses());
            for (const std::string& address : without)
            {
                EXPECT_NE(address.rfind("127.", 0), 0u) << address;
                EXPECT_TRUE(IPAddress::isValid(address)) << address;
            }
            EXPECT_TRUE(capture.recordsAtLeast(3).empty());
        }
    }
}
