// DataDisplayHandlerFactory: the process-wide registry of display-handler creators, keyed by handler id, in
// registration order. Plug-ins register at start-up; the host creates handlers from it when it shows data.
// Registrations are never withdrawn. All operations are static and synchronised; creators run outside the lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Veltrano
{
    class DataDisplayHandler;

    class DataDisplayHandlerFactory
    {
    public:
        using Creator = std::function<std::unique_ptr<DataDisplayHandler>()>;

        // Stores the creator under the id. An id registered before keeps its place and gets the new creator
        // (a reloaded plug-in must not leave creators of unloaded code behind); the result is then false.
        static bool registerHandler(const std::string& id, Creator creator);

        // The registered ids, in registration order.
        static std::vector<std::string> ids();
        // A new handler from the creator of that id, owned by the caller; null for an unknown id. An exception
        // of the creator reaches the caller.
        static std::unique_ptr<DataDisplayHandler> create(const std::string& id);
    };
} // namespace Veltrano
