// PluginLoader: how the stand-in host application brings a plug-in library in: it loads the library, checks
// its descriptor and entry symbols, checks that the id veltranoPluginId returns is the one the library's own
// load-time guard registered, and creates the plug-in object. Every failure is one line of text. The library is
// never unloaded: the host's process-wide registries keep objects whose code lives in it.
#pragma once

#include <memory>
#include <string>

namespace Veltrano
{
    class PluginBase;

    class PluginLoader
    {
    public:
        struct Loaded
        {
            std::string descriptor;
            std::string id;
            std::unique_ptr<PluginBase> plugin;
        };

        // Loads the library and creates its plug-in object (init() is not called). On failure returns null
        // and sets `error` to one line saying what is wrong or missing.
        static std::unique_ptr<Loaded> load(const std::string& path, std::string& error);

        // Whether the descriptor text is acceptable: 80 characters, the magic word first and the field
        // "hostversion=" naming this host's version. On refusal `error` says why.
        static bool checkDescriptor(const std::string& descriptor, std::string& error);
    };
} // namespace Veltrano
