// IoController: the host's base of the controllers of IO algorithms. Such a controller has no panel: the host
// places it in the main window, calls init() and then, at once, run(), in which the controller asks the user
// what to read (a file dialog, a choice of device), runs its algorithm and hands the result to the data model.
// A controller that is done closes its algorithm, and with it itself, through closeAlgorithm. GUI thread only.
#pragma once

#include "Host/gui/controller/AlgorithmController.h"

#include <QObject>

namespace Veltrano
{
    class IoAlgorithm;

    class IoController : public QObject, public AlgorithmController
    {
        Q_OBJECT

    public:
        // The two flags are stored and reported only: this stand-in gives them no meaning.
        IoController(IoAlgorithm* algorithm, bool firstFlag, bool secondFlag, QObject* parent = nullptr);
        ~IoController() override;

        // An IO controller has no panel to build: nothing to do.
        void init() override;

        IoAlgorithm* ioAlgorithm() const { return m_ioAlgorithm; }

        // Whether a failed load is reported to the user with a message box; true unless set otherwise. Only the
        // subclasses read it.
        bool reportErrors() const { return m_reportErrors; }
        void setReportErrors(bool report) { m_reportErrors = report; }

        bool firstFlag() const { return m_firstFlag; }
        bool secondFlag() const { return m_secondFlag; }

    public slots:
        // Asks, runs and hands over, as the subclass does it; called by the host right after init().
        virtual void run() = 0;

    private:
        IoAlgorithm* m_ioAlgorithm;
        bool m_firstFlag;
        bool m_secondFlag;
        bool m_reportErrors = true;
    };
} // namespace Veltrano
