// GlSlice: the pair list and the connections that keep it honest.
#include "Host/gui/view/GlSlice.h"

#include "Host/core/Log.h"
#include "Host/data/DisplayOptions2d.h"
#include "Host/gui/view/GuiThread_p.h"
#include "Host/image/SharedImageSet.h"

#include <algorithm>

namespace Veltrano
{
    GlSlice::GlSlice() = default;

    GlSlice::~GlSlice()
    {
        // The connected callbacks capture this, so they are cut before the members go.
        disconnectAll();
    }

    void GlSlice::setData(std::vector<Entry> data)
    {
        detail::checkGuiThread("GlSlice::setData");
        // Null sets must go before reconnect, which dereferences the set. Null options may stay.
        data.erase(std::remove_if(data.begin(), data.end(), [](const Entry& e) { return !e.first; }), data.end());
        m_data = std::move(data);
        reconnect();
        if (m_changed)
            m_changed();
    }

    void GlSlice::reconnect()
    {
        // Starts from no connections, so a set that stays in the list is not connected twice.
        disconnectAll();
        for (const Entry& entry : m_data)
        {
            // Serves as an address to compare with; all pairs holding this set are dropped, even
            // if it is listed twice.
            const Data* set = entry.first;
            entry.first->signalDeleted.connect(this, [this, set](const Data*) {
                VELTRANO_LOG(4, "GUI", "GlSlice: an image set was destroyed while the slice still held it; it is "
                                       "dropped.");
                m_data.erase(std::remove_if(m_data.begin(), m_data.end(),
                                            [set](const Entry& e) { return e.first == set; }),
                             m_data.end());
                // Matches the connections to the shortened list, so that options left without a
                // pair no longer ask for redraws.
                reconnect();
                if (m_changed)
                    m_changed();
            });
            if (entry.second)
                entry.second->signalParametersChanged.connect(this, [this] {
                    if (m_changed)
                        m_changed();
                });
        }
    }
}
