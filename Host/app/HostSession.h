// HostSession: one run of the stand-in host application after the plug-in was loaded and initialised: the
// report of what the plug-in registered, the job's steps in command-line order (algorithm runs with their
// controllers and data controllers, loaded data files, dialog answers, started streams, widget edits, button
// presses, slot calls, waits), the timed final loop with the per-second stream report, the rate check, the
// screenshots and the orderly shutdown. Everything runs on the GUI thread; stream frames are counted on the
// streams' own threads through atomic counters. Exceptions of algorithms and controllers end here: they are
// logged (level 4, category "Host") and count as failures, so none reaches the Qt event loop.
#pragma once

#include <map>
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
        // One step of the job. Runs and loads are numbered together, from 1, in command-line order.
        struct Step
        {
            enum class Kind
            {
                Run,    // text: algorithm id; settings, inputs
                Load,   // text: path of a native data file
                Open,   // text: the answer queued for the next file dialog
                Start,  // run: whose handed-over stream to open and start
                Ui,     // run (0: newest controller that has it), text: object name, value
                Press,  // run, text: object name
                Invoke, // run, text: slot name
                Wait,   // seconds
            };
            Kind kind = Kind::Run;
            std::string text;
            std::string value;
            // KEY=VALUE texts handed to configure(), in order; a key may be a path "A/B/key" into sub-records.
            std::vector<std::pair<std::string, std::string>> settings;
            // Numbers of earlier runs whose outputs form this run's data list.
            std::vector<int> inputs;
            int run = 0;
            double seconds = 0.0;
        };

        // A slot invoked `at` seconds after the final loop starts.
        struct TimedCall
        {
            double at = 0.0;
            int run = 0;
            std::string slot;
        };

        struct Options
        {
            std::vector<Step> steps;
            std::vector<TimedCall> timedCalls;
            // By run number: the rate (Hz) its output streams must reach in the final loop.
            std::map<int, double> expectedRates;
            // Show the data model's items in the main window.
            bool show = false;
            // Where the final screenshots go; empty for none.
            std::string screenshotDir;
            // Length of the timed final loop; 0 runs none.
            double seconds = 0.0;
            bool json = false;
            // Report only: no steps.
            bool listOnly = false;
        };

        HostSession(Options options, std::string descriptor, std::string pluginId, PluginBase& plugin);
        ~HostSession();
        HostSession(const HostSession&) = delete;
        HostSession& operator=(const HostSession&) = delete;

        // Reports, runs the steps, loops and shuts down; returns the exit code (0, or 1 when anything failed).
        // Each failure has been printed as one "veltrano-host:" line on stderr by then. Call once.
        int exec();

    private:
        struct Impl;
        std::unique_ptr<Impl> m_impl;
    };
} // namespace Veltrano
