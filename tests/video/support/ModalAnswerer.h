// Answers the modal widgets that appear while it lives, on the GUI thread's event loop (a 5 ms timer): a
// chooser (a QDialog with a combo box and an "Ok" button) gets the next scripted position (-1, or none left: the
// chooser is closed), a message box its OK button. Records what each one showed. Create and destroy it on the
// GUI thread, around the call that opens the modal widgets.
#pragma once

#include <QSize>
#include <QTimer>
#include <Qt>

#include <deque>
#include <string>
#include <vector>

namespace Veltrano::Testing
{
    // What a modal widget showed.
    struct Modal
    {
        std::string title;
        std::vector<std::string> items;  // a chooser's
        std::string text;                // a message box's
        bool isMessageBox = false;
        Qt::WindowFlags flags;
        QSize minimumSize;
    };

    class ModalAnswerer
    {
    public:
        explicit ModalAnswerer(std::deque<int> answers);

        std::vector<Modal> seen;

    private:
        void answer();

        std::deque<int> m_answers;
        QTimer m_timer;
    };
} // namespace Veltrano::Testing
