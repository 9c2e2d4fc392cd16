// GlVolumeRenderer: the volumes a volume view would render: pairs of (image set, 3D display options). The
// stand-in renders no volumes; it keeps the list (dropping a set destroyed while held, with a level-4 line) so
// that handlers and tests see what is shown. Neither is owned. GUI thread only.
#pragma once

#include "Host/signal/SignalReceiver.h"

#include <utility>
#include <vector>

namespace Veltrano
{
    class DisplayOptions3d;
    class SharedImageSet;

    class GlVolumeRenderer : public SignalReceiver
    {
    public:
        using Entry = std::pair<SharedImageSet*, DisplayOptions3d*>;

        GlVolumeRenderer();
        ~GlVolumeRenderer() override;

        const std::vector<Entry>& data() const { return m_data; }
        // Replaces the list. Entries with a null set are dropped.
        void setData(std::vector<Entry> data);

    private:
        void reconnect();

        std::vector<Entry> m_data;
    };
}
