// The tracking input stream: message parsing and frame publishing.
#include "Stream/igtl/IgtlTrackingStream.h"

#include "Host/core/Log.h"
#include "Host/core/String.h"
#include "Stream/core/TrackingStreamData.h"
#include "Stream/igtl/DataConversion.h"
#include "Stream/igtl/Names.h"
#include "Stream/igtl/TrackingMessage.h"

#include <sstream>

namespace Veltrano::IGTL
{
    // Turns messages of one type and device name into frames of tracked instruments. The callback
    // added here passes messages to handleMessage, which filters and converts them and calls
    // handleIncomingTrackingInformation; that stores the instruments for devices() under the mutex
    // and emits the frame. The callback captures a bare this, so it is added in the body, once all
    // members exist.
    IgtlTrackingStream::IgtlTrackingStream(Connection* connection, const std::string& name,
                                           const std::string& igtlType)
        : TrackingStream(name),
          Device(connection, name, igtlType, supportedIgtlTypes())
    {
        if (m_impl)
            m_impl->addCallback([this](const ParsedMessage& message) { return handleMessage(message); });
    }

    IgtlTrackingStream::~IgtlTrackingStream()
    {
        // The callback holds this, so the connection is given up first; the close is then awaited
        // while this class's overrides can still be called.
        resetConnection();
        closeAsync().get();
    }

    std::vector<std::string> IgtlTrackingStream::supportedIgtlTypes()
    {
        // handleMessage has one branch for each of these; a type added here without a branch would
        // leave its instrument list empty and be refused.
        return {TypeTrackingVlo, TypeTrackingData, TypeTransform};
    }

    std::vector<TrackingInstrument> IgtlTrackingStream::devices() const
    {
        std::lock_guard<std::mutex> lock(m_instrumentsMutex);
        return m_instruments;
    }

    bool IgtlTrackingStream::supportsInstrumentRenaming() const { return false; }

    // Nothing to set up or tear down: messages come through the callback, and the state matters
    // only when a frame is about to be published.
    bool IgtlTrackingStream::openImpl() { return true; }
    bool IgtlTrackingStream::closeImpl() { return true; }
    bool IgtlTrackingStream::startImpl() { return true; }
    bool IgtlTrackingStream::stopImpl() { return true; }
    Stream::NextCall IgtlTrackingStream::doWork() { return std::nullopt; }

    bool IgtlTrackingStream::handleMessage(const ParsedMessage& message)
    {
        if (!message.message || std::string(message.message->GetDeviceType()) != m_igtlType)
            return false;
        if (m_igtlType == TypeTrackingVlo || m_igtlType == TypeTransform)
        {
            // An equal name passes. A different one passes only when the message has a subName and
            // String::startsWith accepts the pair; TDATA below needs an equal name.
            if (message.deviceName != m_deviceName &&
                (message.subName.empty() || !String::startsWith(m_deviceName, message.deviceName)))
                return false;
        }
        else if (message.deviceName != m_deviceName)
            return false;

        const double stampMs = message.timestampMs;
        TrackingInstrument prepared(TrackerID("igtl-0", "", message.subName), true);
        // Truncates to whole milliseconds, so 1500.7 becomes 1500. Zero, negative and NaN stamps
        // give 0, since converting a negative double to an unsigned type is undefined.
        prepared.timestamp = stampMs > 0.0 ? static_cast<uint64_t>(stampMs) : 0;
        prepared.status = 0;

        std::vector<TrackingInstrument> instruments;
        if (m_igtlType == TypeTransform)
        {
            auto* transform = dynamic_cast<igtl::TransformMessage*>(message.message);
            if (!transform)
                return false;
            prepared.matrix = igtlToMatrix(*transform);
            prepared.quality = 1.0;
            instruments.push_back(prepared);
        }
        else if (m_igtlType == TypeTrackingVlo)
        {
            auto* tracking = dynamic_cast<TrackingMessage*>(message.message);
            if (!tracking)
                return false;
            prepared.matrix = igtlToMatrix(*tracking);
            prepared.quality = static_cast<double>(tracking->quality);
            instruments.push_back(prepared);
        }
        else if (m_igtlType == TypeTrackingData)
        {
            auto* data = dynamic_cast<igtl::TrackingDataMessage*>(message.message);
            if (!data)
                return false;
            // The conversion supplies complete instruments; prepared, with the message's time and
            // subName, is not used for this type.
            instruments = igtlToInstruments(*data);
        }

        if (instruments.empty())
        {
            m_log.log(4, "tracking messages without instruments", "Failed to parse incoming message");
            return false;
        }
        // The answer is true even when the stream is not Running and the frame is dropped there.
        handleIncomingTrackingInformation(std::move(instruments), message.arrivalTime);
        return true;
    }

    void IgtlTrackingStream::handleIncomingTrackingInformation(
        std::vector<TrackingInstrument> instruments,
        const std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>& arrival)
    {
        if (currentState() != Running || instruments.empty())
            return;
        auto frame = std::make_shared<TrackingStreamData>(this, std::move(instruments));
        // The first instrument dates the whole frame: stamps of 1500 and 1510 give 1500. The empty
        // check above keeps front() valid.
        frame->setTimestampDevice(frame->instruments().front().timestamp);
        frame->setTimestampArrival(arrival);
        {
            // Held for the copy only and released before the signal: a slot calling devices()
            // would otherwise lock this non-recursive mutex twice. Storing first lets that slot
            // see the new frame.
            std::lock_guard<std::mutex> lock(m_instrumentsMutex);
            m_instruments = frame->instruments();
        }
        signalStreamData.emitSignal(std::shared_ptr<const StreamData>(frame));
    }
}
