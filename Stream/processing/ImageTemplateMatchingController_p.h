// Internal to ImageTemplateMatchingController: the list item of a template and the filter that keeps the user
// from changing the current template while matching mode chooses it.
#pragma once

#include <QEvent>
#include <QListWidgetItem>
#include <QObject>

#include <functional>
#include <string>

namespace Veltrano
{
    class ImageTemplate;

    // Shows the template's name and keeps the template.
    class ImageTemplateItem : public QListWidgetItem
    {
    public:
        explicit ImageTemplateItem(ImageTemplate* imageTemplate);
        ImageTemplate* imageTemplate() const { return m_template; }

    private:
        ImageTemplate* m_template;
    };

    // Swallows input events (mouse, keys, wheel, touch) while the predicate holds; lets everything else pass.
    class InputEventFilter : public QObject
    {
    public:
        InputEventFilter(std::function<bool()> predicate, QObject* parent)
            : QObject(parent), m_predicate(std::move(predicate))
        {
        }

        bool eventFilter(QObject* watched, QEvent* event) override;

    private:
        std::function<bool()> m_predicate;
    };
}
