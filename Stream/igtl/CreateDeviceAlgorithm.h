// Creates one device of a registered kind on an OpenIGTLink connection through the device factory, and answers
// what a user interface asks while the kind, message type and device name are chosen. This base only creates
// (it is never offered to the host: its compatibility test fails); CreateDataIoAlgorithm decides what becomes of
// the device. One thread (the GUI thread) drives it.
#pragma once

#include "Host/algorithm/Algorithm.h"
#include "Host/config/Parameter.h"
#include "Host/config/Properties.h"
#include "Stream/core/Signal.h"

#include <memory>
#include <string>
#include <vector>

namespace Veltrano
{
    class Data;
}

namespace Veltrano::IGTL
{
    class Connection;
    class Device;

    class CreateDeviceAlgorithm : public Algorithm
    {
    public:
        // A created data device waits for its first received data.
        static constexpr int WaitingForData = 1001;

        // `connection` is the one devices are made on; `inputData` (may be null) the data to send or to feed an
        // out-stream. Status 1.
        CreateDeviceAlgorithm(Connection* connection, Data* inputData);
        // Copies take the connection, the input data and the stream properties, with fresh parameters and no
        // device.
        CreateDeviceAlgorithm(const CreateDeviceAlgorithm& other);
        CreateDeviceAlgorithm& operator=(const CreateDeviceAlgorithm& other);
        // Moves take the connection, the input data and the device, with fresh parameters; a move-constructed
        // algorithm has empty stream properties, a move-assigned one keeps its own.
        CreateDeviceAlgorithm(CreateDeviceAlgorithm&& other) noexcept;
        CreateDeviceAlgorithm& operator=(CreateDeviceAlgorithm&& other) noexcept;
        ~CreateDeviceAlgorithm() override;

        // The parameters, then a sub-record "Stream Properties" that replaces the stream properties.
        void configure(const Properties* record) override;
        void configuration(Properties* record) const override;
        // What configuration() writes; the stream's properties are the device's, which the type chosen at
        // compute time reads, so their keys are not checked.
        void declaration(Properties* schema) const override;

        // Creates the device (replacing one held from before); logs when none was made. Status stays 1.
        void compute() override;
        // Nothing.
        OwningDataList takeOutput() override;

        static bool createCompatible(const DataList& data, Algorithm** out);
        // The message types the kind supports; empty for an unknown kind.
        static std::vector<std::string> getSupportedIgtlTypes(const std::string& kind);
        // The kinds to offer: without input data the input kinds, with it the output kinds compatible with it,
        // in registration order.
        std::vector<std::string> getSupportedIgtlDevices() const;
        std::vector<std::string> getSupportedIglDevices() const;
        // The device names seen on the connection with this message type, in name order.
        std::vector<std::string> getConnectedDevices(const std::string& igtlType) const;

        Data* inputData() const { return m_inputData; }
        Connection* connection() const { return m_connection; }

        Parameter<std::string> p_streamType{"streamType", "", this};
        Parameter<std::string> p_type{"Type", "UNKNOWN", this};
        Parameter<std::string> p_deviceName{"deviceName", "", this};
        // Kept and saved; a created stream is started whatever its value.
        Parameter<bool> p_start{"start", true, this};

        // A waiting data device received data and became the output; on the GUI thread.
        SignalImpl<true> signalOutputReady;

    protected:
        std::unique_ptr<Device> m_device;
        Properties m_streamProperties;
        Connection* m_connection;
        Data* m_inputData;
        std::shared_ptr<SignalConnection> m_dataConnection;
    };
}
