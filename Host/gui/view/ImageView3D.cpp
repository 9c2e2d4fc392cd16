// GUI::ImageView3D: per-data 3D options.
#include "Host/gui/view/ImageView3D.h"

#include "Host/core/Log.h"
#include "Host/data/Data.h"
#include "Host/data/DisplayOptions3d.h"
#include "Host/gui/view/GlVolumeView.h"
#include "Host/gui/view/GuiThread_p.h"

namespace Veltrano::GUI
{
    ImageView3D::ImageView3D(std::shared_ptr<GL::Context> context, QWidget* parent)
        : View(std::make_unique<GlVolumeView>(GlView::VOLUME), std::move(context), parent)
    {
    }

    // Disconnecting first keeps the deletion slots from reaching m_options during teardown.
    // Emptying the volume view matters because its entries point at options that m_options frees
    // before the base class destroys the view.
    ImageView3D::~ImageView3D()
    {
        disconnectAll();
        volumeView()->vr()->setData({});
    }

    GlVolumeView* ImageView3D::volumeView() const
    {
        return static_cast<GlVolumeView*>(glView());
    }

    DisplayOptions3d* ImageView3D::displayOptions(Data* data)
    {
        detail::checkGuiThread("ImageView3D::displayOptions");
        // The lambda is kept by the deletion slot, which calls it again later to see what is shown
        // then.
        return m_options.get(data, this, [this]() -> const auto& { return volumeView()->vr()->data(); });
    }

    void ImageView3D::prepareRender()
    {
        m_options.purgeRetired(volumeView()->vr()->data());
    }
}
