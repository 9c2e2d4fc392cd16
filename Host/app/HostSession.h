// HostSession: one run of the stand-in host application after the plug-in was loaded and initialised: the
// report of what the plug-in registered, the requested algorithm runs with their controllers, display
// handlers and data model, the timed event loop with the per-second stream report, the final checks and the
// orderly shutdown. Everything runs on the GUI thread; stream frames are counted on the streams' own threads
// through atomic counters. Exceptions of algorithms and controllers end here: they are logged (level 4,
// category "Host") and count as failures, so none reaches the Qt event loop.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Veltrano
{
    class PluginBase;

    class HostSession
    {
    public:
        struct Run
        {
            std::string algorithmId;
            // KEY=VALUE texts handed to configure(), in order.
            std::vector<std::pair<std::string, std::string>> settings;
            // 1-based indices of earlier runs whose outputs form this run's data list.
            std::vector<int> inputs;
        };

        struct Options
        {
            std::vector<Run> runs;
            // Length of the timed event loop; 0 runs none.
            double seconds = 0.0;
            bool json = false;
            // Report only: no runs.
            bool listOnly = false;
        };

        HostSession(Options options, std::string descriptor, std::string pluginId, PluginBase& plugin);
        ~HostSession();
        HostSession(const HostSession&) = delete;
        HostSession& operator=(const HostSession&) = delete;

        // Reports, runs, loops and shuts down; returns the exit code (0, or 1 when anything failed). Each
        // failure has been printed as one line on stderr by then. Call once.
        int exec();

    private:
        struct Impl;
        std::unique_ptr<Impl> m_impl;
    };
} // namespace Veltrano
