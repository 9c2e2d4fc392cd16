// A live tracking stream fed by one message type ("TRANSFORM", "TDATA" or "TRACKING_VLO") of one device name on
// one connection. Every accepted message is parsed on the connection's receiver thread, in every stream state;
// only while Running does it become a frame. The stream's instruments are those of its last frame.
#pragma once

#include "Host/core/LogSource.h"
#include "Stream/core/TrackingStream.h"
#include "Stream/igtl/Device.h"

#include <mutex>
#include <string>
#include <vector>

namespace Veltrano::IGTL
{
    class IgtlTrackingStream : public TrackingStream, public Device
    {
    public:
        // Installs the message handler at once; it stays until the stream is destroyed. `connection` may be null:
        // the stream then never receives.
        IgtlTrackingStream(Connection* connection, const std::string& name, const std::string& igtlType);
        ~IgtlTrackingStream() override;

        // A copy of the last frame's instruments.
        std::vector<TrackingInstrument> devices() const override;
        bool supportsInstrumentRenaming() const override;

        // Publishes one frame while Running; other code may feed the stream through it. An empty list publishes
        // nothing and keeps the previous instruments.
        void handleIncomingTrackingInformation(
            std::vector<TrackingInstrument> instruments,
            const std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>& arrival);

        // The message handler; answers whether the message was used.
        bool handleMessage(const ParsedMessage& message);

        static std::vector<std::string> supportedIgtlTypes();

    protected:
        bool openImpl() override;
        bool closeImpl() override;
        bool startImpl() override;
        bool stopImpl() override;
        NextCall doWork() override;

    private:
        mutable std::mutex m_instrumentsMutex;
        std::vector<TrackingInstrument> m_instruments;  // guarded by m_instrumentsMutex
        // As many as the peer sends: the log limits them.
        const LogSource m_log{"IgtlTrackingStream", this};
    };
}
