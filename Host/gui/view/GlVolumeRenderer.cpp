// GlVolumeRenderer: the pair list and its deletion safety net.
#include "Host/gui/view/GlVolumeRenderer.h"

#include "Host/core/Log.h"
#include "Host/gui/view/GuiThread_p.h"
#include "Host/image/SharedImageSet.h"

#include <algorithm>

namespace Veltrano
{
    GlVolumeRenderer::GlVolumeRenderer() = default;

    GlVolumeRenderer::~GlVolumeRenderer()
    {
        disconnectAll();
    }

    void GlVolumeRenderer::setData(std::vector<Entry> data)
    {
        detail::checkGuiThread("GlVolumeRenderer::setData");
        // reconnect dereferences the set of each entry, so null sets must go first.
        data.erase(std::remove_if(data.begin(), data.end(), [](const Entry& e) { return !e.first; }), data.end());
        m_data = std::move(data);
        reconnect();
    }

    // Rebuilds the deletion connections from scratch to match m_data, so a set that has left the
    // list is no longer listened to.
    void GlVolumeRenderer::reconnect()
    {
        disconnectAll();
        for (const Entry& entry : m_data)
        {
            // Kept as the base pointer and used only to compare addresses; the handler does not
            // read the set being destroyed.
            const Data* set = entry.first;
            entry.first->signalDeleted.connect(this, [this, set](const Data*) {
                VELTRANO_LOG(4, "GUI", "GlVolumeRenderer: an image set was destroyed while the renderer still held "
                                       "it; it is dropped.");
                // A set may be listed more than once with different options; every pair that holds
                // it goes.
                m_data.erase(std::remove_if(m_data.begin(), m_data.end(),
                                            [set](const Entry& e) { return e.first == set; }),
                             m_data.end());
                reconnect();
            });
        }
    }
}
