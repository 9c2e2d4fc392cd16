// The message type "TRACKING_VLO": a TRANSFORM body (the 3x4 pose, big-endian floats) followed by one quality
// float in the sender's own byte order, 52 bytes in all. Header, CRC and packing are the OpenIGTLink library's;
// only the body differs. A body shorter than 52 bytes never reaches UnpackBody: the receiver refuses it first.
// Includes OpenIGTLink headers: include it only where the library is used.
#pragma once

#include <igtlTransformMessage.h>

namespace Veltrano::IGTL
{
    class TrackingMessage : public igtl::TransformMessage
    {
    public:
        typedef TrackingMessage Self;
        typedef igtl::TransformMessage Superclass;
        typedef igtl::SmartPointer<Self> Pointer;
        typedef igtl::SmartPointer<const Self> ConstPointer;

        igtlTypeMacro(TrackingMessage, igtl::TransformMessage);
        igtlNewMacro(TrackingMessage);

        // Quiet NaN until set, so a message whose quality was never set says so.
        float quality;

        static constexpr int kBodySize = 52;

    protected:
        TrackingMessage();
        ~TrackingMessage();

        int GetBodyPackSize();
        int PackBody();
        int UnpackBody();
    };
}
