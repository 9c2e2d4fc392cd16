// JobSteps: carries out the job's steps in command-line order, as a user would through the host's menus and
// panels: creates each algorithm with its controller and the data controllers that fit its outputs, reads data
// files, answers file dialogs, opens and starts streams, edits widgets, presses buttons and calls slots. GUI
// thread only; what a step does wrong is a failure of its run (SessionState), never an exception.
#pragma once

#include "Host/app/ErrorLog.h"
#include "Host/app/JobOptions.h"

#include <Qt>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

class QObject;
class QWidget;

namespace Veltrano
{
    class Algorithm;
    class IoController;
    struct SessionState;

    class JobSteps
    {
    public:
        // `state` outlives this object; its window must exist before run().
        explicit JobSteps(SessionState& state);

        // Every step, in order. Call once.
        void run();

        // Calls the slot (or Q_INVOKABLE) without arguments of run `index`'s controllers (0: the newest that has
        // it). Queued on the GUI thread by default; with Qt::DirectConnection it runs now, guarded. `what` names
        // the step in failure lines. False when no controller of the run has such a slot. Only what the
        // controller's own classes declare is reached: a slot of Qt's classes (deleteLater, close, hide...) would
        // let the job destroy or hide what the window owns, so naming one is a usage error (failUsage).
        bool invoke(int index, const std::string& slot, const std::string& what,
                    Qt::ConnectionType type = Qt::QueuedConnection);
        // The run whose controller the last successful invoke() found the slot in.
        int invokedRun() const { return m_invokedRun; }

        // Opens and starts the stream run `index` handed to the data model, waiting for it at most 2 s.
        void startStream(int index);
        // The runs whose --start waits for the final loop: a slot timed into it hands their stream over.
        const std::vector<int>& deferredStarts() const { return m_deferredStarts; }

        // At the end of the job: fails each run not failed yet whose algorithm the window still owns and whose
        // status is not 0 once it has an outcome (it was computed, its status changed or its output was taken),
        // with the last error counted to the run; then each run not failed yet whose stream's or
        // algorithm's link to its peer failed (PeerLink), with the reason.
        void checkStatuses();

    private:
        using Step = JobOptions::Step;

        // `answers`: the --open paths that follow the run directly. Returns how many of them its IO controller
        // took.
        size_t runAlgorithm(int index, const Step& step, const std::vector<std::string>& answers);
        void runIoController(int index, IoController* controller);
        void createDataControllers(int index);
        bool startedLater(int index) const;
        void checkStreamsAfterRun(int index);
        void loadFile(int index, const std::string& path);

        std::vector<std::pair<int, QObject*>> controllerObjects(int index);
        QObject* findObject(int index, const std::string& name, int* foundRun = nullptr);
        std::string target(int index) const;
        void setWidget(const Step& step);
        void press(const Step& step);
        // Runs the event loop until run step.run's streams delivered step.count frames more (bounded); fails the
        // run when they did not.
        void waitForFrames(const Step& step);

        // Docks a placed panel in the main window when one of `locations` is a dock (1 to 3); a panel that
        // only stands free (0) stays a window of its own.
        void dock(QWidget* panel, const std::vector<int>& locations, const std::string& title);

        // SessionState::guarded for a step that computes run `index`'s algorithm: what the compute logs as an
        // error, on this thread (in the run's LogOwner::Scope) or for an object of the run, is the run's, and
        // fails it.
        bool computing(int index, const std::string& what, const std::function<void()>& step);
        // Fails run `index` when its computed algorithm has a status other than 0, or its compute logged an
        // error (naming it); false then.
        bool checkStatus(int index, const Algorithm& algorithm);

        bool hasStream(int index) const;
        bool timedSlotOf(int index) const;

        SessionState& m_state;
        ErrorLog m_errors;
        // By run index: the last error a compute of the run logged.
        std::map<int, std::string> m_computeErrors;
        std::vector<int> m_deferredStarts;
        int m_invokedRun = 0;
    };
} // namespace Veltrano
