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

        // Hands the algorithm's output to the data model in one call; an empty output adds nothing.
        void passData();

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
    };
} // namespace Veltrano
