// The image data device.
#include "Stream/igtl/ImageData.h"

#include "Host/core/Log.h"
#include "Host/image/MemImage.h"
#include "Host/image/SharedImage.h"
#include "Stream/igtl/DataConversion.h"
#include "Stream/igtl/MainThreadToken_p.h"
#include "Stream/igtl/Names.h"

#include <sstream>

namespace Veltrano::IGTL
{
    // Fills an image set from received IMAGE messages and sends images back out. handleMessage
    // converts on the receiver thread and posts the append through m_token; sendData splits a set
    // into single sendImageData calls. The token exists before the callback is added, because the
    // first message may need it at once.
    ImageData::ImageData(Connection& connection, const std::string& name, bool addClones)
        : SharedImageSet(name),
          DataDevice(connection, name, TypeImage, supportedIgtlTypes(), false),
          m_addClones(addClones),
          m_token(std::make_shared<MainThreadToken<ImageData>>(this))
    {
        if (m_impl)
            m_impl->addCallback([this](const ParsedMessage& message) { return handleMessage(message); });
    }

    ImageData::~ImageData()
    {
        // The connection goes before the token, and both while the set still exists: invalidate()
        // waits for an append in progress and turns the queued ones into no-ops.
        resetConnection();
        m_token->invalidate();
    }

    std::vector<std::string> ImageData::supportedIgtlTypes() { return {TypeImage}; }

    bool ImageData::handleMessage(const ParsedMessage& message)
    {
        // A null message gives a null cast and is refused like one of another class; the type
        // string is read only after that.
        auto* image = dynamic_cast<igtl::ImageMessage*>(message.message);
        if (!image || message.deviceName != m_deviceName || std::string(image->GetDeviceType()) != m_igtlType)
            return false;
        std::shared_ptr<MemImage> pixels = msgToSharedImage(*image);
        if (!pixels)
            return false;
        std::shared_ptr<SharedImage> shared = std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(pixels)));
        if (m_addClones)
            shared = shared->clone();
        // The set belongs to the data model, which reads it on the GUI thread: it grows there.
        MainThreadToken<ImageData>::post(m_token, [shared = std::move(shared)](ImageData& self) {
            // Added before the signal, so a slot already finds the image in the set.
            self.add(shared);
            self.signalDataReceived.emitSignal(true);
        });
        // True means converted and queued; the set may not hold the image yet.
        return true;
    }

    bool ImageData::sendData(Data* data)
    {
        if (auto* set = dynamic_cast<SharedImageSet*>(data))
        {
            // Images before a failure have already gone out: if index 1 of three fails, the first
            // was sent and the third is not tried. An empty set skips the loop and succeeds.
            for (int i = 0; i < set->size(); ++i)
            {
                const MemImage* memory = set->mem(i);
                const double stamp = set->timestamp(i);
                // A stamp of 250.9 is sent as 250, a negative one as 0.
                if (!memory || !sendImageData(*memory, set->matrix(i), stamp > 0.0 ? static_cast<uint64_t>(stamp) : 0))
                {
                    VELTRANO_LOG(4, "IgtlImageData", "Failed to send image");
                    return false;
                }
            }
            return true;
        }
        // A single image is offered as data too: one message with its own matrix and no time.
        if (auto* image = dynamic_cast<SharedImage*>(data))
        {
            const MemImage* memory = image->mem();
            if (!memory || !sendImageData(*memory, image->matrix(), 0))
            {
                VELTRANO_LOG(4, "IgtlImageData", "Failed to send image");
                return false;
            }
            return true;
        }
        return false;
    }

    bool ImageData::sendImageData(const MemImage& image, const Eigen::Matrix4d& pose, uint64_t timestampMs) const
    {
        return m_impl && m_impl->sendImage(image, pose, timestampMs);
    }
}
