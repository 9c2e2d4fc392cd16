// MultipleStreamRecorderAlgorithm: starts and stops several existing stream recorder algorithms together,
// gives them one save path and hands their outputs over as one list. It records nothing itself: its
// controller passes the recorder algorithms the host holds, and those recording one of the input streams are
// kept. The chosen algorithms belong to the host, which may close one at any time: the handle of the
// connection to each one's output-changed signal tells whether it still exists (its destruction cuts it), and
// every operation first drops the ones that are gone. All operations run on the GUI thread.
#pragma once

#include "Host/algorithm/Algorithm.h"
#include "Host/config/Parameter.h"
#include "Host/signal/SignalReceiver.h"
#include "Stream/recording/StreamRecorderAlgorithm.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Veltrano
{
    class Data;
    class DataList;
    class Properties;
    class SignalConnection;
    class Stream;
    class StreamRecorderAlgorithm;

    class MultipleStreamRecorderAlgorithm : public Algorithm, public SignalReceiver
    {
    public:
        // False for an empty list or one holding anything but streams; otherwise creates the algorithm over
        // the list's streams when `out` is given.
        static bool createCompatible(const DataList& data, Algorithm** out = nullptr);

        explicit MultipleStreamRecorderAlgorithm(std::vector<Stream*> streams);
        ~MultipleStreamRecorderAlgorithm() override;

        // "savePath", a folder the recordings go into (no empty text), handed to the chosen recorders.
        void configure(const Properties* record) override;

        // Validates only: status 3 without chosen recorders, else 0.
        void compute() override;
        // The chosen recorders' outputs, in their order (outputs taken back by keepOutput last), once their
        // saves have ended.
        OwningDataList takeOutput() override;
        // The same at once; see StreamRecorderAlgorithm::takeOutputAsync.
        StreamRecorderAlgorithm::OwningDataListAsync takeOutputAsync(std::function<void()> whenSaved = {});
        // Takes back an output of takeOutputAsync whose taker cannot wait for its saves; it goes only after them.
        void keepOutput(StreamRecorderAlgorithm::OwningDataListAsync output);
        // The chosen recorders' problems (StreamRecorderAlgorithm::problems), in their order.
        std::vector<std::string> problems();

        // Chooses, in input-stream order first and candidate order second, each candidate recording one of the
        // input streams, once.
        void setExistingRecorders(const std::vector<StreamRecorderAlgorithm*>& candidates);
        void rebuildRecorders();
        void addEventListenersToExistingRecorders(const std::vector<StreamRecorderAlgorithm*>& recorders);

        // Starts the chosen recorders that are idle.
        void start();
        // Stops every stream of the recording ones first, then runs every chosen recorder's stop.
        void stop();

        // Before `data` is deleted: forgets the input stream and the recorders of a stream of its name.
        bool onDataDeleting(const Data* data);
        bool survivesDataDeletion(const Data* data) override;

        // Hands the path to the chosen recorders; an empty one is refused (the parameter's warning) and the path
        // stays.
        void setSavePath(const std::string& path);
        std::string savePath() const { return p_savePath.value(); }

        bool isRecording();
        bool hasRecorders();
        int numStreamRecorders();
        double passedTime();
        int recordedFrames();
        int recordedTrackingData();
        const std::vector<Stream*>& inputStreams() const { return m_inputStreams; }

    private:
        struct Chosen
        {
            StreamRecorderAlgorithm* algorithm;
            // Cut when the algorithm is destroyed.
            std::shared_ptr<SignalConnection> alive;
        };
        // Forgets the chosen algorithms that no longer exist.
        void dropDestroyed();
        // Connects to the chosen ones again (dropping every earlier connection) and hands them the save path.
        void reconnect(const std::vector<StreamRecorderAlgorithm*>& recorders);
        // Hands the save path to the chosen recorders.
        void handOnSavePath();

        std::vector<Stream*> m_inputStreams;
        std::vector<Chosen> m_existingRecorders;
        // Written without a default, which nothing would go back to.
        Parameter<std::string> p_savePath{"savePath", "", this};
        // Outputs given back by keepOutput, oldest first; destroying them waits for their saves.
        std::vector<StreamRecorderAlgorithm::OwningDataListAsync> m_keptOutputs;
    };
} // namespace Veltrano
