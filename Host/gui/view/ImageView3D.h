// GUI::ImageView3D: a 3D view (a GlVolumeView) with 3D display options of its own for each data item it
// shows, made on first use from the item's own DisplayOptions3d when it has one and dropped when the item is
// deleted. GUI thread only.
#pragma once

#include "Host/gui/view/PerDataOptions.h"
#include "Host/gui/view/View.h"
#include "Host/signal/SignalReceiver.h"

#include <memory>

namespace Veltrano
{
    class DisplayOptions3d;
    class GlVolumeView;
}

namespace Veltrano::GUI
{
    class ImageView3D : public View, public SignalReceiver
    {
        Q_OBJECT

    public:
        explicit ImageView3D(std::shared_ptr<GL::Context> context = nullptr, QWidget* parent = nullptr);
        ~ImageView3D() override;

        GlVolumeView* volumeView() const;

        // This view's options for the item, made on first use; null for null data.
        DisplayOptions3d* displayOptions(Data* data);

    protected:
        void prepareRender() override;

    private:
        PerDataOptions<DisplayOptions3d> m_options;
    };
}
