// ImageTemplateMatchingController: the panel of an ImageTemplateMatchingAlgorithm. It opens, saves, clears and
// exports template sets, takes templates from the live image, names and deletes them, switches "Lock on best
// match" (the algorithm's matching mode), shows the similarity, edits the selected template's regions with a
// crop box in the first 2D view, and can show the selected template's image in that view instead of the
// stream.
// GUI thread only. The algorithm's three signals may come from the stream's thread with the algorithm's mutex
// held: their handlers only queue invocations of this panel's invokable methods, and the destructor cuts them
// before anything else goes. The panel keeps a handle on the stream's cached image set (the set the views show
// for the stream) from construction to destruction.
#pragma once

#include "Host/gui/controller/AlgorithmController.h"
#include "Stream/gui/StreamSharedImageSet.h"

#include <Eigen/Core>

#include <QPointer>
#include <QWidget>

#include <memory>

class QAction;
class QListWidgetItem;
class QMenu;

namespace Ui
{
    class ImageTemplateMatchingController;
}

namespace Veltrano
{
    class ImageTemplate;
    class ImageTemplateMatchingAlgorithm;
    class InteractiveCroppingBox;
    class MemImage;
    class SharedImage;
    class SharedImageSet;
    namespace GUI
    {
        class ImageView2D;
        class View;
    }

    // Takes the crop box out of the view it was added to, asks that view for a redraw, and destroys the box.
    struct CroppingBoxDeleter
    {
        QPointer<GUI::View> view;
        void operator()(InteractiveCroppingBox* box) const;
    };

    // Empties the view when it shows the set, then destroys the set.
    struct ShowInViewImageDeleter
    {
        QPointer<GUI::ImageView2D> view;
        void operator()(SharedImageSet* set) const;
    };

    class ImageTemplateMatchingController : public QWidget, public AlgorithmController
    {
        Q_OBJECT

    public:
        explicit ImageTemplateMatchingController(ImageTemplateMatchingAlgorithm* algorithm);
        ~ImageTemplateMatchingController() override;

        ImageTemplateMatchingAlgorithm* algorithm() const { return m_algorithm; }

        // Connects the widgets and fills the lists when the algorithm already has templates.
        void init() override;
        // The stream counts as selected when the selection holds the stream or its cached image set: while it
        // is not, the crop box leaves the view.
        void onSelectedDataChanged(const DataList& selection) override;

        // For inspection: the current crop box, the template image shown in the view, the copy-from menu; null
        // when there is none.
        InteractiveCroppingBox* croppingBox() const { return m_croppingBox.get(); }
        SharedImageSet* showInViewImage() const { return m_showInViewImage.get(); }
        QMenu* copyFromMenu() const { return m_copyFromMenu.get(); }

    public slots:
        void onOpen();
        void onSaveTo();
        void onClear();
        void onExport();
        void onAddTemplate();
        void onDeleteTemplate();
        void onShowInView(bool on);
        void onAddRegion();
        void onDeleteRegion();
        void onCurrentTemplateChanged(QListWidgetItem* item);
        void onTemplateItemChanged(QListWidgetItem* item);
        void onCurrentRegionChanged(int row);
        void onRegionItemChanged(QListWidgetItem* item);
        void onCopyFromMenuTriggered(QAction* action);

    public:
        // Makes the row current in the templates list (-1 clears it).
        Q_INVOKABLE void setCurrentTemplateItemInvokable(int row);
        // Shows "Similarity: " and the value.
        Q_INVOKABLE void updateCurrentSimilarity(double similarity);
        // Sets "Lock on best match" without telling the algorithm.
        Q_INVOKABLE void setAutoMatchCheckbox(bool on);
        // One action per template other than the current one; its data is the template's row.
        Q_INVOKABLE void makeCopyFromMenu();

    protected:
        void fillListWidgets();
        void setRegionsFromCurrentTemplate();
        void showSelectedInView(GUI::ImageView2D* view);
        // Makes the crop box measure a copy of the image; all-zero offsets make a fresh box over the whole image.
        void updateCroppingBox(const MemImage* image, const Eigen::Vector3i& lower, const Eigen::Vector3i& upper);
        // Makes the item (or the row) current, and computes the similarity of the new selection outside
        // matching mode.
        void setCurrentTemplateItem(QListWidgetItem* item);
        void setCurrentTemplateItem(int row);
        // Sets the item's flags, appends it and rebuilds the copy-from menu.
        void addTemplateItem(QListWidgetItem* item);

    private:
        // The user moved the crop box.
        void onCroppingBoxChanged();
        GUI::ImageView2D* firstView2D() const;
        SharedImageSet* cachedSet() const;
        ImageTemplate* templateOf(QListWidgetItem* item) const;
        // The region's offsets from the template image's borders.
        static std::pair<Eigen::Vector3i, Eigen::Vector3i> offsetsOf(const ImageTemplate& imageTemplate, int region);

        ImageTemplateMatchingAlgorithm* m_algorithm;
        std::unique_ptr<Ui::ImageTemplateMatchingController> m_ui;
        std::unique_ptr<InteractiveCroppingBox, CroppingBoxDeleter> m_croppingBox;
        std::unique_ptr<SharedImage> m_croppingImage;
        bool m_showInView = false;
        std::unique_ptr<SharedImageSet, ShowInViewImageDeleter> m_showInViewImage;
        std::unique_ptr<QMenu> m_copyFromMenu;
        StreamSharedImageSet m_streamImage;
    };
}
