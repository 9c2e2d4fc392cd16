/*
 * Connects the template matching panel to its algorithm and to the first 2D view. The template
 * list mirrors the algorithm's set row by row, with each item holding a raw pointer to its
 * template. Making a row current passes that template to the algorithm, then rebuilds the region
 * list, whose current row in turn places a cropping box in the view. Dragging the box travels back
 * as template pixel corners through setRegion. Algorithm signals come in through queued calls, so
 * widgets are touched on the GUI thread. Optionally a copy of the selected template stands in the
 * view in place of the live stream.
 */
#include "Stream/processing/ImageTemplateMatchingController.h"

#include "ui_ImageTemplateMatchingController.h"

#include "Host/gui/QtHelpers.h"
#include "Host/gui/app/ApplicationController.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Host/gui/view/ImageView2D.h"
#include "Host/gui/view/InteractiveCroppingBox.h"
#include "Host/gui/widget/DisplayWidgetMulti.h"
#include "Host/image/SharedImage.h"
#include "Host/image/SharedImageSet.h"
#include "Host/templatematch/ImageTemplate.h"
#include "Stream/core/ImageStream.h"
#include "Stream/gui/ImageStreamCache.h"
#include "Stream/processing/ImageTemplateMatchingAlgorithm.h"
#include "Stream/processing/ImageTemplateMatchingController_p.h"

#include <QAction>
#include <QInputEvent>
#include <QMenu>
#include <QSignalBlocker>

#include <algorithm>

namespace Veltrano
{
    namespace
    {
        // Selectable, editable and enabled: names are edited in place.
        constexpr Qt::ItemFlags kItemFlags = Qt::ItemFlags(35);

        const QString kFilter = QStringLiteral("Veltrano file (*.vlo)");

        // A null pointer counts as not contained, so callers may pass cachedSet() or a similar
        // pointer without testing it first.
        bool contains(const DataList& list, const Data* data)
        {
            return data && std::find(list.begin(), list.end(), data) != list.end();
        }

        // Without a stream the handle stays empty and cachedSet() is null. The tests through
        // contains() then fail and the view is left as it is.
        StreamSharedImageSet cacheHandle(ImageTemplateMatchingAlgorithm* algorithm)
        {
            if (algorithm && algorithm->stream())
                return ImageStreamCache::ref().image(algorithm->stream());
            return StreamSharedImageSet();
        }
    }

    ImageTemplateItem::ImageTemplateItem(ImageTemplate* imageTemplate)
        : QListWidgetItem(QString::fromStdString(imageTemplate ? imageTemplate->name : std::string()))
        , m_template(imageTemplate)
    {
    }

    // Returning true ends the event's delivery. Input events are swallowed while the predicate
    // holds; paint, resize and other events pass, so the list still redraws and rows can still be
    // changed from code.
    bool InputEventFilter::eventFilter(QObject* watched, QEvent* event)
    {
        if (dynamic_cast<QInputEvent*>(event) && m_predicate && m_predicate())
            return true;
        return QObject::eventFilter(watched, event);
    }

    // The view drops its pointer to the box before the box is destroyed. The view may be null,
    // since updateCroppingBox also builds a box when there is no 2D view.
    void CroppingBoxDeleter::operator()(InteractiveCroppingBox* box) const
    {
        if (view)
        {
            view->removeInteractiveObject(box);
            view->requestUpdate();
        }
        delete box;
    }

    void ShowInViewImageDeleter::operator()(SharedImageSet* set) const
    {
        // The view refers to the set without owning it, so a view still showing it is emptied
        // before the delete. Callers that want something visible afterwards must set it
        // themselves.
        if (view && contains(view->visibleData(), set))
            view->setVisibleData(DataList());
        delete set;
    }

    ImageTemplateMatchingController::ImageTemplateMatchingController(ImageTemplateMatchingAlgorithm* algorithm)
        : AlgorithmController(algorithm)
        , m_algorithm(algorithm)
        , m_ui(std::make_unique<Ui::ImageTemplateMatchingController>())
        , m_streamImage(cacheHandle(algorithm))
    {
        m_ui->setupUi(this);

        m_copyFromMenu = std::make_unique<QMenu>();
        // setMenu does not take ownership, hence the unique_ptr member that the destructor resets.
        m_ui->copyFromButton->setMenu(m_copyFromMenu.get());
        connect(m_copyFromMenu.get(), &QMenu::triggered, this, &ImageTemplateMatchingController::onCopyFromMenuTriggered);

        // On the viewport (mouse) and on the list itself (keys, which go to the focused list, not its viewport).
        ImageTemplateMatchingAlgorithm* matcher = m_algorithm;
        // The list widget owns the filter, so the filter goes in the QWidget base destructor,
        // after this class's members are gone. The predicate therefore holds a copy of the
        // algorithm pointer and does not capture the controller.
        auto* filter = new InputEventFilter([matcher] { return matcher->isMatching(); }, m_ui->templatesListWidget);
        m_ui->templatesListWidget->viewport()->installEventFilter(filter);
        m_ui->templatesListWidget->installEventFilter(filter);

        // Last, once the object is complete: these may run on the stream's thread at once, with the algorithm's
        // mutex held, so they only queue (calling back into the algorithm there would deadlock).
        m_algorithm->signalSelectedTemplateChanged.connect(this, [this](unsigned long index) {
            // The template index serves directly as the list row, which holds as long as both are
            // kept in the same order. The row change leads to selectImageTemplate, which is
            // ignored in matching mode, so the signal does not echo back.
            QMetaObject::invokeMethod(this, "setCurrentTemplateItemInvokable", Qt::QueuedConnection,
                                      Q_ARG(int, static_cast<int>(index)));
            // Queued after the row change because the menu leaves out the current row.
            QMetaObject::invokeMethod(this, "makeCopyFromMenu", Qt::QueuedConnection);
        });
        m_algorithm->signalSimilarityChanged.connect(this, [this](double similarity) {
            QMetaObject::invokeMethod(this, "updateCurrentSimilarity", Qt::QueuedConnection, Q_ARG(double, similarity));
        });
        m_algorithm->signalMatchingChanged.connect(this, [this](bool on) {
            QMetaObject::invokeMethod(this, "setAutoMatchCheckbox", Qt::QueuedConnection, Q_ARG(bool, on));
        });
    }

    ImageTemplateMatchingController::~ImageTemplateMatchingController()
    {
        // First: a handler running on the stream's thread finishes, and none starts while the panel goes.
        disconnectAll();
        m_copyFromMenu.reset();
        m_showInViewImage.reset();
        m_croppingImage.reset();
        m_croppingBox.reset();
        m_ui.reset();
    }

    // The buttons and check boxes use clicked, which Qt emits for user actions and not for
    // setChecked, so updating a box from code does not call back into the algorithm. The list
    // signals also fire for changes made by code, which is how user clicks, matching and the
    // functions below share the same handlers.
    void ImageTemplateMatchingController::init()
    {
        Ui::ImageTemplateMatchingController& ui = *m_ui;
        connect(ui.openButton, &QPushButton::clicked, this, &ImageTemplateMatchingController::onOpen);
        connect(ui.saveToButton, &QPushButton::clicked, this, &ImageTemplateMatchingController::onSaveTo);
        connect(ui.clearButton, &QPushButton::clicked, this, &ImageTemplateMatchingController::onClear);
        connect(ui.exportButton, &QPushButton::clicked, this, &ImageTemplateMatchingController::onExport);
        connect(ui.addTemplateButton, &QPushButton::clicked, this, &ImageTemplateMatchingController::onAddTemplate);
        connect(ui.deleteTemplateButton, &QPushButton::clicked, this, &ImageTemplateMatchingController::onDeleteTemplate);
        connect(ui.showCheckBox, &QCheckBox::clicked, this, &ImageTemplateMatchingController::onShowInView);
        connect(ui.autoMatchCheckBox, &QCheckBox::clicked, this, [this](bool on) { m_algorithm->setMatching(on); });
        connect(ui.addRegionButton, &QPushButton::clicked, this, &ImageTemplateMatchingController::onAddRegion);
        connect(ui.deleteRegionButton, &QPushButton::clicked, this, &ImageTemplateMatchingController::onDeleteRegion);
        connect(ui.templatesListWidget, &QListWidget::currentItemChanged, this,
                [this](QListWidgetItem* current, QListWidgetItem*) { onCurrentTemplateChanged(current); });
        connect(ui.templatesListWidget, &QListWidget::itemChanged, this,
                &ImageTemplateMatchingController::onTemplateItemChanged);
        connect(ui.regionsListWidget, &QListWidget::currentRowChanged, this,
                &ImageTemplateMatchingController::onCurrentRegionChanged);
        connect(ui.regionsListWidget, &QListWidget::itemChanged, this,
                &ImageTemplateMatchingController::onRegionItemChanged);
        // Comes after the connections: filling the list makes row 0 current, and the connected
        // handlers then select that template and fill the region list.
        if (!m_algorithm->imageTemplates().empty())
            fillListWidgets();
    }

    GUI::ImageView2D* ImageTemplateMatchingController::firstView2D() const
    {
        DisplayWidgetMulti* widget = display();
        return widget ? widget->view2D(0) : nullptr;
    }

    SharedImageSet* ImageTemplateMatchingController::cachedSet() const
    {
        return m_streamImage.get();
    }

    // Null for a null item as well as for one that is not an ImageTemplateItem.
    ImageTemplate* ImageTemplateMatchingController::templateOf(QListWidgetItem* item) const
    {
        auto* templateItem = dynamic_cast<ImageTemplateItem*>(item);
        return templateItem ? templateItem->imageTemplate() : nullptr;
    }

    // Turns a region's corners into distances from the image borders, the form the cropping box
    // takes. In an image 640 wide, an upper x of 600 becomes 640 - 600 = 40. The caller must have
    // checked that the region index is in range and that the template has an image;
    // onCroppingBoxChanged does the reverse conversion.
    std::pair<Eigen::Vector3i, Eigen::Vector3i> ImageTemplateMatchingController::offsetsOf(
        const ImageTemplate& imageTemplate, int region)
    {
        const ImageTemplate::Region& r = imageTemplate.regions[static_cast<size_t>(region)];
        const ImageDescriptor& d = imageTemplate.image()->descriptor();
        return {Eigen::Vector3i(r.lower.x(), r.lower.y(), 0),
                Eigen::Vector3i(d.width - r.upper.x(), d.height - r.upper.y(), 0)};
    }

    // Must follow any replacement of the algorithm's set, because the old items hold pointers into
    // the old one. For an empty set item(0) is null, which becomes row -1 and leaves nothing
    // current.
    void ImageTemplateMatchingController::fillListWidgets()
    {
        m_ui->templatesListWidget->clear();
        for (const auto& imageTemplate : m_algorithm->imageTemplates())
            addTemplateItem(new ImageTemplateItem(imageTemplate.get()));
        setCurrentTemplateItem(m_ui->templatesListWidget->item(0));
    }

    void ImageTemplateMatchingController::setCurrentTemplateItem(QListWidgetItem* item)
    {
        setCurrentTemplateItem(item ? m_ui->templatesListWidget->row(item) : -1);
    }

    // Qt emits no currentItemChanged when the row is already current, so the menu and the
    // similarity are refreshed here and not left to onCurrentTemplateChanged alone.
    void ImageTemplateMatchingController::setCurrentTemplateItem(int row)
    {
        setCurrentTemplateItemInvokable(row);
        makeCopyFromMenu();
        if (!m_algorithm->isMatching())
            m_algorithm->compute();
    }

    void ImageTemplateMatchingController::addTemplateItem(QListWidgetItem* item)
    {
        // Set before the item joins the list; on an item already in it, setFlags would emit
        // itemChanged and run the rename handler.
        item->setFlags(kItemFlags);
        m_ui->templatesListWidget->addItem(item);
        makeCopyFromMenu();
    }

    void ImageTemplateMatchingController::setCurrentTemplateItemInvokable(int row)
    {
        m_ui->templatesListWidget->setCurrentRow(row);
    }

    void ImageTemplateMatchingController::updateCurrentSimilarity(double similarity)
    {
        m_ui->similarityLabel->setText(QStringLiteral("Similarity: %1").arg(similarity));
    }

    void ImageTemplateMatchingController::setAutoMatchCheckbox(bool on)
    {
        // After the user's own click the box already has the value, so the queued signal changes
        // nothing; a mode set from elsewhere gets past the test.
        if (m_ui->autoMatchCheckBox->isChecked() != on)
            QtHelpers::setSilent(m_ui->autoMatchCheckBox, on);
    }

    // Each action carries the list row of its template, so the menu is valid only until rows or
    // the current row change. With templates A, B and C and B current, it offers A with row 0 and
    // C with row 2.
    void ImageTemplateMatchingController::makeCopyFromMenu()
    {
        m_copyFromMenu->clear();
        QListWidget* list = m_ui->templatesListWidget;
        const int current = list->currentRow();
        for (int row = 0; row < list->count(); ++row)
        {
            if (row == current)
                continue;
            QAction* action = m_copyFromMenu->addAction(list->item(row)->text());
            action->setData(row);
        }
    }

    // Runs for every change of the current row, whether by the user, by code or by matching. A
    // null item leaves the algorithm's selection alone and just refreshes the widgets.
    void ImageTemplateMatchingController::onCurrentTemplateChanged(QListWidgetItem* item)
    {
        m_ui->deleteTemplateButton->setEnabled(item != nullptr);
        m_ui->copyFromButton->setEnabled(m_ui->templatesListWidget->count() > 1);
        if (item)
        {
            // Has to precede setRegionsFromCurrentTemplate and showSelectedInView, since both ask
            // the algorithm for its selection and do not look at the list.
            m_algorithm->selectImageTemplate(templateOf(item));
            makeCopyFromMenu();
        }
        setRegionsFromCurrentTemplate();
        if (m_showInView)
            showSelectedInView(firstView2D());
    }

    void ImageTemplateMatchingController::setRegionsFromCurrentTemplate()
    {
        QListWidget* list = m_ui->regionsListWidget;
        list->clear();
        ImageTemplate* selected = m_algorithm->selectedImageTemplate();
        m_ui->addRegionButton->setEnabled(selected != nullptr);
        if (selected)
            for (const ImageTemplate::Region& region : selected->regions)
            {
                auto* item = new QListWidgetItem(QString::fromStdString(region.name));
                item->setFlags(kItemFlags);
                list->addItem(item);
            }
        // With at least one region this fires onCurrentRegionChanged, which brings up the cropping
        // box for the first one. In an empty list there is no row 0 and nothing becomes current.
        list->setCurrentRow(0);
        list->update();
    }

    // Qt emits itemChanged for any change to an item, not just for finished edits, so other rows
    // and unchanged names are filtered out before a rename is tried.
    void ImageTemplateMatchingController::onTemplateItemChanged(QListWidgetItem* item)
    {
        if (!item || item != m_ui->templatesListWidget->currentItem())
            return;
        ImageTemplate* imageTemplate = templateOf(item);
        if (!imageTemplate)
            return;
        const std::string name = item->text().toStdString();
        if (name == imageTemplate->name)
            return;
        // A refused name, such as one already in use, is replaced by the old one. That setText
        // fires itemChanged again, but the second pass finds the names equal and returns, so there
        // is no loop.
        if (!m_algorithm->renameSelectedImageTemplate(name))
            item->setText(QString::fromStdString(imageTemplate->name));
    }

    // The algorithm and the list both append, so the new item's row equals the template's index,
    // on which the matching signal relies.
    void ImageTemplateMatchingController::onAddTemplate()
    {
        ImageTemplate* imageTemplate = m_algorithm->addImageTemplate();
        if (!imageTemplate)
            return;
        auto* item = new ImageTemplateItem(imageTemplate);
        addTemplateItem(item);
        setCurrentTemplateItem(item);
    }

    void ImageTemplateMatchingController::onDeleteTemplate()
    {
        m_algorithm->deleteSelectedImageTemplate();
        ImageTemplate* selected = m_algorithm->selectedImageTemplate();
        QListWidget* list = m_ui->templatesListWidget;
        {
            // The list would make the next row current on its own and select that template; the algorithm's
            // choice (the template before the deleted one) is what becomes current below.
            const QSignalBlocker blocker(list);
            delete list->currentItem();
            // Ensures that the selection below is a real change of row. If A is deleted from A, B,
            // C, the list silently moves to B, which is also the algorithm's choice; without the
            // -1, making B current would emit nothing and the region list would still show A's
            // regions.
            list->setCurrentRow(-1);
        }
        QListWidgetItem* shown = nullptr;
        for (int row = 0; row < list->count(); ++row)
            if (templateOf(list->item(row)) == selected)
                shown = list->item(row);
        if (selected && shown)
            setCurrentTemplateItem(shown);
        else
            onCurrentTemplateChanged(nullptr);
    }

    void ImageTemplateMatchingController::onClear()
    {
        // The algorithm goes first, so handlers that run while the list empties find no selected
        // template in it.
        m_algorithm->clearImageTemplates();
        m_ui->templatesListWidget->clear();
    }

    void ImageTemplateMatchingController::onOpen()
    {
        const QString file = QtHelpers::getOpenFilename(this, QStringLiteral("ImageTemplateMatchingController/open"),
                                                        QStringLiteral("Open image template set..."), kFilter);
        // A cancelled chooser gives an empty path. The list is rebuilt in any case, which makes
        // its first template current again.
        m_algorithm->load(file.toStdString());
        fillListWidgets();
    }

    void ImageTemplateMatchingController::onSaveTo()
    {
        const QString file = QtHelpers::getSaveFilename(this, QStringLiteral("ImageTemplateMatchingController/saveTo"),
                                                        QStringLiteral("Save image template set to..."), kFilter);
        m_algorithm->saveTo(file.toStdString());
    }

    void ImageTemplateMatchingController::onExport()
    {
        // The set goes through a file in the temporary directory, which the application then opens
        // like any other; the set's own path is unchanged.
        const Filesystem::Path path = m_algorithm->saveToTemporary();
        if (path.empty() || !mainWindow() || !mainWindow()->applicationController())
            return;
        mainWindow()->applicationController()->openFile(path.string());
    }

    void ImageTemplateMatchingController::onAddRegion()
    {
        QListWidgetItem* current = m_ui->templatesListWidget->currentItem();
        if (!current)
            return;
        const std::string name = m_algorithm->addRegion();
        if (name.empty())
            return;
        QListWidget* list = m_ui->regionsListWidget;
        // With signals on, making the item current would run onCurrentRegionChanged. The new
        // region is (0, 0)-(0, 0), so for a 640 x 480 image its upper offsets would be 640 and
        // 480, a box of no size. The zero offsets passed below give a box around the whole image
        // instead; the region keeps its zero corners until that box changes.
        const bool wasBlocked = list->blockSignals(true);
        auto* item = new QListWidgetItem(QString::fromStdString(name));
        item->setFlags(kItemFlags);
        list->addItem(item);
        list->setCurrentItem(item);
        ImageTemplate* imageTemplate = templateOf(current);
        updateCroppingBox(imageTemplate ? imageTemplate->image() : nullptr, Eigen::Vector3i::Zero(),
                          Eigen::Vector3i::Zero());
        // Done by hand because the blocked handler would otherwise have enabled it.
        m_ui->deleteRegionButton->setEnabled(true);
        list->blockSignals(wasBlocked);
    }

    void ImageTemplateMatchingController::onDeleteRegion()
    {
        QListWidget* list = m_ui->regionsListWidget;
        const int row = list->currentRow();
        if (row == -1)
            return;
        m_algorithm->deleteRegion(static_cast<unsigned>(row));
        delete list->item(row);
        if (list->count() > 0)
            list->setCurrentRow(0);
    }

    // A row of -1, a template without an image or a row beyond the template's regions removes the
    // box and disables deletion. The range test matters because offsetsOf indexes the regions
    // unchecked.
    void ImageTemplateMatchingController::onCurrentRegionChanged(int row)
    {
        QListWidgetItem* current = m_ui->templatesListWidget->currentItem();
        ImageTemplate* imageTemplate = current ? templateOf(current) : nullptr;
        if (row != -1 && imageTemplate && imageTemplate->image() &&
            static_cast<size_t>(row) < imageTemplate->regions.size())
        {
            m_ui->deleteRegionButton->setEnabled(true);
            const auto [lower, upper] = offsetsOf(*imageTemplate, row);
            updateCroppingBox(imageTemplate->image(), lower, upper);
            return;
        }
        m_ui->deleteRegionButton->setEnabled(false);
        m_croppingBox.reset();
    }

    // The list row doubles as the region index in the template, so the region list must keep the
    // order of the template's regions.
    void ImageTemplateMatchingController::onRegionItemChanged(QListWidgetItem* item)
    {
        QListWidget* list = m_ui->regionsListWidget;
        if (!item || item != list->currentItem())
            return;
        m_algorithm->renameRegion(static_cast<unsigned>(list->row(item)), item->text().toStdString());
    }

    void ImageTemplateMatchingController::onCopyFromMenuTriggered(QAction* action)
    {
        if (!action)
            return;
        QListWidgetItem* source = m_ui->templatesListWidget->item(action->data().toInt());
        if (!source)
            return;
        m_algorithm->copyRegionsFrom(templateOf(source));
        // The copies are appended in the algorithm alone, so the list is rebuilt from the
        // template; this makes its first region current, not the first copy.
        setRegionsFromCurrentTemplate();
    }

    // Places the box on a private copy of the image, kept in m_croppingImage. An existing box is
    // reused and moved, except when both offsets are zero: that means the whole image, and a new
    // box is built. To force a new box for other offsets, the caller resets m_croppingBox first,
    // as showSelectedInView does.
    void ImageTemplateMatchingController::updateCroppingBox(const MemImage* image, const Eigen::Vector3i& lower,
                                                            const Eigen::Vector3i& upper)
    {
        if (!image)
            return;
        std::unique_ptr<MemImage> copy = image->clone();
        if (!copy)
            return;
        m_croppingImage = std::make_unique<SharedImage>(std::move(copy));
        const bool whole = lower.isZero() && upper.isZero();
        if (!m_croppingBox || whole)
        {
            GUI::ImageView2D* view = firstView2D();
            m_croppingBox = std::unique_ptr<InteractiveCroppingBox, CroppingBoxDeleter>(
                new InteractiveCroppingBox(m_croppingImage.get(), lower, upper), CroppingBoxDeleter{view});
            m_croppingBox->signalChanged.connect(this, [this] { onCroppingBoxChanged(); });
            if (view)
                view->addInteractiveObject(m_croppingBox.get());
        }
        if (!whole)
            m_croppingBox->update(m_croppingImage.get(), lower, upper);
        if (DisplayWidgetMulti* widget = display())
            widget->update();
    }

    // Carries a change of the box back to the current region. The box reports border offsets while
    // setRegion wants corners, so for a width of 640 an upper offset of 40 becomes x = 600.
    // Without a current region the box still moves but nothing is stored.
    void ImageTemplateMatchingController::onCroppingBoxChanged()
    {
        if (!m_croppingBox || !m_croppingImage)
            return;
        const auto [lower, upper] = m_croppingBox->cropOffsets(m_croppingImage.get());
        m_croppingBox->update(m_croppingImage.get(), lower, upper);
        const int row = m_ui->regionsListWidget->currentRow();
        if (row < 0)
            return;
        const ImageDescriptor d = m_croppingImage->descriptor();
        m_algorithm->setRegion(static_cast<unsigned>(row), lower,
                               Eigen::Vector3i(d.width - upper.x(), d.height - upper.y(), d.slices - upper.z()));
    }

    // Serves the check box and also onSelectedDataChanged, which calls it with the stored mode to
    // apply that mode again. Switching on does nothing if the template copy is already visible;
    // switching off leaves a view that shows other data untouched.
    void ImageTemplateMatchingController::onShowInView(bool on)
    {
        GUI::ImageView2D* view = firstView2D();
        if (!view)
            return;
        m_showInView = on;
        const bool showsOwn = m_showInViewImage && contains(view->visibleData(), m_showInViewImage.get());
        if (on)
        {
            if (!showsOwn)
                showSelectedInView(view);
            return;
        }
        if (showsOwn)
        {
            // The deleter empties the view here, and the stream's cached set, if there is one,
            // then fills it.
            m_showInViewImage.reset();
            if (SharedImageSet* cached = cachedSet())
                view->setVisibleData(DataList{cached});
        }
    }

    // Replaces the view's content only if it shows the stream's cached set or an earlier template
    // copy, so data the user put there from elsewhere stays.
    void ImageTemplateMatchingController::showSelectedInView(GUI::ImageView2D* view)
    {
        if (!view)
            return;
        const DataList shown = view->visibleData();
        // Must be worked out before m_showInViewImage is reset below, as afterwards it would
        // always be false and the stream would not come back.
        const bool showsOwn = m_showInViewImage && contains(shown, m_showInViewImage.get());
        if (!contains(shown, cachedSet()) && !showsOwn)
            return;
        ImageTemplate* selected = m_algorithm->selectedImageTemplate();
        if (!selected || !selected->image())
        {
            m_showInViewImage.reset();
            // Nothing to show instead: the live stream comes back rather than an empty view.
            if (showsOwn && cachedSet())
                view->setVisibleData(DataList{cachedSet()});
            return;
        }
        // The view gets its own copy, so the template can be deleted or replaced while the image
        // is displayed.
        std::unique_ptr<MemImage> copy = selected->image()->clone();
        if (!copy)
            return;
        auto set = std::make_unique<SharedImageSet>(selected->name);
        set->add(std::make_unique<SharedImage>(std::move(copy)));
        // The assignment destroys the previous copy, whose deleter empties the view if it was
        // showing. The new set therefore becomes visible only in the step after this. Ownership is
        // handed over by release() because the two unique_ptr types have different deleters.
        m_showInViewImage = std::unique_ptr<SharedImageSet, ShowInViewImageDeleter>(set.release(),
                                                                                   ShowInViewImageDeleter{view});
        view->setVisibleData(DataList{m_showInViewImage.get()});
        const int row = m_ui->regionsListWidget->currentRow();
        if (row != -1 && static_cast<size_t>(row) < selected->regions.size())
        {
            // Without the reset, updateCroppingBox would move the existing box; now it builds a
            // new one and adds it to the view after the data has changed.
            m_croppingBox.reset();
            const auto [lower, upper] = offsetsOf(*selected, row);
            updateCroppingBox(m_showInViewImage->mem(0), lower, upper);
        }
    }

    // Ties the box to the stream: selecting either the cached image set or the stream itself
    // counts. Otherwise the box is taken out of the view but not destroyed, so it can be added
    // again when the stream is next selected.
    void ImageTemplateMatchingController::onSelectedDataChanged(const DataList& selection)
    {
        const bool selected = contains(selection, cachedSet()) ||
                              (m_algorithm->stream() && contains(selection, m_algorithm->stream()));
        GUI::ImageView2D* view = firstView2D();
        if (m_croppingBox)
        {
            if (!selected)
            {
                if (view)
                    view->removeInteractiveObject(m_croppingBox.get());
                return;
            }
            if (view)
                view->addInteractiveObject(m_croppingBox.get());
            onShowInView(m_showInView);
            return;
        }
        if (selected)
            onShowInView(m_showInView);
    }
}
