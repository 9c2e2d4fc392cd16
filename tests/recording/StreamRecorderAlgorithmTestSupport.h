// Shared pieces of the recorder algorithm tests: numbered frames, tracking frames, a fixture whose global
// settings and recordings live in a directory of its own.
#pragma once

#include "Stream/core/ImageStreamData.h"
#include "Stream/core/TrackingStreamData.h"
#include "Stream/gui/StreamSettings.h"
#include "tests/core/ImageStreamTestSupport.h"
#include "tests/core/TestTrackingStream.h"
#include "tests/recording/RecordingTestSupport.h"

#include "Host/config/GlobalSettings.h"
#include "Host/data/OwningDataList.h"
#include "Host/image/SharedImageSet.h"

#include <gtest/gtest.h>

#include <cstring>

namespace Veltrano::Testing
{
    // An 8-bit 16 x 8 image whose first four bytes hold n.
    inline std::shared_ptr<SharedImage> numbered(uint32_t n)
    {
        auto image = filledImage(16, 8, static_cast<uint8_t>(n));
        std::memcpy(image->sharedMem()->rawPointer(), &n, 4);
        return image;
    }

    // The same number in an image of 16-bit pixels.
    inline std::shared_ptr<SharedImage> numbered16(uint32_t n)
    {
        auto mem = std::make_unique<TypedImage<unsigned short>>(16, 8, 1, 1);
        std::memset(mem->rawPointer(), 0, mem->storageSize());
        std::memcpy(mem->rawPointer(), &n, 4);
        return std::make_shared<SharedImage>(std::move(mem));
    }

    inline uint32_t numberOf(const SharedImage& image)
    {
        uint32_t n = 0;
        std::memcpy(&n, image.sharedMem()->rawPointer(), 4);
        return n;
    }

    inline std::shared_ptr<ImageStreamData> frameOf(Stream& stream, std::shared_ptr<SharedImage> image,
                                                    uint64_t ms = 0)
    {
        SharedImageSet set;
        set.add(std::move(image));
        auto frame = std::make_shared<ImageStreamData>(&stream, std::move(set));
        frame->setTimestampDevice(ms);
        frame->setTimestampArrival(ms);
        return frame;
    }

    // One sample of each of the instruments "trk-10", "trk-11", ...
    inline std::shared_ptr<TrackingStreamData> trackingFrame(TrackingStream& stream, int instruments = 1,
                                                             uint64_t ms = 0)
    {
        std::vector<TrackingInstrument> list;
        for (int i = 0; i < instruments; ++i)
        {
            TrackingInstrument instrument(TrackerID("trk-" + std::to_string(10 + i), "m", "name"), true);
            instrument.quality = 1.0;
            list.push_back(instrument);
        }
        auto frame = std::make_shared<TrackingStreamData>(&stream, list);
        frame->setTimestampDevice(ms);
        frame->setTimestampArrival(ms);
        return frame;
    }

    inline std::vector<SharedImageSet*> imageSets(const OwningDataList& list)
    {
        std::vector<SharedImageSet*> result;
        for (size_t i = 0; i < list.size(); ++i)
            if (auto* set = dynamic_cast<SharedImageSet*>(list[i]))
                result.push_back(set);
        return result;
    }

    // Every test reads and writes the global settings in a directory of its own; recordings go there too.
    class StreamRecorderAlgorithmTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            GlobalSettings::setLocation(m_dir.path());
            StreamSettings settings;
            settings.defaultStreamRecorderPath.setValue(Filesystem::Path(recordings()));
        }
        void TearDown() override { GlobalSettings::setLocation(""); }
        std::string recordings() const { return m_dir.path() + "/recordings"; }

        TempDir m_dir{"settings"};
    };
}
