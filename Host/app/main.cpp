// The stand-in host application: loads the plug-in library by its entry symbols, checks the descriptor
// and reports what it found.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace
{
    const char* const kMagic = "__VELTRANO_PLUGIN_V2_MAGIC_STRING__";

    int usage()
    {
        std::fprintf(stderr, "usage: veltrano-host [--plugin <path>]\n");
        return 2;
    }
}

int main(int argc, char** argv)
{
    std::string pluginPath = std::string(VELTRANO_PLUGIN_DIR) + "/libVeltranoStream.so";
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--plugin") == 0 && i + 1 < argc)
            pluginPath = argv[++i];
        else
            return usage();
    }

    void* handle = dlopen(pluginPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
    {
        std::fprintf(stderr, "Cannot load plug-in %s: %s\n", pluginPath.c_str(), dlerror());
        return 1;
    }
    std::printf("Loaded plug-in library %s\n", pluginPath.c_str());

    auto descriptor = static_cast<const char* const*>(dlsym(handle, "veltranoPluginDescriptor"));
    if (!descriptor || !*descriptor || std::strncmp(*descriptor, kMagic, std::strlen(kMagic)) != 0)
    {
        std::fprintf(stderr, "The library has no valid veltranoPluginDescriptor\n");
        dlclose(handle);
        return 1;
    }
    std::printf("Descriptor: %s\n", *descriptor);

    for (const char* symbol : {"veltranoPluginId", "veltranoCreatePlugin"})
        std::printf("Entry symbol %s: %s\n", symbol, dlsym(handle, symbol) ? "present" : "absent");

    dlclose(handle);
    return 0;
}
