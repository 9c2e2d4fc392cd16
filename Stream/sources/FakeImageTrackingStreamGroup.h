// FakeImageTrackingStreamGroup: a simulated stream group. Its proxy is a tracking stream reporting two
// instruments; every 10 ms while Running it emits one compound frame holding the proxy's frame and one frame
// per substream: a shifting 100 x 100 gray ramp for each image substream, two further instruments for each
// tracking substream. It starts with two image substreams.
//
// Threads: the worker (with its own OpenGL context) draws and emits everything. Substreams may be added and
// removed from any thread (the group's lock; removal runs on the GUI thread), and a step works on a copy of the
// substream list. devices() may be read from any thread: the last instruments are guarded.
#pragma once

#include "Host/image/ImageDescriptor.h"
#include "Stream/core/StreamGroup.h"
#include "Stream/core/TrackingStream.h"
#include "Stream/sources/FramePacer_p.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace Veltrano
{
    class MemImage;

    class FakeImageTrackingStreamGroup : public TrackingStream, public StreamGroup<FakeImageTrackingStreamGroup>
    {
    public:
        enum SubstreamType : int32_t
        {
            IMAGE_SUBSTREAM = 0,
            TRACKING_SUBSTREAM = 1,
        };

        // "Fake Proxy Image Stream" with two image substreams "<name> (child)".
        FakeImageTrackingStreamGroup();
        // Closes the group and waits for it first.
        ~FakeImageTrackingStreamGroup() override;

        bool supportsPausing() const override { return true; }
        // The two instruments of the proxy's last frame; none before the first step.
        std::vector<TrackingInstrument> devices() const override;

        // Adds an image or a tracking substream named "<group name> (child)".
        void addFakeSubstream(SubstreamType type);
        // Removes the most recently added substream of that kind; nothing when there is none.
        void removeFakeSubstream(SubstreamType type);
        // Writes the ramp of image `b` at counter `a` into the working image's first slice; worker only (or
        // while the group does not run).
        void updateImage(uint32_t a, uint32_t b);

    protected:
        bool openImpl() override { return true; }
        bool closeImpl() override { return true; }
        bool startImpl() override;
        bool stopImpl() override { return true; }
        bool pauseImpl() override { return true; }
        bool resumeImpl() override;
        bool workerThreadRequiresOpenGl() const override { return true; }
        NextCall doWork() override;

    private:
        // Instrument i of the current step: "faketrk-<i>", "instrument <i>", on the common pose.
        TrackingInstrument instrument(int i) const;

        const ImageDescriptor m_descriptor;
        uint32_t m_counter = 0;              // worker only
        uint64_t m_steps = 0;                // the steps made, 0.05 of the poses' phase each; worker only
        std::unique_ptr<MemImage> m_image;   // worker only
        mutable std::mutex m_devicesMutex;
        std::vector<TrackingInstrument> m_lastInstruments;  // guarded by m_devicesMutex
        Sources::FramePacer m_pacer;         // worker only
    };
}
