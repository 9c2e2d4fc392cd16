// FinalLoop: the timed end of a job (--seconds): the event loop runs for the job's seconds while the streams
// deliver; every second the report takes a sample (and, with --screenshot, the pictures are refreshed), the
// slots timed by --at are called and the --start steps that waited for them open their streams. At the end
// each stream that ran throughout must have reached 80 % of its expected rate. A signal (ShutdownSignals) ends
// the loop early; the rates are then held over the time it ran. GUI thread only.
#pragma once

#include "Host/app/JobOptions.h"

namespace Veltrano
{
    class JobSteps;
    class Screenshots;
    class SessionReport;
    struct SessionState;

    class FinalLoop
    {
    public:
        // Every argument outlives this object.
        FinalLoop(SessionState& state, JobSteps& steps, SessionReport& report, Screenshots& screenshots);

        // Runs the loop for the job's seconds, then checks the rates. Call once.
        void run();

    private:
        void invokeTimed(const JobOptions::TimedCall& call);
        void checkRates();

        SessionState& m_state;
        JobSteps& m_steps;
        SessionReport& m_report;
        Screenshots& m_screenshots;
    };
} // namespace Veltrano
