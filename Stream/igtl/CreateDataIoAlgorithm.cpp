// The device creation algorithm offered to the host.
#include "Stream/igtl/CreateDataIoAlgorithm.h"

#include "Stream/core/Stream.h"
#include "Stream/igtl/Connection.h"
#include "Stream/igtl/DataDevice.h"

namespace Veltrano::IGTL
{
    CreateDataIoAlgorithm::CreateDataIoAlgorithm(Connection* connection, Data* inputData)
        : CreateDeviceAlgorithm(connection, inputData)
    {
    }

    CreateDataIoAlgorithm::CreateDataIoAlgorithm(const CreateDeviceAlgorithm& other) : CreateDeviceAlgorithm(other) {}

    // The cast selects the base's copy constructor, so a device that `other` holds stays with
    // `other`.
    CreateDataIoAlgorithm::CreateDataIoAlgorithm(CreateDeviceAlgorithm&& other)
        : CreateDeviceAlgorithm(static_cast<const CreateDeviceAlgorithm&>(other))
    {
    }

    CreateDataIoAlgorithm::~CreateDataIoAlgorithm()
    {
        // The slot goes before the device it watches.
        if (m_dataConnection)
        {
            // The slot holds `this`, and a device already handed out may outlive this algorithm;
            // cutting the slot keeps a later signal from calling into a destroyed object.
            m_dataConnection->disconnect();
            m_dataConnection.reset();
        }
        m_output.reset();
    }

    bool CreateDataIoAlgorithm::createCompatible(const DataList& data, Algorithm** out)
    {
        if (data.size() < 1 || data.size() > 2)
            return false;
        Connection* connection = nullptr;
        // Only the first connection is taken; a second one in the list ends up as the input data
        // below.
        for (Data* item : data)
            if (!connection)
                connection = dynamic_cast<Connection*>(item);
        if (!connection)
            return false;
        Data* input = nullptr;
        for (Data* item : data)
            if (item && item != connection)
                input = item;
        // Without a slot the call is only a question: nothing is created.
        if (out)
            *out = new CreateDataIoAlgorithm(connection, input);
        return true;
    }

    void CreateDataIoAlgorithm::compute()
    {
        CreateDeviceAlgorithm::compute();
        // Status 1 stands if no device was made or the device is not a Data.
        setStatus(1);
        Data* data = dynamic_cast<Data*>(m_device.get());
        if (!data)
            return;
        if (auto* dataDevice = dynamic_cast<DataDevice*>(m_device.get()))
        {
            if (m_inputData)
            {
                // After sending, the device stays in m_device and takeOutput has nothing to give.
                dataDevice->sendData(m_inputData);
                setStatus(Success);
                return;
            }
            // The slot remembers which device it was made for, so that onDataReceived can tell it
            // from a later one.
            Device* waiting = m_device.get();
            m_dataConnection = dataDevice->signalDataReceived.connect([this, waiting](bool) { onDataReceived(waiting); });
            setStatus(WaitingForData);
            return;
        }
        if (auto* stream = dynamic_cast<Stream*>(m_device.get()))
            stream->startAsync().wait();
        // m_device lets go before m_output takes over, so the object never has two owners. `data`
        // was cast beforehand, while m_device still held it.
        m_device.release();
        m_output.reset(data);
        setStatus(Success);
    }

    // Data devices announce received data on the GUI thread, the thread that drives this algorithm.
    void CreateDataIoAlgorithm::onDataReceived(Device* device)
    {
        // Later events of a device handed out already change nothing; the device is never destroyed here.
        if (!m_device || m_device.get() != device)
            return;
        // The cast needs the pointer that release() clears, so it comes first. Output and status
        // are set before the signal, so a slot may call takeOutput straight away.
        Data* data = dynamic_cast<Data*>(m_device.get());
        m_device.release();
        m_output.reset(data);
        setStatus(Success);
        signalOutputReady.emitSignal();
    }

    OwningDataList CreateDataIoAlgorithm::takeOutput()
    {
        OwningDataList list;
        if (m_output)
            list.add(std::move(m_output));
        return list;
    }
}
