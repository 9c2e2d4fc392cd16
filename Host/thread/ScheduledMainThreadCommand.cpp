// ScheduledMainThreadCommand: one compare-and-swap decides between the run and an abort.
#include "Host/thread/ScheduledMainThreadCommand.h"

namespace Veltrano
{
    // Lets run() and abort() compete for the Pending state with one compare-and-swap each, so at
    // most one of them wins.
    bool ScheduledMainThreadCommand::abort()
    {
        int expected = Pending;
        return m_state.compare_exchange_strong(expected, Aborted);
    }

    void ScheduledMainThreadCommand::run()
    {
        int expected = Pending;
        if (!m_state.compare_exchange_strong(expected, Running))
            return;
        if (m_function)
            m_function();
        // Releases whatever the function captured before hasRun() can turn true.
        m_function = nullptr;
        m_state.store(Done);
    }
}
