// GlSlice: the images a slice view draws: pairs of (image set, 2D display options), drawn in order, each set's
// current image as a textured quad with its options' window and level. The slice follows the sets and options
// it holds: a set destroyed while held is dropped with a level-4 line, and a change of the options asks the
// view to redraw. Neither is owned. GUI thread only.
#pragma once

#include "Host/signal/SignalReceiver.h"

#include <functional>
#include <utility>
#include <vector>

namespace Veltrano
{
    class DisplayOptions2d;
    class SharedImageSet;

    class GlSlice : public SignalReceiver
    {
    public:
        using Entry = std::pair<SharedImageSet*, DisplayOptions2d*>;

        GlSlice();
        ~GlSlice() override;

        const std::vector<Entry>& data() const { return m_data; }
        // Replaces the list. Entries with a null set are dropped.
        void setData(std::vector<Entry> data);

        // GlSliceView's redraw request.
        void setChangeCallback(std::function<void()> callback) { m_changed = std::move(callback); }

    private:
        void reconnect();

        std::vector<Entry> m_data;
        std::function<void()> m_changed;
    };
}
