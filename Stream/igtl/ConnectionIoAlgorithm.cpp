// The connection IO algorithm.
#include "Stream/igtl/ConnectionIoAlgorithm.h"

#include "Stream/igtl/Connection.h"

namespace Veltrano::IGTL
{
    ConnectionIoAlgorithm::ConnectionIoAlgorithm() : IoAlgorithm(0, 8) {}

    ConnectionIoAlgorithm::~ConnectionIoAlgorithm() = default;

    void ConnectionIoAlgorithm::compute()
    {
        // The earlier connection is closed first, so that a new server may take its port at once.
        m_output.reset();
        m_output = std::make_unique<Connection>(p_connectionName.value(), p_hostName.value(), p_port.value(),
                                                p_isServer.value(), p_crcCheck.value(), p_reconnect.value());
        m_output->setName(p_connectionName.value());
        // A client that reached nobody and a server that waits both end here: the link's state tells.
        m_output->openAsync().wait();
        m_output->startAsync().wait();
        setStatus(Success);
    }

    OwningDataList ConnectionIoAlgorithm::takeOutput()
    {
        OwningDataList list;
        if (m_output)
            list.add(std::move(m_output));
        return list;
    }

    bool ConnectionIoAlgorithm::createCompatible(const DataList& data, Algorithm** out)
    {
        if (!data.empty())
            return false;
        if (out)
            *out = new ConnectionIoAlgorithm();
        return true;
    }
}
