// The image output stream.
#include "Stream/igtl/IgtlImageOutStream.h"

#include "Host/core/Log.h"
#include "Host/image/SharedImage.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/igtl/Names.h"

#include <sstream>

namespace Veltrano::IGTL
{
    // Passes frames on to the bound connection as images. A frame enters through sendStreamData,
    // which drops it quietly or takes its first image and hands that to sendImageData, where the
    // connection's implementation object builds and sends the message. Nothing is queued here.
    IgtlImageOutStream::IgtlImageOutStream(Connection& connection, const std::string& name)
        : ImageOutStream(connection, name),
          Device(&connection, name, TypeImage, supportedIgtlTypes())
    {
    }

    IgtlImageOutStream::~IgtlImageOutStream()
    {
        // Unbinding comes before the close, and get() waits for the close to end while this object
        // is still whole.
        resetConnection();
        closeAsync().get();
    }

    std::vector<std::string> IgtlImageOutStream::supportedIgtlTypes() { return {TypeImage}; }

    void IgtlImageOutStream::sendStreamData(const StreamData& data) const
    {
        if (currentState() != Running || !isConnected())
            return;
        const auto* frame = dynamic_cast<const ImageStreamData*>(&data);
        if (!frame)
        {
            VELTRANO_LOG(1, "", "OutputConnection does not support " << name() << "'s StreamData kind.");
            return;
        }
        const ImageStreamData::Images images = frame->images();
        // Both an empty list and a null first entry end here; a frame of three images sends only
        // the first.
        if (images.empty() || !images.front())
            return;
        const MemImage* memory = images.front()->mem();
        if (!memory)
            return;
        sendImageData(*memory, Eigen::Matrix4d::Identity(), frame->timestampArrival());
    }

    bool IgtlImageOutStream::sendImageData(const MemImage& image, const Eigen::Matrix4d& pose,
                                           uint64_t timestampMs) const
    {
        // Without a bound implementation this answers false; sendStreamData ignores the answer.
        return m_impl && m_impl->sendImage(image, pose, timestampMs);
    }
}
