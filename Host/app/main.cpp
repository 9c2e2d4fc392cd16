// The stand-in host application: loads a plug-in library by its entry symbols, checks its descriptor and id,
// creates the plug-in and runs its init(), reports what it registered and then runs algorithms by id the way
// the host's menus would. Exit codes: 0 success, 1 a run or a check failed, 2 bad arguments, 3 the plug-in
// could not be loaded or initialised. Every failure is one line on stderr starting with "veltrano-host:".
#include "Host/app/HostSession.h"
#include "Host/app/PluginLoader.h"
#include "Host/core/Log.h"
#include "Host/plugin/PluginBase.h"
#include "Host/plugin/PluginManager.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>

namespace
{
    const char* const kUsage =
        "usage: veltrano-host [--plugin PATH] [--list] [--json]\n"
        "                     [--run ID [--set KEY=VALUE]... [--on N]...]... [--seconds N]\n"
        "  --plugin PATH     the plug-in library (default: the Stream plug-in of this build)\n"
        "  --list            report what the plug-in registered and stop\n"
        "  --run ID          create the algorithm with this id and run it as the host would\n"
        "  --set KEY=VALUE   a value for the configure() of the last --run\n"
        "  --on N            the outputs of the N-th --run (1-based) join the data list of the last --run\n"
        "  --seconds N       run the event loop for N seconds, reporting the streams every second\n"
        "  --json            print the report as one JSON document\n";

    int usageError(const std::string& message)
    {
        std::fprintf(stderr, "veltrano-host: %s\n%s", message.c_str(), kUsage);
        return 2;
    }

    // The Stream plug-in of this build: VELTRANO_PLUGIN_DIR is relative to the directory of this program, so
    // that the build tree may sit in any folder (and its objects do not name that folder).
    std::string defaultPluginPath()
    {
        std::error_code error;
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
        const std::filesystem::path dir = error ? std::filesystem::path(".") : self.parent_path();
        return (dir / VELTRANO_PLUGIN_DIR / "libVeltranoStream.so").lexically_normal().string();
    }

    int loadError(const std::string& message)
    {
        std::fprintf(stderr, "veltrano-host: %s\n", message.c_str());
        return 3;
    }
} // namespace

int main(int argc, char** argv)
{
    using Veltrano::HostSession;

    std::string pluginPath = defaultPluginPath();
    HostSession::Options options;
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
            std::printf("%s", kUsage);
            return 0;
        }
        else if (arg == "--list")
            options.listOnly = true;
        else if (arg == "--json")
            options.json = true;
        else if (arg == "--plugin")
        {
            if (!value(pluginPath))
                return usageError("--plugin needs a path");
        }
        else if (arg == "--run")
        {
            if (!value(v) || v.empty())
                return usageError("--run needs an algorithm id");
            options.runs.push_back({v, {}, {}});
        }
        else if (arg == "--set")
        {
            if (options.runs.empty())
                return usageError("--set must follow a --run");
            if (!value(v))
                return usageError("--set needs KEY=VALUE");
            const size_t eq = v.find('=');
            if (eq == std::string::npos || eq == 0)
                return usageError("--set needs KEY=VALUE, not \"" + v + "\"");
            options.runs.back().settings.emplace_back(v.substr(0, eq), v.substr(eq + 1));
        }
        else if (arg == "--on")
        {
            if (options.runs.empty())
                return usageError("--on must follow a --run");
            char* end = nullptr;
            const long n = value(v) ? std::strtol(v.c_str(), &end, 10) : 0;
            if (v.empty() || !end || *end || n < 1 || n >= static_cast<long>(options.runs.size()))
                return usageError("--on needs the number of an earlier --run, not \"" + v + "\"");
            options.runs.back().inputs.push_back(static_cast<int>(n));
        }
        else if (arg == "--seconds")
        {
            char* end = nullptr;
            const double s = value(v) ? std::strtod(v.c_str(), &end) : -1.0;
            if (v.empty() || !end || *end || !(s >= 0.0) || s > 3600.0)
                return usageError("--seconds needs a number of seconds from 0 to 3600, not \"" + v + "\"");
            options.seconds = s;
        }
        else
            return usageError("unknown argument \"" + arg + "\"");
    }

    // Without a display the widgets are created offscreen.
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt sees only the program name: it would take options such as --plugin for its own.
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QApplication application(qtArgc, qtArgv);

    std::string error;
    std::unique_ptr<Veltrano::PluginLoader::Loaded> loaded = Veltrano::PluginLoader::load(pluginPath, error);
    if (!loaded)
        return loadError(error);
    Veltrano::PluginManager::get().setPluginInstance(loaded->id, loaded->plugin.get());

    int initResult = 0;
    try
    {
        initResult = loaded->plugin->init();
    }
    catch (const std::exception& e)
    {
        VELTRANO_LOG(4, "Host", "Plug-in " << loaded->id << ": init threw: " << e.what());
        return loadError("the init of the plug-in " + loaded->id + " threw: " + e.what());
    }
    if (initResult != 0)
        return loadError("the init of the plug-in " + loaded->id + " returned " + std::to_string(initResult));

    int code = 0;
    {
        HostSession session(options, loaded->descriptor, loaded->id, *loaded->plugin);
        code = session.exec();
    }
    // The library stays loaded: the registries still hold objects whose code lives in it.
    Veltrano::PluginManager::get().setPluginInstance(loaded->id, nullptr);
    loaded->plugin.reset();
    return code;
}
