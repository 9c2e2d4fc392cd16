// FakeImageTrackingStreamGroup: the step, the instrument rule, the ramp and the substream operations.
#include "Stream/sources/FakeImageTrackingStreamGroup.h"

#include "Host/image/MemImage.h"
#include "Host/image/SharedImage.h"
#include "Host/image/TypedImage.h"
#include "Host/tracking/Math.h"
#include "Stream/core/CompoundStreamData.h"
#include "Stream/core/ImageStream.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/core/Substream.h"
#include "Stream/core/TrackingStreamData.h"
#include "Stream/core/TrackingSubstream.h"

#include <cmath>
#include <optional>
#include <string>

namespace Veltrano
{
    // The working image is built from m_descriptor, so m_descriptor must stay declared before
    // m_image in the class.
    FakeImageTrackingStreamGroup::FakeImageTrackingStreamGroup()
        : TrackingStream("Fake Proxy Image Stream")
        , m_descriptor(PixelType::UByte, 100, 100, 1, 1)
        , m_image(MemImage::create(m_descriptor))
    {
        addFakeSubstream(IMAGE_SUBSTREAM);
        addFakeSubstream(IMAGE_SUBSTREAM);
    }

    FakeImageTrackingStreamGroup::~FakeImageTrackingStreamGroup()
    {
        // The worker calls the virtual doWork() and uses the members below, so it must have ended
        // before any of them is destroyed.
        closeAsync().wait();
    }

    std::vector<TrackingInstrument> FakeImageTrackingStreamGroup::devices() const
    {
        std::lock_guard<std::mutex> lock(m_devicesMutex);
        return m_lastInstruments;
    }

    void FakeImageTrackingStreamGroup::addFakeSubstream(SubstreamType type)
    {
        // Children added under one group name share the same name, so the name does not tell them
        // apart.
        const std::string name = this->name() + " (child)";
        if (type == IMAGE_SUBSTREAM)
            addSubstream(std::make_unique<Substream<ImageStream>>(this, name));
        else if (type == TRACKING_SUBSTREAM)
            addSubstream(std::make_unique<TrackingSubstream>(this, name));
    }

    void FakeImageTrackingStreamGroup::removeFakeSubstream(SubstreamType type)
    {
        // Walks a copy of the list from the back, so the latest addition of the kind is found
        // first.
        const std::vector<Stream*> all = substreams();
        for (auto it = all.rbegin(); it != all.rend(); ++it)
        {
            const bool matches = type == IMAGE_SUBSTREAM ? dynamic_cast<ImageStream*>(*it) != nullptr
                                                         : dynamic_cast<TrackingStream*>(*it) != nullptr;
            if (matches)
            {
                removeSubstream(*it);
                return;
            }
        }
    }

    // The value is the pixel's linear index shifted by a + 10 * b, modulo 256. With a = 1 and b =
    // 1, pixel (5, 2) gets 1 + 10 + 205 = 216, and pixel (0, 3) gets 311 % 256 = 55.
    void FakeImageTrackingStreamGroup::updateImage(uint32_t a, uint32_t b)
    {
        auto* image = dynamic_cast<TypedImage<unsigned char>*>(m_image.get());
        if (!image)
            return;
        unsigned char* pixels = image->pointer();
        const int w = m_descriptor.width;
        for (int y = 0; y < m_descriptor.height; ++y)
            for (int x = 0; x < w; ++x)
                pixels[y * w + x] = static_cast<unsigned char>((a + 10 * b + static_cast<uint32_t>(x + y * w)) % 256);
    }

    TrackingInstrument FakeImageTrackingStreamGroup::instrument(int i) const
    {
        TrackingInstrument result;
        result.id = TrackerID("faketrk-" + std::to_string(i), "", "instrument " + std::to_string(i));
        // Counted in steps, not summed: twenty additions of 0.05 come to 1.0 only by luck, sixty fall short of 3.
        const double tau = static_cast<double>(m_steps) / 20.0;
        // The pose does not depend on i, so all instruments of a step coincide. The position runs
        // round an ellipse in about 126 steps (2 pi * 20), while the rotation angle grows ten
        // times slower.
        result.matrix = Math::translationMatrix(Eigen::Vector3d(5 * std::sin(tau), 25 * std::cos(tau), 0)) *
                        Math::rotationMatrix(Eigen::Vector3d::UnitX(), tau / 10);
        // Instrument 0 climbs from 0.8 to about 0.999 as the counter goes from 0 to 255, then
        // drops back; each higher index lies 0.1 lower.
        result.quality = std::fma(static_cast<double>(m_counter), 0.00078125, std::fma(i, -0.1, 0.8));
        // Whole-number division: the value rises by one every 20 steps, so step 39 still gives 1.
        result.timestamp = m_steps / 20;
        result.status = 0;
        result.active = true;
        return result;
    }

    // Only the pacer is reset; m_counter and m_steps carry on, so the ramp and poses continue
    // where they stopped, as they do after a pause.
    bool FakeImageTrackingStreamGroup::startImpl()
    {
        m_pacer.reset();
        return true;
    }

    bool FakeImageTrackingStreamGroup::resumeImpl()
    {
        m_pacer.reset();
        return true;
    }

    Stream::NextCall FakeImageTrackingStreamGroup::doWork()
    {
        const auto entry = Sources::FramePacer::Entry::now();
        // Both counts advance before anything is drawn, so the first step after construction uses
        // 1, not 0.
        m_counter = (m_counter + 1) % 256;
        ++m_steps;

        auto proxyFrame = std::make_shared<TrackingStreamData>(this, std::vector<TrackingInstrument>{instrument(0), instrument(1)});
        {
            // Held only for the copy and released before the emission, so a slot may call
            // devices() without deadlock.
            std::lock_guard<std::mutex> lock(m_devicesMutex);
            m_lastInstruments = proxyFrame->instruments();
        }

        // One stamp for the step's images, strictly after the previous step's (a catch-up step may come within the
        // same millisecond).
        std::optional<uint64_t> stamp;
        std::vector<std::shared_ptr<const StreamData>> frames;
        // Instruments 0 and 1 belong to the proxy. Tracking substreams take the following pairs (2
        // and 3, then 4 and 5), while g counts image substreams alone.
        int k = 2;
        uint32_t g = 0;
        for (Stream* stream : substreams())
        {
            if (!stream)
                continue;
            if (auto* image = dynamic_cast<ImageStream*>(stream))
            {
                updateImage(m_counter, g);
                // Cloned because m_image is overwritten for the next image substream and again in
                // the next step.
                auto frame = std::make_shared<ImageStreamData>(image, std::make_unique<SharedImage>(m_image->clone()));
                // Taken at the first image only, so a step without image substreams asks the pacer
                // for no stamp.
                if (!stamp)
                    stamp = m_pacer.stamp(Sources::FramePacer::Entry::now().system);
                frame->setTimestampArrival(*stamp);
                frame->setTimestampDevice(*stamp);
                frames.push_back(std::move(frame));
                ++g;
            }
            else if (auto* tracking = dynamic_cast<TrackingStream*>(stream))
            {
                frames.push_back(std::make_shared<TrackingStreamData>(
                    tracking, std::vector<TrackingInstrument>{instrument(k), instrument(k + 1)}));
                k += 2;
            }
        }
        // Read before emitting, so the time handed to schedule() leaves out what connected slots
        // take.
        const auto out = Sources::FramePacer::SteadyClock::now();
        emitMainAndSubSignals(std::make_shared<CompoundStreamData>(proxyFrame, std::move(frames)), true);
        return m_pacer.schedule(entry, std::chrono::microseconds(10000), out);
    }
}
