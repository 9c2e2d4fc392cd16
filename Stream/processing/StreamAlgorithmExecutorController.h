// StreamAlgorithmExecutorController: the panel of a StreamAlgorithmExecutor: the per-frame algorithm's name
// (one of the host's five, or typed), the queue size and the blocking and GPU switches, and Start, which hands
// the name to the executor. Once the executor has created its algorithm (announced from its processing
// thread, handled here on the GUI thread) the chooser and Start go and the algorithm's own host controller is
// placed in the main window, titled "Stream: " and the algorithm's name. GUI thread.
#pragma once

#include "Stream/gui/StreamControllerBase.h"

#include <memory>

namespace Ui
{
    class StreamAlgorithmExecutorController;
}

namespace Veltrano
{
    class StreamAlgorithmExecutor;

    class StreamAlgorithmExecutorController : public StreamControllerBase
    {
        Q_OBJECT

    public:
        explicit StreamAlgorithmExecutorController(StreamAlgorithmExecutor* executor);
        // Cuts every connection, removes the dependent controller from the main window and destroys it.
        ~StreamAlgorithmExecutorController() override;

        void init() override;

        // Refreshes the settings widgets and the chosen name from the executor, without writing back.
        void updateGUI();
        // Replaces the embedded controller of the per-frame algorithm; none when the host offers none.
        void createDependentController();

        // Null until made.
        AlgorithmController* dependentController() const { return m_dependentController.get(); }

    public slots:
        void onQueueSizeChanged(int value);
        void onRunOnGPUChanged(bool value);
        void onBlockingChanged(bool value);
        void onStart();
        void onOutputChanged();

    private:
        std::unique_ptr<Ui::StreamAlgorithmExecutorController> m_ui;
        StreamAlgorithmExecutor* m_executor;
        std::unique_ptr<AlgorithmController> m_dependentController;
    };
} // namespace Veltrano
