// Which video IO algorithm the host may offer: the device variant only once a camera back end is registered.
// The registry only grows, so this program starts without any back end and registers one itself.
#include "Stream/video/VideoStreamIoAlgorithm.h"

#include "Host/algorithm/Algorithm.h"
#include "Host/data/Data.h"
#include "Host/data/DataList.h"
#include "Stream/video/VideoCameraIoFactory.h"
#include "tests/video/support/TestCamera.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace Veltrano
{
    namespace
    {
        using FileHelper = VideoStreamIoAlgorithmHelper<VideoStreamIoAlgorithm::File>;
        using DeviceHelper = VideoStreamIoAlgorithmHelper<VideoStreamIoAlgorithm::Device>;

        const std::vector<std::string> kVideoExtensions = {"avi", "mkv", "mov", "mp4", "wmv", "ogv", "gif"};

        // What createCompatible made, as the algorithm it is; null when it made nothing.
        template <typename T> std::unique_ptr<Algorithm> created(const DataList& data, bool& compatible)
        {
            Algorithm* out = nullptr;
            compatible = T::createCompatible(data, &out);
            return std::unique_ptr<Algorithm>(out);
        }
    } // namespace

    // One test: the steps depend on the registry's content, which only grows.
    TEST(VideoStreamIoCompatibilityTest, TheDeviceVariantNeedsARegisteredBackEnd)
    {
        ASSERT_TRUE(VideoCameraIoFactory::get()->backends(false).empty());
        const DataList none;
        Data item("item");
        const DataList one{&item};
        bool compatible = true;

        EXPECT_FALSE(DeviceHelper::createCompatible(none, nullptr));
        EXPECT_EQ(created<DeviceHelper>(none, compatible), nullptr);
        EXPECT_FALSE(compatible);

        // The file variant and the base need only an empty list.
        std::unique_ptr<Algorithm> file = created<FileHelper>(none, compatible);
        EXPECT_TRUE(compatible);
        auto* fileAlgorithm = dynamic_cast<FileHelper*>(file.get());
        ASSERT_NE(fileAlgorithm, nullptr);
        EXPECT_EQ(fileAlgorithm->mode(), VideoStreamIoAlgorithm::File);
        EXPECT_EQ(fileAlgorithm->ioMode(), 0);
        EXPECT_EQ(fileAlgorithm->ioFlags(), 1);
        EXPECT_EQ(fileAlgorithm->supportedFileExtensions(), kVideoExtensions);
        EXPECT_FALSE(FileHelper::createCompatible(one, nullptr));

        std::unique_ptr<Algorithm> base = created<VideoStreamIoAlgorithm>(none, compatible);
        EXPECT_TRUE(compatible);
        auto* baseAlgorithm = dynamic_cast<VideoStreamIoAlgorithm*>(base.get());
        ASSERT_NE(baseAlgorithm, nullptr);
        EXPECT_EQ(dynamic_cast<FileHelper*>(base.get()), nullptr);
        EXPECT_EQ(dynamic_cast<DeviceHelper*>(base.get()), nullptr);
        EXPECT_EQ(baseAlgorithm->mode(), VideoStreamIoAlgorithm::Device) << "the base makes a device algorithm";
        EXPECT_EQ(baseAlgorithm->supportedFileExtensions(), kVideoExtensions);
        EXPECT_FALSE(VideoStreamIoAlgorithm::createCompatible(one, nullptr));

        // One back end, even one without devices, makes the device variant available.
        ASSERT_TRUE(VideoCameraIoFactory::get()->registerBackend(
            "Empty", [] { return std::vector<VideoCameraStream::VideoCameraDeviceInfo>(); },
            [](const std::string&) { return std::unique_ptr<VideoCameraStream>(); }));
        EXPECT_TRUE(DeviceHelper::createCompatible(none, nullptr));
        std::unique_ptr<Algorithm> device = created<DeviceHelper>(none, compatible);
        EXPECT_TRUE(compatible);
        auto* deviceAlgorithm = dynamic_cast<DeviceHelper*>(device.get());
        ASSERT_NE(deviceAlgorithm, nullptr);
        EXPECT_EQ(deviceAlgorithm->mode(), VideoStreamIoAlgorithm::Device);
        EXPECT_TRUE(deviceAlgorithm->supportedFileExtensions().empty());
        EXPECT_FALSE(DeviceHelper::createCompatible(one, nullptr));
        EXPECT_TRUE(VideoStreamIoAlgorithm::enumerateCameraStreams().empty());
        EXPECT_EQ(VideoStreamIoAlgorithm::createCameraStream("anything"), nullptr);

        // Cameras are found over the back ends that list devices.
        Testing::registerTestCameraBackend();
        VideoCameraStream::VideoCameraDeviceInfo camera;
        camera.name = "Listed";
        camera.uniqueId = "listed-0";
        camera.formats = {Testing::makeFormat(0, 640, 480, 30)};
        Testing::setTestCameraDevices({camera});
        const std::vector<VideoCameraStream::VideoCameraDeviceInfo> all = VideoStreamIoAlgorithm::enumerateCameraStreams();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].uniqueId, "listed-0");
        std::unique_ptr<VideoCameraStream> opened = VideoStreamIoAlgorithm::createCameraStream("listed-0");
        ASSERT_NE(opened, nullptr);
        EXPECT_EQ(opened->deviceInfo().name, "Listed");
        EXPECT_EQ(VideoStreamIoAlgorithm::createCameraStream("listed-1"), nullptr);
    }
} // namespace Veltrano
