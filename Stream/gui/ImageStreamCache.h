// ImageStreamCache: hands image frames from the threads that produce them to the GUI thread. For every image
// stream somebody wants to see it keeps one SharedImageSet holding a copy of the stream's newest frame: a frame
// is parked on the producing thread (a newer one replaces one not yet copied) and copied into the set on the
// GUI thread, where views, display options and panels use the set like any other image data. The copy shares
// the frame's pixels (frames never change once emitted) and is move-assigned into the set's existing image
// objects, so views holding them see the new content.
//
// Threads: ref() must first be called on the GUI thread (the cache is a Qt object of that thread). image(),
// inc(), dec(), stream() and the copy run on the GUI thread; onNewStreamData runs on each stream's emitting
// thread inside its data signal; the deletion of a stream may happen on any thread. One plain mutex guards the
// pending frames, the elements, the last sizes and the GL sync list; it is never held while connecting to or
// disconnecting from a stream's signals, nor while emitting. The reference counts are GUI-thread state.
#pragma once

#include "Stream/gui/StreamSharedImageSet.h"

#include "Host/gl/SyncObject.h"
#include "Host/signal/SignalReceiver.h"

#include <QObject>

#include <array>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace Veltrano
{
    class ImageStream;
    class SharedImage;
    class SignalConnection;
    class StreamData;

    class ImageStreamCache : public QObject, public SignalReceiver
    {
        Q_OBJECT

    public:
        // Per attached stream. Its address stays fixed while its synchronisation links exist: their callables
        // reach the two links through it.
        struct StreamCacheElement
        {
            SharedImageSet* set = nullptr;
            // Carries changes of the stream's display component to the set's, and back; null until the first
            // frame is copied.
            std::shared_ptr<SignalConnection> forwardConnection;
            std::shared_ptr<SignalConnection> backwardConnection;
            // The stream modality the links were made for; -1 before the first copy.
            int lastModality = -1;
        };

        // The process-wide cache, made on the first call, which must come from the GUI thread.
        static ImageStreamCache& ref();

        ~ImageStreamCache() override;

        // A handle on the stream's cached set, attaching the cache to the stream on first use (the set then
        // holds a zero placeholder of the last copied size until a frame is copied). GUI thread.
        StreamSharedImageSet image(ImageStream* stream);

        // Counted by the handles; at zero, dec detaches the cache from the stream and deletes the set.
        void inc(SharedImageSet* set);
        void dec(SharedImageSet* set);

        // The stream whose element holds the set; null when none does.
        ImageStream* stream(SharedImageSet* set) const;

        // The number of references the handles hold on a set (0 for an unknown set). GUI thread.
        int referenceCount(SharedImageSet* set) const;
        // Whether the stream has an element (is attached).
        bool isAttached(const ImageStream* stream) const;

        // Every frame of every attached stream, on the emitting thread.
        void onNewStreamData(const std::shared_ptr<const StreamData>& data);

    signals:
        // After a frame was copied into a cached set, on the GUI thread; names no stream.
        void updateRequested();
        // After a frame was parked, on the producing thread; queued to onImageReceived.
        void imageReceived(Veltrano::ImageStream* stream);

    public slots:
        void onImageReceived(Veltrano::ImageStream* stream);

    private:
        ImageStreamCache();

        // The deletion signal of an attached stream, on the deleting thread; `stream` is only a key.
        void onStreamDeleted(const ImageStream* stream);
        // With the mutex held, on the GUI thread.
        void updateModality(ImageStream* stream);
        // With the mutex held.
        static void cutLinks(StreamCacheElement& element);
        // On the GUI thread: copies the stream's 2D options into the set's (forward) or back, the opposite link
        // blocked so that the copy does not echo.
        void syncOptions(const ImageStream* key, bool forward);

        std::unordered_map<const ImageStream*, std::vector<std::shared_ptr<const SharedImage>>> m_pending;
        // Node-based: element addresses stay fixed (see StreamCacheElement).
        std::unordered_map<const ImageStream*, StreamCacheElement> m_elements;
        std::unordered_map<const ImageStream*, std::array<int, 3>> m_lastSizes;
        std::unordered_map<SharedImageSet*, int> m_referenceCounts;  // GUI thread only
        mutable std::mutex m_mutex;
        std::vector<GL::SyncObject> m_syncObjects;
    };
}

Q_DECLARE_OPAQUE_POINTER(Veltrano::ImageStream*)
Q_DECLARE_METATYPE(Veltrano::ImageStream*)
