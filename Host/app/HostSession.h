// HostSession: one run of the stand-in host application after the plug-in was loaded and initialised: the
// report of what the plug-in registered, the job's steps in command-line order (JobSteps), the timed final loop
// (FinalLoop), the screenshots, the report of the end (SessionReport) and the orderly shutdown, which a signal
// (ShutdownSignals) brings forward. Everything runs
// on the GUI thread; stream frames are counted on the streams' own threads through atomic counters. Exceptions
// of algorithms and controllers end here: they are logged (level 4, category "Host") and count as failures, so
// none reaches the Qt event loop.
#pragma once

#include "Host/app/JobOptions.h"

#include <memory>
#include <string>

namespace Veltrano
{
    class PluginBase;
    class ShutdownSignals;

    class HostSession
    {
    public:
        // `plugin` and `shutdown` outlive this object.
        HostSession(JobOptions options, std::string descriptor, std::string pluginId, PluginBase& plugin,
                    ShutdownSignals& shutdown);
        ~HostSession();
        HostSession(const HostSession&) = delete;
        HostSession& operator=(const HostSession&) = delete;

        // Reports, runs the steps, loops and shuts down; returns the exit code (0, 1 when anything failed, 2 when
        // a step misused the job language, 128 + its number when a signal ended the job: the steps left and the
        // rest of the final loop do not run, the end does).
        // Each failure has been printed as one "veltrano-host:" line on stderr by then. Call once.
        int exec();

    private:
        struct Impl;
        std::unique_ptr<Impl> m_impl;
    };
} // namespace Veltrano
