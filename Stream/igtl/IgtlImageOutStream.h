// Sends image frames to a peer: the first image of each frame becomes one IMAGE message under the stream's
// name, with an identity pose and the frame's arrival time. Frames are sent on the thread that hands them over.
#pragma once

#include "Stream/core/ImageOutStream.h"
#include "Stream/igtl/Device.h"

#include <Eigen/Core>

#include <cstdint>
#include <string>
#include <vector>

namespace Veltrano
{
    class MemImage;
}

namespace Veltrano::IGTL
{
    class IgtlImageOutStream : public ImageOutStream, public Device
    {
    public:
        // Not started.
        IgtlImageOutStream(Connection& connection, const std::string& name);
        ~IgtlImageOutStream() override;

        // Dropped unless Running and bound; a frame of another kind logs one debug line; a frame without images
        // or whose image a message cannot describe is dropped. Send failures are the connection's to count.
        void sendStreamData(const StreamData& data) const override;
        // One IMAGE message; false when it cannot be built or sent.
        bool sendImageData(const MemImage& image, const Eigen::Matrix4d& pose, uint64_t timestampMs) const;

        static std::vector<std::string> supportedIgtlTypes();
    };
}
