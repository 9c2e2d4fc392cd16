#include "Stream/recording/StreamRecorderAlgorithm.h"

#include "Stream/core/ImageStream.h"
#include "Stream/core/TrackingStream.h"
#include "Stream/gui/StreamSettings.h"
#include "Stream/recording/ImageStreamRecorder.h"
#include "Stream/recording/TrackingStreamRecorder.h"

#include "Host/config/Properties.h"
#include "Host/core/Log.h"
#include "Host/data/DataList.h"
#include "Host/image/ImageDescriptor.h"
#include "Host/tracking/TrackingInstrument.h"

#include <sstream>
#include <stdexcept>

namespace Veltrano
{
    namespace
    {
        const char* const logCategory = "Stream.StreamRecorderAlgorithm";
        const char* const inconsistentRestart =
            "stopOnImageSizeChanged must be set to true if restartRecordingOnImageDescriptorsChanged is true.";
    }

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
    {
        for (Stream* stream : streams)
        {
            if (auto recorder = createRecorderForStream(stream))
            {
                m_streams.push_back(stream);
                m_recorders.push_back(std::move(recorder));
            }
        }
        m_settings.dataCombinationMode = m_recorders.size() == 1 ? Individual : All;
        StreamSettings globalSettings;
        m_settings.savePath = globalSettings.defaultStreamRecorderPath.value().string();
    }

    StreamRecorderAlgorithm::~StreamRecorderAlgorithm()
    {
        // No reaction may run on a stream thread once the members start to go. Afterwards nothing else uses
        // the recorders, so they go without m_recordersMutex (their signals lock themselves as they end).
        disconnectAll();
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
            image->signalImageDescriptorsChanged.connect(
                this, [this](std::vector<ImageDescriptor>) { onImageDescriptorsChanged(); });
        else if (auto* tracking = dynamic_cast<TrackingStreamRecorder*>(recorder))
            tracking->signalRecordedInstrumentsChanged.connect(
                this, [this](TrackingStreamRecorder*) { onInstrumentsChanged(); });
    }

    void StreamRecorderAlgorithm::stopAndAnnounce(bool restartAfterwards)
    {
        stop();
        if (restartAfterwards)
            m_restarting = true;
        signalOutputChanged.emitSignal();
        if (restartAfterwards)
            start();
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
        if (!m_restarting)
            m_outputs.clear();
        m_restarting = false;
        for (auto& r : m_recorders)
            r->start();
    }

    void StreamRecorderAlgorithm::stop()
    {
        std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
        for (auto& r : m_recorders)
            r->stop();
        extractRecordedData();
    }

    void StreamRecorderAlgorithm::restart()
    {
        std::lock_guard<std::mutex> lock(m_listenerMutex);
        stopAndAnnounce(true);
    }

    void StreamRecorderAlgorithm::extractRecordedData()
    {
        std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
        OwningDataList output;
        for (auto& r : m_recorders)
            output.add(r->takeOutput());
        m_outputs.push_back(std::move(output));
    }

    OwningDataList StreamRecorderAlgorithm::takeOutput()
    {
        std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
        OwningDataList result;
        for (auto it = m_outputs.rbegin(); it != m_outputs.rend(); ++it)
            result.add(std::move(*it));
        m_outputs.clear();
        return result;
    }

    size_t StreamRecorderAlgorithm::numPendingOutputs() const
    {
        std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
        return m_outputs.size();
    }

    bool StreamRecorderAlgorithm::hasRecordedOutput() const
    {
        std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
        for (const OwningDataList& output : m_outputs)
            if (!output.empty())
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
        std::lock_guard<std::mutex> lock(m_settingsMutex);
        return m_settings;
    }

    template <typename F> void StreamRecorderAlgorithm::editSettings(F&& edit)
    {
        std::lock_guard<std::mutex> lock(m_settingsMutex);
        edit(m_settings);
    }

#define VELTRANO_SETTING_GETTER(type, getter, field)                                                           \
    type StreamRecorderAlgorithm::getter() const                                                               \
    {                                                                                                          \
        std::lock_guard<std::mutex> lock(m_settingsMutex);                                                     \
        return m_settings.field;                                                                               \
    }
#define VELTRANO_SETTING(type, getter, setter, field)                                                          \
    VELTRANO_SETTING_GETTER(type, getter, field)                                                               \
    void StreamRecorderAlgorithm::setter(type value)                                                           \
    {                                                                                                          \
        editSettings([&](Settings& s) { s.field = value; });                                                   \
    }

    VELTRANO_SETTING_GETTER(std::string, savePath, savePath)
    VELTRANO_SETTING_GETTER(std::string, patientName, patientName)
    VELTRANO_SETTING_GETTER(std::string, patientNameSuffix, patientNameSuffix)
    VELTRANO_SETTING(bool, saveToFile, setSaveToFile, saveToFile)
    VELTRANO_SETTING(bool, saveAsDicom, setSaveAsDicom, saveAsDicom)
    VELTRANO_SETTING_GETTER(bool, compressSave, compress)
    VELTRANO_SETTING_GETTER(bool, trackingTimeUseDevice, useDeviceTracking)
    VELTRANO_SETTING_GETTER(bool, imageTimeUseDevice, useDeviceImages)
    VELTRANO_SETTING_GETTER(double, timeLimit, timeLimit)
    VELTRANO_SETTING_GETTER(double, systemMemLimit, systemMemLimit)
    VELTRANO_SETTING_GETTER(int, imageSamplesLimit, imageSamplesLimit)
    VELTRANO_SETTING_GETTER(int, trackingSamplesLimit, trackingSamplesLimit)
    VELTRANO_SETTING_GETTER(unsigned long, recordedBytesLimit, recordedBytesLimit)
    VELTRANO_SETTING(StreamRecorderAlgorithm::DataCombinationMode, dataCombinationMode, setDataCombinationMode,
                     dataCombinationMode)
    VELTRANO_SETTING(double, trackingQualityThreshold, setTrackingQualityThreshold, trackingQualityThreshold)
    VELTRANO_SETTING(bool, isStopOnImageSizeChanged, setStopOnImageSizeChanged, stopOnImageSizeChanged)
    VELTRANO_SETTING(bool, isStopOnDeviceListChanged, setStopOnDeviceListChanged, stopOnDeviceListChanged)
    VELTRANO_SETTING(bool, recordBothTimestamps, setRecordBothTimestamps, recordBothTimestamps)
    VELTRANO_SETTING(StreamRecorder::CaptureMode, captureMode, setCaptureMode, captureMode)
    VELTRANO_SETTING(bool, saveRecordingsAsync, setSaveRecordingsAsync, saveRecordingsAsync)
    VELTRANO_SETTING(bool, liveStreamRecording, setLiveStreamRecording, liveStreamRecording)
    VELTRANO_SETTING(int, saveStreamingFramesKeptInMemory, setSaveStreamingFramesKeptInMemory,
                     keepMinimalFramesOnStreamRecording)
    VELTRANO_SETTING(bool, automaticLimitRestart, setAutomaticLimitRestart, automaticLimitRestart)
    VELTRANO_SETTING(bool, automaticImageChangeRestart, setAutomaticImageChangeRestart, automaticImageChangeRestart)

#undef VELTRANO_SETTING
#undef VELTRANO_SETTING_GETTER

    void StreamRecorderAlgorithm::setPatientName(const std::string& name)
    {
        editSettings([&](Settings& s) { s.patientName = name; });
    }

    void StreamRecorderAlgorithm::setPatientNameSuffix(const std::string& suffix)
    {
        editSettings([&](Settings& s) { s.patientNameSuffix = suffix; });
    }

    void StreamRecorderAlgorithm::setSavePath(const std::string& path)
    {
        if (path.empty())
            VELTRANO_LOG(3, logCategory,
                         "The saving path is empty. This could lead to the inability to save the recorded stream.");
        editSettings([&](Settings& s) { s.savePath = path; });
    }

    void StreamRecorderAlgorithm::setCompressSave(bool compress)
    {
        if (compress && !isCompressSupported())
        {
            VELTRANO_LOG(3, "StreamRecorderAlgorithm", "Cannot enable compression: ImageStream pixel type is not unsigned char");
            compress = false;
        }
        editSettings([&](Settings& s) { s.compress = compress; });
    }

    void StreamRecorderAlgorithm::setTimestampSource(bool images, bool tracking)
    {
        editSettings([&](Settings& s) {
            s.useDeviceImages = images;
            s.useDeviceTracking = tracking;
        });
    }

    void StreamRecorderAlgorithm::setLimits(double time, double memory, int imageSamples, int trackingSamples,
                                            unsigned long bytes)
    {
        editSettings([&](Settings& s) {
            s.timeLimit = time;
            s.systemMemLimit = memory;
            s.imageSamplesLimit = imageSamples;
            s.trackingSamplesLimit = trackingSamples;
            s.recordedBytesLimit = bytes;
        });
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
        Configurable::configure(record);
        std::lock_guard<std::mutex> lock(m_settingsMutex);
        Settings& s = m_settings;
        record->param("useDeviceTracking", s.useDeviceTracking);
        record->param("useDeviceImages", s.useDeviceImages);
        record->param("savePath", s.savePath);
        record->param("saveToFile", s.saveToFile);
        record->param("saveAsDicom", s.saveAsDicom);
        int keptCount = 0;
        if (!record->param("numberOfDataToKeepLimit", keptCount))
        {
            int count = 1;
            if (!record->param("numberOfDataToKeep", count))
                record->param("nSweepsData", count);
            numberOfDataToKeepLimit.setValue(count == 0 ? std::nullopt : std::optional<int>(count));
        }
        record->param("compress", s.compress);
        record->param("autoSave", s.saveToFile);
        record->param("timeLimit", s.timeLimit);
        record->param("systemMemLimit", s.systemMemLimit);
        record->param("imageSamplesLimit", s.imageSamplesLimit);
        record->param("trackingSamplesLimit", s.trackingSamplesLimit);
        record->param("recordedBytesLimit", s.recordedBytesLimit);
        int mode = 0;
        if (record->param("dataCombinationMode", mode))
            s.dataCombinationMode = static_cast<DataCombinationMode>(mode);
        record->param("trackingQualityThreshold", s.trackingQualityThreshold);
        record->param("stopOnImageSizeChanged", s.stopOnImageSizeChanged);
        record->param("stopOnDeviceListChanged", s.stopOnDeviceListChanged);
        record->param("recordBothTimestamps", s.recordBothTimestamps);
        int capture = 0;
        if (record->param("captureMode", capture))
            s.captureMode = static_cast<StreamRecorder::CaptureMode>(capture);
        record->param("patientName", s.patientName);
        record->param("saveRecordingsAsync", s.saveRecordingsAsync);
        record->param("liveStreamRecording", s.liveStreamRecording);
        record->param("limitRestartRecording", s.automaticLimitRestart);
        if (!record->param("restartRecordingOnImageDescriptorsChanged", s.automaticImageChangeRestart))
            record->param("restartRecordingOnImageSizeChanged", s.automaticImageChangeRestart);
        record->param("keepMinimalFramesOnStreamRecording", s.keepMinimalFramesOnStreamRecording);
    }

    void StreamRecorderAlgorithm::configuration(Properties* record) const
    {
        if (!record)
            return;
        Configurable::configuration(record);
        const Settings s = settings();
        record->setParam("useDeviceTracking", s.useDeviceTracking);
        record->setParam("useDeviceImages", s.useDeviceImages);
        record->setParam("savePath", s.savePath);
        record->setParam("saveToFile", s.saveToFile);
        record->setParam("saveAsDicom", s.saveAsDicom);
        record->setParam("compress", s.compress);
        record->setParam("autoSave", s.saveToFile);
        record->setParam("timeLimit", s.timeLimit);
        record->setParam("systemMemLimit", s.systemMemLimit);
        record->setParam("imageSamplesLimit", s.imageSamplesLimit);
        record->setParam("trackingSamplesLimit", s.trackingSamplesLimit);
        record->setParam("recordedBytesLimit", static_cast<unsigned long>(s.recordedBytesLimit));
        record->setParam("dataCombinationMode", static_cast<int>(s.dataCombinationMode));
        record->setParam("trackingQualityThreshold", s.trackingQualityThreshold);
        record->setParam("stopOnImageSizeChanged", s.stopOnImageSizeChanged);
        record->setParam("stopOnDeviceListChanged", s.stopOnDeviceListChanged);
        record->setParam("recordBothTimestamps", s.recordBothTimestamps);
        record->setParam("captureMode", static_cast<int>(s.captureMode));
        record->setParam("patientName", s.patientName);
        record->setParam("patientNameSuffix", s.patientNameSuffix);
        record->setParam("saveRecordingsAsync", s.saveRecordingsAsync);
        record->setParam("liveStreamRecording", s.liveStreamRecording);
        record->setParam("keepMinimalFramesOnStreamRecording", s.keepMinimalFramesOnStreamRecording);
        record->setParam("limitRestartRecording", s.automaticLimitRestart);
        record->setParam("restartRecordingOnImageSizeChanged", s.automaticImageChangeRestart);
    }
} // namespace Veltrano
