// PlaybackImageStream: frames come only from the timer callback; the lifecycle hooks only drive the timer.
#include "Stream/sources/PlaybackImageStream.h"

#include "Host/config/Properties.h"
#include "Host/data/DataComponentBase.h"
#include "Host/image/SharedImage.h"
#include "Host/image/SharedImageSet.h"
#include "Stream/core/ImageStreamData.h"

#include <chrono>
#include <cmath>

namespace Veltrano
{
    PlaybackImageStream::PlaybackImageStream(SharedImageSet& images)
        : ImageStream(""), PlaybackStreamBase<PlaybackImageStream>(nullptr), m_images(&images)
    {
        setFocus(images.focus());
        if (images.size() > 0)
        {
            const SharedImage* focused = images.get(-1);
            setKind(focused && focused->descriptor().slices > 1 ? KIND_VOLUME : KIND_IMAGE);
        }
        for (DataComponentBase* component : images.components().components())
        {
            if (component->id() == "FrameGeometryMetadata")
            {
                m_frameGeometry = component->clone();
                break;
            }
        }
        setTimestamps(images.size(),
                      images.hasTimestamps() ? std::optional<std::vector<double>>(images.timestamps()) : std::nullopt);
        m_deletionConnection = images.signalDeleted.connect([this](const Data*) { onSetDeleted(); });
        m_timer->setCallback([this](uint64_t index) { onFrameDue(index); });
    }

    PlaybackImageStream::~PlaybackImageStream()
    {
        closeAfterTransitionsEnd();
        m_timer->stop();
        if (SharedImageSet* images = m_images.exchange(nullptr))
            images->signalDeleted.disconnect(m_deletionConnection.get());
    }

    SharedImageSet* PlaybackImageStream::data() const
    {
        return m_images.load();
    }

    uint64_t PlaybackImageStream::deviceTimestamp(double seconds)
    {
        return clampedMilliseconds(std::round(seconds * 1000.0));
    }

    void PlaybackImageStream::onFrameDue(uint64_t index)
    {
        m_currentIndex = static_cast<int>(index);
        SharedImageSet* images = m_images.load();
        if (!images)
            return;
        const int i = static_cast<int>(index);
        if (i < images->size())
        {
            if (const SharedImage* image = images->get(i))
            {
                auto frame = std::make_shared<ImageStreamData>(this, image->clone());
                frame->setTimestampArrival(arrivalStamp());
                frame->setTimestampDevice(deviceTimestamp(images->timestamp(i)));
                frame->components().assign(images->components(i));
                if (m_frameGeometry)
                    frame->components().add(m_frameGeometry->clone());
                signalStreamData.emitSignal(std::shared_ptr<const StreamData>(std::move(frame)));
            }
        }
        if (m_timer->isLooped())
            return;
        images = m_images.load();  // a consumer may have deleted the set during the emission
        if (images && i == images->size() - 1)
        {
            m_currentIndex = 0;
            changeState(Open);
            signalStreamEnded.emitSignal();
        }
    }

    void PlaybackImageStream::onSetDeleted()
    {
        // The set's parts are still intact here; no callback may read them once this returns.
        m_timer->stop();
        m_images = nullptr;
        m_currentIndex = 0;
        if (currentState() == Running)
        {
            changeState(Open);
            signalStreamEnded.emitSignal();
        }
    }

    bool PlaybackImageStream::closeImpl()
    {
        signalStreamEnded.emitSignal();
        reset();
        return true;
    }

    bool PlaybackImageStream::startImpl()
    {
        SharedImageSet* images = m_images.load();
        if (!images)
            return false;
        for (int i = 0; i < images->size(); ++i)
            if (const SharedImage* image = images->get(i))
                image->syncMem();
        return startPlaybackTimer();
    }

    bool PlaybackImageStream::stopImpl()
    {
        if (m_timer->isRunning())
            m_timer->stop();
        return true;
    }

    bool PlaybackImageStream::pauseImpl()
    {
        if (!m_timer->isRunning() || m_timer->isPaused())
            return false;
        m_timer->pause();
        return true;
    }

    bool PlaybackImageStream::resumeImpl()
    {
        if (!m_timer->isRunning() || !m_timer->isPaused())
            return false;
        m_timer->resume();
        return true;
    }

    bool PlaybackImageStream::reset()
    {
        if (currentState() == Running)
            return false;
        m_currentIndex = 0;
        changeState(Open);
        return true;
    }

    bool PlaybackImageStream::topDown() const
    {
        const SharedImageSet* images = m_images.load();
        if (!images)
            return true;
        if (const Properties* properties = images->properties(); properties && properties->hasParam("topDown"))
        {
            bool value = true;
            properties->param("topDown", value);
            return value;
        }
        const bool xrayOrUs = images->modality() == MODALITY_XRAY || images->modality() == MODALITY_ULTRASOUND;
        return !(images->kind() == KIND_IMAGE_SET && xrayOrUs);
    }
}
