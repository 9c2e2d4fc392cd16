// PlaybackAlgorithm: creation of the playback streams, hand-over, and the rate settings kept in step with them.
#include "Stream/sources/PlaybackAlgorithm.h"

#include "Host/config/Properties.h"
#include "Host/config/ValueCheck.h"
#include "Host/core/Log.h"
#include "Host/image/SharedImage.h"
#include "Host/image/SharedImageSet.h"
#include "Host/image/TrackedSharedImageSet.h"
#include "Host/plugin/PluginManager.h"
#include "Host/tracking/TrackingSequence.h"
#include "Stream/core/StreamGroup.h"
#include "Stream/core/SubstreamWrapper.h"
#include "Stream/sources/PlaybackImageStream.h"
#include "Stream/sources/PlaybackTrackingStream.h"

#include <typeinfo>

namespace Veltrano
{
    namespace
    {
        constexpr int kStatusMissingInput = 3;

        // A playback image stream that is also a stream group, so that the played tracking travels with it as
        // a substream. The group part goes first on destruction, and with it the substreams.
        class PlaybackStreamGroup : public PlaybackImageStream, public StreamGroup<PlaybackStreamGroup>
        {
        public:
            explicit PlaybackStreamGroup(SharedImageSet& images) : PlaybackImageStream(images) {}
            // This body runs before either base is destroyed, so the stream is closed and its
            // timer stopped while the substreams still exist.
            ~PlaybackStreamGroup() override
            {
                // No frame may be emitted while this object's type unwinds to the image stream's.
                closeAfterTransitionsEnd();
                m_timer->stop();
            }
        };

        // configure() and configuration() share these keys; a changed spelling would make
        // configure() pass over the rates in records already written.
        constexpr const char* kFpsKey = "Fps";
        constexpr const char* kSpeedFactorKey = "Speed Factor";
    }

    // Hands a stream only the rate that was given last, as m_givenRate records it. With
    // GivenRate::None neither setter runs and the stream keeps the rate it has.
    template <typename S>
    void PlaybackAlgorithm::applyGivenRate(S& stream) const
    {
        // The values are copied: each setter's signal rewrites the members from the stream.
        const double fps = m_fps;
        const double speedFactor = m_speedFactor;
        if (m_givenRate == GivenRate::Fps)
            stream.setFps(fps);
        else if (m_givenRate == GivenRate::SpeedFactor)
            stream.setSpeedFactor(speedFactor);
    }

    // Both rate setters call this before they change anything, each with its own refusal text for
    // the log, so a refused value leaves the settings, m_givenRate and the streams as they were.
    bool PlaybackAlgorithm::usableRate(double value, const char* refusal)
    {
        // The streams' own test, so that the algorithm keeps no value its streams refuse.
        if (PlaybackImageStream::isUsableRate(value))
            return true;
        VELTRANO_LOG(3, "Stream.PlaybackStreamBase", refusal);
        return false;
    }

    // The image set stays the caller's: only its pointer is kept, and onSourceDeleted() drops it
    // when the set goes. m_trackedSet is a second view of the same object, null when the set
    // carries no tracking type or when images is null.
    PlaybackAlgorithm::PlaybackAlgorithm(SharedImageSet* images) : m_imageSet(images)
    {
        m_trackedSet = dynamic_cast<TrackedSharedImageSet*>(images);
        if (m_imageSet)
            m_imageSet->signalDeleted.connect(this, &PlaybackAlgorithm::onSourceDeleted);
    }

    // A null sequence makes a list with one null entry, which the constructor below skips;
    // compute() then finds no sequences and reports the missing input.
    PlaybackAlgorithm::PlaybackAlgorithm(TrackingSequence* sequence)
        : PlaybackAlgorithm(std::vector<TrackingSequence*>{sequence})
    {
    }

    PlaybackAlgorithm::PlaybackAlgorithm(const std::vector<TrackingSequence*>& sequences)
        : m_ownTrackedSet(std::make_unique<TrackedSharedImageSet>())
    {
        m_trackedSet = m_ownTrackedSet.get();
        if (sequences.empty())
        {
            VELTRANO_LOG(4, "PlaybackAlgorithm", "No tracking sequence.");
            return;
        }
        if (sequences[0])
            m_ownTrackedSet->setName(sequences[0]->name());
        for (TrackingSequence* sequence : sequences)
        {
            if (!sequence)
                continue;
            // The unique_ptr is only what addTracking() takes: the sequence still belongs to the
            // caller. The set must therefore release() each sequence before it is destroyed, which
            // the destructor and onSourceDeleted() do.
            m_ownTrackedSet->addTracking(std::unique_ptr<TrackingSequence>(sequence));
            sequence->signalDeleted.connect(this, &PlaybackAlgorithm::onSourceDeleted);
        }
    }

    PlaybackAlgorithm::~PlaybackAlgorithm()
    {
        // Disconnecting comes first, so that no signal sent while the members below are torn down
        // calls back into this half-destroyed object.
        disconnectAll();
        // Counts down because each removal shortens the list: with three sequences it removes 2,
        // 1, 0, whereas counting up would skip some of them.
        if (m_ownTrackedSet)
            for (int i = m_ownTrackedSet->numTracking() - 1; i >= 0; --i)
                m_ownTrackedSet->removeTracking(i).release();  // the caller's, not ours to delete
        m_ownTrackingStream.reset();
        m_ownImageStream.reset();
        m_ownTrackedSet.reset();
    }

    // With a null out this only answers whether the data could be played; otherwise it also
    // creates the algorithm, which the caller then holds through *out. An empty list is refused,
    // since it has neither an image set nor a sequence.
    bool PlaybackAlgorithm::createCompatible(const DataList& data, Algorithm** out)
    {
        // An image set must come alone; its tracking, if it has some, is found inside it by the
        // constructor.
        SharedImageSet* image = data.getImage(Data::KIND_ANY, Data::MODALITY_NONE);
        if (image && data.size() != 1)
            return false;
        // Sequences may come in numbers but not mixed with other data: two sequences and one other
        // item give 2 against a size of 3, and the list is refused.
        const std::vector<TrackingSequence*> sequences = data.getTrackingSequences();
        if (!sequences.empty() && sequences.size() != data.size())
            return false;
        if (!image)
        {
            if (sequences.empty())
                return false;
            if (out)
                *out = new PlaybackAlgorithm(sequences);
            return true;
        }
        if (out)
        {
            *out = new PlaybackAlgorithm(image);
            return true;
        }
        // Set types of the ultrasound plug-in are left to it.
        if (PluginManager::get().pluginInstance("Veltrano.US"))
        {
            // typeid compares the exact dynamic type, so a class derived from either of these two
            // is refused here, where a dynamic_cast would accept it.
            const std::type_info& type = typeid(*image);
            if (type != typeid(SharedImageSet) && type != typeid(TrackedSharedImageSet))
                return false;
        }
        return true;
    }

    // Builds fresh streams from the sources, applies the stored settings, opens them and, unless
    // the start is delayed, starts them. The results stay in m_ownImageStream and
    // m_ownTrackingStream until takeOutput() hands them over. Each wait() blocks the caller until
    // that step has ended.
    void PlaybackAlgorithm::compute()
    {
        const bool hasSequences = m_trackedSet && m_trackedSet->numTracking() > 0;
        if (!m_imageSet && !hasSequences)
        {
            setStatus(kStatusMissingInput);
            return;
        }
        if (m_imageSet)
        {
            for (int i = 0; i < m_imageSet->size(); ++i)
                if (const SharedImage* image = m_imageSet->get(i))
                    image->syncMem();
            // The plain pointer is cleared before the stream behind it is destroyed, so that
            // nothing called on the way reaches a dying stream. A stream already handed over is
            // not destroyed here, because the owning pointer is empty by then.
            if (m_imageStream == m_ownImageStream.get())
                m_imageStream = nullptr;
            // Without this reset the assignment below would build the new stream first, and two
            // streams over the same images would exist for a while.
            m_ownImageStream.reset();
            // A tracked set needs the group type, because takeOutput() casts to it when it adds
            // the tracking stream as a substream. Both conditions must change together.
            m_ownImageStream = m_trackedSet ? std::make_unique<PlaybackStreamGroup>(*m_imageSet)
                                            : std::make_unique<PlaybackImageStream>(*m_imageSet);
            PlaybackImageStream& stream = *m_ownImageStream;
            m_imageStream = &stream;
            // From here on a rate set on the stream comes back through streamParametersChanged()
            // into m_fps and m_speedFactor.
            stream.PlaybackStreamBase<PlaybackImageStream>::signalParametersChanged.connect(this, &PlaybackAlgorithm::streamParametersChanged);
            stream.timer().setLooped(m_loop);
            stream.timer().setSkipDelayedFrames(m_skipDelayedFrames);
            if (m_givenRate == GivenRate::None)
            {
                // The recording's own timing, in frames per second: 30 when it is uneven.
                stream.setSpeedFactor(PlaybackImageStream::m_initialSpeedFactor);
                stream.setFps(stream.fps().value_or(PlaybackImageStream::m_initialFps));
            }
            // Has no effect after the branch above; with a given rate it is what sets the rate,
            // before the stream is opened.
            applyGivenRate(stream);
            stream.openAsync().wait();
        }
        if (hasSequences)
        {
            std::vector<TrackingSequence*> sequences;
            for (int i = 0; i < m_trackedSet->numTracking(); ++i)
                sequences.push_back(m_trackedSet->tracking(i));
            // In synchronized mode the tracking stream gets the image stream as its parent, and
            // streamParametersChanged() then ignores the tracking stream's own rates. Played
            // without images, or unsynchronized, it has no parent.
            ImageStream* parent = m_ownImageStream && m_synchronizedMode ? m_ownImageStream.get() : nullptr;
            if (m_trackingStream == m_ownTrackingStream.get())
                m_trackingStream = nullptr;
            m_ownTrackingStream.reset();
            m_ownTrackingStream = std::make_unique<PlaybackTrackingStream>(sequences, parent);
            PlaybackTrackingStream& stream = *m_ownTrackingStream;
            m_trackingStream = &stream;
            stream.PlaybackStreamBase<PlaybackTrackingStream>::signalParametersChanged.connect(this, &PlaybackAlgorithm::streamParametersChanged);
            stream.setIgnoreCalibration(m_ignoreCalibration);
            stream.timer().setLooped(m_loop);
            stream.timer().setSkipDelayedFrames(m_skipDelayedFrames);
            // Unlike the image stream, the tracking stream gets no frame rate here, only the
            // initial speed factor.
            if (m_givenRate == GivenRate::None)
                stream.setSpeedFactor(PlaybackTrackingStream::m_initialSpeedFactor);  // its own timing
            applyGivenRate(stream);
            stream.openAsync().wait();
        }
        // The streams' own rates (which a stream without a given rate keeps) become the settings shown.
        streamParametersChanged();
        // With a delayed start the streams are left open but not started, and the status is still
        // Success.
        if (!m_delayStart)
        {
            if (m_ownImageStream)
                m_ownImageStream->startAsync().wait();
            if (m_ownTrackingStream)
                m_ownTrackingStream->startAsync().wait();
        }
        setStatus(Success);
    }

    // Ownership moves to the returned list, while m_imageStream and m_trackingStream keep pointing
    // at the streams so that later setter calls still reach them. With images and tracking the
    // list holds one item, the image stream with the tracking inside. With no stream to hand over
    // the list is empty.
    OwningDataList PlaybackAlgorithm::takeOutput()
    {
        setOutputTaken(true);
        OwningDataList output;
        if (m_ownImageStream)
        {
            if (m_ownTrackingStream)
            {
                // The cast holds because a tracking stream is built only from a non-null
                // m_trackedSet, and with that set compute() makes the image stream a
                // PlaybackStreamGroup.
                auto* group = static_cast<PlaybackStreamGroup*>(m_ownImageStream.get());
                // The move empties m_ownTrackingStream, which is how onOutputDeleted() later tells
                // that the tracking stream belongs to the group.
                group->addSubstream(std::make_unique<SubstreamWrapper>(std::move(m_ownTrackingStream), group));
            }
            // Connected only at hand-over: until then the algorithm deletes its streams itself and
            // clears the pointers on its own.
            m_imageStream->signalDeleted.connect(this, &PlaybackAlgorithm::onOutputDeleted);
            if (m_trackingStream)
                m_trackingStream->signalDeleted.connect(this, &PlaybackAlgorithm::onOutputDeleted);
            output.add(std::unique_ptr<Data>(m_ownImageStream.release()));
        }
        else if (m_ownTrackingStream)
        {
            m_trackingStream->signalDeleted.connect(this, &PlaybackAlgorithm::onOutputDeleted);
            output.add(std::unique_ptr<Data>(m_ownTrackingStream.release()));
        }
        return output;
    }

    // The argument is used only for its address, as the object is already being deleted.
    void PlaybackAlgorithm::onOutputDeleted(const Data* data)
    {
        // The host deleted a handed-over stream: forget it, so that no setter reaches it.
        if (data == m_imageStream)
        {
            m_imageStream = nullptr;
            if (!m_ownTrackingStream)
                m_trackingStream = nullptr;  // it was the group's substream
            setOutputTaken(false);
        }
        // Covers a tracking stream handed over alone, and a substream that is deleted while the
        // pointer to it is still held.
        if (data == m_trackingStream)
        {
            m_trackingStream = nullptr;
            setOutputTaken(false);
        }
    }

    void PlaybackAlgorithm::onSourceDeleted(const Data* data)
    {
        if (data == m_imageSet)
        {
            // An algorithm made from an image set has no set of its own, so m_trackedSet becomes
            // null too and a later compute() reports the missing input.
            m_imageSet = nullptr;
            m_trackedSet = m_ownTrackedSet.get();
            return;
        }
        // The remaining sequences stay playable: a later compute() builds its tracking stream from
        // them, or reports the missing input once the last is gone.
        if (m_ownTrackedSet)
            for (int i = 0; i < m_ownTrackedSet->numTracking(); ++i)
                if (m_ownTrackedSet->tracking(i) == data)
                {
                    m_ownTrackedSet->removeTracking(i).release();  // being deleted by its owner
                    return;
                }
    }

    // Destroys the streams still owned here; those already handed over belong to the host and are
    // only forgotten, so later setter calls no longer reach them.
    void PlaybackAlgorithm::resetStream()
    {
        setOutputTaken(false);
        if (m_ownImageStream)
            m_ownImageStream.reset();
        m_imageStream = nullptr;
        if (m_ownTrackingStream)
            m_ownTrackingStream.reset();
        m_trackingStream = nullptr;
    }

    // The image stream takes precedence, as it is the one that carries the tracking in a combined
    // output. Null before compute() and after resetStream().
    Stream* PlaybackAlgorithm::stream()
    {
        if (m_imageStream)
            return m_imageStream;
        return m_trackingStream;
    }

    // Before compute() there are no streams and the factor is just stored for it. Afterwards it
    // goes to the live streams, handed over or not, and their signals bring the resulting rates
    // back into the members.
    void PlaybackAlgorithm::setSpeedFactor(double factor)
    {
        if (!usableRate(factor, PlaybackImageStream::speedFactorRefusal))
            return;
        m_speedFactor = factor;
        m_givenRate = GivenRate::SpeedFactor;
        if (m_imageStream)
            applyGivenRate(*m_imageStream);
        if (m_trackingStream)
            applyGivenRate(*m_trackingStream);
    }

    // Works like setSpeedFactor() and replaces it as the given rate: after a factor of 2 and then
    // 25 frames a second, compute() applies only the 25.
    void PlaybackAlgorithm::setFps(double fps)
    {
        if (!usableRate(fps, PlaybackImageStream::fpsRefusal))
            return;
        m_fps = fps;
        m_givenRate = GivenRate::Fps;
        if (m_imageStream)
            applyGivenRate(*m_imageStream);
        if (m_trackingStream)
            applyGivenRate(*m_trackingStream);
    }

    void PlaybackAlgorithm::setSkipDelayedFrames(bool skip)
    {
        m_skipDelayedFrames = skip;
        if (m_imageStream)
            m_imageStream->timer().setSkipDelayedFrames(skip);
        if (m_trackingStream)
            m_trackingStream->timer().setSkipDelayedFrames(skip);
    }

    // The value is kept for the streams of the next compute() as well as passed to the present
    // ones.
    void PlaybackAlgorithm::setLoop(bool loop)
    {
        m_loop = loop;
        if (m_imageStream)
            m_imageStream->timer().setLooped(loop);
        if (m_trackingStream)
            m_trackingStream->timer().setLooped(loop);
    }

    // When both streams exist the tracking stream alone decides, here and in the two queries
    // below; the image stream is asked only without one.
    bool PlaybackAlgorithm::timestampValid() const
    {
        if (m_trackingStream)
            return m_trackingStream->timestampState() != PlaybackTrackingStream::None;
        if (m_imageStream)
            return m_imageStream->timestampState() != PlaybackImageStream::None;
        return false;
    }

    bool PlaybackAlgorithm::timestampValidAndEquidistant() const
    {
        if (m_trackingStream)
            return m_trackingStream->timestampState() == PlaybackTrackingStream::Equidistant;
        if (m_imageStream)
            return m_imageStream->timestampState() == PlaybackImageStream::Equidistant;
        return false;
    }

    std::optional<double> PlaybackAlgorithm::calculatedInitialFps() const
    {
        if (m_trackingStream)
            return m_trackingStream->calculatedInitialFps();
        if (m_imageStream)
            return m_imageStream->calculatedInitialFps();
        return std::nullopt;
    }

    // Runs as the slot of both streams and directly from compute(). It leaves m_givenRate alone,
    // so a rate read back from a stream never counts as one the user gave. An empty optional
    // leaves the stored setting unchanged.
    void PlaybackAlgorithm::streamParametersChanged()
    {
        auto copy = [this](const auto* stream) {
            if (!stream)
                return;
            if (const std::optional<double> fps = stream->fps())
                m_fps = *fps;
            if (const std::optional<double> factor = stream->speedFactor())
                m_speedFactor = *factor;
        };
        // The order matters without synchronization: both streams are copied, and the values of
        // the tracking stream, copied last, are the ones that stay.
        copy(m_imageStream);
        // A tracking stream that follows the image stream's frames plays at the image stream's rate: its own
        // would otherwise overwrite the rate just set on the image stream.
        if (m_trackingStream && !m_trackingStream->parentStream())
            copy(m_trackingStream);
        signalParametersChanged.emitSignal();
    }

    void PlaybackAlgorithm::configure(const Properties* record)
    {
        if (!record)
            return;
        Algorithm::configure(record);
        // This setting and the next two are read only by compute(), so a change does not touch
        // streams that already exist.
        record->param("Synchronized Mode", m_synchronizedMode);
        record->param("Ignore Calibration", m_ignoreCalibration);
        record->param("Delay Start", m_delayStart);
        record->param("Loop", m_loop);
        // The member already holds the value; the setter is called to pass it on to streams that
        // exist, as is done for the skipping of delayed frames.
        setLoop(m_loop);
        record->param("Skip Delayed Frames", m_skipDelayedFrames);
        setSkipDelayedFrames(m_skipDelayedFrames);
        // In the record's order: the later of the two rates is the one given last.
        for (const std::string& key : record->params())
        {
            double value = 0.0;
            // A record with Fps 25 followed by Speed Factor 2 calls both setters and ends with the
            // factor as the given rate. A value that cannot be read, or that the setter refuses,
            // leaves the earlier one in force.
            if (key == kFpsKey && record->param(key, value))
                setFps(value);
            else if (key == kSpeedFactorKey && record->param(key, value))
                setSpeedFactor(value);
        }
    }

    void PlaybackAlgorithm::configuration(Properties* record) const
    {
        if (!record)
            return;
        Algorithm::configuration(record);
        for (const auto& [key, value] : {std::pair<const char*, bool>{"Synchronized Mode", m_synchronizedMode},
                                         {"Ignore Calibration", m_ignoreCalibration},
                                         {"Delay Start", m_delayStart}})
        {
            record->setParam(key, value, value);
            record->setParamAttributes(key, "hidden: 'true'");
        }
        record->setParam("Loop", m_loop);
        // The rate given last goes last, so that configure() gives it last again.
        if (m_givenRate == GivenRate::Fps)
        {
            // With 25 frames a second given last, the factor is written first and the 25 after it,
            // so reading the record back ends in setFps(25) and GivenRate::Fps.
            record->setParam(kSpeedFactorKey, m_speedFactor);
            record->setParam(kFpsKey, m_fps);
        }
        else
        {
            record->setParam(kFpsKey, m_fps);
            record->setParam(kSpeedFactorKey, m_speedFactor);
        }
        record->setParam("Skip Delayed Frames", m_skipDelayedFrames);
        // What the streams take: a rate above their highest plays at the highest, and so does a factor that
        // plays faster (for a recording of at least one frame a second, any factor above the highest rate's
        // number: a recording of one frame a second played at the highest rate).
        constexpr double kSlowestRecordingFps = 1.0;
        // Both ranges start at the same lowest rate, and dividing by 1.0 makes their upper ends
        // equal as well. A recording of 25 frames a second already reaches the highest rate at a
        // twenty-fifth of that factor.
        ValueCheck::declareRange(*record, kFpsKey, PlaybackImageStream::lowestRate, PlaybackImageStream::highestRate);
        ValueCheck::declareRange(*record, kSpeedFactorKey, PlaybackImageStream::lowestRate,
                                 PlaybackImageStream::highestRate / kSlowestRecordingFps);
    }
}
