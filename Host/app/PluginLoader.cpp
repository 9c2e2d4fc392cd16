#include "Host/app/PluginLoader.h"

#include "Host/core/Framework.h"
#include "Host/core/String.h"
#include "Host/plugin/PluginBase.h"
#include "Host/plugin/PluginManager.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace Veltrano
{
    namespace
    {
        const char* const kMagic = "__VELTRANO_PLUGIN_V2_MAGIC_STRING__";
        constexpr size_t kDescriptorLength = 80;

        std::string joined(const std::vector<std::string>& items)
        {
            std::string out;
            for (const std::string& item : items)
                out += (out.empty() ? "" : ", ") + item;
            return out.empty() ? "none" : out;
        }

        // Whether the address lies in the library of the handle itself (not in a library it links).
        bool isInLibrary(void* handle, const void* address)
        {
            link_map* map = nullptr;
            Dl_info info{};
            return dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && dladdr(address, &info) && info.dli_fname &&
                   std::strcmp(info.dli_fname, map->l_name) == 0;
        }

        // The address of a symbol that the library itself defines; null when it lacks the symbol, also when
        // only a library it links defines it (dlsym would answer with that one).
        void* ownSymbol(void* handle, const char* name)
        {
            void* address = dlsym(handle, name);
            return address && isInLibrary(handle, address) ? address : nullptr;
        }
    } // namespace

    bool PluginLoader::checkDescriptor(const std::string& descriptor, std::string& error)
    {
        if (descriptor.size() != kDescriptorLength)
        {
            error = "the descriptor has " + std::to_string(descriptor.size()) + " characters instead of " +
                    std::to_string(kDescriptorLength) + ": \"" + descriptor + "\"";
            return false;
        }
        const std::vector<std::string> fields = String::split(descriptor, "|");
        if (fields.empty() || fields.front() != kMagic)
        {
            error =
                "the descriptor does not start with the magic word " + std::string(kMagic) + ": \"" + descriptor + "\"";
            return false;
        }
        const std::string expected = "hostversion=" + Framework::version().toString();
        if (std::find(fields.begin() + 1, fields.end(), expected) == fields.end())
        {
            error = "the descriptor lacks \"" + expected + "\": \"" + descriptor + "\"";
            return false;
        }
        return true;
    }

    std::unique_ptr<PluginLoader::Loaded> PluginLoader::load(const std::string& path, std::string& error)
    {
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle)
        {
            const char* reason = dlerror();
            error = "cannot load the plug-in library " + path + ": " + (reason ? reason : "unknown reason");
            return nullptr;
        }
        auto missing = [&](const char* symbol) { error = path + " lacks the entry symbol " + std::string(symbol); };

        // The loader hands out the address of the data symbol: the descriptor pointer is stored there.
        auto* descriptorAddress = static_cast<const char* const*>(ownSymbol(handle, "veltranoPluginDescriptor"));
        if (!descriptorAddress)
            return missing("veltranoPluginDescriptor"), nullptr;
        if (!*descriptorAddress)
        {
            error = path + ": the descriptor veltranoPluginDescriptor is null";
            return nullptr;
        }
        auto result = std::make_unique<Loaded>();
        result->descriptor = *descriptorAddress;
        std::string descriptorError;
        if (!checkDescriptor(result->descriptor, descriptorError))
        {
            error = path + ": " + descriptorError;
            return nullptr;
        }

        using IdFunction = const char* (*)();
        using CreateFunction = PluginBase* (*)();
        auto idFunction = reinterpret_cast<IdFunction>(ownSymbol(handle, "veltranoPluginId"));
        if (!idFunction)
            return missing("veltranoPluginId"), nullptr;
        auto createFunction = reinterpret_cast<CreateFunction>(ownSymbol(handle, "veltranoCreatePlugin"));
        if (!createFunction)
            return missing("veltranoCreatePlugin"), nullptr;

        const char* id = idFunction();
        if (!id || !*id)
        {
            error = path + ": veltranoPluginId returned no id";
            return nullptr;
        }
        result->id = id;
        // The library's load-time guard has run by now (possibly earlier, when this program or another
        // library already linked it). Of the registrations, the ones whose id function lives in this library
        // are its own; libraries it links may have registered ids of their own.
        std::vector<std::string> own;
        for (const auto& [registered, origin] : PluginManager::get().registrations())
            if (origin && isInLibrary(handle, origin))
                own.push_back(registered);
        if (own.empty())
        {
            error = path + ": no load-time guard of the library registered a plug-in id";
            return nullptr;
        }
        if (std::find(own.begin(), own.end(), result->id) == own.end())
        {
            error = path + ": the id \"" + result->id +
                    "\" of veltranoPluginId is not the one its load-time guard registered (" + joined(own) + ")";
            return nullptr;
        }

        result->plugin.reset(createFunction());
        if (!result->plugin)
        {
            error = path + ": veltranoCreatePlugin returned no plug-in";
            return nullptr;
        }
        return result;
    }
} // namespace Veltrano
