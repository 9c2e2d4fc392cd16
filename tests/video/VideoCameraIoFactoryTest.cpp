// The camera back-end registry: first registration wins, listing with and without devices, unknown names,
// and how often a back end is asked for its devices.
#include "Stream/video/VideoCameraIoFactory.h"

#include "tests/video/support/TestCamera.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace Veltrano
{
    namespace
    {
        using Testing::TestCameraStream;

        // Counts the calls of oneDevice. Steps that measure it set it to zero first, because
        // earlier registrations and listings share the same counter.
        int g_enumerations = 0;
        std::string g_lastPath;

        std::vector<VideoCameraStream::VideoCameraDeviceInfo> oneDevice()
        {
            ++g_enumerations;
            VideoCameraStream::VideoCameraDeviceInfo device;
            device.name = "Counting camera";
            device.uniqueId = "count-0";
            return {device};
        }

        // The path leaves by two routes, the global above and the uniqueId of the new stream, so a
        // test can check both what the registry passed in and that it returned this very stream.
        std::unique_ptr<VideoCameraStream> counting(const std::string& path)
        {
            g_lastPath = path;
            VideoCameraStream::VideoCameraDeviceInfo device;
            device.name = "Counting camera";
            device.uniqueId = path;
            return std::make_unique<TestCameraStream>(device);
        }

        // Takes the names by value and sorts that copy. The comparison that uses it then does not
        // depend on the order in which the registry lists its back ends.
        std::vector<std::string> sorted(std::vector<std::string> names)
        {
            std::sort(names.begin(), names.end());
            return names;
        }
    } // namespace

    // One test: the registry is process-wide and only grows, so the steps build on each other.
    TEST(VideoCameraIoFactoryTest, RegistrationListingAndLookups)
    {
        VideoCameraIoFactory* registry = VideoCameraIoFactory::get();
        ASSERT_NE(registry, nullptr);
        EXPECT_EQ(VideoCameraIoFactory::get(), registry) << "one instance per process";
        // Holds only while nothing in this process has registered a back end yet, so no other test
        // or static initialiser may do so before this point.
        EXPECT_TRUE(registry->backends(false).empty());

        int firstCreates = 0;
        int secondCreates = 0;
        EXPECT_TRUE(registry->registerBackend(
            "OpenPNP", [] { return std::vector<VideoCameraStream::VideoCameraDeviceInfo>(); },
            [&firstCreates](const std::string& path) -> std::unique_ptr<VideoCameraStream> {
                ++firstCreates;
                return counting(path);
            }));
        // The second entry differs from the first in both callbacks: its enumerate reports one
        // device where the first reports none, and its create function has its own counter. The
        // checks below can therefore tell which entry answers.
        EXPECT_FALSE(registry->registerBackend("OpenPNP", oneDevice,
                                               [&secondCreates](const std::string& path) -> std::unique_ptr<VideoCameraStream> {
                                                   ++secondCreates;
                                                   return counting(path);
                                               }));
        EXPECT_EQ(registry->backends(false), std::vector<std::string>{"OpenPNP"}) << "listed once";
        EXPECT_TRUE(registry->devices("OpenPNP").empty()) << "the first entry stays";
        EXPECT_NE(registry->openDevice("OpenPNP", "p"), nullptr);
        EXPECT_EQ(firstCreates, 1);
        EXPECT_EQ(secondCreates, 0);

        // A back end without devices is listed only without the flag.
        EXPECT_EQ(registry->backends(false), std::vector<std::string>{"OpenPNP"});
        EXPECT_TRUE(registry->backends(true).empty());

        // Unknown names.
        EXPECT_TRUE(registry->devices("Nobody").empty());
        // The last two paths are not made up: "p" was opened above through a known back end and
        // "count-0" is the id oneDevice reports. A familiar path must not make up for an unknown
        // name.
        for (const char* path : {"", "p", "count-0"})
            EXPECT_EQ(registry->openDevice("Nobody", path), nullptr) << path;

        // Enumeration counts and the path handed through.
        ASSERT_TRUE(registry->registerBackend("Counting", oneDevice, counting));
        g_enumerations = 0;
        EXPECT_EQ(registry->devices("Counting").size(), 1u);
        EXPECT_EQ(g_enumerations, 1);
        // Asking again enumerates again, which takes the count from 1 to 2: the device list is not
        // kept between calls.
        EXPECT_EQ(registry->devices("Counting").front().uniqueId, "count-0");
        EXPECT_EQ(g_enumerations, 2);
        g_enumerations = 0;
        // "OpenPNP" is still registered but its enumerate returns an empty list, so the flag
        // leaves only "Counting".
        EXPECT_EQ(registry->backends(true), std::vector<std::string>{"Counting"});
        EXPECT_EQ(g_enumerations, 1) << "one enumerate per back end per backends(true)";
        g_enumerations = 0;
        EXPECT_EQ(sorted(registry->backends(false)), (std::vector<std::string>{"Counting", "OpenPNP"}));
        EXPECT_EQ(g_enumerations, 0) << "without the flag no back end is asked";

        std::unique_ptr<VideoCameraStream> stream = registry->openDevice("Counting", "some/path:1");
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(g_lastPath, "some/path:1");
        EXPECT_EQ(stream->deviceInfo().uniqueId, "some/path:1");

        // The test back end registers like any other, once.
        EXPECT_TRUE(Testing::registerTestCameraBackend());
        // The name is taken by now, so the second call reports false. Both calls stand at the end
        // because the lists above are compared whole, and one more registered name would break
        // them.
        EXPECT_FALSE(Testing::registerTestCameraBackend());
    }
} // namespace Veltrano
