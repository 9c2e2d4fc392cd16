// ImageStreamCache: attach and detach, parking on the producing thread, the copy on the GUI thread and the
// two-way links between the stream's and the set's display components.
#include "Stream/gui/ImageStreamCache.h"

#include "Stream/core/ImageStream.h"
#include "Stream/core/ImageStreamData.h"

#include "Host/core/Log.h"
#include "Host/data/DisplayOptions2d.h"
#include "Host/data/LabelDataComponent.h"
#include "Host/data/LazyInstantiatedDataComponent.h"
#include "Host/gl/ContextManager.h"
#include "Host/gl/GlFunctions.h"
#include "Host/image/SharedImageSet.h"
#include "Host/image/TypedImage.h"
#include "Host/signal/SignalConnection.h"

#include <algorithm>

namespace Veltrano
{
    namespace
    {
        // Runs `copy` with the connection blocked, restoring its previous state afterwards.
        template <typename F>
        void withBlocked(const std::shared_ptr<SignalConnection>& connection, F&& copy)
        {
            const bool previous = connection ? connection->setBlocked(true) : false;
            copy();
            if (connection)
                connection->setBlocked(previous);
        }
    }

    ImageStreamCache& ImageStreamCache::ref()
    {
        static ImageStreamCache cache;
        return cache;
    }

    ImageStreamCache::ImageStreamCache()
    {
        qRegisterMetaType<ImageStream*>("Veltrano::ImageStream*");
        connect(this, &ImageStreamCache::imageReceived, this, &ImageStreamCache::onImageReceived,
                Qt::AutoConnection);
    }

    ImageStreamCache::~ImageStreamCache()
    {
        // No stream may reach the cache while it goes.
        disconnectAll();
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& [stream, element] : m_elements)
            cutLinks(element);
    }

    StreamSharedImageSet ImageStreamCache::image(ImageStream* stream)
    {
        if (!stream)
            return StreamSharedImageSet();
        std::unique_lock<std::mutex> lock(m_mutex);
        auto found = m_elements.find(stream);
        if (found == m_elements.end())
        {
            auto set = new SharedImageSet(stream->name());
            StreamCacheElement& element = m_elements[stream];
            element.set = set;
            set->properties()->setParam("topDown", stream->topDown());

            const Data::Kind kind = stream->kind();
            std::array<int, 3> size{16, 16, kind == Data::KIND_VOLUME ? 16 : 1};
            if (auto last = m_lastSizes.find(stream); last != m_lastSizes.end())
            {
                const auto [w, h, s] = last->second;
                if (kind == Data::KIND_VOLUME)
                    size = {w, h, s == 1 ? 16 : s};
                else
                    size = {w, h, s < 1 ? s : 1};
            }
            if (kind == Data::KIND_IMAGE || kind == Data::KIND_VOLUME)
                // TypedImage is zero-filled.
                set->add(std::make_shared<SharedImage>(
                    std::make_unique<TypedImage<unsigned char>>(size[0], size[1], size[2], 1)));
            set->setModality(stream->modality());
            element.lastModality = -1;
            m_referenceCounts[set] = 0;
            lock.unlock();

            // A producing thread may be emitting with the signal's lock held and waiting for our mutex: connect
            // only with the mutex released.
            stream->signalStreamData.connect(this, [this](const std::shared_ptr<const StreamData>& data) {
                onNewStreamData(data);
            });
            // The stream is only a key here: by now its own members are gone.
            stream->signalDeleted.connect(this, [this, stream](const Data*) { onStreamDeleted(stream); });
            VELTRANO_LOG(1, "", "Attaching ImageStreamCache to ImageStream");

            lock.lock();
            found = m_elements.find(stream);
            if (found == m_elements.end() || found->second.set != set)
            {
                // The stream went while we connected; the set stays for the handle we return.
                lock.unlock();
                ++m_referenceCounts[set];
                return StreamSharedImageSet(this, set);
            }
        }
        SharedImageSet* set = found->second.set;
        lock.unlock();
        ++m_referenceCounts[set];
        return StreamSharedImageSet(this, set);
    }

    void ImageStreamCache::inc(SharedImageSet* set)
    {
        ++m_referenceCounts[set];
    }

    void ImageStreamCache::dec(SharedImageSet* set)
    {
        if (--m_referenceCounts[set] > 0)
            return;

        ImageStream* stream = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto& [key, element] : m_elements)
                if (element.set == set)
                {
                    stream = const_cast<ImageStream*>(key);
                    break;
                }
        }
        if (stream)
        {
            VELTRANO_LOG(1, "", "Detaching ImageStreamCache from ImageStream");
            stream->signalStreamData.disconnect(this);
            stream->signalDeleted.disconnect(this);
            // The deleting thread of another stream erases elements under the mutex too: look the element up
            // again and erase it under the mutex.
            std::lock_guard<std::mutex> lock(m_mutex);
            auto found = m_elements.find(stream);
            if (found != m_elements.end() && found->second.set == set)
            {
                cutLinks(found->second);
                m_elements.erase(found);
            }
        }
        m_referenceCounts.erase(set);
        delete set;
    }

    ImageStream* ImageStreamCache::stream(SharedImageSet* set) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& [key, element] : m_elements)
            if (element.set == set)
                return const_cast<ImageStream*>(key);
        return nullptr;
    }

    int ImageStreamCache::referenceCount(SharedImageSet* set) const
    {
        auto found = m_referenceCounts.find(set);
        return found == m_referenceCounts.end() ? 0 : found->second;
    }

    bool ImageStreamCache::isAttached(const ImageStream* stream) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_elements.count(stream) > 0;
    }

    void ImageStreamCache::onNewStreamData(const std::shared_ptr<const StreamData>& data)
    {
        auto frame = std::dynamic_pointer_cast<const ImageStreamData>(data);
        if (!frame)
            return;
        auto* stream = dynamic_cast<ImageStream*>(frame->stream());
        if (!stream)
            return;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_pending[stream] = frame->images();
            if (GL::ContextManager::get().hasCurrent() && frame->containsGlImage())
            {
                // The GUI thread waits on this before it reads the frame's textures.
                m_syncObjects.emplace_back();
                GL::flush();
            }
        }
        emit imageReceived(stream);
    }

    void ImageStreamCache::onImageReceived(ImageStream* stream)
    {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // The producers' fences are waited on with the mutex released: a wait lasts as long as the driver
            // takes, and a producer's next frame must not block on it. A frame that arrives meanwhile brings its
            // own fence, so the loop ends only when none is left; the lookups below come after it, since the
            // stream may have been detached while the mutex was free.
            while (!m_syncObjects.empty())
            {
                std::vector<GL::SyncObject> syncs;
                syncs.swap(m_syncObjects);
                lock.unlock();
                for (const GL::SyncObject& sync : syncs)
                    sync.wait();
                syncs.clear();
                lock.lock();
            }
            auto pending = m_pending.find(stream);
            auto found = m_elements.find(stream);
            if (pending == m_pending.end() || found == m_elements.end() || !found->second.set ||
                pending->second.empty())
                return;

            SharedImageSet& set = *found->second.set;
            const auto& images = pending->second;
            const int n = static_cast<int>(images.size());
            const int m = set.size();
            if (m > n)
                set.remove(n, m - n);
            for (int i = 0; i < n; ++i)
            {
                // A shallow copy: the frame's pixels are read-only once emitted, so none is copied here.
                std::unique_ptr<SharedImage> copy = images[static_cast<size_t>(i)]->clone(SharedImage::CLONE_SHALLOW);
                if (i < m)
                    *set.images()[static_cast<size_t>(i)] = std::move(*copy);
                else
                    set.add(std::shared_ptr<SharedImage>(std::move(copy)));
            }
            set.setModality(stream->modality());
            if (static_cast<int>(stream->modality()) != found->second.lastModality)
                updateModality(stream);
            set.setFocus(stream->focus());
            if (auto current = set.getShared(-1))
            {
                const ImageDescriptor d = current->descriptor();
                m_lastSizes[stream] = {d.width, d.height, d.slices};
            }
            pending->second.clear();
        }
        emit updateRequested();
    }

    void ImageStreamCache::updateModality(ImageStream* stream)
    {
        auto found = m_elements.find(stream);
        if (found == m_elements.end() || !found->second.set)
            return;
        StreamCacheElement* element = &found->second;
        SharedImageSet& set = *element->set;
        cutLinks(*element);

        const Data::Modality modality = stream->modality();
        if (modality == Data::MODALITY_LABEL)
        {
            auto* source = &LazyInstantiatedDataComponent::get<LabelDataComponent>(*stream);
            auto* target = &LazyInstantiatedDataComponent::get<LabelDataComponent>(set);
            source->detectLabels(set);
            target->assign(*source);
            element->forwardConnection = source->signalChanged.connect([element, source, target] {
                withBlocked(element->backwardConnection, [&] { target->assign(*source); });
            });
            element->backwardConnection = target->signalChanged.connect([element, source, target] {
                withBlocked(element->forwardConnection, [&] { source->assign(*target); });
            });
        }
        else
        {
            auto* source = &LazyInstantiatedDataComponent::get<DisplayOptions2d>(*stream);
            auto* target = &LazyInstantiatedDataComponent::get<DisplayOptions2d>(set);
            target->copyFrom(*source);
            // The options' change signals are thread-safe and run their slots under their own locks: a copy made
            // inside one of them would take the other side's lock while holding its own, in both directions. So
            // each side's change is copied in the next turn of the GUI thread's event loop, found again by key.
            const ImageStream* key = stream;
            element->forwardConnection = source->signalParametersChanged.connect([this, key] {
                QMetaObject::invokeMethod(this, [this, key] { syncOptions(key, true); }, Qt::QueuedConnection);
            });
            element->backwardConnection = target->signalParametersChanged.connect([this, key] {
                QMetaObject::invokeMethod(this, [this, key] { syncOptions(key, false); }, Qt::QueuedConnection);
            });
        }
        element->lastModality = static_cast<int>(modality);
    }

    void ImageStreamCache::syncOptions(const ImageStream* key, bool forward)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_elements.find(key);
        // Gone, or its links were remade for labels meanwhile: nothing to copy.
        if (found == m_elements.end() || !found->second.set ||
            found->second.lastModality == static_cast<int>(Data::MODALITY_LABEL))
            return;
        StreamCacheElement& element = found->second;
        // The element exists, so the stream does (its deletion erases the element first).
        auto* stream = const_cast<ImageStream*>(key);
        auto* source = stream->components().get<DisplayOptions2d>();
        auto* target = element.set->components().get<DisplayOptions2d>();
        if (!source || !target)
            return;
        if (forward)
            withBlocked(element.backwardConnection, [&] { target->copyFrom(*source); });
        else
            withBlocked(element.forwardConnection, [&] { source->copyFrom(*target); });
    }

    void ImageStreamCache::onStreamDeleted(const ImageStream* stream)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        VELTRANO_LOG(1, "", "Detaching ImageStreamCache from ImageStream because stream was deleted");
        auto found = m_elements.find(stream);
        if (found != m_elements.end())
        {
            // The set stays for the handles still held; the last one deletes it.
            cutLinks(found->second);
            m_elements.erase(found);
        }
        m_pending.erase(stream);
        m_lastSizes.erase(stream);
    }

    void ImageStreamCache::cutLinks(StreamCacheElement& element)
    {
        if (element.forwardConnection)
            element.forwardConnection->disconnect();
        if (element.backwardConnection)
            element.backwardConnection->disconnect();
        element.forwardConnection.reset();
        element.backwardConnection.reset();
    }
}
