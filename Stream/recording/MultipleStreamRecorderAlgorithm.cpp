/*
 * Drives a group of stream recorder algorithms as one: starting, stopping and the save path fan
 * out over the list m_existingRecorders, while counters, problems and outputs are gathered from
 * it. setExistingRecorders fills the list and goes through reconnect, which renews the signal
 * connections and passes the save path on. Until the list is filled, start and stop find nothing
 * to act on and compute sets status 3. The list holds plain pointers to algorithms owned
 * elsewhere, so dropDestroyed has to run before they are followed. After a stop, takeOutputAsync
 * merges the recorders' outputs with those returned through keepOutput.
 */
#include "Stream/recording/MultipleStreamRecorderAlgorithm.h"

#include "Stream/core/Stream.h"
#include "Stream/gui/StreamSettings.h"
#include "Stream/recording/StreamRecorderAlgorithm.h"

#include "Host/config/Properties.h"
#include "Host/core/Log.h"
#include "Host/data/DataList.h"
#include "Host/signal/SignalConnection.h"

#include <algorithm>
#include <sstream>

namespace Veltrano
{
    namespace
    {
        const char* const logCategory = "MultipleStreamRecorderAlgorithm";

        // Compares names, not addresses, so two distinct streams sharing a name count as the same
        // one here. Null entries are skipped.
        bool recordsStreamNamed(StreamRecorderAlgorithm& recorder, const std::string& name)
        {
            for (Stream* stream : recorder.recordedStreams())
                if (stream && stream->name() == name)
                    return true;
            return false;
        }
    }

    bool MultipleStreamRecorderAlgorithm::createCompatible(const DataList& data, Algorithm** out)
    {
        if (data.empty())
            return false;
        // getAll picks out the streams alone, so a shorter result means that something else was in
        // the list: three entries of which two are streams give 2 != 3 and the list is refused.
        std::vector<Stream*> streams = data.getAll<Stream>();
        if (streams.size() != data.size())
            return false;
        if (out)
            *out = new MultipleStreamRecorderAlgorithm(std::move(streams));
        return true;
    }

    MultipleStreamRecorderAlgorithm::MultipleStreamRecorderAlgorithm(std::vector<Stream*> streams)
        : m_inputStreams(std::move(streams))
    {
        // The path starts from the recorder folder in the stream settings instead of the empty
        // text the parameter is declared with.
        StreamSettings settings;
        p_savePath.setValue(settings.defaultStreamRecorderPath.value().string());
        // Recordings need a folder to go into.
        p_savePath.setNotEmpty();
        p_savePath.setStoreDefault(false);
    }

    MultipleStreamRecorderAlgorithm::~MultipleStreamRecorderAlgorithm()
    {
        // The recordings it started go back to their recorders.
        dropDestroyed();
        // Ownership is cleared only where it still points here, so a recording that belongs to
        // another owner keeps it. This has to come before disconnectAll: cut connections make
        // dropDestroyed treat the recorders as gone.
        for (const Chosen& c : m_existingRecorders)
            if (c.algorithm->recordingOwner() == this)
                c.algorithm->setRecordingOwner(nullptr);
        disconnectAll();
    }

    void MultipleStreamRecorderAlgorithm::configure(const Properties* record)
    {
        if (!record)
            return;
        Configurable::configure(record);
        std::string path;
        // The base class has applied the record by now. Comparing the parameter with the requested
        // text shows whether it was accepted, so a refused path is not passed on, and a record
        // without "savePath" leaves the recorders' folders alone.
        if (record->param("savePath", path) && path == p_savePath.value())
            handOnSavePath();
    }

    void MultipleStreamRecorderAlgorithm::dropDestroyed()
    {
        // An entry without a connection handle counts as gone, just like one whose connection was
        // cut. The remaining entries keep their order, which the order of outputs and problems
        // depends on.
        m_existingRecorders.erase(std::remove_if(m_existingRecorders.begin(), m_existingRecorders.end(),
                                                 [](const Chosen& c) { return !c.alive || !c.alive->isConnected(); }),
                                  m_existingRecorders.end());
    }

    void MultipleStreamRecorderAlgorithm::setExistingRecorders(const std::vector<StreamRecorderAlgorithm*>& candidates)
    {
        m_existingRecorders.clear();
        std::vector<StreamRecorderAlgorithm*> chosen;
        // The outer loop over streams sets the order. With input streams A, B and candidates X
        // (records B) and Y (records A and B), stream A picks Y, then B picks X and skips Y as
        // already chosen, giving Y, X.
        for (Stream* stream : m_inputStreams)
        {
            if (!stream)
                continue;
            for (StreamRecorderAlgorithm* candidate : candidates)
            {
                if (!candidate || std::find(chosen.begin(), chosen.end(), candidate) != chosen.end())
                    continue;
                const std::vector<Stream*> recorded = candidate->recordedStreams();
                if (std::find(recorded.begin(), recorded.end(), stream) != recorded.end())
                    chosen.push_back(candidate);
            }
        }
        // The old choice was cleared above, so without a match the list stays empty and compute
        // sets status 3.
        if (chosen.empty())
        {
            VELTRANO_LOG(4, "", "Set recorders that dont much the chosen data!!");
            return;
        }
        reconnect(chosen);
    }

    void MultipleStreamRecorderAlgorithm::rebuildRecorders()
    {
        // Dead entries must go first: the plain pointers copied below no longer carry the handle
        // that would tell whether their algorithm exists.
        dropDestroyed();
        std::vector<StreamRecorderAlgorithm*> current;
        for (const Chosen& c : m_existingRecorders)
            current.push_back(c.algorithm);
        reconnect(current);
    }

    void MultipleStreamRecorderAlgorithm::reconnect(const std::vector<StreamRecorderAlgorithm*>& recorders)
    {
        // Disconnecting cuts the handles kept in m_existingRecorders too, so the old entries would
        // all look destroyed. The list is therefore emptied and built again with fresh handles,
        // and the path is handed on only once it is filled.
        disconnectAll();
        m_existingRecorders.clear();
        addEventListenersToExistingRecorders(recorders);
        handOnSavePath();
    }

    void MultipleStreamRecorderAlgorithm::addEventListenersToExistingRecorders(
        const std::vector<StreamRecorderAlgorithm*>& recorders)
    {
        for (StreamRecorderAlgorithm* recorder : recorders)
        {
            if (!recorder)
                continue;
            // Changes in a driven recorder are passed on as this algorithm's own signals, so
            // whoever listens to the group need not connect to each recorder.
            recorder->signalParametersChanged.connect(this, [this] {
                signalParametersChanged.allowOneRecursion();
                signalParametersChanged.emitSignal();
            });
            // This handle is kept beyond the relaying, since dropDestroyed reads it to learn
            // whether the recorder still exists.
            auto alive = recorder->signalOutputChanged.connect(this, [this] {
                signalOutputChanged.allowOneRecursion();
                signalOutputChanged.emitSignal();
            });
            // A recorder already in the list gets no second entry; otherwise its frames would be
            // summed twice and its output requested twice.
            const bool known = std::any_of(m_existingRecorders.begin(), m_existingRecorders.end(),
                                           [&](const Chosen& c) { return c.algorithm == recorder; });
            if (!known)
                m_existingRecorders.push_back(Chosen{recorder, alive});
        }
    }

    void MultipleStreamRecorderAlgorithm::setSavePath(const std::string& path)
    {
        p_savePath.setValue(path);
        // Only a path the parameter took over is handed on; after a refusal the value differs from
        // the argument and the recorders keep their folder.
        if (p_savePath.value() == path)
            handOnSavePath();
    }

    void MultipleStreamRecorderAlgorithm::handOnSavePath()
    {
        const std::string path = p_savePath.value();
        if (path.empty())
            return;
        dropDestroyed();
        for (const Chosen& c : m_existingRecorders)
            c.algorithm->setSavePath(std::string(path));
    }

    void MultipleStreamRecorderAlgorithm::start()
    {
        dropDestroyed();
        // What they record is this algorithm's: its run lists the files, whichever panel stops them.
        for (const Chosen& c : m_existingRecorders)
            if (!c.algorithm->isRecording())
            {
                // The owner is set before the start, so the recording already belongs to this
                // algorithm when it begins. Recorders that are already running are skipped and
                // keep the owner they have.
                c.algorithm->setRecordingOwner(this);
                c.algorithm->start();
            }
    }

    void MultipleStreamRecorderAlgorithm::stop()
    {
        dropDestroyed();
        if (m_existingRecorders.empty())
            return;
        // Every stream stops before any output is built.
        for (const Chosen& c : m_existingRecorders)
        {
            if (!c.algorithm->isRecording())
                continue;
            for (int i = 0; i < c.algorithm->numRecorders(); ++i)
                if (StreamRecorder* r = c.algorithm->recorder(i))
                    r->stop();
        }
        for (const Chosen& c : m_existingRecorders)
            c.algorithm->stop();
    }

    void MultipleStreamRecorderAlgorithm::compute()
    {
        dropDestroyed();
        if (m_existingRecorders.empty())
        {
            VELTRANO_LOG(4, "", "No existing recorders found, cannot record anything.");
            setStatus(3);
            return;
        }
        setStatus(Success);
    }

    OwningDataList MultipleStreamRecorderAlgorithm::takeOutput()
    {
        StreamRecorderAlgorithm::OwningDataListAsync output = takeOutputAsync();
        // wait, unlike get, does not rethrow a failed save's exception, so the data is returned in
        // that case too. It is moved out only after the saves have ended.
        output.future.wait();
        return std::move(output.data);
    }

    StreamRecorderAlgorithm::OwningDataListAsync
    MultipleStreamRecorderAlgorithm::takeOutputAsync(std::function<void()> whenSaved)
    {
        dropDestroyed();
        OwningDataList data;
        std::vector<std::future<void>> saves;
        std::vector<std::string> files;
        std::vector<std::shared_future<void>> written;
        // Keeps the four collections in step, so data, saves, files and written marks follow the
        // same order of parts.
        auto gather = [&](StreamRecorderAlgorithm::OwningDataListAsync part) {
            data.add(std::move(part.data));
            saves.push_back(std::move(part.future));
            files.insert(files.end(), part.files.begin(), part.files.end());
            written.insert(written.end(), part.written.begin(), part.written.end());
        };
        for (const Chosen& c : m_existingRecorders)
            gather(c.algorithm->takeOutputAsync());
        // Walks backwards, so the output kept last comes first: after keepOutput(A) and
        // keepOutput(B) the result holds the recorders' outputs, then B, then A. Clearing the list
        // afterwards keeps them from being handed over twice.
        for (auto it = m_keptOutputs.rbegin(); it != m_keptOutputs.rend(); ++it)
            gather(std::move(*it));
        m_keptOutputs.clear();
        // whenSaved goes to the combined wait alone; the single recorders were asked without a
        // callback, so it stands for all parts together. The written marks are not an argument of
        // awaitSaves and are added to its result.
        StreamRecorderAlgorithm::OwningDataListAsync output = StreamRecorderAlgorithm::awaitSaves(
            std::move(data), std::move(saves), std::move(files), std::move(whenSaved));
        output.written = std::move(written);
        return output;
    }

    void MultipleStreamRecorderAlgorithm::keepOutput(StreamRecorderAlgorithm::OwningDataListAsync output)
    {
        m_keptOutputs.push_back(std::move(output));
    }

    std::vector<std::string> MultipleStreamRecorderAlgorithm::problems()
    {
        dropDestroyed();
        std::vector<std::string> lines;
        for (const Chosen& c : m_existingRecorders)
            for (std::string& line : c.algorithm->problems())
                lines.push_back(std::move(line));
        return lines;
    }

    bool MultipleStreamRecorderAlgorithm::onDataDeleting(const Data* data)
    {
        dropDestroyed();
        const Stream* stream = dynamic_cast<const Stream*>(data);
        auto input = std::find(m_inputStreams.begin(), m_inputStreams.end(), stream);
        // A null pointer or data that is not a stream casts to null and ends here, before the name
        // is read.
        if (!stream || input == m_inputStreams.end())
            return false;
        m_inputStreams.erase(input);
        const std::string name = stream->name();
        const size_t before = m_existingRecorders.size();
        // Recorders left without any stream are dropped along with those recording a stream of
        // this name. The result is true only if the list shrank, which the controller takes as the
        // sign to refresh its panel.
        m_existingRecorders.erase(std::remove_if(m_existingRecorders.begin(), m_existingRecorders.end(),
                                                 [&](const Chosen& c) {
                                                     return c.algorithm->recordedStreams().empty() ||
                                                            recordsStreamNamed(*c.algorithm, name);
                                                 }),
                                  m_existingRecorders.end());
        if (m_existingRecorders.size() < before)
            return true;
        VELTRANO_LOG(4, "",
                     "Input Stream to be deleted was not found on the underlying recorders while it exists on the "
                     "MultipleStreamRedorder!!");
        return false;
    }

    bool MultipleStreamRecorderAlgorithm::survivesDataDeletion(const Data* data)
    {
        dropDestroyed();
        const Stream* stream = dynamic_cast<const Stream*>(data);
        if (!data || m_existingRecorders.empty() || !stream)
            return true;
        const std::string name = stream->name();
        // One recorder that does not record a stream of this name is enough to survive. With
        // recorders on A and B, deleting A gives true; with a single recorder on A it gives false.
        return std::any_of(m_existingRecorders.begin(), m_existingRecorders.end(),
                           [&](const Chosen& c) { return !recordsStreamNamed(*c.algorithm, name); });
    }

    bool MultipleStreamRecorderAlgorithm::isRecording()
    {
        dropDestroyed();
        // One running recorder makes the whole group count as recording, so the panel's button
        // then stops the group and does not start the idle rest.
        return std::any_of(m_existingRecorders.begin(), m_existingRecorders.end(),
                           [](const Chosen& c) { return c.algorithm->isRecording(); });
    }

    bool MultipleStreamRecorderAlgorithm::hasRecorders()
    {
        dropDestroyed();
        return !m_existingRecorders.empty();
    }

    int MultipleStreamRecorderAlgorithm::numStreamRecorders()
    {
        dropDestroyed();
        return static_cast<int>(m_existingRecorders.size());
    }

    double MultipleStreamRecorderAlgorithm::passedTime()
    {
        dropDestroyed();
        // The recorders run side by side, so their times are not added: 4.0 s and 6.5 s give 6.5.
        // With no recorder the result is 0.
        double longest = 0.0;
        for (const Chosen& c : m_existingRecorders)
            longest = std::max(longest, c.algorithm->passedTime());
        return longest;
    }

    int MultipleStreamRecorderAlgorithm::recordedFrames()
    {
        dropDestroyed();
        if (m_existingRecorders.empty())
        {
            VELTRANO_LOG(3, logCategory,
                         "Both stream recorders and ultrasound recorders vectors are empty. Cannot determine "
                         "recorded frames.");
            return 0;
        }
        // Frames add up over the recorders, unlike the time: 120 and 80 give 200.
        int sum = 0;
        for (const Chosen& c : m_existingRecorders)
            sum += c.algorithm->recordedFrames();
        return sum;
    }

    int MultipleStreamRecorderAlgorithm::recordedTrackingData()
    {
        dropDestroyed();
        if (m_existingRecorders.empty())
        {
            VELTRANO_LOG(3, logCategory, "No stream recorder present. Cannot determine recorded tracking data.");
            return 0;
        }
        int sum = 0;
        for (const Chosen& c : m_existingRecorders)
            sum += c.algorithm->recordedTrackingData();
        return sum;
    }
} // namespace Veltrano
