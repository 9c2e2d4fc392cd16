// Makes one OpenIGTLink connection from its settings: an IO algorithm without inputs whose output is the
// opened and started connection, handed over by takeOutput. A connection not taken is destroyed (closed) with
// the algorithm or by the next compute.
#pragma once

#include "Host/algorithm/IoAlgorithm.h"
#include "Host/config/Parameter.h"

#include <memory>
#include <string>

namespace Veltrano::IGTL
{
    class Connection;

    class ConnectionIoAlgorithm : public IoAlgorithm
    {
    public:
        ConnectionIoAlgorithm();
        ~ConnectionIoAlgorithm() override;

        // Builds the connection, opens and starts it (waiting for both, whatever their outcome; a client's
        // connect takes at most its time-out); status 0, or 1 (Error) with a logged line giving the reason
        // when a server cannot listen or a client reached no server. On the GUI thread the window keeps
        // painting and its timers run while it waits; user input waits until compute returns.
        void compute() override;
        // The connection, once; empty afterwards.
        OwningDataList takeOutput() override;

        // True only for an empty list; with a slot, a new algorithm is placed there.
        static bool createCompatible(const DataList& data, Algorithm** out);

        Parameter<std::string> p_connectionName{"Connection Name", "IGTLink Connection", this};
        // Numeric, so that no resolver is involved.
        Parameter<std::string> p_hostName{"Host Name", "127.0.0.1", this};
        Parameter<int> p_port{"Port", 18944, this};
        Parameter<bool> p_isServer{"Is Server", true, this};
        Parameter<bool> p_crcCheck{"Crc Check", true, this};
        Parameter<bool> p_reconnect{"reconnect", true, this};

    private:
        std::unique_ptr<Connection> m_output;
    };
}
