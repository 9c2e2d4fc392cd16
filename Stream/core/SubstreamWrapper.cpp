// SubstreamWrapper: the translation of completed state changes into lifecycle operations, in both directions.
#include "Stream/core/SubstreamWrapper.h"

#include "Host/core/LogOwner.h"
#include "Host/core/ScopeGuard.h"
#include "Host/signal/SignalBlocker.h"
#include "Host/signal/SignalConnection.h"
#include "Stream/core/StreamGroupBase.h"

#include <functional>
#include <future>
#include <system_error>

namespace Veltrano
{
    namespace
    {
        bool isOneOf(Stream::State state, std::initializer_list<Stream::State> states)
        {
            for (Stream::State s : states)
                if (s == state)
                    return true;
            return false;
        }

        // The results are only reported: a stream that refuses a transition simply stays where it is. A
        // transition dropped with its stream's destruction (a broken promise) counts as refused.
        bool await(const std::shared_future<bool>& future)
        {
            try
            {
                return future.get();
            }
            catch (const std::future_error&)
            {
                return false;
            }
        }

        // Brings `target` to the stable state `change` completed on the other stream. Changes into a
        // transitional state, and completed changes not listed, need nothing.
        void stateChanged(Stream::StateChange change, Stream* target, Stream* /*source*/)
        {
            using S = Stream::State;
            const S from = change.oldState;
            const S to = change.newState;
            if (isOneOf(from, {S::Closed, S::Opening}) && to == S::Open)
                await(target->openAsync());
            else if (isOneOf(from, {S::Open, S::Starting}) && to == S::Running)
            {
                // From Open the start applies, from Paused the resume; the other completes at once.
                await(target->startAsync());
                await(target->resumeAsync());
            }
            else if (isOneOf(from, {S::Running, S::Stopping}) && to == S::Open)
                await(target->stopAsync());
            else if (isOneOf(from, {S::Open, S::Closing}) && to == S::Closed)
                await(target->closeAsync());
            else if (isOneOf(from, {S::Running, S::Pausing}) && to == S::Paused)
                await(target->supportsPausing() ? target->pauseAsync() : target->stopAsync());
            else if (isOneOf(from, {S::Paused, S::Resuming}) && to == S::Running)
            {
                if (target->supportsPausing() && target->isStateOneOf({S::Pausing, S::Paused}))
                    await(target->resumeAsync());
                else
                    await(target->startAsync());
            }
        }

        // Runs a sync on a thread of its own and waits for it. The slot that calls this runs inside the source
        // stream's announcement and holds its locks; the requests to the target take the target's. Made on
        // another thread, they never nest inside the source's locks, so the two streams' locks are never taken
        // in both orders. Falls back to running here when no thread can be had.
        void runApart(const std::function<void()>& sync)
        {
            std::future<void> done;
            try
            {
                // The thread does the waiting caller's work, and logs for its owner.
                done = std::async(std::launch::async, [&sync, owner = LogOwner::current()] {
                    LogOwner::Scope scope(owner);
                    sync();
                });
            }
            catch (const std::system_error&)
            {
                sync();
                return;
            }
            done.get();
        }
    }

    SubstreamWrapper::SubstreamWrapper(std::unique_ptr<Stream> stream, StreamGroupBase* parent)
        : SubstreamBase(parent), m_stream(std::move(stream))
    {
        Stream* proxy = m_parent->proxyStream();
        initSync(proxy->currentState());
        m_proxyConnection =
            proxy->signalStateChanged.connect([this](Stream::StateChange change) { syncWithProxyStreamState(change); });
        m_streamConnection =
            m_stream->signalStateChanged.connect([this](Stream::StateChange change) { syncProxyStreamState(change); });
        // A slot that runs before both handles are stored must not use them.
        m_following.store(true, std::memory_order_release);
    }

    SubstreamWrapper::~SubstreamWrapper()
    {
        // Both cuts wait for a sync slot still running on another thread.
        m_proxyConnection->disconnect();
        m_streamConnection->disconnect();
        m_stream->signalStreamData.setBlocked(true);
        m_stream->closeAsync().wait();
        m_proxyConnection.reset();
        m_streamConnection.reset();
        m_stream.reset();
    }

    Stream* SubstreamWrapper::stream()
    {
        return m_stream.get();
    }

    bool SubstreamWrapper::initSync(Stream::State proxyState)
    {
        using S = Stream::State;
        Stream& stream = *m_stream;
        switch (proxyState)
        {
        case S::Starting:
        case S::Running:
        case S::Resuming:
            if (stream.supportsPausing() && stream.isStateOneOf({S::Pausing, S::Paused}))
                return await(stream.resumeAsync());
            return await(stream.startAsync());
        case S::Opening:
        case S::Open:
        case S::Stopping:
            if (stream.isStateOneOf({S::Closed, S::Closing}))
                return await(stream.openAsync());
            if (stream.isStateOneOf({S::Starting, S::Running, S::Pausing, S::Paused}))
                return await(stream.stopAsync());
            return false;
        case S::Closed:
        case S::Closing:
            return await(stream.closeAsync());
        case S::Pausing:
        case S::Paused:
            if (stream.supportsPausing())
            {
                await(stream.startAsync());
                return await(stream.pauseAsync());
            }
            await(stream.openAsync());
            return await(stream.stopAsync());
        }
        return false;
    }

    void SubstreamWrapper::syncWithProxyStreamState(const Stream::StateChange& change)
    {
        if (!m_following.load(std::memory_order_acquire))
            return;
        if (m_syncInProgress.exchange(true))
            return;
        Utils::ScopeGuard done([this] { m_syncInProgress = false; });
        SignalBlocker blocker(*m_streamConnection);
        Stream* proxy = m_parent->proxyStream();
        runApart([&] { stateChanged(change, m_stream.get(), proxy); });
    }

    void SubstreamWrapper::syncProxyStreamState(const Stream::StateChange& change)
    {
        if (!m_following.load(std::memory_order_acquire))
            return;
        if (m_syncInProgress.exchange(true))
            return;
        Utils::ScopeGuard done([this] { m_syncInProgress = false; });
        SignalBlocker blocker(*m_proxyConnection);
        Stream* proxy = m_parent->proxyStream();
        runApart([&] { stateChanged(change, proxy, m_stream.get()); });
    }
}
