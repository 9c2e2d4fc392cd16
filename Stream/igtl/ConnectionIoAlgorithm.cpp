// The connection IO algorithm.
#include "Stream/igtl/ConnectionIoAlgorithm.h"

#include "Host/core/Log.h"
#include "Stream/igtl/Connection.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

#include <future>
#include <system_error>
#include <thread>

namespace Veltrano::IGTL
{
    namespace
    {
        // Waits for the future. On the GUI thread the window keeps painting and its timers keep running
        // meanwhile (a client's connect may take up to its time-out); user input waits, so that nothing the
        // user does can act on this algorithm or its connection before compute returns.
        void awaitKeepingWindowAlive(const std::shared_future<bool>& future)
        {
            const QCoreApplication* application = QCoreApplication::instance();
            if (!application || QThread::currentThread() != application->thread() ||
                future.wait_for(std::chrono::seconds::zero()) == std::future_status::ready)
            {
                future.wait();
                return;
            }
            QEventLoop loop;
            std::thread waiter;
            try
            {
                waiter = std::thread([future, &loop] {
                    future.wait();
                    QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
                });
            }
            catch (const std::system_error&)
            {
                future.wait();
                return;
            }
            loop.exec(QEventLoop::ExcludeUserInputEvents);
            // An application-wide exit ends this loop too: the wait goes on without it.
            future.wait();
            waiter.join();
        }
    }

    ConnectionIoAlgorithm::ConnectionIoAlgorithm() : IoAlgorithm(0, 8)
    {
        // 0 lets a server take any free port.
        p_port.setRange(0, 65535);
    }

    ConnectionIoAlgorithm::~ConnectionIoAlgorithm() = default;

    void ConnectionIoAlgorithm::compute()
    {
        // The earlier connection is closed first, so that a new server may take its port at once.
        m_output.reset();
        m_output = std::make_unique<Connection>(p_connectionName.value(), p_hostName.value(), p_port.value(),
                                                p_isServer.value(), p_crcCheck.value(), p_reconnect.value());
        m_output->setName(p_connectionName.value());
        // A client that reached nobody and a server that waits both end here: the link's state tells. A client
        // gives up after the connect time-out.
        awaitKeepingWindowAlive(m_output->openAsync());
        awaitKeepingWindowAlive(m_output->startAsync());
        // A server that cannot listen and a client that reached no server have nothing to carry: the compute
        // fails with the reason. The connection is still handed over, to be opened again once the peer is there.
        const std::string failure = m_output->linkFailure();
        if (failure.empty())
        {
            setStatus(Success);
            return;
        }
        VELTRANO_LOG(4, "IGTL.ConnectionIoAlgorithm", "The connection \"" << m_output->name() << "\" " << failure);
        setStatus(Error);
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
