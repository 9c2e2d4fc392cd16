#include "Stream/recording/StreamRecorderAlgorithm.h"

#include "Stream/core/ImageStream.h"
#include "Stream/core/TrackingStream.h"
#include "Stream/gui/StreamSettings.h"
#include "Stream/recording/ImageStreamRecorder.h"
#include "Stream/recording/TrackingStreamRecorder.h"

#include "Host/config/Properties.h"
#include "Host/core/DateTime.h"
#include "Host/core/Log.h"
#include "Host/core/LogOwner.h"
#include "Host/data/DataList.h"
#include "Host/data/components/ImageInfoDataComponent.h"
#include "Host/file/BackgroundExporter.h"
#include "Host/file/VeltranoFile.h"
#include "Host/image/ImageDescriptor.h"
#include "Host/image/MemImage.h"
#include "Host/image/SharedImageSet.h"
#include "Host/image/TrackedSharedImageSet.h"
#include "Host/thread/MainThread.h"
#include "Host/thread/ScheduledMainThreadCommand.h"
#include "Host/thread/ThreadName.h"
#include "Host/tracking/TrackingInstrument.h"
#include "Host/tracking/TrackingSequence.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>

namespace Veltrano
{
    namespace
    {
        // Whom what a recording logs belongs to: the algorithm it records for (a multiple-stream recorder that
        // drives this one), else this recorder.
        const void* logOwnerOf(const StreamRecorderAlgorithm& recorder)
        {
            const Algorithm* owner = recorder.recordingOwner();
            return LogOwner::identity(owner ? owner : static_cast<const Algorithm*>(&recorder));
        }

        const char* const logCategory = "Stream.StreamRecorderAlgorithm";
        // The largest limits: an hour, 9999 samples, 256 GiB, 100000 frames kept.
        constexpr double kLongestTimeLimit = 3600.0;
        constexpr int kMostSamples = 9999;
        constexpr uint64_t kMostBytes = uint64_t(262144) * 1048576u;
        constexpr int kMostFramesKept = 100000;

        const char* const inconsistentRestart =
            "stopOnImageSizeChanged must be set to true if restartRecordingOnImageDescriptorsChanged is true.";

        std::string framesText(uint64_t n)
        {
            return std::to_string(n) + (n == 1 ? " frame" : " frames");
        }

        // Gives the frames of `set` whose pixels left memory (they share the first frame's) their pixels back from
        // its live image file `bin`, so that the set is whole in memory. Empty, or why it cannot.
        // A frame is known in the file by its timestamp, in recording order, not by its position: a file that
        // lacks a frame (one it could not take, one damaged on the disk) holds the frames after it one place
        // early, and their pixels are not that frame's.
        std::string restoreFramesFrom(SharedImageSet& set, const std::string& bin)
        {
            if (set.size() < 2 || !set.get(0)->mem())
                return {};
            const MemImage* first = set.get(0)->mem();
            std::vector<bool> windowed(static_cast<size_t>(set.size()), false);
            for (int k = 1; k < set.size(); ++k)
                windowed[static_cast<size_t>(k)] = set.get(k)->mem() == first;
            if (std::find(windowed.begin(), windowed.end(), true) == windowed.end())
                return {};
            std::ifstream in(bin, std::ios::binary);
            const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (!in && !in.eof())
                return "its live image file " + bin + " cannot be read";
            std::optional<OwningDataList> loaded = VeltranoFile::load(ByteBufferView(bytes.data(), bytes.size()), bin);
            SharedImageSet* frames =
                loaded && loaded->size() > 0 ? dynamic_cast<SharedImageSet*>((*loaded)[0]) : nullptr;
            const int held = frames ? frames->size() : 0;
            const std::vector<double> none;
            const std::vector<double>& times = frames ? frames->timestamps() : none;
            // The file's frames are the recording's in order, less those it lacks: each frame of the set is the
            // next frame of the file when their timestamps are the same to the bit, otherwise the file lacks it.
            int next = 0;
            for (int k = 0; k < set.size(); ++k)
            {
                const bool timed = static_cast<size_t>(k) < set.timestamps().size();
                const double t = timed ? set.timestamps()[static_cast<size_t>(k)] : 0.0;
                const bool inFile = timed && next < held && static_cast<size_t>(next) < times.size() &&
                                    std::memcmp(&times[static_cast<size_t>(next)], &t, sizeof t) == 0;
                if (windowed[static_cast<size_t>(k)])
                {
                    if (!inFile)
                        return "frame " + std::to_string(k) + " is neither in memory nor among the " +
                               framesText(held) + " of " + bin;
                    set.getShared(k)->assign(frames->getShared(next)->sharedMem());
                    set.getShared(k)->makeExclusive(Image::MEMORY);
                }
                if (inFile)
                    ++next;
            }
            return {};
        }

        // Frames 1 to n - keep - 1 of a set of n share the first frame's pixels (theirs are in its live image file).
        void windowFrames(SharedImageSet& set, int keep)
        {
            if (keep < 0 || set.size() < 2 || !set.get(0)->mem())
                return;
            for (int k = 1; k < set.size() - keep; ++k)
            {
                std::shared_ptr<SharedImage> image = set.getShared(k);
                if (image->mem() == set.get(0)->mem())
                    continue;
                image->assign(set.get(0)->sharedMem());
                image->makeExclusive(Image::MEMORY);
            }
        }

        // The image frames of `data`, and the bytes of their distinct pixel blocks in memory.
        std::pair<uint64_t, uint64_t> framesAndBytes(const DataList& data)
        {
            uint64_t frames = 0;
            uint64_t bytes = 0;
            std::set<const MemImage*> seen;
            for (Data* item : data)
                if (auto* set = dynamic_cast<SharedImageSet*>(item))
                {
                    frames += static_cast<uint64_t>(set->size());
                    for (int k = 0; k < set->size(); ++k)
                        if (const MemImage* mem = set->get(k)->mem(); mem && seen.insert(mem).second)
                            bytes += mem->storageSize();
                }
            return {frames, bytes};
        }

        std::future<void> noSave()
        {
            return std::async(std::launch::deferred, [] {});
        }

        std::future<void> failedSave(const std::string& file, const std::string& reason)
        {
            std::promise<void> failed;
            failed.set_exception(std::make_exception_ptr(BackgroundExporter::SaveError(file, reason)));
            return failed.get_future();
        }

        bool finishedOrDeferred(std::future<void>& save)
        {
            return !save.valid() || save.wait_for(std::chrono::seconds(0)) != std::future_status::timeout;
        }

        // Waits for every save before passing on the first failure: the data may go as soon as the caller's
        // future is ready.
        void awaitAll(std::vector<std::future<void>>& saves)
        {
            std::exception_ptr failure;
            for (std::future<void>& save : saves)
            {
                try
                {
                    if (save.valid())
                        save.get();
                }
                catch (...)
                {
                    if (!failure)
                        failure = std::current_exception();
                }
            }
            if (failure)
                std::rethrow_exception(failure);
        }
    }

    StreamRecorderAlgorithm::OwningDataListAsync::OwningDataListAsync() : future(noSave())
    {
    }

    StreamRecorderAlgorithm::OwningDataListAsync::OwningDataListAsync(OwningDataList data, std::future<void> saved)
        : data(std::move(data)), future(std::move(saved))
    {
    }

    StreamRecorderAlgorithm::OwningDataListAsync&
    StreamRecorderAlgorithm::OwningDataListAsync::operator=(OwningDataListAsync&& other) noexcept
    {
        if (this != &other)
        {
            if (future.valid())
                future.wait();
            data = std::move(other.data);
            future = std::move(other.future);
            files = std::move(other.files);
            owner = other.owner;
            written = std::move(other.written);
        }
        return *this;
    }

    StreamRecorderAlgorithm::OwningDataListAsync::~OwningDataListAsync()
    {
        // The data may be being written; it goes only once its save is over.
        if (future.valid())
            future.wait();
    }

    struct StreamRecorderAlgorithm::SaveReport
    {
        // The data file, and the live image files it names with what came of each (once prepared).
        std::string file;
        struct Live
        {
            std::string path;
            std::shared_future<BackgroundImageExporter::Outcome> finished;
            std::optional<BackgroundImageExporter::Outcome> outcome;
            // Its frames are saved in the data file itself: it could not be completed.
            bool embedded = false;
        };
        std::vector<Live> live;
        // The frames the recording keeps in memory once they are in the live image file; -1 keeps all.
        int keep = -1;
        // Whose files they are: the recording owner's receivers, or (empty) this algorithm's.
        FileReceivers owner;
    };

    bool StreamRecorderAlgorithm::createCompatible(const DataList& data, Algorithm** out)
    {
        if (data.empty())
            return false;
        std::vector<Stream*> streams = data.getAll<Stream>();
        if (streams.size() != data.size())
            return false;
        if (out)
            *out = new StreamRecorderAlgorithm(streams);
        return true;
    }

    StreamRecorderAlgorithm::StreamRecorderAlgorithm(const std::vector<Stream*>& streams)
        : m_exporter(std::make_unique<BackgroundExporter>()), m_saves(std::make_unique<HeldSaveQueue>(*m_exporter))
    {
        // -1 keeps every recording. The older names are declared as the current ones (configure() reads them).
        numberOfDataToKeepLimit.setRange(-1, 99);
        numberOfDataToKeepLimit.addAlternativeName("numberOfDataToKeep");
        numberOfDataToKeepLimit.addAlternativeName("nSweepsData");
        p_automaticImageChangeRestart.addAlternativeName("restartRecordingOnImageDescriptorsChanged");
        // 0 is no limit.
        p_timeLimit.setRange(0.0, kLongestTimeLimit);
        p_systemMemLimit.setRange(0.0, 1.0);
        // A panel shows the memory limit in per cent and the file size limit in MiB.
        p_systemMemLimit.setShown(100.0);
        p_recordedBytesLimit.setShown(1.0 / 1048576.0);
        p_imageSamplesLimit.setRange(0, kMostSamples);
        p_trackingSamplesLimit.setRange(0, kMostSamples);
        p_recordedBytesLimit.setRange(uint64_t(0), kMostBytes);
        p_trackingQualityThreshold.setRange(0.0, 1.0);
        // -1 keeps every frame of a live recording in memory.
        p_keepMinimalFramesOnStreamRecording.setRange(-1, kMostFramesKept);
        p_dataCombinationMode.setChoices(
            {{Individual, "Individual"}, {All, "All"}, {FirstTracking, "First Tracking"}, {OneOnOne, "One on One"}});
        p_captureMode.setChoices(
            {{StreamRecorder::CaptureEverySample, "Every Sample"}, {StreamRecorder::CaptureOnRequest, "On Request"}});
        // Never read back, so nothing to return to.
        p_patientNameSuffix.setStoreDefault(false);
        for (Stream* stream : streams)
        {
            if (auto recorder = createRecorderForStream(stream))
            {
                m_streams.push_back(stream);
                m_recorders.push_back(std::move(recorder));
            }
        }
        const DataCombinationMode mode = m_recorders.size() == 1 ? Individual : All;
        p_dataCombinationMode.setDefault(mode);
        p_dataCombinationMode.setValue(mode);
        StreamSettings globalSettings;
        const std::string path = globalSettings.defaultStreamRecorderPath.value().string();
        p_savePath.setDefault(path);
        p_savePath.setValue(path);
    }

    StreamRecorderAlgorithm::~StreamRecorderAlgorithm()
    {
        // No reaction may run on a stream thread once the members start to go: the recorders' inputs are cut
        // first, waiting for a frame in flight (and the limit restart it may be running), so that no recorder
        // signal fires any more; only then do the connections to this object end. Afterwards nothing else uses
        // the recorders, so they go without m_recordersMutex.
        for (auto& r : m_recorders)
            r->disconnectInputs();
        // A held save gets its last try while its data's deletion is still watched.
        m_saves->lastTries(std::chrono::steady_clock::now() + std::chrono::seconds(60));
        m_saves->end();
        disconnectAll();
        // A try still running calls back into the held saves: they go after the exporter.
        m_exporter.reset();
        m_saves.reset();
        m_outputs.clear();
        m_recorders.clear();
    }

    std::unique_ptr<StreamRecorder> StreamRecorderAlgorithm::createRecorderForStream(Stream* stream)
    {
        std::unique_ptr<StreamRecorder> recorder;
        if (!stream)
        {
            VELTRANO_LOG(4, logCategory, "Input stream is nullptr and cannot be recorded");
            return recorder;
        }
        if (auto* image = dynamic_cast<ImageStream*>(stream))
            recorder = std::make_unique<ImageStreamRecorder>(*image);
        else if (auto* tracking = dynamic_cast<TrackingStream*>(stream))
            recorder = std::make_unique<TrackingStreamRecorder>(*tracking);
        else
        {
            VELTRANO_LOG(4, logCategory, "Unknown input stream cannot be recorded");
            return recorder;
        }
        addEventListenersToRecorder(recorder.get());
        return recorder;
    }

    void StreamRecorderAlgorithm::addEventListenersToRecorder(StreamRecorder* recorder)
    {
        recorder->signalLimitReached.connect(this, [this](StreamRecorder* r) { onLimitReached(r); });
        recorder->signalRecordedBytes.connect(this, [this](StreamRecorder* r, uint64_t) { onRecordedBytes(r); });
        if (auto* image = dynamic_cast<ImageStreamRecorder*>(recorder))
        {
            image->signalImageDescriptorsChanged.connect(
                this, [this](std::vector<ImageDescriptor>) { onImageDescriptorsChanged(); });
            image->signalLiveExportStarted.connect(this,
                                                   [this](StreamRecorder*, std::shared_ptr<const SharedImageSet> head,
                                                          std::vector<std::shared_future<void>>* after)
                                                   { onLiveExportStarted(std::move(head), after); });
        }
        else if (auto* tracking = dynamic_cast<TrackingStreamRecorder*>(recorder))
            tracking->signalRecordedInstrumentsChanged.connect(
                this, [this](TrackingStreamRecorder*) { onInstrumentsChanged(); });
    }

    std::string StreamRecorderAlgorithm::whyNoRecording() const
    {
        // Held saves live in memory until their folders take them; nothing held is dropped, so at their bound the
        // memory a new recording would take is refused instead.
        const uint64_t held = m_saves->heldBytes();
        if (held < HeldSaveQueue::bound())
            return {};
        return "Not recording: the saves held for another try take " + std::to_string(held / 1048576) +
               " MB of memory, their limit is " + std::to_string(HeldSaveQueue::bound() / 1048576) +
               " MB; recording is possible again once they are written.";
    }

    void StreamRecorderAlgorithm::stopAndAnnounce(bool restartAfterwards)
    {
        LogOwner::Scope logOwner(logOwnerOf(*this));
        // No new part at the held saves' bound: the stop is told as a stop, and start() says why.
        const bool refused = restartAfterwards && !whyNoRecording().empty();
        restartAfterwards = restartAfterwards && !refused;
        // Samples that other streams deliver between the recorders' stop and their start wait for the new part:
        // a restart must not cut holes into a continuous recording.
        struct Hold
        {
            std::vector<std::unique_ptr<StreamRecorder>>* recorders = nullptr;
            ~Hold()
            {
                if (recorders)
                    for (auto& r : *recorders)
                        r->releaseFrames();
            }
        } hold;
        if (restartAfterwards)
        {
            hold.recorders = &m_recorders;
            for (auto& r : m_recorders)
                r->holdFramesForRestart();
        }
        stop();
        if (restartAfterwards)
            m_restarting = true;
        signalOutputChanged.emitSignal();
        // A refused one says why there.
        if (restartAfterwards || refused)
            start();
    }

    void StreamRecorderAlgorithm::onLiveExportStarted(std::shared_ptr<const SharedImageSet> head,
                                                      std::vector<std::shared_future<void>>* after)
    {
        std::string path;
        head->properties()->param("liveRecordingPath", path);
        std::lock_guard<std::mutex> lock(m_inProgressMutex);
        // A frame of an earlier part, overtaken by a restart, names a file of that part, which its save holds.
        if (!m_inProgress.open || path.compare(0, m_inProgress.prefix.size(), m_inProgress.prefix) != 0)
            return;
        auto& sets = m_inProgress.sets;
        auto same = std::find_if(sets.begin(), sets.end(),
                                 [&](const auto& set)
                                 {
                                     std::string other;
                                     set->properties()->param("liveRecordingPath", other);
                                     return other == path;
                                 });
        if (same != sets.end())
            *same = std::move(head);
        else
            sets.push_back(std::move(head));
        // Each write gets a list of its own: the sets are copied without images, which costs next to nothing.
        auto state = std::make_shared<OwningDataList>();
        for (const auto& set : sets)
        {
            auto copy = std::make_unique<SharedImageSet>();
            copy->setName(set->name());
            copy->setModality(set->modality());
            copy->setMatrix(set->matrix());
            *copy->properties() = *set->properties();
            state->add(std::move(copy));
        }
        std::shared_future<void> written = m_exporter->saveInProgressAsync(std::move(state), m_inProgress.file).share();
        // The live image file gets its first frame once the data file names it.
        if (after)
            after->push_back(std::move(written));
    }

    void StreamRecorderAlgorithm::onLimitReached(StreamRecorder* recorder)
    {
        std::lock_guard<std::mutex> lock(m_listenerMutex);
        // A recorder stops itself at its limit; recording again means another recorder's limit restarted the
        // recording while this one waited for the lock, and the new part must not be cut.
        if (recorder->isRecording())
            return;
        stopAndAnnounce(settings().automaticLimitRestart && !recorder->hasReachedMemoryLimit());
    }

    void StreamRecorderAlgorithm::onRecordedBytes(StreamRecorder* recorder)
    {
        const uint64_t limit = settings().recordedBytesLimit;
        std::lock_guard<std::mutex> lock(m_listenerMutex);
        // The sum is read under the lock: a stop or restart that ran meanwhile has reset it.
        if (limit != 0 && recordedBytes() >= limit)
            stopAndAnnounce(settings().automaticLimitRestart && !recorder->hasReachedMemoryLimit());
        else
            signalParametersChanged.emitSignal();
    }

    void StreamRecorderAlgorithm::onImageDescriptorsChanged()
    {
        const Settings s = settings();
        if (!s.stopOnImageSizeChanged)
            return;
        std::lock_guard<std::mutex> lock(m_listenerMutex);
        if (!s.automaticImageChangeRestart)
            VELTRANO_LOG(2, logCategory, "Stopping stream recording. Input image structure changed");
        stopAndAnnounce(s.automaticImageChangeRestart);
    }

    void StreamRecorderAlgorithm::onInstrumentsChanged()
    {
        if (!settings().stopOnDeviceListChanged)
            return;
        std::lock_guard<std::mutex> lock(m_listenerMutex);
        VELTRANO_LOG(2, logCategory, "Stopping stream recording. Instrument list changed");
        stopAndAnnounce(false);
    }

    void StreamRecorderAlgorithm::compute()
    {
        const Settings s = settings();
        const bool inconsistent = !s.stopOnImageSizeChanged && s.automaticImageChangeRestart;
        if (inconsistent)
            VELTRANO_LOG(4, logCategory, inconsistentRestart);
        if (m_recorders.empty())
            VELTRANO_LOG(4, logCategory, "No input streams found, cannot record anything.");
        setStatus(m_recorders.empty() ? int(NoInput) : inconsistent ? int(InconsistentRestartSettings) : int(Success));
    }

    void StreamRecorderAlgorithm::start()
    {
        LogOwner::Scope logOwner(logOwnerOf(*this));
        const Settings s = settings();
        if (s.saveToFile && s.saveRecordingsAsync && s.liveStreamRecording && s.keepMinimalFramesOnStreamRecording > 0)
            VELTRANO_LOG(3, logCategory,
                         "While saving the output of stream recorder to disk on the fly with a limited number of "
                         "images and asynchronous file save of the .vlo file, the final output given by this "
                         "algorithm might change after being retrieved. Additionally, the output SharedImageSet "
                         "MUST be destroyed on the main thread. To avoid this anomaly, call "
                         "saveRecordingsAsync(false); this will block the algorithm output until the returned data "
                         "is guaranteed to match the one saved to disk.");
        const std::optional<int> keep = numberOfDataToKeepLimit.value();
        if (s.keepMinimalFramesOnStreamRecording == 0 && (!keep || *keep >= 1))
            VELTRANO_LOG(3, logCategory,
                         "No image frames are kept in memory. Image data is NOT added to the data model and only "
                         "saved to disk.");
        if (!s.stopOnImageSizeChanged && s.automaticImageChangeRestart)
        {
            VELTRANO_LOG(4, logCategory, inconsistentRestart);
            return;
        }

        // A new recording: what the user was shown about the last one is over. A restart continues it.
        if (!m_restarting)
        {
            std::lock_guard<std::mutex> lock(m_problemsMutex);
            m_problems.clear();
        }
        if (const std::string line = whyNoRecording(); !line.empty())
        {
            VELTRANO_LOG(4, logCategory, line);
            addProblem(line);
            // A restart refused here ends the recording: the panel learns that nothing records.
            if (m_restarting.exchange(false))
                signalOutputChanged.emitSignal();
            return;
        }
        // Told now rather than after the whole recording: the recording goes on in memory, and the folder can
        // be fixed before the stop saves into it.
        bool canSave = true;
        if (s.saveToFile && !m_restarting)
        {
            const std::string reason = BackgroundExporter::checkDirectory(s.savePath);
            if (!reason.empty())
            {
                canSave = false;
                const std::string line = "Cannot save recordings into '" + s.savePath + "': " + reason +
                                         ". Recording in memory; make the folder writable before stopping.";
                VELTRANO_LOG(3, logCategory, line);
                addProblem(line);
            }
        }

        if (s.liveStreamRecording && s.saveToFile && !s.saveAsDicom && canSave)
        {
            std::vector<std::string> names =
                m_exporter->preparePatientFilenames(s.savePath, s.patientName, s.patientNameSuffix, true);
            std::string base = names.size() >= 2 ? names[1] : std::string();
            if (base.size() >= 4)
                base.resize(base.size() - 4);
            {
                std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
                m_liveRecordingFilenames = names;
            }
            if (!base.empty())
            {
                // The recorders store their paths made absolute; the prefix is compared with those.
                std::error_code ec;
                const std::filesystem::path absolute = std::filesystem::absolute(base, ec);
                std::lock_guard<std::mutex> lock(m_inProgressMutex);
                m_inProgress = RecordingInProgress{names[0], (ec ? base : absolute.string()) + "-R", true, {}};
            }
            for (int k = 0;; ++k)
            {
                ImageStreamRecorder* r = imageRecorder(k);
                if (!r)
                    break;
                // Without a name no live export can run: an empty path turns it off.
                r->setNextAsyncRecordingOptions(base.empty() ? std::string() : base + "-R" + std::to_string(k + 1),
                                                s.compress);
                r->setMaxImagesKeptInMemory(s.keepMinimalFramesOnStreamRecording);
            }
        }
        else
        {
            // The names of an earlier start belong to that recording; a save of this one must not reuse them.
            std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
            m_liveRecordingFilenames.clear();
        }

        std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
        for (size_t i = 0; i < m_recorders.size(); ++i)
        {
            StreamRecorder& r = *m_recorders[i];
            r.setTimeLimit(i == 0 ? s.timeLimit : 0.0);
            r.setSystemMemoryLimit(i == 0 ? s.systemMemLimit : 0.0);
            r.setRecordBothTimestamps(s.recordBothTimestamps);
            r.setCaptureMode(s.captureMode);
            r.setRecordedBytesLimit(s.recordedBytesLimit);
            if (dynamic_cast<ImageStreamRecorder*>(&r))
            {
                r.setSamplesLimit(s.imageSamplesLimit);
                r.setUseDeviceTimestamp(s.useDeviceImages);
            }
            else if (auto* tracking = dynamic_cast<TrackingStreamRecorder*>(&r))
            {
                r.setSamplesLimit(s.trackingSamplesLimit);
                r.setUseDeviceTimestamp(s.useDeviceTracking);
                tracking->setQualityThreshold(s.trackingQualityThreshold);
            }
        }
        m_exporter->setFileType(s.saveAsDicom ? BackgroundExporter::DicomFile : BackgroundExporter::NativeFile);
        m_exporter->setCompression(s.compress);
        // The save replaces the data file of the recording in progress: once it has, it must be the one on disk.
        m_exporter->setDurable(s.liveStreamRecording);
        // Outputs nobody took are discarded after their saves; a restart keeps them for one hand-over.
        if (!m_restarting)
            m_outputs.clear();
        m_restarting = false;
        for (auto& r : m_recorders)
            r->start();
    }

    void StreamRecorderAlgorithm::stop()
    {
        LogOwner::Scope logOwner(logOwnerOf(*this));
        std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
        {
            std::lock_guard<std::mutex> inProgressLock(m_inProgressMutex);
            m_inProgress.open = false;
            m_inProgress.sets.clear();
        }
        const Settings s = settings();
        // Naming scans the save directory, which can take milliseconds: it is done while the recorders still
        // record, since during a restart the other streams' samples wait from the recorders' stop until their
        // start. Ahead of the stop only when a recorder holds data; otherwise after the extraction.
        std::optional<std::vector<std::string>> names;
        if (s.saveToFile && std::any_of(m_recorders.begin(), m_recorders.end(),
                                        [](const auto& r) { return r->recordedSamples() > 0; }))
            names = saveNames(s);
        for (auto& r : m_recorders)
            r->stop();
        std::vector<ImageStreamRecorder::LiveFile> live;
        for (auto& r : m_recorders)
            if (auto* image = dynamic_cast<ImageStreamRecorder*>(r.get()))
                for (ImageStreamRecorder::LiveFile& file : image->takeLiveFiles())
                    live.push_back(std::move(file));
        extractRecordedData();
        if (!m_outputs.empty())
        {
            int frames = 0;
            const OwningDataList& newest = m_outputs.back().data;
            for (size_t i = 0; i < newest.size(); ++i)
                if (const auto* set = dynamic_cast<const SharedImageSet*>(newest[i]))
                    frames += set->size();
            if (frames > 0)
                VELTRANO_LOG(2, logCategory, "Recording stopped. Recorded frames: " << frames);
        }
        // Only the newest output counts: an empty part (a restart before any frame) must not end the saving of
        // the parts that follow it.
        if (!m_outputs.empty() && !m_outputs.back().data.empty() && s.saveToFile)
        {
            const std::vector<std::string> saveAs = names ? *names : saveNames(s);
            std::shared_ptr<SaveReport> report = makeSaveReport(saveAs.empty() ? std::string() : saveAs.front());
            report->keep = s.keepMinimalFramesOnStreamRecording;
            for (ImageStreamRecorder::LiveFile& file : live)
                report->live.push_back(SaveReport::Live{normalisedPath(file.first), std::move(file.second), {}, false});
            saveRecordedData(m_outputs.back().data, s, saveAs, std::move(report));
        }
    }

    void StreamRecorderAlgorithm::setRecordingOwner(const Algorithm* owner)
    {
        FileReceivers receivers = owner ? owner->fileReceivers() : FileReceivers();
        std::lock_guard<std::mutex> lock(m_ownerMutex);
        m_recordingOwner.store(owner);
        m_ownerReceivers = std::move(receivers);
    }

    std::shared_ptr<StreamRecorderAlgorithm::SaveReport> StreamRecorderAlgorithm::makeSaveReport(const std::string& file)
    {
        auto report = std::make_shared<SaveReport>();
        report->file = normalisedPath(file);
        std::lock_guard<std::mutex> lock(m_ownerMutex);
        report->owner = m_ownerReceivers;
        return report;
    }

    void StreamRecorderAlgorithm::tell(const SaveReport& report, const std::string& path,
                                       const FileOutcome& outcome) const
    {
        reportFile(report.owner.report ? report.owner : fileReceivers(), path, outcome);
    }

    std::string StreamRecorderAlgorithm::prepareSave(SaveReport& report, const DataList& data)
    {
        for (SaveReport::Live& live : report.live)
        {
            try
            {
                live.outcome = live.finished.get();
            }
            catch (const std::exception& error)
            {
                live.outcome = BackgroundImageExporter::Outcome();
                live.outcome->reason = error.what();
            }
            for (Data* item : data)
            {
                auto* set = dynamic_cast<SharedImageSet*>(item);
                std::string path;
                if (!set || !set->properties()->param("liveRecordingPath", path) || normalisedPath(path) != live.path)
                    continue;
                if (live.outcome->complete)
                {
                    // Frames the export wrote after the recording's last frame came leave memory now, as they
                    // would have had it kept pace: the data file links to the file that holds them all.
                    windowFrames(*set, report.keep);
                    continue;
                }
                // The data file cannot name a file that lacks frames: the frames go into the data file itself.
                const std::string missing = restoreFramesFrom(*set, live.path);
                if (!missing.empty())
                    return "the live recording file " + live.path + " could not be completed (" +
                           live.outcome->reason + ") and " + missing;
                live.embedded = true;
            }
        }
        return {};
    }

    void StreamRecorderAlgorithm::reportSaved(SaveReport& report, const std::vector<std::string>& files)
    {
        std::string note;
        for (const SaveReport::Live& live : report.live)
        {
            if (!live.outcome || !live.outcome->interrupted)
                continue;
            const std::string what = "the live recording file " + live.path + " was interrupted (" +
                                     live.outcome->reason + ")";
            if (live.embedded)
                note += (note.empty() ? "" : "; ") + what + "; its " + framesText(live.outcome->framesRecorded) +
                        " are saved in this file";
            else
                note += (note.empty() ? "" : "; ") + what + " and completed at the stop";
        }
        tell(report, report.file, FileOutcome::written(note));
        // A DICOM save writes a file per image set beside the first.
        for (size_t i = 1; i < files.size(); ++i)
            tell(report, files[i], FileOutcome::written());
        for (const SaveReport::Live& live : report.live)
        {
            if (live.embedded)
            {
                // A cut copy of frames the data file holds whole: nothing names it any more.
                std::error_code ec;
                std::filesystem::remove(live.path, ec);
                continue;
            }
            const bool interrupted = live.outcome && live.outcome->interrupted;
            tell(report, live.path,
                 FileOutcome::written(interrupted ? "interrupted (" + live.outcome->reason +
                                                        "), completed at the stop: it holds " +
                                                        framesText(live.outcome->framesInFile)
                                                  : std::string()));
        }
    }

    void StreamRecorderAlgorithm::reportSaveFailed(SaveReport& report, const std::string& reason, uint64_t frames)
    {
        // What still loads once this data is gone: the frames of the live image files that stay.
        uint64_t onDisk = 0;
        for (SaveReport::Live& live : report.live)
        {
            if (!live.outcome)
            {
                try
                {
                    live.outcome = live.finished.get();
                }
                catch (const std::exception& error)
                {
                    live.outcome = BackgroundImageExporter::Outcome();
                    live.outcome->reason = error.what();
                }
            }
            onDisk += live.outcome->framesInFile;
        }
        std::string failure = reason;
        std::error_code ec;
        if (!report.live.empty() && std::filesystem::exists(report.file, ec))
            failure += "; the state written at the recording's start stays under its name and loads what its live "
                       "recording files hold";
        if (frames > onDisk)
            failure += "; " + framesText(frames - onDisk) + " of the recording's " + std::to_string(frames) +
                       (frames - onDisk == 1 ? " is" : " are") + " lost";
        tell(report, report.file, FileOutcome::failed(failure));
        for (const SaveReport::Live& live : report.live)
        {
            const BackgroundImageExporter::Outcome& outcome = *live.outcome;
            if (outcome.complete)
            {
                tell(report, live.path,
                     FileOutcome::written(outcome.interrupted ? "interrupted (" + outcome.reason +
                                                                    "), completed at the stop: it holds " +
                                                                    framesText(outcome.framesInFile)
                                                              : std::string()));
                continue;
            }
            // A cut file: its whole frames load.
            tell(report, live.path,
                 FileOutcome::cut("the live export was interrupted (" + outcome.reason + "): it holds " +
                                      std::to_string(outcome.framesInFile) + " of the " +
                                      framesText(outcome.framesRecorded) + " recorded",
                                  static_cast<long long>(outcome.framesInFile)));
        }
    }

    void StreamRecorderAlgorithm::finishWriting()
    {
        LogOwner::Scope logOwner(logOwnerOf(*this));
        {
            std::lock_guard<std::mutex> lock(m_listenerMutex);
            if (isRecording())
                stopAndAnnounce(false);
        }
        // Every save under way, then the last try of every failed one: each reports its files as it ends. A bound
        // keeps a stuck disk from holding the job's end for ever; a save still running then is the settling's to
        // report.
        m_saves->lastTries(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    }

    void StreamRecorderAlgorithm::restart()
    {
        std::lock_guard<std::mutex> lock(m_listenerMutex);
        stopAndAnnounce(true);
    }

    void StreamRecorderAlgorithm::extractRecordedData()
    {
        std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
        OwningDataList output = outputInternal([] { return std::make_unique<TrackedSharedImageSet>(); });
        m_outputs.emplace_back(std::move(output), noSave());
    }

    OwningDataList StreamRecorderAlgorithm::outputInternal(const TrackedSetFactory& factory)
    {
        std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
        OwningDataList result;
        if (m_recorders.empty())
            return result;
        const DataCombinationMode mode = dataCombinationMode();
        if (mode == Individual)
        {
            for (auto& r : m_recorders)
                if (r->recordedSamples() >= 1)
                    result.add(r->takeOutput());
            return result;
        }

        OwningDataList gathered;
        for (auto& r : m_recorders)
            gathered.add(r->takeOutput());
        const size_t count = gathered.size();
        std::vector<std::unique_ptr<SharedImageSet>> images = gathered.extractAllImages();
        std::vector<std::unique_ptr<TrackingSequence>> sequences = gathered.extractAll<TrackingSequence>();
        if (images.size() + sequences.size() != count)
            VELTRANO_LOG(4, logCategory, "Recorders output type is incorrect.");
        // The copies for later image sets are made from these, after the first set took the sequences.
        std::vector<TrackingSequence*> sequencePointers;
        for (auto& sequence : sequences)
            sequencePointers.push_back(sequence.get());

        auto wrap = [&](std::unique_ptr<SharedImageSet> set) {
            std::unique_ptr<TrackedSharedImageSet> tracked = factory();
            tracked->swapWithImageSet(*set);
            tracked->setUseTimestamps(true);
            return tracked;
        };
        auto appendRemaining = [&](size_t firstImage, size_t firstSequence) {
            for (size_t i = firstImage; i < images.size(); ++i)
                result.add(std::move(images[i]));
            for (size_t k = firstSequence; k < sequences.size(); ++k)
                result.add(std::move(sequences[k]));
        };

        switch (sequences.empty() ? All : mode)
        {
        case All:
            for (size_t i = 0; i < images.size(); ++i)
            {
                std::unique_ptr<TrackedSharedImageSet> tracked = wrap(std::move(images[i]));
                if (i == 0)
                    for (auto& sequence : sequences)
                        tracked->addTracking(std::move(sequence));
                else
                    for (TrackingSequence* sequence : sequencePointers)
                        tracked->addTracking(std::make_unique<TrackingSequence>(*sequence));
                if (tracked->numTracking() == 0)
                {
                    auto identity = std::make_unique<TrackingSequence>("");
                    for (int j = 0; j < tracked->size(); ++j)
                        identity->add(Eigen::Matrix4d::Identity(), tracked->timestamp(j));
                    tracked->addTracking(std::move(identity));
                }
                result.add(std::move(tracked));
            }
            appendRemaining(images.size(), images.empty() ? 0 : sequences.size());
            break;
        case FirstTracking:
            if (images.empty())
            {
                appendRemaining(0, 0);
                break;
            }
            for (size_t i = 0; i < images.size(); ++i)
            {
                std::unique_ptr<TrackedSharedImageSet> tracked = wrap(std::move(images[i]));
                if (i == 0)
                    tracked->addTracking(std::move(sequences[0]));
                else
                    tracked->addTracking(std::make_unique<TrackingSequence>(*sequencePointers[0]));
                result.add(std::move(tracked));
            }
            appendRemaining(images.size(), 1);
            break;
        case OneOnOne:
        {
            const size_t pairs = std::min(images.size(), sequences.size());
            for (size_t k = 0; k < pairs; ++k)
            {
                std::unique_ptr<TrackedSharedImageSet> tracked = wrap(std::move(images[k]));
                tracked->addTracking(std::move(sequences[k]));
                result.add(std::move(tracked));
            }
            appendRemaining(pairs, pairs);
            break;
        }
        default:
            VELTRANO_LOG(4, logCategory, "Unknown data combination mode.");
            appendRemaining(0, 0);
            break;
        }

        const DateTime::TimePoint now;
        for (size_t i = 0; i < result.size(); ++i)
            if (auto* tracked = dynamic_cast<TrackedSharedImageSet*>(result[i]))
            {
                auto& info = tracked->components().getOrCreate<ImageInfoDataComponent>();
                info.setModality(tracked->modality());
                info.setDate(now.formatDateDicom());
                info.setTime(now.formatTimeDicom());
                info.setTimezone(now.timezone());
            }
        return result;
    }

    int StreamRecorderAlgorithm::framesToTrim(const Settings& s, const DataList& data, SharedImageSet** set)
    {
        *set = nullptr;
        if (s.keepMinimalFramesOnStreamRecording < 0 || !s.liveStreamRecording)
            return 0;
        *set = data.getImage(Data::KIND_ANY, Data::MODALITY_NONE);
        if (!*set || s.keepMinimalFramesOnStreamRecording >= (*set)->size())
            return 0;
        return (*set)->size() - s.keepMinimalFramesOnStreamRecording;
    }

    std::vector<std::string> StreamRecorderAlgorithm::saveNames(const Settings& s)
    {
        std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
        std::vector<std::string> names;
        if (s.liveStreamRecording)
            names = m_liveRecordingFilenames;
        if (names.empty())
            names = m_exporter->preparePatientFilenames(s.savePath, s.patientName, "", false);
        return names;
    }

    void StreamRecorderAlgorithm::saveRecordedData(const OwningDataList& output)
    {
        const Settings s = settings();
        const std::vector<std::string> names = saveNames(s);
        saveRecordedData(output, s, names, makeSaveReport(names.empty() ? std::string() : names.front()));
    }

    void StreamRecorderAlgorithm::saveRecordedData(const OwningDataList& output, const Settings& s,
                                                   const std::vector<std::string>& names,
                                                   std::shared_ptr<SaveReport> report)
    {
        std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
        OwningDataListAsync* pending = nullptr;
        for (auto it = m_outputs.rbegin(); it != m_outputs.rend() && !pending; ++it)
            if (&it->data == &output)
                pending = &*it;
        if (names.empty() || std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.empty(); }))
        {
            // Saving was asked for and nothing reaches the disk: the hand-over must not read as saved. The
            // exporter's naming has logged why.
            std::string reason = BackgroundExporter::checkDirectory(s.savePath);
            if (reason.empty())
                reason = "no file name could be made";
            addProblem("Saving into '" + s.savePath + "' failed: " + reason);
            report->file = normalisedPath(s.savePath);
            reportSaveFailed(*report, reason, framesAndBytes(output.dataListView()).first);
            if (pending)
                pending->future = failedSave(s.savePath, reason);
            return;
        }
        if (pending)
            pending->files = {names.front()};
        if (!s.saveRecordingsAsync)
        {
            size_t failedBefore = 0;
            {
                std::lock_guard<std::mutex> problemsLock(m_problemsMutex);
                failedBefore = m_failedSaves;
            }
            std::shared_future<void> written = saveBlocking(output.dataListView(), names, report);
            if (pending)
                pending->written = {std::move(written)};
            std::lock_guard<std::mutex> problemsLock(m_problemsMutex);
            if (pending && m_failedSaves > failedBefore)
                pending->future = failedSave(names.front(), m_lastFailure);
            return;
        }
        // Nothing stands under the recording's name until its save is complete: the save writes its ".part" and
        // renames it, so a process killed meanwhile leaves no empty or partial file that reads as the recording.
        // A live export's data file of the recording in progress may stand there already: it stays until the
        // save replaces it, and a failed save leaves it, since it still loads the frames of the live image files.
        HeldSaveQueue::Queued saved = queueSave(output.dataListView(), names, std::move(report), false);
        if (pending)
        {
            pending->future = std::move(saved.firstTry);
            pending->written = {std::move(saved.settled)};
        }
    }

    void StreamRecorderAlgorithm::addProblem(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(m_problemsMutex);
        if (std::find(m_problems.begin(), m_problems.end(), line) == m_problems.end())
            m_problems.push_back(line);
    }

    void StreamRecorderAlgorithm::onSaveFailed(const std::string& file, const std::string& reason, bool final)
    {
        std::lock_guard<std::mutex> lock(m_problemsMutex);
        ++m_failedSaves;
        m_lastFailure = reason;
        if (!final)
            return;
        const std::string line = "Saving " + file + " failed: " + reason;
        if (std::find(m_problems.begin(), m_problems.end(), line) == m_problems.end())
            m_problems.push_back(line);
    }

    std::vector<std::string> StreamRecorderAlgorithm::problems() const
    {
        std::vector<std::string> lines;
        {
            std::lock_guard<std::mutex> lock(m_problemsMutex);
            lines = m_problems;
        }
        for (const HeldSaveQueue::Held& held : m_saves->held())
            lines.push_back("Saving " + held.file + " failed: " + held.reason + "; its " + framesText(held.frames) +
                            " are held in memory and saved as soon as its folder can take them");
        std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
        for (const auto& r : m_recorders)
            if (auto* image = dynamic_cast<const ImageStreamRecorder*>(r.get()))
                for (std::string& line : image->exportProblems())
                    lines.push_back(std::move(line));
        return lines;
    }

    HeldSaveQueue::Queued StreamRecorderAlgorithm::queueSave(const DataList& data,
                                                             const std::vector<std::string>& names,
                                                             std::shared_ptr<SaveReport> report, bool blocking)
    {
        if (!report)
            report = makeSaveReport(names.front());
        // Everything a try writes with is fixed now, for every later try too: the file, the exporter's options
        // as this recording's start set them, and what stays in memory afterwards.
        const BackgroundExporter::SaveOptions options = m_exporter->options();
        const Settings s = settings();
        const std::string file = names.front();
        const uint64_t frames = framesAndBytes(data).first;
        HeldSaveQueue::Callbacks callbacks;
        callbacks.prepare = [this, report](const DataList& saving) { return prepareSave(*report, saving); };
        callbacks.written = [this, report, s, file, blocking](const DataList& saved,
                                                              const std::vector<std::string>& files, int tries)
        {
            VELTRANO_LOG(2, logCategory, "Saving data completed.");
            reportSaved(*report, files);
            if (tries > 1)
            {
                const std::string line = "Saved " + file + " at try " + std::to_string(tries) + ", after it was held.";
                VELTRANO_LOG(2, logCategory, line);
                addProblem(line);
                // The panel shows the line, and a recording it kept as unsaved may go by its keep count now.
                signalParametersChanged.emitSignal();
            }
            else if (!blocking)
            {
                // A later try leaves the data alone: it lives where it was handed over.
                SharedImageSet* set = nullptr;
                const int count = framesToTrim(s, saved, &set);
                if (count > 0)
                {
                    // The frames go on the GUI thread, which owns the set; a set deleted before that is left alone.
                    std::shared_ptr<ScheduledMainThreadCommand> trim =
                        QtHelpers::runOnMainThread([set, count] { set->remove(0, count); }, 0);
                    set->signalDeleted.connect([trim](const Data*) { trim->abort(); });
                }
            }
        };
        callbacks.failed = [this, report, file, frames](const std::string& reason, bool final)
        {
            onSaveFailed(file, reason, final);
            if (final)
                reportSaveFailed(*report, reason, frames);
        };
        return m_saves->save(data, file, options, frames, std::move(callbacks));
    }

    std::future<void> StreamRecorderAlgorithm::saveRecordedDataAsync(const DataList& data,
                                                                     const std::vector<std::string>& names,
                                                                     std::shared_ptr<SaveReport> report)
    {
        return queueSave(data, names, std::move(report), false).firstTry;
    }

    void StreamRecorderAlgorithm::saveRecordedDataBlocking(const DataList& data,
                                                           const std::vector<std::string>& names,
                                                           std::shared_ptr<SaveReport> report)
    {
        saveBlocking(data, names, std::move(report));
    }

    std::shared_future<void> StreamRecorderAlgorithm::saveBlocking(const DataList& data,
                                                                   const std::vector<std::string>& names,
                                                                   std::shared_ptr<SaveReport> report)
    {
        VELTRANO_LOG(2, logCategory, "Saving recordings in blocking fashion.");
        const Settings s = settings();
        HeldSaveQueue::Queued queued = queueSave(data, names, std::move(report), true);
        try
        {
            queued.firstTry.get();
        }
        catch (const BackgroundExporter::SaveError&)
        {
            return queued.settled;
        }
        // Frames leave memory only once they are safely on disk.
        SharedImageSet* set = nullptr;
        const int count = framesToTrim(s, data, &set);
        if (count > 0)
            set->remove(0, count);
        return queued.settled;
    }

    uint64_t StreamRecorderAlgorithm::heldSaveBytes() const
    {
        return m_saves->heldBytes();
    }

    StreamRecorderAlgorithm::OwningDataListAsync StreamRecorderAlgorithm::takeOutputAsync(std::function<void()> whenSaved)
    {
        std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
        if (m_outputs.empty())
            return OwningDataListAsync();
        std::vector<std::future<void>> saves;
        std::vector<std::string> files;
        std::vector<std::shared_future<void>> written;
        saves.reserve(m_outputs.size());
        OwningDataList result;
        for (size_t i = m_outputs.size(); i-- > 0;)
        {
            result.add(std::move(m_outputs[i].data));
            saves.push_back(std::move(m_outputs[i].future));
            files.insert(files.end(), m_outputs[i].files.begin(), m_outputs[i].files.end());
            written.insert(written.end(), m_outputs[i].written.begin(), m_outputs[i].written.end());
        }
        m_outputs.clear();
        OwningDataListAsync output =
            awaitSaves(std::move(result), std::move(saves), std::move(files), std::move(whenSaved));
        output.written = std::move(written);
        output.owner = m_recordingOwner.load();
        if (!isRecording())
            setRecordingOwner(nullptr);
        return output;
    }

    StreamRecorderAlgorithm::OwningDataListAsync
    StreamRecorderAlgorithm::awaitSaves(OwningDataList data, std::vector<std::future<void>> saves,
                                        std::vector<std::string> files, std::function<void()> whenSaved)
    {
        OwningDataListAsync result(std::move(data), std::future<void>());
        result.files = std::move(files);
        if (std::all_of(saves.begin(), saves.end(), finishedOrDeferred))
        {
            // Nothing to wait for: the taker may hand the data over at once, without a thread.
            std::promise<void> done;
            try
            {
                awaitAll(saves);
                done.set_value();
            }
            catch (...)
            {
                done.set_exception(std::current_exception());
            }
            result.future = done.get_future();
            return result;
        }
        // A hand-over comes with every limit restart, so it waits on the saves themselves: no pool of idle
        // threads, no polling delay.
        result.future = std::async(std::launch::async, [saves = std::move(saves), whenSaved = std::move(whenSaved),
                                                        owner = LogOwner::current()]() mutable {
            LogOwner::Scope scope(owner);
            std::exception_ptr failure;
            try
            {
                awaitAll(saves);
            }
            catch (...)
            {
                failure = std::current_exception();
            }
            if (whenSaved)
                whenSaved();
            if (failure)
                std::rethrow_exception(failure);
        });
        return result;
    }

    void StreamRecorderAlgorithm::keepOutput(OwningDataListAsync output)
    {
        std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
        // Older than every output still pending: it goes to the front, so that it is handed over last.
        m_outputs.insert(m_outputs.begin(), std::move(output));
    }

    OwningDataList StreamRecorderAlgorithm::takeOutput()
    {
        OwningDataListAsync output = takeOutputAsync();
        output.future.wait();
        return std::move(output.data);
    }

    bool StreamRecorderAlgorithm::isDataBeingSaved(const Data* data) const
    {
        return m_exporter->isBeingSaved(data);
    }

    std::string StreamRecorderAlgorithm::lastRecordedFile() const
    {
        return m_exporter->lastRecordedFile();
    }

    size_t StreamRecorderAlgorithm::numPendingOutputs() const
    {
        std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
        return m_outputs.size();
    }

    bool StreamRecorderAlgorithm::hasRecordedOutput() const
    {
        std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
        for (const OwningDataListAsync& output : m_outputs)
            if (!output.data.empty())
                return true;
        return false;
    }

    bool StreamRecorderAlgorithm::isRecording() const
    {
        std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
        for (auto& r : m_recorders)
            if (r->isRecording())
                return true;
        return false;
    }

    bool StreamRecorderAlgorithm::limitReached() const
    {
        std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
        for (auto& r : m_recorders)
            if (r->hasReachedLimit())
                return true;
        return false;
    }

    void StreamRecorderAlgorithm::setCaptureNextSample()
    {
        std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
        for (auto& r : m_recorders)
            r->setCaptureNextSample();
    }

    bool StreamRecorderAlgorithm::isCompressSupported() const
    {
        for (Stream* stream : m_streams)
        {
            auto* image = dynamic_cast<ImageStream*>(stream);
            if (!image)
                continue;
            const std::optional<ImageDescriptor> descriptor = image->descriptor();
            if (!descriptor)
            {
                VELTRANO_LOG(3, "StreamRecorderAlgorithm",
                             "Compression support unknown: image stream has not emitted any frames yet; support "
                             "will be determined when recording starts.");
                continue;
            }
            if (descriptor->pixelType != PixelType::UByte)
                return false;
        }
        return true;
    }

    double StreamRecorderAlgorithm::passedTime() const
    {
        std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
        return m_recorders.empty() ? 0.0 : m_recorders.front()->passedTime();
    }

    int StreamRecorderAlgorithm::recordedFrames() const
    {
        std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
        int sum = 0;
        for (auto& r : m_recorders)
            if (dynamic_cast<ImageStreamRecorder*>(r.get()))
                sum += r->recordedSamples();
        return sum;
    }

    int StreamRecorderAlgorithm::recordedTrackingData() const
    {
        std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
        int sum = 0;
        for (auto& r : m_recorders)
            if (dynamic_cast<TrackingStreamRecorder*>(r.get()))
                sum += r->recordedSamples();
        return sum;
    }

    uint64_t StreamRecorderAlgorithm::recordedBytes()
    {
        std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
        uint64_t sum = 0;
        for (auto& r : m_recorders)
            sum += r->recordedBytes();
        return sum;
    }

    StreamRecorder* StreamRecorderAlgorithm::recorder(int i)
    {
        return i >= 0 && i < numRecorders() ? m_recorders[static_cast<size_t>(i)].get() : nullptr;
    }

    ImageStreamRecorder* StreamRecorderAlgorithm::imageRecorder(int i)
    {
        std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
        int n = 0;
        for (auto& r : m_recorders)
            if (auto* image = dynamic_cast<ImageStreamRecorder*>(r.get()))
                if (n++ == i)
                    return image;
        return nullptr;
    }

    TrackingStreamRecorder* StreamRecorderAlgorithm::trackingRecorder(int i)
    {
        std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
        int n = 0;
        for (auto& r : m_recorders)
            if (auto* tracking = dynamic_cast<TrackingStreamRecorder*>(r.get()))
                if (n++ == i)
                    return tracking;
        return nullptr;
    }

    Stream* StreamRecorderAlgorithm::imageStream(int i)
    {
        ImageStreamRecorder* r = imageRecorder(i);
        if (!r)
            throw std::range_error("Index exceeds range of available image streams");
        return r->stream();
    }

    Stream* StreamRecorderAlgorithm::trackingStream(int i)
    {
        TrackingStreamRecorder* r = trackingRecorder(i);
        if (!r)
            throw std::range_error("Index exceeds range of available tracking streams");
        return r->stream();
    }

    std::vector<TrackingInstrument> StreamRecorderAlgorithm::allTrackingInstruments() const
    {
        std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
        std::vector<TrackingInstrument> result;
        for (auto& r : m_recorders)
            if (dynamic_cast<TrackingStreamRecorder*>(r.get()))
                if (auto* stream = dynamic_cast<TrackingStream*>(r->stream()))
                {
                    std::vector<TrackingInstrument> more = stream->instruments();
                    result.insert(result.end(), more.begin(), more.end());
                }
        return result;
    }

    // Settings.

    StreamRecorderAlgorithm::Settings StreamRecorderAlgorithm::settings() const
    {
        Settings s;
#define VELTRANO_RECORDER_COPY(ParameterType, FieldType, name, key, initial, owner)                             \
    s.name = static_cast<FieldType>(p_##name.value());
        VELTRANO_STREAM_RECORDER_SETTINGS(VELTRANO_RECORDER_COPY)
#undef VELTRANO_RECORDER_COPY
        return s;
    }

    void StreamRecorderAlgorithm::setSavePath(const std::string& path)
    {
        if (path.empty())
            VELTRANO_LOG(3, logCategory,
                         "The saving path is empty. This could lead to the inability to save the recorded stream.");
        p_savePath.setValue(path);
    }

    void StreamRecorderAlgorithm::setCompressSave(bool compress)
    {
        if (compress && !isCompressSupported())
        {
            VELTRANO_LOG(3, "StreamRecorderAlgorithm", "Cannot enable compression: ImageStream pixel type is not unsigned char");
            compress = false;
        }
        p_compress.setValue(compress);
    }

    void StreamRecorderAlgorithm::setTimestampSource(bool images, bool tracking)
    {
        p_useDeviceImages.setValue(images);
        p_useDeviceTracking.setValue(tracking);
    }

    void StreamRecorderAlgorithm::setLimits(double time, double memory, int imageSamples, int trackingSamples,
                                            unsigned long bytes)
    {
        p_timeLimit.setValue(time);
        p_systemMemLimit.setValue(memory);
        p_imageSamplesLimit.setValue(imageSamples);
        p_trackingSamplesLimit.setValue(trackingSamples);
        p_recordedBytesLimit.setValue(bytes);
    }

    int StreamRecorderAlgorithm::numberOfDataToKeep() const
    {
        const std::optional<int> value = numberOfDataToKeepLimit.value();
        if (!value)
            return 0;
        return *value > 0 ? *value : -1;
    }

    void StreamRecorderAlgorithm::setNumberOfDataToKeep(int count)
    {
        numberOfDataToKeepLimit.setValue(count == 0 ? std::nullopt : std::optional<int>(count));
    }

    void StreamRecorderAlgorithm::configure(const Properties* record)
    {
        if (!record)
            return;
        // Each parameter reads its key and keeps its own range and choices.
        Configurable::configure(record);
        // The older kept counts, where the current one is not given; none of them keeps the count as it is.
        int keptCount = 0;
        if (!record->param("numberOfDataToKeepLimit", keptCount))
        {
            int count = 1;
            if (record->param("numberOfDataToKeep", count) || record->param("nSweepsData", count))
                setNumberOfDataToKeep(count);
        }
        // The older names, read after the current ones: they win when both are present.
        bool flag = false;
        if (record->param("autoSave", flag))
            p_saveToFile.setValue(flag);
        if (record->param("restartRecordingOnImageDescriptorsChanged", flag))
            p_automaticImageChangeRestart.setValue(flag);
    }

    void StreamRecorderAlgorithm::declaration(Properties* schema) const
    {
        if (!schema)
            return;
        Algorithm::declaration(schema);
        // The older kept counts clear the value with 0 rather than keep none, but take the same numbers.
        for (const char* count : {"numberOfDataToKeep", "nSweepsData"})
            schema->setParam(count, numberOfDataToKeep());
    }

    void StreamRecorderAlgorithm::configuration(Properties* record) const
    {
        if (!record)
            return;
        // The parameters in their order, with the older name of saving and the suffix where stored files have them.
        for (const ParameterBase* parameter : parameters())
        {
            parameter->configuration(*record);
            if (parameter == &p_compress)
                record->setParam("autoSave", p_saveToFile.value());
            else if (parameter == &p_patientName)
                p_patientNameSuffix.configuration(*record);
        }
    }
} // namespace Veltrano
