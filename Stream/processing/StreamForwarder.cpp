/*
 * Links a source stream's frame signal to an out-stream's send call. createCompatible sorts two
 * data items into source and target by their type and tryCreate builds the forwarder, whose
 * compute then flips between attach and detach. m_connection alone records which state holds: a
 * stream's deletion cuts the connection but leaves the handle set, so only attach and detach
 * change the state.
 */
#include "Stream/processing/StreamForwarder.h"

#include "Host/core/Log.h"
#include "Host/data/DataList.h"
#include "Host/signal/SignalConnection.h"
#include "Stream/core/OutStream.h"
#include "Stream/core/Stream.h"
#include "Stream/core/StreamData.h"

#include <exception>

namespace Veltrano
{
    namespace
    {
        bool tryCreate(Data* sourceItem, Data* outItem, Algorithm** out)
        {
            auto* source = dynamic_cast<Stream*>(sourceItem);
            auto* outStream = dynamic_cast<OutStream*>(outItem);
            if (!source || !outStream)
                return false;
            // A null out only asks whether the pair fits, so nothing is built.
            if (!out)
                return true;
            // A throwing constructor leaves *out untouched, since the assignment comes after it,
            // and the caller sees false instead of an exception.
            try
            {
                *out = new StreamForwarder(source, outStream);
                return true;
            }
            catch (const std::exception& e)
            {
                VELTRANO_LOG(4, "", e.what());
            }
            catch (...)
            {
                VELTRANO_LOG(4, "", "Unexpected exception!");
            }
            VELTRANO_LOG(4, "", "StreamForwarder: constructor failed!");
            return false;
        }
    }

    bool StreamForwarder::createCompatible(const DataList& data, Algorithm** out)
    {
        if (data.size() != 2)
            return false;
        if (dynamic_cast<Stream*>(data[0]) && dynamic_cast<OutStream*>(data[1]))
            return tryCreate(data[0], data[1], out);
        // tryCreate repeats both casts, so a pair that fits neither order, such as two plain
        // streams, is refused there.
        return tryCreate(data[1], data[0], out);
    }

    StreamForwarder::StreamForwarder(Stream* source, OutStream* outStream)
        : m_source(source)
        , m_outStream(outStream)
    {
        // Deletion happens on the GUI thread, where attach and detach run too. Cutting the link waits for an
        // emission in progress on the source's thread, so no frame reaches the stream after this slot.
        if (m_outStream)
            m_outStream->signalDeleted.connect(this, [this](const Data*) {
                if (m_connection)
                    m_connection->disconnect();
                // From here attach refuses with a log line, and detach prints a placeholder
                // instead of calling name() on a destroyed stream.
                m_outStream = nullptr;
            });
        if (m_source)
            m_source->signalDeleted.connect(this, [this](const Data*) {
                if (m_connection)
                    m_connection->disconnect();
                m_source = nullptr;
            });
    }

    StreamForwarder::~StreamForwarder()
    {
        detach();
        // The deletion slots capture this, so they must be gone before the members are.
        disconnectAll();
    }

    void StreamForwarder::compute()
    {
        if (m_connection)
            detach();
        else
            attach();
    }

    void StreamForwarder::attach()
    {
        if (!m_source)
        {
            VELTRANO_LOG(4, "", "Input stream is null");
            return;
        }
        if (!m_outStream)
        {
            VELTRANO_LOG(4, "", "Output stream is null");
            return;
        }
        if (m_connection)
            return;
        // The slot holds its own copy of the target: the member is cleared on the GUI thread only after the
        // connection has been cut, so the emitting thread never reads it.
        OutStream* target = m_outStream;
        m_connection = m_source->signalStreamData.connect(
            this, [target](std::shared_ptr<const StreamData> frame) {
                // sendStreamData takes a reference, so an empty pointer has to be dropped before
                // it is dereferenced.
                if (frame)
                    target->sendStreamData(*frame);
            });
        VELTRANO_LOG(2, "", "StreamForwarder: " << m_source->name() << " and " << m_outStream->name()
                                                << " are attached.");
    }

    void StreamForwarder::detach()
    {
        if (!m_connection)
        {
            VELTRANO_LOG(4, "Stream Forwarder", "not connected yet");
            return;
        }
        m_connection->disconnect();
        // Clearing the handle is what makes isAttached false and lets the next compute attach
        // again; disconnecting alone would leave the forwarder counted as attached.
        m_connection.reset();
        VELTRANO_LOG(2, "", "StreamForwarder: " << (m_source ? m_source->name() : std::string("[DELETED]"))
                                                << " and "
                                                << (m_outStream ? m_outStream->name() : std::string("[DELETED]"))
                                                << " are NOT attached.");
    }
}
