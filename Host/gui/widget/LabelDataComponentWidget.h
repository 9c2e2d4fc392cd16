// LabelDataComponentWidget: the panel listing the labels of a label map (value and name), with a check box per
// label for its visibility, written straight into the component. visibilityMode is the host's choice of
// where the visibility applies (0: 2D views, 1: 3D views); it is kept only. The component must outlive the
// panel or be replaced first. GUI thread only.
#pragma once

#include <QWidget>

class QListWidget;

namespace Veltrano
{
    class LabelDataComponent;
    class SharedImageSet;
    namespace GUI
    {
        class DisplayBase;
    }

    class LabelDataComponentWidget : public QWidget
    {
    public:
        LabelDataComponentWidget(GUI::DisplayBase& display, int visibilityMode, QWidget* parent = nullptr);
        ~LabelDataComponentWidget() override;

        // The labels to show, the set they belong to and the index of its image (-1: the focused one).
        void setReferenceData(LabelDataComponent* labels, SharedImageSet* images, int index);

        int visibilityMode() const { return m_visibilityMode; }
        LabelDataComponent* labels() const { return m_labels; }
        SharedImageSet* images() const { return m_images; }
        int index() const { return m_index; }
        QListWidget* list() const { return m_list; }

    private:
        void refresh();

        GUI::DisplayBase& m_display;
        int m_visibilityMode;
        LabelDataComponent* m_labels = nullptr;
        SharedImageSet* m_images = nullptr;
        int m_index = -1;
        QListWidget* m_list;
        bool m_refreshing = false;
    };
}
