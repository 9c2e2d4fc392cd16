/*
 * Passes the transport operations of a derived image stream on to the stream it was made from. The
 * start, stop, pause and resume steps fetch the pointer through input() and wait for the input's
 * future after the lock is released, so m_inputMutex is held just long enough to read or clear the
 * pointer. The deletion handler clears it under the same mutex, which lets a later step see null
 * and take its fallback result.
 */
#include "Stream/processing/AlgorithmExecutorStream.h"

#include <chrono>

namespace Veltrano
{
    AlgorithmExecutorStream::AlgorithmExecutorStream(bool topDown, Data::Kind kind, ImageStream* input)
        : ImageStream(""), m_topDown(topDown), m_input(input)
    {
        setKind(kind);
        if (!input)
            return;
        input->signalDeleted.connect(this, [this](const Data*) {
            std::lock_guard<std::mutex> lock(m_inputMutex);
            m_input = nullptr;
        });
    }

    AlgorithmExecutorStream::~AlgorithmExecutorStream()
    {
        // Comes first so that the input's deletion can no longer call a handler on an object being
        // destroyed.
        disconnectAll();
        // The wait lasts ten seconds at most and its outcome is not read; signalDestroyed follows
        // either way.
        closeAsync().wait_for(std::chrono::seconds(10));
        signalDestroyed.emitSignal();
    }

    ImageStream* AlgorithmExecutorStream::input() const
    {
        std::lock_guard<std::mutex> lock(m_inputMutex);
        return m_input;
    }

    bool AlgorithmExecutorStream::supportsPausing() const
    {
        ImageStream* in = input();
        return in && in->supportsPausing();
    }

    bool AlgorithmExecutorStream::topDown() const
    {
        return m_topDown;
    }

    int AlgorithmExecutorStream::size() const
    {
        return m_size.load();
    }

    bool AlgorithmExecutorStream::openImpl()
    {
        return true;
    }

    bool AlgorithmExecutorStream::closeImpl()
    {
        return true;
    }

    bool AlgorithmExecutorStream::startImpl()
    {
        ImageStream* in = input();
        return in ? in->startAsync().get() : true;
    }

    bool AlgorithmExecutorStream::stopImpl()
    {
        ImageStream* in = input();
        return in ? in->stopAsync().get() : true;
    }

    bool AlgorithmExecutorStream::pauseImpl()
    {
        ImageStream* in = input();
        return in ? in->pauseAsync().get() : false;
    }

    bool AlgorithmExecutorStream::resumeImpl()
    {
        ImageStream* in = input();
        return in ? in->resumeAsync().get() : false;
    }

    Stream::NextCall AlgorithmExecutorStream::doWork()
    {
        return std::nullopt;
    }
} // namespace Veltrano
