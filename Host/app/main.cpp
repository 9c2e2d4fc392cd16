// The stand-in host application: loads a plug-in library by its entry symbols, checks its descriptor and id,
// creates the plug-in and runs its init(), reports what it registered and then runs the job given on the
// command line (algorithms by id the way the host's menus would, data files, dialog answers, widget edits,
// button presses, slot calls, waits) in order. Exit codes: 0 success, 1 a step or a check failed, 2 bad
// arguments (also a slot named by --invoke or --at that is Qt's rather than the controller's), 3 the plug-in
// could not be loaded or initialised, 128 + N when signal N (SIGINT, SIGTERM, SIGHUP) ended the job early (what
// it recorded is saved by then; a second signal ends the process at once, by that signal). Every failure is one
// line on stderr starting with "veltrano-host:".
#include "Host/app/HostSession.h"
#include "Host/app/PluginLoader.h"
#include "Host/app/ReportOutput.h"
#include "Host/app/ShutdownSignals.h"
#include "Host/config/ValueText.h"
#include "Host/core/EscapedLine.h"
#include "Host/core/Log.h"
#include "Host/core/String.h"
#include "Host/gui/QtMessageLog.h"
#include "Host/plugin/PluginBase.h"
#include "Host/plugin/PluginManager.h"
#include "Host/registry/StandInProcessing.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonObject>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

namespace
{
    using Veltrano::HostSession;
    using Step = Veltrano::JobOptions::Step;

    const char* const kUsage =
        "usage: veltrano-host [--plugin PATH] [--list] [--json] [JOB OPTION]... [--seconds N]\n"
        "Job options apply in command-line order; runs and loads are numbered together from 1.\n"
        "  --plugin PATH        the plug-in library (default: the Stream plug-in of this build)\n"
        "  --list               report what the plug-in registered and stop\n"
        "  --run ID             create the algorithm with this id and run it as the host would\n"
        "  --set KEY=VALUE      a value for the configure() of the last --run; KEY may be a path A/B/key;\n"
        "                       a value the algorithm does not declare it takes ends the job (exit 2)\n"
        "  --on N               the outputs of run N join the data list of the last --run\n"
        "  --load PATH          read a native data file into the data model (counts as a run)\n"
        "  --open PATH          answer the next file dialog with PATH (unanswered dialogs are cancelled);\n"
        "                       right after the --run of an IO algorithm, the dialog its controller opens\n"
        "  --start N            open and start the stream that run N handed to the data model\n"
        "  --ui [N:]OBJECT=VALUE  set a line edit, spin box, check box or combo box of run N's controllers\n"
        "  --press [N:]OBJECT   click a push button of run N's controllers (\"computeButton\": generic panel)\n"
        "  --invoke [N:]SLOT    call a slot of run N's controllers on the GUI thread (their own, not Qt's)\n"
        "  --wait S             run the event loop for S seconds at this point\n"
        "  --wait-frames N:COUNT  run the event loop until run N's streams delivered COUNT more frames\n"
        "                       (at most 60 s; run N fails when they did not)\n"
        "  --at T [N:]SLOT      call a slot T seconds into the final loop\n"
        "  --expect-rate N:HZ   the rate run N's streams must reach in the final loop (else their \"fps\")\n"
        "  --show               show the data model's items in the main window\n"
        "  --screenshot DIR     at the end, save the main window, each view and each controller's panel\n"
        "                       as PNG files in DIR\n"
        "  --seconds N          run the final event loop for N seconds, reporting the streams every second\n"
        "  --json               print the report as one JSON document (also when the job ends with exit\n"
        "                       code 2 or 3: its failure and exit code)\n"
        "  --help               print this text\n"
        "Exit codes: 0 success, 1 a run, a check or the report's write failed, 2 a malformed job, 3 the plug-in\n"
        "did not load, 128 + N signal N ended the job.\n"
        "Environment: VELTRANO_LOG_LEVEL=N writes log lines of level N and above on stderr: 0 and 1 debug, 2 info\n"
        "(the default), 3 warning, 4 error, 5 fatal.\n";

    // The Stream plug-in of this build: VELTRANO_PLUGIN_DIR is relative to the directory of this program, so
    // that the build tree may sit in any folder (and its objects do not name that folder).
    std::string defaultPluginPath()
    {
        std::error_code error;
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
        const std::filesystem::path dir = error ? std::filesystem::path(".") : self.parent_path();
        return (dir / VELTRANO_PLUGIN_DIR / "libVeltranoStream.so").lexically_normal().string();
    }

    // A job that ends before its session runs still has its report: with --json, a document holding the failure
    // and the exit code.
    int endEarly(int code, const std::string& failure, bool json)
    {
        Veltrano::ReportOutput output;
        if (json)
            output.writeJson(QJsonObject{{"failures", QJsonArray{QString::fromStdString(failure)}}, {"exitCode", code}});
        return output.end(code);
    }

    // The messages quote arguments and paths as they were given: escaped like every other line of the host.
    int usageError(const std::string& message, bool json)
    {
        Veltrano::ReportOutput::writeWhole(stderr, "veltrano-host: " + Veltrano::String::escapedLine(message) + "\n" +
                                                       kUsage);
        return endEarly(2, message, json);
    }

    int loadError(const std::string& message, bool json)
    {
        Veltrano::ReportOutput::writeWhole(stderr, "veltrano-host: " + Veltrano::String::escapedLine(message) + "\n");
        return endEarly(3, message, json);
    }

    // A number of seconds from 0 to 3600, spelled as every number of the command line is (ValueText).
    bool parseSeconds(const std::string& text, double& out)
    {
        const std::optional<double> s = Veltrano::ValueText::number(text);
        if (!s || !(*s >= 0.0) || *s > 3600.0)
            return false;
        out = *s;
        return true;
    }

    bool parseRunNumber(const std::string& text, int runs, int& out)
    {
        const std::optional<Veltrano::ValueText::Whole> n = Veltrano::ValueText::wholeNumber(text);
        if (!n || n->negative || n->magnitude < 1 || n->magnitude > static_cast<uint64_t>(runs))
            return false;
        out = static_cast<int>(n->magnitude);
        return true;
    }

    // "[N:]REST": N (0 when absent) and REST. False when N is given but names no run up to `runs`.
    bool parseTarget(const std::string& text, int runs, int& run, std::string& rest)
    {
        run = 0;
        rest = text;
        const size_t colon = text.find(':');
        if (colon == std::string::npos)
            return true;
        const std::string number = text.substr(0, colon);
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
            return true; // a name that contains a colon
        rest = text.substr(colon + 1);
        return parseRunNumber(number, runs, run);
    }
} // namespace

int main(int argc, char** argv)
{
    // A reader that goes away (a pipe closed early) must not end the job unsaved: the write fails instead, and
    // the report says it is incomplete.
    std::signal(SIGPIPE, SIG_IGN);
    std::string pluginPath = defaultPluginPath();
    Veltrano::JobOptions options;
    int runs = 0;               // runs and loads so far
    int lastAlgorithmStep = -1; // the step of the last --run, for --set and --on
    // The first fault of the command line ends the job; the rest is still read, so that a --json after the fault
    // still gets its document.
    std::string firstFault;
    const auto fault = [&firstFault](const std::string& message)
    {
        if (firstFault.empty())
            firstFault = message;
    };
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        auto value = [&](std::string& out) -> bool
        {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (arg == "--help" || arg == "-h")
        {
            if (!firstFault.empty())
                continue;
            std::printf("%s", kUsage);
            return 0;
        }
        else if (arg == "--list")
            options.listOnly = true;
        else if (arg == "--json")
            options.json = true;
        else if (arg == "--show")
            options.show = true;
        else if (arg == "--plugin")
        {
            if (!value(pluginPath))
            {
                fault("--plugin needs a path");
                continue;
            }
        }
        else if (arg == "--run")
        {
            if (!value(v) || v.empty())
            {
                fault("--run needs an algorithm id");
                continue;
            }
            Step step;
            step.kind = Step::Kind::Run;
            step.text = v;
            options.steps.push_back(step);
            lastAlgorithmStep = static_cast<int>(options.steps.size()) - 1;
            ++runs;
        }
        else if (arg == "--load")
        {
            if (!value(v) || v.empty())
            {
                fault("--load needs a path");
                continue;
            }
            Step step;
            step.kind = Step::Kind::Load;
            step.text = v;
            options.steps.push_back(step);
            ++runs;
        }
        else if (arg == "--set")
        {
            if (lastAlgorithmStep < 0)
            {
                value(v);  // its value is no option of its own
                fault("--set must follow a --run");
                continue;
            }
            if (!value(v))
            {
                fault("--set needs KEY=VALUE");
                continue;
            }
            const size_t eq = v.find('=');
            const std::string key = eq == std::string::npos ? std::string() : v.substr(0, eq);
            if (key.empty() || key.front() == '/' || key.back() == '/' || key.find("//") != std::string::npos)
            {
                fault("--set needs KEY=VALUE or A/B/KEY=VALUE, not \"" + v + "\"");
                continue;
            }
            options.steps[lastAlgorithmStep].settings.emplace_back(key, v.substr(eq + 1));
        }
        else if (arg == "--on")
        {
            if (lastAlgorithmStep < 0)
            {
                value(v);  // its value is no option of its own
                fault("--on must follow a --run");
                continue;
            }
            int n = 0;
            // Only runs before the last --run count.
            if (!value(v) || !parseRunNumber(v, runs - 1, n))
            {
                fault("--on needs the number of an earlier run, not \"" + v + "\"");
                continue;
            }
            options.steps[lastAlgorithmStep].inputs.push_back(n);
        }
        else if (arg == "--open")
        {
            if (!value(v))
            {
                fault("--open needs a path");
                continue;
            }
            Step step;
            step.kind = Step::Kind::Open;
            step.text = v;
            options.steps.push_back(step);
        }
        else if (arg == "--start")
        {
            Step step;
            step.kind = Step::Kind::Start;
            if (!value(v) || !parseRunNumber(v, runs, step.run))
            {
                fault("--start needs the number of an earlier run, not \"" + v + "\"");
                continue;
            }
            options.steps.push_back(step);
        }
        else if (arg == "--ui")
        {
            Step step;
            step.kind = Step::Kind::Ui;
            std::string rest;
            if (!value(v) || !parseTarget(v, runs, step.run, rest))
            {
                fault("--ui needs [N:]OBJECT=VALUE with N an earlier run, not \"" + v + "\"");
                continue;
            }
            const size_t eq = rest.find('=');
            if (eq == std::string::npos || eq == 0)
            {
                fault("--ui needs [N:]OBJECT=VALUE, not \"" + v + "\"");
                continue;
            }
            step.text = rest.substr(0, eq);
            step.value = rest.substr(eq + 1);
            options.steps.push_back(step);
        }
        else if (arg == "--press" || arg == "--invoke")
        {
            Step step;
            step.kind = arg == "--press" ? Step::Kind::Press : Step::Kind::Invoke;
            if (!value(v) || !parseTarget(v, runs, step.run, step.text) || step.text.empty())
            {
                fault(arg + " needs [N:]NAME with N an earlier run, not \"" + v + "\"");
                continue;
            }
            options.steps.push_back(step);
        }
        else if (arg == "--wait")
        {
            Step step;
            step.kind = Step::Kind::Wait;
            if (!value(v) || !parseSeconds(v, step.seconds))
            {
                fault("--wait needs a number of seconds from 0 to 3600, not \"" + v + "\"");
                continue;
            }
            options.steps.push_back(step);
        }
        else if (arg == "--wait-frames")
        {
            Step step;
            step.kind = Step::Kind::Frames;
            const size_t colon = value(v) ? v.find(':') : std::string::npos;
            const std::optional<Veltrano::ValueText::Whole> count =
                colon == std::string::npos ? std::nullopt : Veltrano::ValueText::wholeNumber(v.substr(colon + 1));
            if (!count || count->negative || count->magnitude < 1 || count->magnitude > 1000000 ||
                !parseRunNumber(v.substr(0, colon), runs, step.run))
            {
                fault("--wait-frames needs N:COUNT with N an earlier run and COUNT from 1 to 1000000, not \"" + v +
                      "\"");
                continue;
            }
            step.count = count->magnitude;
            options.steps.push_back(step);
        }
        else if (arg == "--at")
        {
            Veltrano::JobOptions::TimedCall call;
            if (!value(v) || !parseSeconds(v, call.at))
            {
                fault("--at needs a number of seconds from 0 to 3600, not \"" + v + "\"");
                continue;
            }
            const std::string time = v;
            // The run may come later on the command line: it is checked once all are known.
            if (!value(v) || !parseTarget(v, 1 << 30, call.run, call.slot) || call.slot.empty())
            {
                fault("--at " + time + " needs [N:]SLOT, not \"" + v + "\"");
                continue;
            }
            options.timedCalls.push_back(call);
        }
        else if (arg == "--expect-rate")
        {
            const size_t colon = value(v) ? v.find(':') : std::string::npos;
            const std::optional<double> hz =
                colon == std::string::npos ? std::nullopt : Veltrano::ValueText::number(v.substr(colon + 1));
            int n = 0;
            if (!hz || !parseRunNumber(v.substr(0, colon), 1 << 30, n) || !(*hz > 0.0) || !std::isfinite(*hz))
            {
                fault("--expect-rate needs N:HZ with a finite rate above 0, not \"" + v + "\"");
                continue;
            }
            options.expectedRates[n] = *hz;
        }
        else if (arg == "--screenshot")
        {
            if (!value(v) || v.empty())
            {
                fault("--screenshot needs a directory");
                continue;
            }
            options.screenshotDir = v;
        }
        else if (arg == "--seconds")
        {
            if (!value(v) || !parseSeconds(v, options.seconds))
            {
                fault("--seconds needs a number of seconds from 0 to 3600, not \"" + v + "\"");
                continue;
            }
        }
        else
            fault("unknown argument \"" + arg + "\"");
    }
    if (!firstFault.empty())
        return usageError(firstFault, options.json);
    for (const Veltrano::JobOptions::TimedCall& call : options.timedCalls)
    {
        if (call.run > runs)
            return usageError(
                "--at names run " + std::to_string(call.run) + ", but the job has " + std::to_string(runs),
                options.json);
        if (call.at >= options.seconds)
            return usageError("--at " + Veltrano::String::fixed(call.at, 6) +
                                  " s is not within the final loop of --seconds " +
                                  Veltrano::String::fixed(options.seconds, 6),
                              options.json);
    }
    for (const auto& [run, hz] : options.expectedRates)
        if (run > runs)
            return usageError("--expect-rate names run " + std::to_string(run) + ", but the job has " +
                              std::to_string(runs), options.json);

    // Qt's own messages are lines of the log like any other: escaped and limited the same way.
    Veltrano::installQtMessageLog();
    // Without a display the widgets are created offscreen.
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt sees only the program name: it would take options such as --plugin for its own.
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QApplication application(qtArgc, qtArgv);
    // From here on SIGINT, SIGTERM and SIGHUP end the job the way its end does (HostSession::exec).
    Veltrano::ShutdownSignals shutdown;

    std::string error;
    std::unique_ptr<Veltrano::PluginLoader::Loaded> loaded = Veltrano::PluginLoader::load(pluginPath, error);
    if (!loaded)
        return loadError(error, options.json);
    Veltrano::PluginManager::get().setPluginInstance(loaded->id, loaded->plugin.get());

    int initResult = 0;
    try
    {
        initResult = loaded->plugin->init();
    }
    catch (const std::exception& e)
    {
        VELTRANO_LOG(4, "Host", "Plug-in " << loaded->id << ": init threw: " << e.what());
        return loadError("the init of the plug-in " + loaded->id + " threw: " + e.what(), options.json);
    }
    if (initResult != 0)
        return loadError("the init of the plug-in " + loaded->id + " returned " + std::to_string(initResult),
                         options.json);
    // The host's own per-image algorithms, after the plug-in's factories.
    Veltrano::registerStandInProcessing();

    int code = 0;
    {
        HostSession session(options, loaded->descriptor, loaded->id, *loaded->plugin, shutdown);
        code = session.exec();
    }
    // The library stays loaded: the registries still hold objects whose code lives in it.
    Veltrano::PluginManager::get().setPluginInstance(loaded->id, nullptr);
    loaded->plugin.reset();
    return code;
}
