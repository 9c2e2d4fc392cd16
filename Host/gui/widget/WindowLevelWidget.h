// WindowLevelWidget: the two spin boxes editing an intensity window and level pair, shared by the 2D and 3D
// display options panels. Edits go straight into the bound parameters and ask the display to redraw. The
// parameters must outlive the panel or be unbound first. GUI thread only.
#pragma once

#include <QWidget>

class QDoubleSpinBox;

namespace Veltrano
{
    template <typename T>
    class Parameter;
    class SharedImageSet;
    namespace GUI
    {
        class DisplayBase;
        class View;
    }

    class WindowLevelWidget : public QWidget
    {
    public:
        ~WindowLevelWidget() override;

        SharedImageSet* images() const { return m_images; }
        GUI::View* view() const { return m_view; }

    protected:
        WindowLevelWidget(GUI::DisplayBase& display, GUI::View& view, QWidget* parent);

        // Null parameters disable the panel: there is nothing to edit.
        void bind(Parameter<double>* window, Parameter<double>* level, SharedImageSet* images);

    private:
        GUI::DisplayBase& m_display;
        GUI::View* m_view;
        Parameter<double>* m_windowParameter = nullptr;
        Parameter<double>* m_levelParameter = nullptr;
        SharedImageSet* m_images = nullptr;
        QDoubleSpinBox* m_window;
        QDoubleSpinBox* m_level;
    };
}
