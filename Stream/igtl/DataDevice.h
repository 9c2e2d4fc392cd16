// The base of the devices that turn messages into data objects (and data objects into messages) instead of
// stream frames: image, mesh and point-cloud data.
#pragma once

#include "Stream/core/Signal.h"
#include "Stream/igtl/Device.h"

#include <string>
#include <vector>

namespace Veltrano
{
    class Data;
}

namespace Veltrano::IGTL
{
    class DataDevice : public Device
    {
    public:
        // `flag` is kept and changes nothing; the system's data devices pass false.
        DataDevice(Connection& connection, std::string deviceName, std::string igtlType,
                   std::vector<std::string> supportedTypes, bool flag);
        ~DataDevice() override;

        // Sends one data object; whether it was sent.
        virtual bool sendData(Data* data) = 0;

        // An input device turned a received message into its data (true); on the receiver thread.
        SignalImpl<false, bool> signalDataReceived;

    protected:
        bool m_flag;
    };
}
