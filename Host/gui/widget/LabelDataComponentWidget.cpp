// LabelDataComponentWidget: one checkable row per label.
#include "Host/gui/widget/LabelDataComponentWidget.h"

#include "Host/data/LabelDataComponent.h"
#include "Host/gui/view/DisplayBase.h"

#include <QListWidget>
#include <QVBoxLayout>

namespace Veltrano
{
    LabelDataComponentWidget::LabelDataComponentWidget(GUI::DisplayBase& display, int visibilityMode,
                                                       QWidget* parent)
        : QWidget(parent), m_display(display), m_visibilityMode(visibilityMode), m_list(new QListWidget(this))
    {
        m_list->setObjectName("labels");
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(m_list);
        connect(m_list, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) {
            // itemChanged also fires for the flags and check states that refresh sets, and those
            // must not be written back as user edits.
            if (m_refreshing || !m_labels)
                return;
            // refresh adds one row per label in label order, so the row is the label's index. The
            // bounds check covers a component whose labels have become fewer since the list was
            // filled.
            const int row = m_list->row(item);
            auto labels = m_labels->labels();
            if (row < 0 || row >= static_cast<int>(labels.size()))
                return;
            labels[static_cast<size_t>(row)].visible = item->checkState() == Qt::Checked;
            // The edit is made on a copy of the labels, so it takes effect only when the whole
            // list is set again; the redraw is requested after that.
            m_labels->setLabels(labels);
            m_display.update();
        });
    }

    LabelDataComponentWidget::~LabelDataComponentWidget() = default;

    void LabelDataComponentWidget::setReferenceData(LabelDataComponent* labels, SharedImageSet* images, int index)
    {
        m_labels = labels;
        m_images = images;
        m_index = index;
        refresh();
    }

    void LabelDataComponentWidget::refresh()
    {
        // Stays set until the last row is complete. Each item is already in the list when its
        // flags and check state are set, so the slot would otherwise call setLabels during the
        // loop over the labels.
        m_refreshing = true;
        m_list->clear();
        if (m_labels)
            for (const auto& label : m_labels->labels())
            {
                auto* item = new QListWidgetItem(QString("%1: %2").arg(label.value).arg(
                                                     QString::fromStdString(label.name)),
                                                 m_list);
                item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
                item->setCheckState(label.visible ? Qt::Checked : Qt::Unchecked);
            }
        m_refreshing = false;
    }
}
