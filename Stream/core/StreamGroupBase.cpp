// StreamGroupBase: the parts of the group template that need neither the proxy's type nor Qt in a header.
#include "Stream/core/StreamGroupBase.h"

#include "Host/core/Log.h"
#include "Host/thread/MainThread.h"
#include "Stream/core/Stream.h"
#include "Stream/core/SubstreamBase.h"

#include <QCoreApplication>
#include <QThread>

namespace Veltrano
{
    namespace
    {
        const char* const logCategory = "StreamGroup";
    }

    StreamGroupBase::StreamGroupBase() = default;

    // Runs after the derived group's part is gone, so a slot that uses derived members must be cut
    // earlier, in the derived destructor.
    StreamGroupBase::~StreamGroupBase() { disconnectAll(); }

    // onAdopted() is protected, and SubstreamBase befriends only this class; friendship is not
    // inherited, so derived groups have to make the call through here.
    void StreamGroupBase::notifyAdopted(SubstreamBase& substream)
    {
        substream.onAdopted();
    }

    bool StreamGroupBase::isGuiThread()
    {
        QCoreApplication* app = QCoreApplication::instance();
        // Without an application object this is false on every thread, so a caller then takes the
        // path for other threads, even on the main one.
        return app && QThread::currentThread() == app->thread();
    }

    void StreamGroupBase::runOnGuiThread(std::function<void()> function)
    {
        QtHelpers::runOnMainThread(std::move(function), 0);
    }

    void StreamGroupBase::logWrongParent()
    {
        VELTRANO_LOG(3, logCategory, "Substream parent must be equivalent to this stream group");
    }

    void StreamGroupBase::logSubstreamNotFound()
    {
        VELTRANO_LOG(3, logCategory, "Removal of substream failed. Substream not found.");
    }

    // `stream` is never dereferenced here, only printed as an address.
    void StreamGroupBase::logStaleSubstreamFrame(const Stream* stream)
    {
        // Only the address: the stream may be gone already.
        VELTRANO_LOG(1, logCategory,
                     "Dropped a substream frame whose stream (" << static_cast<const void*>(stream)
                                                                << ") is not a substream of this group.");
    }
}
