// ColorPickerWidget: shows a colour as a swatch with its text and lets the user pick another (a colour dialog
// from the swatch button), with an opacity slider that can be hidden. An invalid QColor shows as unset.
// colorChanged fires for every colour set through the dialog, setColor or the slider, changed or not, as a
// user pick would. GUI thread only.
#pragma once

#include <QColor>
#include <QWidget>

class QPushButton;
class QSlider;

namespace Veltrano
{
    class ColorPickerWidget : public QWidget
    {
        Q_OBJECT

    public:
        explicit ColorPickerWidget(QWidget* parent = nullptr);
        ~ColorPickerWidget() override;

        QColor color() const { return m_color; }
        // Shows the colour without announcing it (programmatic).
        void setColor(const QColor& color);
        // Shows the colour and announces it, as a pick by the user.
        void pickColor(const QColor& color);

        void setOpacitySliderVisible(bool visible);
        bool isOpacitySliderVisible() const;

    signals:
        void colorChanged(const QColor& color);

    private:
        void refresh();

        QColor m_color;
        QPushButton* m_button;
        QSlider* m_opacity;
    };
}
