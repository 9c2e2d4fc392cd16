// StreamRecorderController: the panel of one stream recorder algorithm. It shows the live counters beside the
// limits and the algorithm's settings, in boxes whose ranges are the settings' own (grown to hold a value the
// algorithm has beyond them); a control the user changes writes its own setting and nothing else, so that a
// value set elsewhere (a job's --set, a settings record) stays until the user changes that very control. Loading
// the form writes nothing. It starts and stops the recording, hands each finished recording to the host's data model (keeping a set
// number of saved ones there) and lets a short press of the main tracked instrument's button toggle recording.
// A stop never waits for the recording's save: the output is handed over once it is on disk, and meanwhile the
// status line shows the file being saved (and afterwards any failure, until the next recording).
//
// Threads: everything here runs on the GUI thread except onAlgorithmParametersChanged,
// onAlgorithmOutputChanged, the instrument-change function and onStreamData, which run on recorder or stream
// threads and only queue work to the GUI thread (by slot name) or compare two tracking frames under
// m_trackingMutex.
#pragma once

#include "Host/gui/controller/AlgorithmController.h"

#include <QWidget>

#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <vector>
#include <memory>
#include <mutex>

class Ui_StreamRecorderController;

namespace Veltrano
{
    namespace RecorderPanels
    {
        class SaveWatch;
        struct Saved;
    }
    class Data;
    class OwningDataList;
    class StreamData;
    class StreamRecorderAlgorithm;
    class TrackingStreamData;

    class StreamRecorderController : public QWidget, public AlgorithmController
    {
        Q_OBJECT

    public:
        explicit StreamRecorderController(StreamRecorderAlgorithm* algorithm);
        ~StreamRecorderController() override;

        // Loads the form from the algorithm, then connects every widget to updateAlgorithm.
        void init() override;
        // Both may run on recorder threads: they only queue GUI work.
        void onAlgorithmParametersChanged() override;
        void onAlgorithmOutputChanged() override;
        // A recording still under way stops as its Stop button stops it: saved and handed over.
        void onHostClosing() override;

        // Connects every descendant of parent that edits a setting to the write of that setting alone.
        void connectAllChildWidgetsToUpdateAlgorithm(QObject* parent);
        // Before a start: the recorders get the form's choice of tracked instrument.
        void prepareStart();
        // A frame of the first recorded tracking stream, on its emitting thread.
        void onStreamData(std::shared_ptr<const StreamData> frame);
        // Toggles recording on a short press of the main instrument's button (current and previous frame).
        void processTrackingTargetButtons(const TrackingStreamData& current, const TrackingStreamData& previous);

    public slots:
        void onStartStop();
        void onCaptureNextSample();
        void updateButtons();
        void updateGUI();
        void passData();
        void onDataDeleting(Veltrano::Data* data);
        void onCaptureModeChanged();
        void onKeepMinFramesOnMemoryChanged(int frames);
        void onSaveDirClicked();
        // Writes each control of the form the user changed since it showed the algorithm's value.
        void updateAlgorithm();
        void updateTrackingInstrumentsCombobox();
        void onStopOnImageSizeChanged(bool on);
        // The status line: the files being saved and the recording's problems.
        void updateStatus();

    private:
        // The form shows the algorithm's settings (`all`), or those where what it would write differs from them (a
        // box grows to hold a value beyond its range); signals blocked, so nothing is written back.
        void showSettings(bool all);
        // The form's one table (m_fields).
        void makeFields();
        // The frames-in-memory box's step and suffix for `frames`.
        void showFramesInMemory(int frames);
        // A taken output whose saves have ended (or that had none): into the data model by the keep rule.
        void handOver(OwningDataList output, const RecorderPanels::Saved& saved);

        // A recording this controller added to the data model, and whether it is saved: only saved ones may be
        // removed to honour the keep count, the others exist nowhere else. One whose save failed and was held is
        // saved once `written` completed.
        struct AddedData
        {
            Data* data = nullptr;
            bool saved = false;
            std::vector<std::shared_future<void>> written;
        };
        // Removes the oldest saved recordings beyond the keep count, with room for `incoming` more; the removed.
        std::vector<Data*> removeBeyondKeepCount(size_t incoming);
        // Recordings whose held saves were written since are saved ones now: the keep count applies to them.
        void takeWrittenAsSaved();

        std::unique_ptr<Ui_StreamRecorderController> m_ui;
        StreamRecorderAlgorithm* m_algorithm;
        // A control of the form: the key it edits in the algorithm's record (none for a control that edits no
        // declared value on its own) and what it writes when the user changes it.
        struct Field
        {
            QWidget* control = nullptr;
            const char* key = nullptr;
            std::function<void()> write;
        };
        std::vector<Field> m_fields;
        std::deque<AddedData> m_addedData;
        std::recursive_mutex m_trackingMutex;
        std::shared_ptr<const TrackingStreamData> m_lastTrackingData; // guarded by m_trackingMutex
        int64_t m_buttonPressTime = 0;                                // guarded by m_trackingMutex
        int64_t m_buttonToggleInterval = 500;
        // Last: it gives the outputs still being saved back to the algorithm when the panel goes.
        std::unique_ptr<RecorderPanels::SaveWatch> m_saves;
    };
} // namespace Veltrano
