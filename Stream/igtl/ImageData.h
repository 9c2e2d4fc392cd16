// An image set fed by the IMAGE messages of one device name on one connection, from construction to
// destruction, and the sender of whole image sets. Received images are converted on the receiver thread and
// appended on the GUI thread, in arrival order, where the data model reads the set; each append is announced on
// signalDataReceived there. Appends still queued when the device is destroyed are dropped.
#pragma once

#include "Host/image/SharedImageSet.h"
#include "Stream/igtl/DataDevice.h"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Veltrano
{
    class MemImage;
}

namespace Veltrano::IGTL
{
    template <typename Owner>
    class MainThreadToken;

    class ImageData : public SharedImageSet, public DataDevice
    {
    public:
        // With addClones the set receives a clone of each new image.
        ImageData(Connection& connection, const std::string& name, bool addClones);
        ~ImageData() override;

        // Sends every image of an image set, each with its pose and time stamp (whole milliseconds), or a single
        // image with its matrix and time stamp 0; stops at the first failure with an error line. False for null
        // or other data; true for an empty set.
        bool sendData(Data* data) override;
        // One IMAGE message; false when it cannot be built or sent.
        bool sendImageData(const MemImage& image, const Eigen::Matrix4d& pose, uint64_t timestampMs) const;

        // The message handler, on the receiver thread; answers whether the message was taken.
        bool handleMessage(const ParsedMessage& message);

        static std::vector<std::string> supportedIgtlTypes();

    private:
        bool m_addClones;
        // Shared with the queued appends; the destructor marks it dead.
        std::shared_ptr<MainThreadToken<ImageData>> m_token;
    };
}
