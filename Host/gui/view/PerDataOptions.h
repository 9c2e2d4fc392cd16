// GUI::PerDataOptions: a view's own display options for each data item it shows, made on first use as a copy
// of the item's own options component when it has one. When an item is deleted its options are retired, not
// freed: the item's display handler may take its images out of the view only after the deletion slot, so the
// options live on until no shown entry points at them. GUI thread only.
#pragma once

#include "Host/data/Data.h"
#include "Host/signal/SignalReceiver.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <vector>

namespace Veltrano::GUI
{
    template <typename Options>
    class PerDataOptions
    {
    public:
        // `receiver` owns the deletion connections (the view); `entries` gives the view's shown
        // (images, options) pairs.
        template <typename Entries>
        Options* get(Data* data, SignalReceiver* receiver, Entries entries)
        {
            if (!data)
                return nullptr;
            auto it = m_options.find(data);
            if (it != m_options.end())
                return it->second.get();
            auto options = std::make_unique<Options>();
            if (auto* own = data->components().template get<Options>())
                options->copyFrom(*own);
            Options* result = options.get();
            m_options.emplace(data, std::move(options));
            data->signalDeleted.connect(receiver, [this, entries](const Data* deleted) {
                auto found = m_options.find(deleted);
                if (found == m_options.end())
                    return;
                m_retired.push_back(std::move(found->second));
                m_options.erase(found);
                purgeRetired(entries());
            });
            return result;
        }

        template <typename Entry>
        void purgeRetired(const std::vector<Entry>& shown)
        {
            m_retired.erase(std::remove_if(m_retired.begin(), m_retired.end(),
                                           [&shown](const auto& options) {
                                               return std::none_of(shown.begin(), shown.end(), [&](const Entry& e) {
                                                   return e.second == options.get();
                                               });
                                           }),
                            m_retired.end());
        }

    private:
        std::unordered_map<const Data*, std::unique_ptr<Options>> m_options;
        std::vector<std::unique_ptr<Options>> m_retired;
    };
}
