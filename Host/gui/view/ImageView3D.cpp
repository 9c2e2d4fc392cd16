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
            DisplayOptions3d* gone = found->second.get();
            auto entries = volumeView()->vr()->data();
            const auto before = entries.size();
            entries.erase(std::remove_if(entries.begin(), entries.end(),
                                         [gone](const GlVolumeRenderer::Entry& e) { return e.second == gone; }),
                          entries.end());
            if (entries.size() != before)
            {
                VELTRANO_LOG(4, "GUI", "ImageView3D: the options of a deleted item were still in use; their volumes "
                                       "are dropped.");
                volumeView()->vr()->setData(std::move(entries));
            }
            m_options.erase(found);
        });
        return result;
    }
}
