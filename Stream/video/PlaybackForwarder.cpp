#include "Stream/video/PlaybackForwarder_p.h"

#include "Host/data/Data.h"
#include "Host/signal/SignalConnection.h"

#include <utility>

namespace Veltrano
{
    PlaybackForwarder& PlaybackForwarder::instance()
    {
        static PlaybackForwarder forwarder;
        return forwarder;
    }

    PlaybackForwarder::~PlaybackForwarder()
    {
        disconnectAll();
    }

    void PlaybackForwarder::watch(Stream* stream, std::function<void()> callback)
    {
        std::lock_guard<std::mutex> switching(m_switchMutex);
        std::vector<std::shared_ptr<SignalConnection>> previous;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            previous.swap(m_connections);
            m_stream = nullptr;
        }
        // Outside m_mutex: a cut waits for the signal's lock, which a running slot holds while it takes
        // m_mutex. Once these return, no slot of the previous stream runs or will run.
        for (const auto& connection : previous)
            connection->disconnect();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_callback = std::move(callback);
            m_stream = stream;
        }
        if (!stream)
            return;
        std::vector<std::shared_ptr<SignalConnection>> connections;
        connections.push_back(stream->signalDeleted.connect(this, &PlaybackForwarder::onDeleted));
        connections.push_back(stream->signalStreamData.connect(this, &PlaybackForwarder::onNewData));
        connections.push_back(stream->signalStateChanged.connect(this, &PlaybackForwarder::onStateChanged));
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connections = std::move(connections);
    }

    Stream* PlaybackForwarder::stream() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_stream;
    }

    void PlaybackForwarder::onDeleted(const Data* data)
    {
        // The stream's signals go with it and cut the connections themselves.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (data == m_stream)
        {
            m_stream = nullptr;
            m_connections.clear();
        }
    }

    void PlaybackForwarder::onNewData(const std::shared_ptr<const StreamData>&)
    {
        callBack();
    }

    void PlaybackForwarder::onStateChanged(const Stream::StateChange& change)
    {
        // Open is where a stopped or finished playback ends.
        if (change.newState == Stream::Open)
            callBack();
    }

    void PlaybackForwarder::callBack()
    {
        std::function<void()> callback;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            callback = m_callback;
        }
        if (callback)
            callback();
    }
} // namespace Veltrano
