/*
 * A repeating timer polls for the active modal widget, notes what it shows and then ends it as a
 * user would. A modal dialog runs an event loop of its own, so the timer still fires while the
 * code that opened the dialog is blocked.
 */
#include "tests/video/support/ModalAnswerer.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>

#include <gtest/gtest.h>

namespace Veltrano::Testing
{
    ModalAnswerer::ModalAnswerer(std::deque<int> answers) : m_answers(std::move(answers))
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] { answer(); });
        m_timer.start(5);
    }

    void ModalAnswerer::answer()
    {
        QWidget* widget = QApplication::activeModalWidget();
        if (!widget)
            return;
        Modal modal;
        modal.title = widget->windowTitle().toStdString();
        modal.flags = widget->windowFlags();
        modal.minimumSize = widget->minimumSize();
        if (auto* box = qobject_cast<QMessageBox*>(widget))
        {
            modal.isMessageBox = true;
            modal.text = box->text().toStdString();
            seen.push_back(modal);
            box->button(QMessageBox::Ok)->click();
            return;
        }
        auto* dialog = qobject_cast<QDialog*>(widget);
        // ASSERT_NE leaves the function on failure, which compiles only in one that returns void.
        ASSERT_NE(dialog, nullptr);
        auto* combo = dialog->findChild<QComboBox*>();
        ASSERT_NE(combo, nullptr);
        for (int i = 0; i < combo->count(); ++i)
            modal.items.push_back(combo->itemText(i).toStdString());
        seen.push_back(modal);
        // Only choosers use up answers. With {2, -1} the first chooser gets index 2, the second is
        // rejected, and so is each later one.
        const int position = m_answers.empty() ? -1 : m_answers.front();
        if (!m_answers.empty())
            m_answers.pop_front();
        if (position < 0)
        {
            dialog->reject();
            return;
        }
        combo->setCurrentIndex(position);
        for (QPushButton* button : dialog->findChildren<QPushButton*>())
            if (button->text() == "Ok")
                button->click();
    }
} // namespace Veltrano::Testing
