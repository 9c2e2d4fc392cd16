// GUI::ImageView2D: per-data options and the fit of the scale.
#include "Host/gui/view/ImageView2D.h"

#include "Host/core/Log.h"
#include "Host/data/Data.h"
#include "Host/data/DisplayOptions2d.h"
#include "Host/gui/view/GlSliceView.h"
#include "Host/gui/view/GuiThread_p.h"
#include "Host/image/SharedImageSet.h"

#include <algorithm>

namespace Veltrano::GUI
{
    ImageView2D::ImageView2D(std::shared_ptr<GL::Context> context, QWidget* parent)
        : View(std::make_unique<GlSliceView>(), std::move(context), parent)
    {
    }

    ImageView2D::~ImageView2D()
    {
        disconnectAll();
        // The slice must not keep pointers to options that go with this view.
        sliceView()->slice()->setData({});
    }

    GlSliceView* ImageView2D::sliceView() const
    {
        return static_cast<GlSliceView*>(glView());
    }

    DisplayOptions2d* ImageView2D::displayOptions(Data* data)
    {
        detail::checkGuiThread("ImageView2D::displayOptions");
        if (!data)
            return nullptr;
        auto it = m_options.find(data);
        if (it != m_options.end())
            return it->second.get();
        auto options = std::make_unique<DisplayOptions2d>();
        if (auto* own = data->components().get<DisplayOptions2d>())
            options->copyFrom(*own);
        DisplayOptions2d* result = options.get();
        m_options.emplace(data, std::move(options));
        data->signalDeleted.connect(this, [this](const Data* deleted) {
            auto found = m_options.find(deleted);
            if (found == m_options.end())
                return;
            // The item's handler may take its images out after this slot (slots run in connection order):
            // the options stay until nothing shown uses them any more.
            m_retired.push_back(std::move(found->second));
            m_options.erase(found);
            purgeRetired();
        });
        return result;
    }

    void ImageView2D::updateScale()
    {
        detail::checkGuiThread("ImageView2D::updateScale");
        for (const auto& entry : sliceView()->slice()->data())
            if (auto image = entry.first->getShared(-1))
            {
                const Eigen::Vector3d extent = image->descriptor().extent();
                if (extent.x() <= 0 || extent.y() <= 0)
                    return;
                sliceView()->setScale(std::min(std::max(1, width()) / extent.x(),
                                               std::max(1, height()) / extent.y()));
                requestUpdate();
                return;
            }
    }

    double ImageView2D::scale() const
    {
        return sliceView()->scale();
    }

    void ImageView2D::prepareRender()
    {
        purgeRetired();
    }

    void ImageView2D::purgeRetired()
    {
        const auto& entries = sliceView()->slice()->data();
        m_retired.erase(std::remove_if(m_retired.begin(), m_retired.end(),
                                       [&entries](const auto& options) {
                                           return std::none_of(entries.begin(), entries.end(), [&](const auto& e) {
                                               return e.second == options.get();
                                           });
                                       }),
                        m_retired.end());
    }
}
