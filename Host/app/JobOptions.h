// JobOptions: the job of one run of the stand-in host application as the command line gave it: its steps in
// order, the slots timed into the final loop, the rate checks and the final loop's length and pictures. Plain
// data, filled by main() and read by the session.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Veltrano
{
    struct JobOptions
    {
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
                Frames, // run, count: the event loop runs until run's streams delivered `count` more frames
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
            uint64_t count = 0;
        };

        // A slot invoked `at` seconds after the final loop starts.
        struct TimedCall
        {
            double at = 0.0;
            int run = 0;
            std::string slot;
        };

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
} // namespace Veltrano
