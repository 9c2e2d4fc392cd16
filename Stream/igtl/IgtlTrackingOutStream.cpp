// The tracking output stream: message building and naming.
#include "Stream/igtl/IgtlTrackingOutStream.h"

#include "Host/core/Log.h"
#include "Stream/core/TrackingStreamData.h"
#include "Stream/igtl/Connection.h"
#include "Stream/igtl/DataConversion.h"
#include "Stream/igtl/Names.h"
#include "Stream/igtl/TrackingMessage.h"

#include <igtlTimeStamp.h>

#include <map>
#include <sstream>

namespace Veltrano::IGTL
{
    namespace
    {
        // Sends the instruments of a tracking frame in one of three message forms, fixed by the
        // type given at construction. sendStreamData checks state, link and frame kind, then picks
        // the send method for that type. The two per-instrument methods take their device names
        // from instrumentsNames, while the combined one uses the stream's own name and names the
        // elements inside. Every message gets its time through the helper here.
        igtl::TimeStamp::Pointer stampOf(uint64_t milliseconds)
        {
            igtl::TimeStamp::Pointer stamp = igtl::TimeStamp::New();
            // The library counts in seconds: 1500 ms become 1.5.
            stamp->SetTime(static_cast<double>(milliseconds) / 1000.0);
            return stamp;
        }
    }

    IgtlTrackingOutStream::IgtlTrackingOutStream(Connection& connection, const std::string& name,
                                                 const std::string& igtlType)
        : OutStream(connection, name),
          Device(&connection, name, igtlType, supportedIgtlTypes())
    {
        // Waits for the start to finish, so the first frame handed over after construction is not
        // dropped for want of the Running state.
        startAsync().get();
    }

    IgtlTrackingOutStream::~IgtlTrackingOutStream()
    {
        // Mirrors the constructor's wait: unbind first, then stay until the close is done.
        resetConnection();
        closeAsync().get();
    }

    Data::Kind IgtlTrackingOutStream::kind() const { return KIND_TRACKING_STREAM; }

    std::vector<std::string> IgtlTrackingOutStream::supportedIgtlTypes()
    {
        // Each type listed here needs its own branch in sendStreamData; one without it ends in
        // that method's error lines.
        return {TypeTrackingVlo, TypeTrackingData, TypeTransform};
    }

    void IgtlTrackingOutStream::sendStreamData(const StreamData& data) const
    {
        if (currentState() != Running || !m_impl)
            return;
        Connection* connection = m_impl->connection();
        // With the link down a frame is dropped here without a log line, before any message is
        // built.
        if (!connection || !connection->isConnected())
            return;
        const auto* frame = dynamic_cast<const TrackingStreamData*>(&data);
        if (!frame)
            return;
        if (m_igtlType == TypeTrackingData)
        {
            // Only this form reports a failed send; the other two always answer true, so their
            // results are not looked at.
            if (!sendTDataMessage(frame, m_deviceName))
                m_log.log(4, "failed sends", "Failed to send data");
        }
        else if (m_igtlType == TypeTrackingVlo)
            sendTrackingVloMessage(frame, m_deviceName);
        else if (m_igtlType == TypeTransform)
            sendTransformMessage(frame, m_deviceName);
        else
        {
            VELTRANO_LOG(4, "", "The type doesn't correspond with a valid tracking type.");
            VELTRANO_LOG(4, "OpenIGTLinkTrackingOutStream", "Failed to send data");
        }
    }

    bool IgtlTrackingOutStream::sendTDataMessage(const TrackingStreamData* data, const std::string& deviceName) const
    {
        if (!data || !m_impl)
            return false;
        // A frame without instruments still sends a message, with no elements in it; the
        // per-instrument forms send nothing for such a frame.
        igtl::TrackingDataMessage::Pointer message = igtl::TrackingDataMessage::New();
        message->SetDeviceName(deviceName.substr(0, kMaxNameLength).c_str());
        for (const TrackingInstrument& instrument : data->instruments())
        {
            // A new element for each instrument, because the message keeps a reference to what is
            // added rather than its contents.
            igtl::TrackingDataElement::Pointer element = igtl::TrackingDataElement::New();
            igtl::Matrix4x4 matrix;
            mat4ToIgtlMatrix(instrument.matrix, matrix);
            element->SetMatrix(matrix);
            // The library leaves a longer name unset instead of cutting it.
            element->SetName(instrument.id.name().substr(0, kMaxNameLength).c_str());
            message->AddTrackingDataElement(element);
        }
        igtl::TimeStamp::Pointer stamp = stampOf(data->timestampDevice());
        message->SetTimeStamp(stamp);
        return m_impl->sendMessage(*message);
    }

    bool IgtlTrackingOutStream::sendTrackingVloMessage(const TrackingStreamData* data,
                                                       const std::string& deviceName) const
    {
        if (!data || !m_impl)
            return true;
        const std::vector<TrackingInstrument> instruments = data->instruments();
        // Named for the whole frame at once, since a repeat's suffix depends on the instruments
        // before it. There is exactly one name per instrument, so names[i] below is in range.
        const std::vector<std::string> names = instrumentsNames(instruments, deviceName);
        for (size_t i = 0; i < instruments.size(); ++i)
        {
            TrackingMessage::Pointer message = TrackingMessage::New();
            message->SetDeviceName(names[i].substr(0, kMaxNameLength).c_str());
            igtl::Matrix4x4 matrix;
            mat4ToIgtlMatrix(instruments[i].matrix, matrix);
            message->SetMatrix(matrix);
            // Quality travels only in this form; sendTransformMessage carries just the matrix and
            // the time.
            message->quality = static_cast<float>(instruments[i].quality);
            igtl::TimeStamp::Pointer stamp = stampOf(instruments[i].timestamp);
            message->SetTimeStamp(stamp);
            // The result is dropped so that one failed send does not keep the remaining
            // instruments from being tried.
            m_impl->sendMessage(*message);
        }
        return true;
    }

    bool IgtlTrackingOutStream::sendTransformMessage(const TrackingStreamData* data,
                                                     const std::string& deviceName) const
    {
        if (!data || !m_impl)
            return true;
        const std::vector<TrackingInstrument> instruments = data->instruments();
        // The same naming as for the tracking messages, so an instrument keeps its wire name
        // whichever of the two forms is used.
        const std::vector<std::string> names = instrumentsNames(instruments, deviceName);
        for (size_t i = 0; i < instruments.size(); ++i)
        {
            igtl::TransformMessage::Pointer message = igtl::TransformMessage::New();
            message->SetDeviceName(names[i].substr(0, kMaxNameLength).c_str());
            igtl::Matrix4x4 matrix;
            mat4ToIgtlMatrix(instruments[i].matrix, matrix);
            message->SetMatrix(matrix);
            igtl::TimeStamp::Pointer stamp = stampOf(instruments[i].timestamp);
            message->SetTimeStamp(stamp);
            m_impl->sendMessage(*message);
        }
        return true;
    }

    std::vector<std::string> IgtlTrackingOutStream::instrumentsNames(
        const std::vector<TrackingInstrument>& instruments, std::string prefix)
    {
        std::vector<std::string> names;
        if (instruments.empty())
            return names;
        // Leaves at least 14 of the 20 characters for the instrument: "Tracker" becomes "Track",
        // and the colon takes the sixth place.
        if (prefix.size() >= 6)
            prefix.resize(5);
        // Keyed by the full name before any cut; the value is the number the next repeat will get.
        // It starts afresh with each call, so suffixes depend on this frame's order alone.
        std::map<std::string, int> repeats;
        for (const TrackingInstrument& instrument : instruments)
        {
            const std::string& name = instrument.id.name();
            const std::string candidate = prefix + ":" + (name.empty() ? std::string("instr") : name);
            std::string suffix;
            size_t limit = kMaxNameLength;
            auto found = repeats.find(candidate);
            if (found == repeats.end())
                repeats.emplace(candidate, 1);
            else
            {
                // The first use has no suffix and stores 1; the second takes 1 and stores 2; the
                // third takes 2. Three unnamed instruments under "Track" become "Track:instr",
                // "Track:instr-1" and "Track:instr-2".
                suffix = std::to_string(found->second++);
                // 19 is the limit of 20 less the dash, so the suffix is never cut off.
                // "Track:LongInstrumentName" has 24 characters: its first use is cut to
                // "Track:LongInstrument", and its second keeps 18 and becomes
                // "Track:LongInstrume-1", again 20.
                limit = 19 - suffix.size();
            }
            std::string result = candidate.substr(0, limit);
            if (!suffix.empty())
                result += "-" + suffix;
            names.push_back(std::move(result));
        }
        return names;
    }
}
