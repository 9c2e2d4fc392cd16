// The message class the receiver creates for "POLYDATA": the library's PolyDataMessage with an unpack that
// releases the C layer's arrays. The library's own unpack (OpenIGTLink 1.11) fills the points, cells and
// attributes from a C-layer copy it never frees, about a kilobyte a message. The result is the same: what a
// peer's body holds reaches the accessors exactly as the library's unpack put it there.
// Includes OpenIGTLink headers: include it only where the library is used.
#pragma once

#include <igtlPolyDataMessage.h>

namespace Veltrano::IGTL
{
    class ReceivedPolyDataMessage : public igtl::PolyDataMessage
    {
    public:
        typedef ReceivedPolyDataMessage Self;
        typedef igtl::PolyDataMessage Superclass;
        typedef igtl::SmartPointer<Self> Pointer;
        typedef igtl::SmartPointer<const Self> ConstPointer;

        igtlTypeMacro(ReceivedPolyDataMessage, igtl::PolyDataMessage);
        igtlNewMacro(ReceivedPolyDataMessage);

    protected:
        ReceivedPolyDataMessage() = default;
        ~ReceivedPolyDataMessage() = default;

        // The body must have passed the receiver's checks: the C layer trusts its counts.
        int UnpackBody() override;
    };
}
