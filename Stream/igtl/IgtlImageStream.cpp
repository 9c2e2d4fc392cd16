// The image input stream: message to frame.
#include "Stream/igtl/IgtlImageStream.h"

#include "Host/image/MemImage.h"
#include "Host/image/SharedImage.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/igtl/DataConversion.h"
#include "Stream/igtl/Names.h"

namespace Veltrano::IGTL
{
    // Turns matching messages into image frames. Opening registers handleMessage with the
    // connection; from then on the connection calls it for incoming messages, and it filters,
    // wraps the pixels and emits. Starting and stopping touch no connection state: they matter
    // only through the Running check in the handler.
    IgtlImageStream::IgtlImageStream(Connection* connection, const std::string& name)
        : ImageStream(name),
          Device(connection, name, TypeImage, supportedIgtlTypes())
    {
    }

    IgtlImageStream::~IgtlImageStream()
    {
        // The close must finish here: once this destructor has ended, virtual calls no longer
        // reach this class's closeImpl.
        resetConnection();
        closeAsync().get();
    }

    std::vector<std::string> IgtlImageStream::supportedIgtlTypes() { return {TypeImage}; }

    bool IgtlImageStream::openImpl()
    {
        // The handler captures a bare this, so it must be gone before the stream is.
        return m_impl && m_impl->addCallback([this](const ParsedMessage& message) { return handleMessage(message); });
    }

    bool IgtlImageStream::closeImpl()
    {
        // Nothing to remove once the destructor has unbound.
        if (m_impl)
            m_impl->removeCallback();
        return true;
    }

    bool IgtlImageStream::startImpl() { return true; }
    bool IgtlImageStream::stopImpl() { return true; }
    // No work to poll for: frames come from handleMessage.
    Stream::NextCall IgtlImageStream::doWork() { return std::nullopt; }

    bool IgtlImageStream::handleMessage(const ParsedMessage& message)
    {
        auto* image = dynamic_cast<igtl::ImageMessage*>(message.message);
        // False tells the caller that this stream did not take the message.
        if (!image || message.deviceName != m_deviceName || std::string(image->GetDeviceType()) != m_igtlType ||
            currentState() != Running)
            return false;
        // The frame's image is the message's own pixel buffer, into which the body was read.
        std::shared_ptr<MemImage> pixels = msgToSharedImage(*image);
        if (!pixels)
            return false;
        auto frame = std::make_shared<ImageStreamData>(
            this, std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(pixels))));
        // The fraction is cut: 1234.7 becomes 1234. Zero, negative and NaN stamps all fail the
        // comparison and give 0, which also keeps a negative double from an undefined conversion
        // to unsigned.
        const double stampMs = message.timestampMs;
        frame->setTimestampDevice(stampMs > 0.0 ? static_cast<uint64_t>(stampMs) : 0);
        frame->setTimestampArrival(message.arrivalTime);
        signalStreamData.emitSignal(std::shared_ptr<const StreamData>(frame));
        return true;
    }
}
