// Substream<T>: a child stream of a stream group whose state mirrors the group's proxy stream and whose
// lifecycle operations are forwarded to the proxy. T is the stream class (ImageStream, TrackingStream); the
// kind, description and modality are T's. The substream produces no frames itself: the group emits them on its
// data signal.
// Threads: the state follows every announcement of the proxy (transitional ones included) on the thread that
// changes the proxy's state. The forwarded operations run on the substream's own worker, started when the group
// adopts the substream, and wait there for the proxy's transition; a wait still running when the substream is
// destroyed gives up (the request fails). A substream is destroyed by its group, never on its own worker;
// destroying it closes it without touching the proxy.
#pragma once

#include "Stream/core/Stream.h"
#include "Stream/core/StreamGroupBase.h"
#include "Stream/core/SubstreamBase.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>

namespace Veltrano
{
    template <typename T> class Substream : public SubstreamBase, public T
    {
    public:
        // `parent`: the group that will take this substream; its proxyStream() must be usable already. The
        // substream starts in the proxy's current state.
        Substream(StreamGroupBase* parent, std::string name);
        // Stops following the proxy, blocks the data signal, then closes the substream alone.
        ~Substream() override;

        Stream* stream() override { return this; }
        // The proxy's answer.
        bool supportsPausing() const override;

    protected:
        // Stops following the proxy, blocks the data signal, lets a request of its own still in progress end, and
        // closes the substream without the proxy; waits for the close. The destructor of the final class calls it first, before its part goes (the worker may still
        // call a virtual operation until the substream is closed); calling it again does nothing more.
        void closeAlone();

        void onAdopted() override;

        // Each forwards the same operation to the proxy and waits for it.
        bool openImpl() override;
        // Succeed at once while the substream is being destroyed, so that it closes without the proxy.
        bool closeImpl() override;
        bool startImpl() override;
        bool stopImpl() override;
        bool pauseImpl() override;
        bool resumeImpl() override;
        // No calls: the frames come through the group.
        Stream::NextCall doWork() override { return std::nullopt; }

    private:
        Stream& proxy() const { return *m_parent->proxyStream(); }
        void mirror(Stream::State state);
        // The proxy's answer to a forwarded request; false once the substream is being destroyed. The group
        // destroys removed substreams on the proxy's worker, which cannot carry out the request while it waits
        // for this substream's worker to end.
        bool awaitProxy(const std::shared_future<bool>& answer) const;
        // Waits for a request of the substream's own still in progress on its worker; with m_destructing set, its
        // forwarded wait gives up, so that the transition ends and the close can follow.
        void awaitOwnTransition();

        std::shared_ptr<SignalConnection> m_proxyStateConnection;
        // Read by the transitions on the worker while the destructor sets it.
        std::atomic<bool> m_destructing{false};
        // Makes the first mirrored state and the announcements that follow it apply in order: without it, the
        // constructor's read of the proxy's state could land after a newer announcement.
        std::recursive_mutex m_mirrorMutex;
    };

    template <typename T>
    Substream<T>::Substream(StreamGroupBase* parent, std::string name) : SubstreamBase(parent), T(std::move(name))
    {
        // Connected first, then the current state read under the mirror lock: an announcement made after the
        // read waits for the lock and applies its newer state last.
        m_proxyStateConnection =
            proxy().signalStateChanged.connect([this](Stream::StateChange change) { mirror(change.newState); });
        std::lock_guard<std::recursive_mutex> lock(m_mirrorMutex);
        this->changeState(proxy().currentState());
    }

    template <typename T> Substream<T>::~Substream()
    {
        closeAlone();
        m_proxyStateConnection.reset();
    }

    template <typename T> void Substream<T>::closeAlone()
    {
        // Waits for a mirrored announcement in progress; none arrives afterwards.
        if (m_proxyStateConnection)
            m_proxyStateConnection->disconnect();
        this->signalStreamData.setBlocked(true);
        m_destructing = true;
        awaitOwnTransition();
        this->closeAsync().wait();
    }

    template <typename T> void Substream<T>::awaitOwnTransition()
    {
        // In a transitional state, the operation of that state answers with the transition in progress, or
        // with false at once when the state was only mirrored from the proxy.
        using S = Stream::State;
        switch (this->currentState())
        {
        case S::Opening:
            this->openAsync().wait();
            break;
        case S::Starting:
            this->startAsync().wait();
            break;
        case S::Pausing:
            this->pauseAsync().wait();
            break;
        case S::Resuming:
            this->resumeAsync().wait();
            break;
        case S::Stopping:
            this->stopAsync().wait();
            break;
        case S::Closing:
            this->closeAsync().wait();
            break;
        default:
            break;
        }
    }

    template <typename T> void Substream<T>::mirror(Stream::State state)
    {
        std::lock_guard<std::recursive_mutex> lock(m_mirrorMutex);
        this->changeState(state);
    }

    template <typename T> bool Substream<T>::awaitProxy(const std::shared_future<bool>& answer) const
    {
        // Readiness wakes the wait at once; the period only bounds how late a destruction is noticed.
        constexpr std::chrono::milliseconds destructionCheck(5);
        while (answer.wait_for(destructionCheck) != std::future_status::ready)
        {
            if (m_destructing)
                return false;
        }
        return answer.get();
    }

    template <typename T> bool Substream<T>::supportsPausing() const
    {
        return proxy().supportsPausing();
    }

    template <typename T> void Substream<T>::onAdopted()
    {
        this->startThreadIfNeeded();
    }

    template <typename T> bool Substream<T>::openImpl()
    {
        return awaitProxy(proxy().openAsync());
    }

    template <typename T> bool Substream<T>::closeImpl()
    {
        if (m_destructing)
            return true;
        return awaitProxy(proxy().closeAsync());
    }

    template <typename T> bool Substream<T>::startImpl()
    {
        return awaitProxy(proxy().startAsync());
    }

    template <typename T> bool Substream<T>::stopImpl()
    {
        if (m_destructing)
            return true;
        return awaitProxy(proxy().stopAsync());
    }

    template <typename T> bool Substream<T>::pauseImpl()
    {
        return awaitProxy(proxy().pauseAsync());
    }

    template <typename T> bool Substream<T>::resumeImpl()
    {
        return awaitProxy(proxy().resumeAsync());
    }
}
