// GUI::ImageView2D: per-data options and the fit of the scale.
#include "Host/gui/view/ImageView2D.h"

#include "Host/core/Log.h"
#include "Host/data/Data.h"
#include "Host/data/DisplayOptions2d.h"
#include "Host/gui/view/GlSliceView.h"
#include "Host/gui/view/GuiThread_p.h"
#include "Host/image/SharedImageSet.h"

namespace Veltrano::GUI
{
    ImageView2D::ImageView2D(std::shared_ptr<GL::Context> context, QWidget* parent)
        : View(std::make_unique<GlSliceView>(), std::move(context), parent)
    {
    }

    // m_options is a member of this class and is destroyed before the base class that was given
    // the GL view, so the slice would outlive the options it points to.
    ImageView2D::~ImageView2D()
    {
        disconnectAll();
        // The slice must not keep pointers to options that go with this view.
        sliceView()->slice()->setData({});
    }

    GlSliceView* ImageView2D::sliceView() const
    {
        // The cast holds because the constructor hands the base class a GlSliceView.
        return static_cast<GlSliceView*>(glView());
    }

    DisplayOptions2d* ImageView2D::displayOptions(Data* data)
    {
        detail::checkGuiThread("ImageView2D::displayOptions");
        // The lambda lets the option store look up what the slice shows at that moment, by
        // reference and without a copy.
        return m_options.get(data, this, [this]() -> const auto& { return sliceView()->slice()->data(); });
    }

    void ImageView2D::updateScale()
    {
        detail::checkGuiThread("ImageView2D::updateScale");
        // Sets without an image are skipped, and the first one with an image decides. If its
        // extent is not positive, the search ends and the scale stays as it was. The zoom mode is
        // not consulted here.
        for (const auto& entry : sliceView()->slice()->data())
            if (auto image = entry.first->getShared(-1))
            {
                const Eigen::Vector3d extent = image->descriptor().extent();
                if (extent.x() <= 0 || extent.y() <= 0)
                    return;
                // The smaller ratio keeps the image uncut: 200 x 100 mm in 800 x 600 pixels gives
                // min(4, 6) = 4, which fills the width and 400 pixels of the height.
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
        // Options of deleted items are released here, before drawing, and the slice's list tells
        // which are still in use.
        m_options.purgeRetired(sliceView()->slice()->data());
    }

    DataList ImageView2D::visibleData() const
    {
        DataList out;
        for (const auto& entry : sliceView()->slice()->data())
            out.add(entry.first);
        return out;
    }

    void ImageView2D::setVisibleData(const DataList& data)
    {
        detail::checkGuiThread("ImageView2D::setVisibleData");
        std::vector<GlSlice::Entry> entries;
        // Items of other kinds are ignored. Each set is paired with this view's own options, made
        // here on first use, so changing them does not touch the item's own.
        for (SharedImageSet* set : data.getAll<SharedImageSet>())
            entries.emplace_back(set, displayOptions(set));
        sliceView()->slice()->setData(std::move(entries));
        requestUpdate();
    }
}
