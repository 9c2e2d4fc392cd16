// DataComponentFactory: the process-wide registry of data-component creators, keyed by component id, in
// registration order. The host uses it to rebuild components by id (when it reads a stored record, say).
// Registrations are never withdrawn. Synchronised; creators run outside the lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Veltrano
{
    class DataComponentBase;

    class DataComponentFactory
    {
    public:
        using Creator = std::function<std::unique_ptr<DataComponentBase>()>;

        static DataComponentFactory& get();

        // Stores the creator under the id. An id registered before keeps its place and gets the new creator;
        // the result is then false.
        bool registerComponent(const std::string& id, Creator creator);

        // The registered ids, in registration order.
        std::vector<std::string> ids() const;
        // A new component from the creator of that id, owned by the caller; null for an unknown id. An
        // exception of the creator reaches the caller.
        std::unique_ptr<DataComponentBase> create(const std::string& id) const;

    private:
        DataComponentFactory() = default;

        mutable std::mutex m_mutex;
        std::vector<std::pair<std::string, Creator>> m_entries; // guarded by m_mutex
    };
} // namespace Veltrano
