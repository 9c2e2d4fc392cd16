// MultipleStreamRecorderController: the panel of a multiple-stream recorder. At init it finds the stream
// recorder algorithms the host has open on the input streams and hands them to its algorithm; then it offers
// one record button for all of them, the common save directory and summary counters. Each driven recording
// keeps the settings of its own panel. GUI thread; the two algorithm notifications may come from recorder
// threads and only queue the refresh.
#pragma once

#include "Host/gui/controller/AlgorithmController.h"

#include <QWidget>

#include <memory>

class Ui_MultipleStreamRecorderController;

namespace Veltrano
{
    namespace RecorderPanels
    {
        class SaveWatch;
    }
    class Data;
    class MultipleStreamRecorderAlgorithm;

    class MultipleStreamRecorderController : public QWidget, public AlgorithmController
    {
        Q_OBJECT

    public:
        explicit MultipleStreamRecorderController(MultipleStreamRecorderAlgorithm* algorithm);
        ~MultipleStreamRecorderController() override;

        void init() override;
        void onAlgorithmParametersChanged() override;
        void onAlgorithmOutputChanged() override;
        // A recording still under way stops as its Stop button stops it: saved and handed over.
        void onHostClosing() override;

        // Takes the algorithm's output and hands it to the data model in one call once its saves have ended
        // (the GUI does not wait for them); an empty output adds nothing.
        void passData();
        // The status line: the files being saved and the driven recordings' problems.
        void updateStatus();
        // Before a start: the save directory the form shows.
        void prepareStart() { updateAlgorithm(); }

    public slots:
        void onStartStop();
        void updateButtons();
        void updateGUI();
        void onSaveDirClicked();
        void onDataDeleting(Veltrano::Data* data);
        void updateAlgorithm();

    private:
        MultipleStreamRecorderAlgorithm* m_algorithm;
        std::unique_ptr<Ui_MultipleStreamRecorderController> m_ui;
        // Last: it gives the outputs still being saved back to the algorithm when the panel goes.
        std::unique_ptr<RecorderPanels::SaveWatch> m_saves;
    };
} // namespace Veltrano
