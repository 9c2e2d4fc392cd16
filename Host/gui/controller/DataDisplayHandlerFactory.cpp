/*
 * Keeps the handler creators in one process-wide list, which registration, listing and creation
 * share under a single mutex.
 */
#include "Host/gui/controller/DataDisplayHandlerFactory.h"

#include "Host/gui/controller/DataDisplayHandler.h"

#include <mutex>
#include <utility>

namespace Veltrano
{
    namespace
    {
        struct Registry
        {
            std::mutex mutex;
            std::vector<std::pair<std::string, DataDisplayHandlerFactory::Creator>> entries; // guarded by mutex
        };

        Registry& registry()
        {
            // Built on first use, so a registration made during another translation unit's static
            // initialisation finds it ready.
            static Registry instance;
            return instance;
        }
    } // namespace

    bool DataDisplayHandlerFactory::registerHandler(const std::string& id, Creator creator)
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        for (auto& entry : r.entries)
        {
            if (entry.first == id)
            {
                // Replacing in place keeps each id unique, so the scan in create() matches at most
                // one entry.
                entry.second = std::move(creator);
                return false;
            }
        }
        r.entries.emplace_back(id, std::move(creator));
        return true;
    }

    std::vector<std::string> DataDisplayHandlerFactory::ids()
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        std::vector<std::string> out;
        for (const auto& entry : r.entries)
            out.push_back(entry.first);
        return out;
    }

    std::unique_ptr<DataDisplayHandler> DataDisplayHandlerFactory::create(const std::string& id)
    {
        // Copied out under the lock and called after its release: a creator that calls this
        // factory again would otherwise deadlock on the non-recursive mutex.
        Creator creator;
        {
            Registry& r = registry();
            std::lock_guard<std::mutex> lock(r.mutex);
            for (const auto& entry : r.entries)
                if (entry.first == id)
                    creator = entry.second;
        }
        // An empty function, from an unknown id or registered as such, gives null instead of
        // std::bad_function_call.
        return creator ? creator() : nullptr;
    }
} // namespace Veltrano
