// StreamRecorderAlgorithm: records a list of live streams at once, one recorder per recordable stream. It hands
// its settings to the recorders at every start, starts and stops them together and reacts to their events (a
// reached limit, the byte total, a new image layout, a new instrument list). Every stop appends one pending
// output, combined by the data combination mode and, when saving is on, saved through the exporter at once;
// takeOutput hands them all over, newest first, after their saves. Each save tells the file report of the
// algorithm that answers for the recording what it wrote, and what it could not, as it ends. A save that fails
// is not the end of the recording: its HeldSaveQueue holds it (its data lives on wherever it was handed over) and
// tries it again, with the file and options of its first try, until it is written, at the latest by
// finishWriting or the destructor; only the failure of that last try, or the data's deletion before a try
// succeeded, is told as the files' failure, with the frames lost. While the held saves take their bound in
// memory, no new recording starts.
//
// Threads: start, stop, restart and the setters come from the GUI thread or the multiple-stream recorder; the
// reactions run on the recorders' emitting threads. Lock order: m_listenerMutex (reactions, restart), then
// m_recordersMutex (start, stop, queries), then the held saves' own lock (taken alone, or before the exporter's
// queue). The settings are parameters, each under a lock of its own that is innermost: a limit restart reads them
// on a stream thread while the GUI thread may write them.
#pragma once

#include "Host/algorithm/Algorithm.h"
#include "Host/config/Parameter.h"
#include "Host/signal/SignalReceiver.h"
#include "Host/tracking/TrackingInstrument.h"
#include "Stream/recording/HeldSaveQueue.h"
#include "Stream/recording/StreamRecorder.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The recorder's settings, each declared once: the type its parameter holds, the type a start or a save acts on,
// its name (the parameter p_<name> and the field <name> of the settings' copy come from it), its key in records,
// its default, and its owner: the recorder for a setting configure() reads, none for one it only writes (the
// patient name's suffix). The kept count of recordings is the public parameter numberOfDataToKeepLimit.
#define VELTRANO_STREAM_RECORDER_SETTINGS(X)                                                                       \
    X(bool, bool, useDeviceTracking, "useDeviceTracking", false, this)                                             \
    X(bool, bool, useDeviceImages, "useDeviceImages", false, this)                                                 \
    X(std::string, std::string, savePath, "savePath", "", this)                                                    \
    X(bool, bool, saveToFile, "saveToFile", true, this)                                                            \
    X(bool, bool, saveAsDicom, "saveAsDicom", false, this)                                                         \
    X(bool, bool, compress, "compress", false, this)                                                               \
    X(double, double, timeLimit, "timeLimit", 0.0, this)                                                           \
    X(double, double, systemMemLimit, "systemMemLimit", 0.0, this)                                                 \
    X(int, int, imageSamplesLimit, "imageSamplesLimit", 0, this)                                                   \
    X(int, int, trackingSamplesLimit, "trackingSamplesLimit", 0, this)                                             \
    X(uint64_t, uint64_t, recordedBytesLimit, "recordedBytesLimit", 0, this)                                       \
    X(int, DataCombinationMode, dataCombinationMode, "dataCombinationMode", All, this)                             \
    X(double, double, trackingQualityThreshold, "trackingQualityThreshold", 0.2, this)                             \
    X(bool, bool, stopOnImageSizeChanged, "stopOnImageSizeChanged", true, this)                                    \
    X(bool, bool, stopOnDeviceListChanged, "stopOnDeviceListChanged", true, this)                                  \
    X(bool, bool, recordBothTimestamps, "recordBothTimestamps", false, this)                                       \
    X(int, StreamRecorder::CaptureMode, captureMode, "captureMode", StreamRecorder::CaptureEverySample, this)      \
    X(std::string, std::string, patientName, "patientName", "Patient-01", this)                                    \
    X(std::string, std::string, patientNameSuffix, "patientNameSuffix", "", nullptr)                               \
    X(bool, bool, saveRecordingsAsync, "saveRecordingsAsync", true, this)                                          \
    X(bool, bool, liveStreamRecording, "liveStreamRecording", false, this)                                         \
    X(int, int, keepMinimalFramesOnStreamRecording, "keepMinimalFramesOnStreamRecording", -1, this)                \
    X(bool, bool, automaticLimitRestart, "limitRestartRecording", false, this)                                     \
    X(bool, bool, automaticImageChangeRestart, "restartRecordingOnImageSizeChanged", false, this)

namespace Veltrano
{
    class BackgroundExporter;
    class DataList;
    class ImageDescriptor;
    class ImageStreamRecorder;
    class SharedImageSet;
    class Properties;
    class Stream;
    class TrackedSharedImageSet;
    class TrackingStreamRecorder;

    class StreamRecorderAlgorithm : public Algorithm, public SignalReceiver
    {
    public:
        enum DataCombinationMode : int32_t
        {
            Individual = 0,
            All = 1,
            FirstTracking = 2,
            OneOnOne = 3,
        };

        // One pending output: the data and the future of its save. Destroying it waits for the save, then the
        // data goes. Until a background save is started the future is a deferred one of an empty function. A
        // failed save leaves a BackgroundExporter::SaveError in the future.
        struct OwningDataListAsync
        {
            OwningDataListAsync();
            OwningDataListAsync(OwningDataList data, std::future<void> saved);
            OwningDataListAsync(OwningDataListAsync&&) noexcept = default;
            OwningDataListAsync& operator=(OwningDataListAsync&& other) noexcept;
            ~OwningDataListAsync();

            OwningDataList data;
            std::future<void> future;
            // The files the saves write, newest first; empty when nothing is saved.
            std::vector<std::string> files;
            // The algorithm that answers for the recording (setRecordingOwner); null: the recorder itself.
            const Algorithm* owner = nullptr;
            // One per save: complete once the save was written, by whichever try (with the final failure when
            // it was given up). A failed `future` with these complete later is a held save written since.
            std::vector<std::shared_future<void>> written;
        };
        using TrackedSetFactory = std::function<std::unique_ptr<TrackedSharedImageSet>()>;

        // Status values of compute().
        enum RecorderStatus : int
        {
            InconsistentRestartSettings = 2,
            NoInput = 3,
        };

        // False for an empty list or one holding anything but streams (`out` untouched then); otherwise creates
        // the algorithm over the list's streams when `out` is given.
        static bool createCompatible(const DataList& data, Algorithm** out = nullptr);

        explicit StreamRecorderAlgorithm(const std::vector<Stream*>& streams);
        ~StreamRecorderAlgorithm() override;

        void configure(const Properties* record) override;
        void configuration(Properties* record) const override;
        // What configuration() writes, and the names configure() also reads: the restart flag's newer name and
        // the kept count's older ones.
        void declaration(Properties* schema) const override;

        // Validates only; status 3 without recorders, else 2 for inconsistent restart settings, else 0.
        void compute() override;
        // Stops a recording still running, as its stop control would, and waits (within a bound) for every save
        // under way, those of outputs handed over included; then tries every failed save once more and waits for
        // those tries, so that each recording's files, or their final failure, are reported before the job's
        // report.
        void finishWriting() override;
        // Every pending output, newest first, once their saves have finished; the pending list is empty
        // afterwards. Each save reports its own files and failure (the file report); nothing is rethrown.
        OwningDataList takeOutput() override;
        // The same at once, with a future that completes when every save of the handed-over outputs finished
        // (holding the first failure). Unless that future is ready at once, `whenSaved` runs once, on the
        // waiting thread, right after the saves ended; it must not block.
        OwningDataListAsync takeOutputAsync(std::function<void()> whenSaved = {});
        // Takes back an output of takeOutputAsync whose taker cannot wait for its saves (a panel closed while
        // they run): it is pending again, handed over by the next takeOutput, and goes only after its saves.
        void keepOutput(OwningDataListAsync output);
        // Hands `data` over with one future for all `saves` (see takeOutputAsync).
        static OwningDataListAsync awaitSaves(OwningDataList data, std::vector<std::future<void>> saves,
                                              std::vector<std::string> files, std::function<void()> whenSaved);
        // What the user should see beside the counters: a save folder that cannot be written, a live export that
        // stopped or falls behind, a failed save, a held save written again, a start refused. Each line stays
        // until the next recording starts; a save still held has its line for as long as it is held. Any thread.
        std::vector<std::string> problems() const;
        // What the held saves take in memory (see HeldSaveQueue::bound).
        uint64_t heldSaveBytes() const;
        // Whether a background save of `data` is under way (until its completion has returned).
        bool isDataBeingSaved(const Data* data) const;
        // The last file saved successfully; empty before.
        std::string lastRecordedFile() const;

        virtual void start();
        virtual void stop();
        void restart();
        // The algorithm that answers for the recordings from now on: a multiple recorder that drives this one
        // names itself, so that its files and failures are its own whichever panel stops the recording (the
        // outputs carry it). Null (the default) is this algorithm; taking an output while nothing records
        // returns to it. Any thread.
        void setRecordingOwner(const Algorithm* owner);
        const Algorithm* recordingOwner() const { return m_recordingOwner.load(); }
        bool isRecording() const;
        bool limitReached() const;
        bool isRestarting() const { return m_restarting.load(); }
        void setCaptureNextSample();
        bool isCompressSupported() const;

        // Queries.
        double passedTime() const;
        int recordedFrames() const;
        int recordedTrackingData() const;
        virtual uint64_t recordedBytes();
        int numRecorders() const { return static_cast<int>(m_recorders.size()); }
        StreamRecorder* recorder(int i);
        ImageStreamRecorder* imageRecorder(int i);
        TrackingStreamRecorder* trackingRecorder(int i);
        // Throw std::range_error when there is no such stream.
        Stream* imageStream(int i);
        Stream* trackingStream(int i);
        std::vector<Stream*> recordedStreams() const { return m_streams; }
        std::vector<TrackingInstrument> allTrackingInstruments() const;
        std::vector<TrackingInstrument> allTrackingDevices() const { return allTrackingInstruments(); }
        // Number of pending outputs.
        size_t numPendingOutputs() const;
        // Whether some pending output holds an item: a finished part that takeOutput would hand over.
        bool hasRecordedOutput() const;

        // Settings (their rows in VELTRANO_STREAM_RECORDER_SETTINGS).
        std::string savePath() const { return p_savePath.value(); }
        void setSavePath(const std::string& path);
        std::string patientName() const { return p_patientName.value(); }
        void setPatientName(const std::string& name) { p_patientName.setValue(name); }
        std::string patientNameSuffix() const { return p_patientNameSuffix.value(); }
        void setPatientNameSuffix(const std::string& suffix) { p_patientNameSuffix.setValue(suffix); }
        bool saveToFile() const { return p_saveToFile.value(); }
        void setSaveToFile(bool save) { p_saveToFile.setValue(save); }
        bool saveAsDicom() const { return p_saveAsDicom.value(); }
        void setSaveAsDicom(bool dicom) { p_saveAsDicom.setValue(dicom); }
        bool compressSave() const { return p_compress.value(); }
        void setCompressSave(bool compress);
        void setCompression(bool compress) { setCompressSave(compress); }
        bool trackingTimeUseDevice() const { return p_useDeviceTracking.value(); }
        bool imageTimeUseDevice() const { return p_useDeviceImages.value(); }
        void setTimestampSource(bool images, bool tracking);
        double timeLimit() const { return p_timeLimit.value(); }
        double systemMemLimit() const { return p_systemMemLimit.value(); }
        int imageSamplesLimit() const { return p_imageSamplesLimit.value(); }
        int trackingSamplesLimit() const { return p_trackingSamplesLimit.value(); }
        unsigned long recordedBytesLimit() const { return p_recordedBytesLimit.value(); }
        // The limits, the quality threshold and the frames kept hold their declared ranges: a value outside is set
        // to the nearer end (NaN to the lower one), with one warning. The combination and capture modes hold their
        // choices: a value that is none of them is refused and the mode stays, with one warning.
        void setLimits(double time, double memory, int imageSamples, int trackingSamples, unsigned long bytes);
        DataCombinationMode dataCombinationMode() const
        {
            return static_cast<DataCombinationMode>(p_dataCombinationMode.value());
        }
        void setDataCombinationMode(DataCombinationMode mode) { p_dataCombinationMode.setValue(mode); }
        double trackingQualityThreshold() const { return p_trackingQualityThreshold.value(); }
        void setTrackingQualityThreshold(double threshold) { p_trackingQualityThreshold.setValue(threshold); }
        bool isStopOnImageSizeChanged() const { return p_stopOnImageSizeChanged.value(); }
        void setStopOnImageSizeChanged(bool stop) { p_stopOnImageSizeChanged.setValue(stop); }
        bool isStopOnDeviceListChanged() const { return p_stopOnDeviceListChanged.value(); }
        void setStopOnDeviceListChanged(bool stop) { p_stopOnDeviceListChanged.setValue(stop); }
        bool stopOnInstrumentsChanged() const { return isStopOnDeviceListChanged(); }
        void setStopOnInstrumentsChanged(bool stop) { setStopOnDeviceListChanged(stop); }
        bool recordBothTimestamps() const { return p_recordBothTimestamps.value(); }
        void setRecordBothTimestamps(bool both) { p_recordBothTimestamps.setValue(both); }
        StreamRecorder::CaptureMode captureMode() const
        {
            return static_cast<StreamRecorder::CaptureMode>(p_captureMode.value());
        }
        void setCaptureMode(StreamRecorder::CaptureMode mode) { p_captureMode.setValue(mode); }
        bool saveRecordingsAsync() const { return p_saveRecordingsAsync.value(); }
        void setSaveRecordingsAsync(bool async) { p_saveRecordingsAsync.setValue(async); }
        bool liveStreamRecording() const { return p_liveStreamRecording.value(); }
        void setLiveStreamRecording(bool live) { p_liveStreamRecording.setValue(live); }
        int saveStreamingFramesKeptInMemory() const { return p_keepMinimalFramesOnStreamRecording.value(); }
        void setSaveStreamingFramesKeptInMemory(int count) { p_keepMinimalFramesOnStreamRecording.setValue(count); }
        bool automaticLimitRestart() const { return p_automaticLimitRestart.value(); }
        void setAutomaticLimitRestart(bool restart) { p_automaticLimitRestart.setValue(restart); }
        bool automaticImageChangeRestart() const { return p_automaticImageChangeRestart.value(); }
        void setAutomaticImageChangeRestart(bool restart) { p_automaticImageChangeRestart.setValue(restart); }
        // The kept count when set and positive, -1 when set and not positive, 0 when not set.
        int numberOfDataToKeep() const;
        // 0 clears the value, any other number sets it.
        void setNumberOfDataToKeep(int count);

        Parameter<std::optional<int>> numberOfDataToKeepLimit{"numberOfDataToKeepLimit", 1, this};

    protected:
        // What one save writes and how it is reported (defined in the source).
        struct SaveReport;
        // The combined output of every recorder, taken from them; `factory` makes the tracked sets.
        virtual OwningDataList outputInternal(const TrackedSetFactory& factory);
        // The save reports its files, and its failure, to the algorithm that answers for the recording; without
        // `report`, the data file under this algorithm.
        virtual std::future<void> saveRecordedDataAsync(const DataList& data, const std::vector<std::string>& names,
                                                        std::shared_ptr<SaveReport> report = nullptr);
        virtual void saveRecordedDataBlocking(const DataList& data, const std::vector<std::string>& names,
                                              std::shared_ptr<SaveReport> report = nullptr);
        // Turns the recorders' output into a new pending output.
        virtual void extractRecordedData();
        // Saves the newest pending output.
        void saveRecordedData(const OwningDataList& output);

    private:
        // The settings as one copy, a field per row of the table: what a start, a save or a reaction acts on.
        struct Settings
        {
#define VELTRANO_RECORDER_FIELD(ParameterType, FieldType, name, key, initial, owner) FieldType name{};
            VELTRANO_STREAM_RECORDER_SETTINGS(VELTRANO_RECORDER_FIELD)
#undef VELTRANO_RECORDER_FIELD
        };
        Settings settings() const;

        // The settings, a parameter per row of the table, registered in the rows' order (the order
        // configuration() writes them). Each holds its own range and choices (given by the constructor), so
        // that what any caller sets, configure() reads and the declaration states are one rule. A change
        // announces itself on signalParametersChanged.
#define VELTRANO_RECORDER_PARAMETER(ParameterType, FieldType, name, key, initial, owner)                        \
    Parameter<ParameterType> p_##name{key, initial, owner};
        VELTRANO_STREAM_RECORDER_SETTINGS(VELTRANO_RECORDER_PARAMETER)
#undef VELTRANO_RECORDER_PARAMETER

        // The names a save of the newest output goes to: the live export's when it set them up, otherwise new
        // ones from the exporter (empty when it cannot name).
        std::vector<std::string> saveNames(const Settings& s);
        void saveRecordedData(const OwningDataList& output, const Settings& s, const std::vector<std::string>& names,
                              std::shared_ptr<SaveReport> report);
        // A save report of the data file `file`, told to whoever answers for the recording now.
        std::shared_ptr<SaveReport> makeSaveReport(const std::string& file);
        // On the exporter thread, before the data file is written: waits for the live image files and gives the
        // frames of one that could not be completed back to its set, which is then saved with its images.
        std::string prepareSave(SaveReport& report, const DataList& data);
        // On the exporter thread: the files of a save that succeeded (`files`: what it wrote, the data file first).
        void reportSaved(SaveReport& report, const std::vector<std::string>& files);
        // The final failure of a save of `frames` image frames: the data file fails with the frames lost, each
        // live image file is told as it ended (complete, or cut with the frames it holds).
        void reportSaveFailed(SaveReport& report, const std::string& reason, uint64_t frames);
        // Tells whoever answers for the recording now of one of its files.
        void tell(const SaveReport& report, const std::string& path, const FileOutcome& outcome) const;

        // Queues the first try of a save of `data` into names.front(), told to `report` (or to a report of its
        // own); `blocking` when the caller waits for it and trims what a live export keeps itself.
        HeldSaveQueue::Queued queueSave(const DataList& data, const std::vector<std::string>& names,
                                        std::shared_ptr<SaveReport> report, bool blocking);
        // A save whose first try the caller waits for; the future of its being written by any try.
        std::shared_future<void> saveBlocking(const DataList& data, const std::vector<std::string>& names,
                                              std::shared_ptr<SaveReport> report);

        std::unique_ptr<StreamRecorder> createRecorderForStream(Stream* stream);
        void addEventListenersToRecorder(StreamRecorder* recorder);

        // The frames a live export keeps in memory after a successful save: the first n - keep frames of the
        // first image set go (n its frame count), when the settings ask for it. Empty when nothing is to go.
        static int framesToTrim(const Settings& s, const DataList& data, SharedImageSet** set);

        // A live image file got its first frame: the data file of the recording in progress is written anew, and
        // the frame waits for it (`after`).
        void onLiveExportStarted(std::shared_ptr<const SharedImageSet> head,
                                 std::vector<std::shared_future<void>>* after);
        void onLimitReached(StreamRecorder* recorder);
        void onRecordedBytes(StreamRecorder* recorder);
        void onImageDescriptorsChanged();
        void onInstrumentsChanged();
        // Why no recording may start now (the held saves' bound); empty when one may.
        std::string whyNoRecording() const;
        // With m_listenerMutex held: stops, announces and restarts when asked.
        void stopAndAnnounce(bool restartAfterwards);
        // A try of the save into `file` failed: counted, and remembered for problems() when it was the last
        // (a held save has its own line while it is held). Any thread.
        void onSaveFailed(const std::string& file, const std::string& reason, bool final);
        void addProblem(const std::string& line);

        std::vector<Stream*> m_streams;
        std::vector<std::unique_ptr<StreamRecorder>> m_recorders;
        mutable std::recursive_mutex m_recordersMutex;
        std::mutex m_listenerMutex;
        std::unique_ptr<BackgroundExporter> m_exporter;
        std::vector<std::string> m_liveRecordingFilenames; // guarded by m_recordersMutex
        // A recording with live export has its data file from its first frame on: the exporter writes the sets
        // that name the live image files started so far (VeltranoFile::setRecordingInProgress), and the save at
        // the stop replaces it. So a recording cut off by a crash or a power loss still loads what reached the
        // disk. Reactions on the frames' threads add to it; start opens it and stop closes it, before the save
        // is queued, so that no state of the recording in progress can be queued after its save.
        struct RecordingInProgress
        {
            std::string file;   // the data file
            std::string prefix; // what the paths of its live image files begin with
            bool open = false;
            std::vector<std::shared_ptr<const SharedImageSet>> sets; // one per live image file, by path
        };
        std::mutex m_inProgressMutex;     // taken alone; only the exporter's queue is locked inside it
        RecordingInProgress m_inProgress; // guarded by m_inProgressMutex
        std::vector<OwningDataListAsync> m_outputs;         // guarded by m_recordersMutex; oldest first
        std::atomic<const Algorithm*> m_recordingOwner{nullptr};
        mutable std::mutex m_ownerMutex;    // innermost
        FileReceivers m_ownerReceivers;     // guarded by m_ownerMutex; the recording owner's, empty without one
        std::atomic<bool> m_restarting{false};
        // The saves, from their first try until one wrote them. The destructor ends the exporter, which runs
        // their tries and calls back into them, before this goes.
        std::unique_ptr<HeldSaveQueue> m_saves;
        // Innermost lock, never held while calling out.
        mutable std::mutex m_problemsMutex;
        std::vector<std::string> m_problems;                      // guarded by m_problemsMutex
        size_t m_failedSaves = 0;                                 // guarded by m_problemsMutex
        std::string m_lastFailure;                                // guarded by m_problemsMutex
    };
} // namespace Veltrano
