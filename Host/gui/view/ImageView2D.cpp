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
            // Entries still drawn with these options leave the slice first.
            DisplayOptions2d* gone = found->second.get();
            auto entries = sliceView()->slice()->data();
            const auto before = entries.size();
            entries.erase(std::remove_if(entries.begin(), entries.end(),
                                         [gone](const GlSlice::Entry& e) { return e.second == gone; }),
                          entries.end());
            if (entries.size() != before)
            {
                VELTRANO_LOG(4, "GUI", "ImageView2D: the options of a deleted item were still in use; their images "
                                       "are dropped.");
                sliceView()->slice()->setData(std::move(entries));
            }
            m_options.erase(found);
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
}
