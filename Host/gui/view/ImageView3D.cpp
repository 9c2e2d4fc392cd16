// GUI::ImageView3D: per-data 3D options.
#include "Host/gui/view/ImageView3D.h"

#include "Host/core/Log.h"
#include "Host/data/Data.h"
#include "Host/data/DisplayOptions3d.h"
#include "Host/gui/view/GlVolumeView.h"
#include "Host/gui/view/GuiThread_p.h"

#include <algorithm>

namespace Veltrano::GUI
{
    ImageView3D::ImageView3D(std::shared_ptr<GL::Context> context, QWidget* parent)
        : View(std::make_unique<GlVolumeView>(GlView::VOLUME), std::move(context), parent)
    {
    }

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
        if (!data)
            return nullptr;
        auto it = m_options.find(data);
        if (it != m_options.end())
            return it->second.get();
        auto options = std::make_unique<DisplayOptions3d>();
        if (auto* own = data->components().get<DisplayOptions3d>())
            options->copyFrom(*own);
        DisplayOptions3d* result = options.get();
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

    void ImageView3D::prepareRender()
    {
        purgeRetired();
    }

    void ImageView3D::purgeRetired()
    {
        const auto& entries = volumeView()->vr()->data();
        m_retired.erase(std::remove_if(m_retired.begin(), m_retired.end(),
                                       [&entries](const auto& options) {
                                           return std::none_of(entries.begin(), entries.end(), [&](const auto& e) {
                                               return e.second == options.get();
                                           });
                                       }),
                        m_retired.end());
    }
}
