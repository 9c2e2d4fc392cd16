// ImageStreamDisplayHandler: shows image streams in the host's 2D and 3D views. Instead of the stream it
// shows the stream's cached image set (ImageStreamCache) with the stream's display options (the view's own
// options for the stream where the view has them), keeps the 2D views' scale in step with the size of the
// incoming frames, and withdraws a stream from its views when the stream switches between 2D image and volume.
//
// Threads: everything runs on the GUI thread. A kind change may be made on any thread; the callable on
// signalKindChanged only queues onStreamKindChanged to the handler (dropped when the handler is gone), which
// then finds the stream's record on the GUI thread. Before a record goes (stream deleted, kind changed,
// handler destroyed) the stream is hidden from every view the record lists, so no view keeps a set that the
// record's handle may delete. A recursive mutex guards the records.
#pragma once

#include "Stream/gui/StreamSharedImageSet.h"

#include "Host/data/Data.h"
#include "Host/data/LinkWindowing.h"
#include "Host/gui/controller/DataDisplayHandler.h"
#include "Host/signal/SignalReceiver.h"

#include <Eigen/Core>
#include <QObject>

#include <mutex>
#include <set>
#include <unordered_map>

namespace Veltrano
{
    class ImageStream;

    class ImageStreamDisplayHandler : public QObject, public DataDisplayHandler, public SignalReceiver
    {
        Q_OBJECT

    public:
        // One per stream that was shown at least once.
        struct StreamInfo
        {
            explicit StreamInfo(ImageStream& stream);

            // Keeps the cached set alive while the record exists.
            StreamSharedImageSet cachedSet;
            // The stream and its cached set share their windowing.
            LinkWindowing windowingLink;
            // The views whose slice or volume renderer holds the cached set.
            std::set<GUI::View*> views;
            // Extent of the set's current image at the last rescale; zero at first.
            Eigen::Vector3d lastExtent = Eigen::Vector3d::Zero();
            // The stream's kind when the record was made or last reconciled.
            Data::Kind kind;
        };

        ImageStreamDisplayHandler();
        ~ImageStreamDisplayHandler() override;

        bool handlesType(const Data* data) const override;
        // Kind 5 in a view whose GL view has code 0; kind 6 with codes 1 and 2.
        bool canBeShownInView(const Data* data, const GUI::View& view) const override;
        void show(Data* data, GUI::View& view) override;
        void hide(Data* data, GUI::View& view) override;
        void onViewDeleted(GUI::View& view) override;
        QWidget* createDisplayOptionsWidget(Data* data, GUI::DisplayBase& display, GUI::View& view) override;

        // The record of a stream; null when there is none. For tests and panels, GUI thread.
        const StreamInfo* streamInfo(const ImageStream* stream) const;
        size_t numStreams() const;

    public slots:
        // After every frame the cache copied.
        void onStreamUpdateRequested();
        // On the GUI thread, queued from the thread that changed the kind.
        void onStreamKindChanged(Veltrano::ImageStream* stream, Veltrano::Data::Kind kind);

    private:
        // The stream's deletion signal, on the deleting thread; the stream is only a key.
        void onStreamDeleted(const ImageStream* stream);
        // With the mutex held: takes the set out of the view's GL object when it is there.
        void hideRecord(StreamInfo& info, GUI::View& view);
        // With the mutex held: hides from every recorded view.
        void withdraw(StreamInfo& info);

        std::unordered_map<const ImageStream*, StreamInfo> m_streams;
        QMetaObject::Connection m_cacheConnection;
        mutable std::recursive_mutex m_mutex;
    };
}
