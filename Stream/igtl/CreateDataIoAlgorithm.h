// The device creation algorithm offered to the host (registered as "IgtlCreateDataIo"): what becomes of the
// created device. A data device sends the input data at once, or waits for received data and is then handed
// out; a stream is started and handed out.
#pragma once

#include "Stream/igtl/CreateDeviceAlgorithm.h"

#include <memory>

namespace Veltrano::IGTL
{
    class CreateDataIoAlgorithm : public CreateDeviceAlgorithm
    {
    public:
        CreateDataIoAlgorithm(Connection* connection, Data* inputData);
        explicit CreateDataIoAlgorithm(const CreateDeviceAlgorithm& other);
        explicit CreateDataIoAlgorithm(CreateDeviceAlgorithm&& other);
        ~CreateDataIoAlgorithm() override;

        // One or two entries, one of them a connection (the first such is taken); the input data is the last
        // other non-null entry.
        static bool createCompatible(const DataList& data, Algorithm** out);

        // Status 0 once the device was used (sent, or started and handed out), 1001 while a data device waits,
        // 1 when no device was made.
        void compute() override;
        // The created device as data, once.
        OwningDataList takeOutput() override;

    private:
        void onDataReceived(Device* device);

        std::unique_ptr<Data> m_output;
    };
}
