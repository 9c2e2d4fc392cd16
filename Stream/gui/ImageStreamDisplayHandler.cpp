// ImageStreamDisplayHandler: records per stream, the slice and volume lists of the views, the rescale after
// frames and the withdrawal on a kind change.
#include "Stream/gui/ImageStreamDisplayHandler.h"

#include "Stream/core/ImageStream.h"
#include "Stream/gui/ImageStreamCache.h"

#include "Host/data/DisplayOptions2d.h"
#include "Host/data/DisplayOptions3d.h"
#include "Host/data/LabelDataComponent.h"
#include "Host/data/LazyInstantiatedDataComponent.h"
#include "Host/gui/view/GlSliceView.h"
#include "Host/gui/view/GlVolumeView.h"
#include "Host/gui/view/ImageView2D.h"
#include "Host/gui/view/ImageView3D.h"
#include "Host/gui/widget/DisplayOptions2dWidget.h"
#include "Host/gui/widget/DisplayOptions3dWidget.h"
#include "Host/gui/widget/LabelDataComponentWidget.h"
#include "Host/image/SharedImageSet.h"

#include <algorithm>
#include <vector>

namespace Veltrano
{
    namespace
    {
        // The handle returned here becomes the record's cachedSet, so the record and not a view
        // holds the reference that keeps the stream's set in the cache.
        StreamSharedImageSet firstHandle(ImageStream& stream)
        {
            return ImageStreamCache::ref().image(&stream);
        }

        // Builds the pair whose windowing is linked: the stream itself and its cached set. The
        // record's handle must already be filled, because its set is the fallback when the second
        // request yields none.
        DataList linkList(ImageStream& stream, const StreamSharedImageSet& handle)
        {
            // A second, temporary handle to reach the set; it goes at once, so the record counts one reference.
            StreamSharedImageSet temporary = ImageStreamCache::ref().image(&stream);
            return DataList{&stream, temporary.get() ? temporary.get() : handle.get()};
        }

        // Picks the options a slice uses for the stream. An ImageView2D has its own set of options
        // per stream, so two such views can differ; other views get the one component stored in
        // the stream, created on first use. show() and createDisplayOptionsWidget() both come
        // here, so the widget edits the same options the slice draws with.
        DisplayOptions2d* options2d(ImageStream& stream, GUI::View& view)
        {
            if (auto* view2d = dynamic_cast<GUI::ImageView2D*>(&view))
                return view2d->displayOptions(&stream);
            return &LazyInstantiatedDataComponent::get<DisplayOptions2d>(stream);
        }

        // The volume counterpart of options2d(), with ImageView3D as the view that brings its own
        // options.
        DisplayOptions3d* options3d(ImageStream& stream, GUI::View& view)
        {
            if (auto* view3d = dynamic_cast<GUI::ImageView3D*>(&view))
                return view3d->displayOptions(&stream);
            return &LazyInstantiatedDataComponent::get<DisplayOptions3d>(stream);
        }
    }

    // The members are initialised in declaration order: cachedSet comes first because linkList()
    // reads it for windowingLink. Swapping the two declarations would pass an unconstructed
    // handle. Destruction runs the other way round, so the link ends while the handle still holds
    // the set.
    ImageStreamDisplayHandler::StreamInfo::StreamInfo(ImageStream& stream)
        : cachedSet(firstHandle(stream)), windowingLink(linkList(stream, cachedSet)), kind(stream.kind())
    {
    }

    ImageStreamDisplayHandler::ImageStreamDisplayHandler()
    {
        // Registers the kind under the qualified name that the slot's signature in the header
        // uses, so Qt can store it as an argument of a queued call. The lambda posted by show()
        // captures the kind itself and does not depend on this.
        qRegisterMetaType<Data::Kind>("Veltrano::Data::Kind");
    }

    ImageStreamDisplayHandler::~ImageStreamDisplayHandler()
    {
        // First no more kind changes or deletions can reach the handler.
        disconnectAll();
        // Left to the QObject base destructor, this connection would outlive the mutex and the
        // records that its slot uses.
        QObject::disconnect(m_cacheConnection);
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // withdraw() changes a record's view list but not the map, so the loop stays valid.
        for (auto& [stream, info] : m_streams)
            withdraw(info);
        // The handles are released only after the views gave up the sets, since the last handle
        // may delete a set.
        m_streams.clear();
    }

    bool ImageStreamDisplayHandler::handlesType(const Data* data) const
    {
        return dynamic_cast<const ImageStream*>(data) != nullptr;
    }

    // Decides from the data's kind and the code of the GL view alone; whether the data is an image
    // stream is left to handlesType(). Null data and a view without a GL view give false.
    bool ImageStreamDisplayHandler::canBeShownInView(const Data* data, const GUI::View& view) const
    {
        if (!data || !view.glView())
            return false;
        const int code = view.glView()->type();
        switch (data->kind())
        {
            case Data::KIND_IMAGE: return code == 0;
            case Data::KIND_VOLUME: return code == 1 || code == 2;
            default: return false;
        }
    }

    // Creates the stream's record on the first call, then adds the cached set with its options to
    // the view's slice or volume renderer and notes the view. Calling it again for the same view
    // changes nothing.
    void ImageStreamDisplayHandler::show(Data* data, GUI::View& view)
    {
        auto* stream = dynamic_cast<ImageStream*>(data);
        if (!stream)
            return;
        // One connection serves all streams. An unconnected QMetaObject::Connection converts to
        // false, so it is made on the first show and later calls skip it.
        if (!m_cacheConnection)
            m_cacheConnection = connect(&ImageStreamCache::ref(), &ImageStreamCache::updateRequested, this,
                                        &ImageStreamDisplayHandler::onStreamUpdateRequested);

        // Remembers across the end of the lock whether this call made the record. The signals are
        // connected only then, so a stream shown in three views still has one pair of connections.
        bool created = false;
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            if (m_streams.find(stream) == m_streams.end())
            {
                // try_emplace builds the record in place from the stream. Elements of an
                // unordered_map do not move when it grows, so references to a record hold until
                // that record is erased.
                m_streams.try_emplace(stream, *stream);
                created = true;
            }
        }
        if (created)
        {
            // The pointer is captured as a map key. By the time the slot runs the stream is being
            // destroyed, so onStreamDeleted() must not call into it.
            stream->signalDeleted.connect(this, [this, stream](const Data*) { onStreamDeleted(stream); });
            // Connected outside the mutex: the emitting thread holds the signal's lock while the slot runs.
            stream->signalKindChanged.connect(this, [this, stream](Data::Kind kind) {
                QMetaObject::invokeMethod(
                    this, [this, stream, kind] { onStreamKindChanged(stream, kind); }, Qt::QueuedConnection);
            });
        }

        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // Looked up afresh because the mutex was free while the signals were connected; a deletion
        // in that gap removes the record, and then there is nothing to show.
        auto found = m_streams.find(stream);
        if (found == m_streams.end())
            return;
        StreamInfo& info = found->second;
        if (info.views.count(&view))
            return;
        SharedImageSet* set = info.cachedSet.get();
        if (auto* sliceView = dynamic_cast<GlSliceView*>(view.glView()))
        {
            auto entries = sliceView->slice()->data();
            // The slice already holds this set although the record does not list the view. The
            // view stays unrecorded, so a later hide() leaves that entry alone.
            if (std::any_of(entries.begin(), entries.end(), [set](const auto& e) { return e.first == set; }))
                return;
            entries.emplace_back(set, options2d(*stream, view));
            // The list is a copy that replaces the old one as a whole, so entries of other data
            // survive. The view is recorded only after the set is in, which keeps the record's
            // list equal to the views that need withdrawing.
            sliceView->slice()->setData(std::move(entries));
            info.views.insert(&view);
        }
        else if (auto* volumeView = dynamic_cast<GlVolumeView*>(view.glView()))
        {
            auto entries = volumeView->vr()->data();
            if (std::any_of(entries.begin(), entries.end(), [set](const auto& e) { return e.first == set; }))
                return;
            entries.emplace_back(set, options3d(*stream, view));
            volumeView->vr()->setData(std::move(entries));
            info.views.insert(&view);
        }
    }

    void ImageStreamDisplayHandler::hide(Data* data, GUI::View& view)
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // Data of another type casts to null. No record has a null key, so the lookup fails and
        // the call does nothing.
        auto* stream = dynamic_cast<ImageStream*>(data);
        auto found = m_streams.find(stream);
        if (found == m_streams.end())
            return;
        hideRecord(found->second, view);
    }

    // Reverses show() for one view. It erases from info.views, so a caller must not be iterating
    // that set.
    void ImageStreamDisplayHandler::hideRecord(StreamInfo& info, GUI::View& view)
    {
        if (!info.views.count(&view))
            return;
        // Entries are matched by the set's address, the same key show() used, so the handle must
        // still be alive here.
        SharedImageSet* set = info.cachedSet.get();
        if (auto* sliceView = dynamic_cast<GlSliceView*>(view.glView()))
        {
            auto entries = sliceView->slice()->data();
            const auto before = entries.size();
            entries.erase(std::remove_if(entries.begin(), entries.end(),
                                         [set](const auto& e) { return e.first == set; }),
                          entries.end());
            // A slice that lost the set another way keeps the view recorded.
            if (entries.size() == before)
                return;
            sliceView->slice()->setData(std::move(entries));
            info.views.erase(&view);
        }
        else if (auto* volumeView = dynamic_cast<GlVolumeView*>(view.glView()))
        {
            auto entries = volumeView->vr()->data();
            const auto before = entries.size();
            entries.erase(std::remove_if(entries.begin(), entries.end(),
                                         [set](const auto& e) { return e.first == set; }),
                          entries.end());
            if (entries.size() == before)
                return;
            volumeView->vr()->setData(std::move(entries));
            info.views.erase(&view);
        }
    }

    void ImageStreamDisplayHandler::withdraw(StreamInfo& info)
    {
        // Iterates over a copy, because hideRecord() erases the view from info.views and would
        // invalidate the iterator of a loop over the original.
        const std::set<GUI::View*> views = info.views;
        for (GUI::View* view : views)
            hideRecord(info, *view);
    }

    // Only forgets the pointer in the records. The view is going away, so its slice or renderer is
    // not touched; a pointer left behind would be used by the next update or withdrawal.
    void ImageStreamDisplayHandler::onViewDeleted(GUI::View& view)
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        for (auto& [stream, info] : m_streams)
            info.views.erase(&view);
    }

    // Runs through the records under the mutex, rescales 2D views whose frame size changed,
    // withdraws streams whose kind changed, and then asks the affected views to redraw.
    void ImageStreamDisplayHandler::onStreamUpdateRequested()
    {
        // A set, so a view that shows several streams is signalled once.
        std::set<GUI::View*> notify;
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            for (auto& [key, info] : m_streams)
            {
                // Collected before a possible withdraw(), so that a view which loses its stream in
                // this pass is redrawn too.
                notify.insert(info.views.begin(), info.views.end());
                // A record exists only while its stream lives (its deletion removes the record).
                auto* stream = const_cast<ImageStream*>(key);
                const Data::Kind kind = stream->kind();
                if (kind == info.kind)
                {
                    SharedImage* image = info.cachedSet->get(-1);
                    // Without an image lastExtent stays as it was, so the first frame that does
                    // arrive is still compared with the old size.
                    if (!image)
                        continue;
                    const Eigen::Vector3d extent = image->descriptor().extent();
                    // With lastExtent at zero, a first frame of 640 x 480 x 1 differs and rescales
                    // the views; the next one of that size does not, and a change to 800 x 600 x 1
                    // does again. Views in another zoom mode than 0 keep their scale.
                    if (extent != info.lastExtent)
                    {
                        for (GUI::View* view : info.views)
                            if (auto* view2d = dynamic_cast<GUI::ImageView2D*>(view); view2d && view2d->zoomMode() == 0)
                                view2d->updateScale();
                        info.lastExtent = extent;
                    }
                }
                else
                {
                    // The frame can arrive before the queued onStreamKindChanged(). The set leaves
                    // the views now, and storing the new kind prevents a second withdrawal on the
                    // next frame; the record itself stays for the queued call to remove.
                    withdraw(info);
                    info.kind = kind;
                }
            }
        }
        // Emitted after the mutex is released, so receivers do not run under the handler's lock.
        for (GUI::View* view : notify)
            view->signalUpdate.emitSignal();
    }

    // Drops the record whatever the new kind is; the next show() makes a new one with the kind of
    // that moment. The pointer is used only as a key until a record is found, so a call that was
    // queued before the stream's deletion ends here quietly.
    void ImageStreamDisplayHandler::onStreamKindChanged(ImageStream* stream, Data::Kind)
    {
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            auto found = m_streams.find(stream);
            if (found == m_streams.end())
                return;
            withdraw(found->second);
        }
        // The record exists, so the stream lives; cut its links outside the mutex.
        stream->signalKindChanged.disconnect(this);
        stream->signalDeleted.disconnect(this);
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // Releasing the record's handle may detach the cache from the stream and delete the set.
        m_streams.erase(stream);
    }

    void ImageStreamDisplayHandler::onStreamDeleted(const ImageStream* stream)
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        auto found = m_streams.find(stream);
        if (found == m_streams.end())
            return;
        // The views must let go of the set before the erase below releases the handle. The
        // stream's signals are not disconnected, since they end with the stream.
        withdraw(found->second);
        m_streams.erase(found);
    }

    QWidget* ImageStreamDisplayHandler::createDisplayOptionsWidget(Data* data, GUI::DisplayBase& display,
                                                                  GUI::View& view)
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        auto* stream = dynamic_cast<ImageStream*>(data);
        auto found = m_streams.find(stream);
        // Options are offered only for a view that the record lists, that is, one where show() put
        // the set in.
        if (found == m_streams.end() || !found->second.views.count(&view))
            return nullptr;
        SharedImageSet* set = found->second.cachedSet.get();
        // Label data gets a label widget bound to the component of the cached set; other data gets
        // display options, which belong to the stream or the view. Nothing here keeps the new
        // widget, so the caller has to take it over.
        const bool labels = set->modality() == Data::MODALITY_LABEL;
        if (dynamic_cast<GlSliceView*>(view.glView()))
        {
            if (labels)
            {
                auto* widget = new LabelDataComponentWidget(display, 0, nullptr);
                widget->setReferenceData(&LazyInstantiatedDataComponent::get<LabelDataComponent>(*set), set, -1);
                return widget;
            }
            auto* widget = new DisplayOptions2dWidget(display, view, nullptr);
            widget->setDisplayOptions(options2d(*stream, view), set);
            return widget;
        }
        if (dynamic_cast<GlVolumeView*>(view.glView()))
        {
            if (labels)
            {
                auto* widget = new LabelDataComponentWidget(display, 1, nullptr);
                widget->setReferenceData(&LazyInstantiatedDataComponent::get<LabelDataComponent>(*set), set, -1);
                return widget;
            }
            auto* widget = new DisplayOptions3dWidget(display, view, nullptr);
            widget->setDataOptions(options3d(*stream, view), set);
            return widget;
        }
        return nullptr;
    }

    // The pointer outlasts the lock and is valid until the record is erased by a kind change, a
    // deletion of the stream or the handler's end; callers should not store it.
    const ImageStreamDisplayHandler::StreamInfo* ImageStreamDisplayHandler::streamInfo(const ImageStream* stream) const
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        auto found = m_streams.find(stream);
        return found == m_streams.end() ? nullptr : &found->second;
    }

    size_t ImageStreamDisplayHandler::numStreams() const
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return m_streams.size();
    }
}
