// Sends tracking frames to a peer: one TDATA message per frame, or one TRANSFORM or TRACKING_VLO message per
// instrument, named "<prefix>:<instrument>" within the 20-byte limit. Starts itself when built. Frames are sent
// on the thread that hands them over.
#pragma once

#include "Host/core/LogSource.h"
#include "Stream/core/OutStream.h"
#include "Stream/igtl/Device.h"

#include <string>
#include <vector>

namespace Veltrano
{
    class TrackingStreamData;
    struct TrackingInstrument;
}

namespace Veltrano::IGTL
{
    class IgtlTrackingOutStream : public OutStream, public Device
    {
    public:
        // Returns once the stream is Running.
        IgtlTrackingOutStream(Connection& connection, const std::string& name, const std::string& igtlType);
        ~IgtlTrackingOutStream() override;

        // The tracking kind.
        Data::Kind kind() const override;
        // Dropped unless Running, bound to a connection whose link is up, and a tracking frame.
        void sendStreamData(const StreamData& data) const override;

        // One TDATA for the frame, stamped with its device time; the send result.
        bool sendTDataMessage(const TrackingStreamData* data, const std::string& deviceName) const;
        // One message per instrument, each stamped with the instrument's own time; failed sends are skipped.
        // Always true.
        bool sendTrackingVloMessage(const TrackingStreamData* data, const std::string& deviceName) const;
        bool sendTransformMessage(const TrackingStreamData* data, const std::string& deviceName) const;

        // The wire names of the per-instrument messages, in instrument order: the prefix (cut to 5 characters when
        // longer than 5), ":", the name ("instr" when empty), cut to 20; repeats of a full name get "-1", "-2", ...
        // within the same limit.
        static std::vector<std::string> instrumentsNames(const std::vector<TrackingInstrument>& instruments,
                                                         std::string prefix);

        static std::vector<std::string> supportedIgtlTypes();

    private:
        // A link that fails fails every frame until it ends: the log limits the lines.
        const LogSource m_log{"OpenIGTLinkTrackingOutStream", this};
    };
}
