// QtHelpers: the scripted dialogs' queue, record and remembered directories.
#include "Host/gui/QtHelpers.h"

#include "Host/gui/widget/Vec3Widget.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QPixmap>

#include <atomic>

#include <QFileInfo>

#include <deque>
#include <map>
#include <mutex>

namespace Veltrano::QtHelpers
{
    namespace
    {
        // One mutex guards the three containers together, so that taking an answer, remembering
        // its directory and recording the question happen as one step for other threads.
        struct DialogScript
        {
            std::mutex mutex;
            std::deque<QString> answers;          // guarded by mutex
            std::vector<DialogRecord> records;    // guarded by mutex
            std::map<QString, QString> lastDirs;  // guarded by mutex
        };

        // The function-local static is built on the first call, and C++ makes that first call
        // thread-safe. The reference comes back unlocked: a caller takes the mutex before it
        // touches a container.
        DialogScript& script()
        {
            static DialogScript instance;
            return instance;
        }

        // The common path of the three dialogs. A queued "" is taken off the queue like any other
        // answer and then counts as a cancel, just as an empty queue does.
        QString ask(const QString& kind, const QString& settingsKey, const QString& caption, const QString& filter,
                    bool isDirectory)
        {
            DialogScript& s = script();
            std::lock_guard<std::mutex> lock(s.mutex);
            QString answer;
            if (!s.answers.empty())
            {
                answer = s.answers.front();
                s.answers.pop_front();
            }
            // A cancelled dialog keeps the directory remembered before. For a file
            // "/data/a/clip.mkv" the key gets "/data/a"; for a directory dialog the answer is
            // stored as it is.
            if (!answer.isEmpty() && !settingsKey.isEmpty())
                s.lastDirs[settingsKey] = isDirectory ? answer : QFileInfo(answer).absolutePath();
            // Cancelled questions are recorded too, and under the same lock, so the records stand
            // in the order in which the answers were taken.
            s.records.push_back(DialogRecord{kind, settingsKey, caption, answer, filter});
            return answer;
        }
    }

    QString getOpenFilename(QWidget*, const QString& settingsKey, const QString& caption, const QString& filter,
                            QString*, const QString&, QWidget*, std::optional<bool>)
    {
        return ask(QStringLiteral("open"), settingsKey, caption, filter, false);
    }

    QString getSaveFilename(QWidget*, const QString& settingsKey, const QString& caption, const QString& filter,
                            QString*, const QString&, QWidget*, std::optional<bool>)
    {
        return ask(QStringLiteral("save"), settingsKey, caption, filter, false);
    }

    QString getExistingDirectory(QWidget*, const QString& caption, const QString&, const QString&, QWidget*,
                                 std::optional<bool>)
    {
        // The caption is passed twice because this dialog has no settings key:
        // rememberedDirectory() finds its directory under the caption.
        return ask(QStringLiteral("directory"), caption, caption, QString(), true);
    }

    // Queueing "" scripts a cancel at that place in the sequence, for example "a.mkv", "", "b.mkv"
    // to cancel the second of three dialogs.
    void queueDialogAnswer(const QString& answer)
    {
        DialogScript& s = script();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.answers.push_back(answer);
    }

    std::vector<QString> pendingDialogAnswers()
    {
        DialogScript& s = script();
        std::lock_guard<std::mutex> lock(s.mutex);
        // A copy made under the lock, so later dialogs do not change what the caller holds.
        return std::vector<QString>(s.answers.begin(), s.answers.end());
    }

    std::vector<DialogRecord> dialogRecords()
    {
        DialogScript& s = script();
        std::lock_guard<std::mutex> lock(s.mutex);
        return s.records;
    }

    QString rememberedDirectory(const QString& settingsKey)
    {
        DialogScript& s = script();
        std::lock_guard<std::mutex> lock(s.mutex);
        // Looked up with find, since operator[] would add an empty entry for an unknown key.
        auto it = s.lastDirs.find(settingsKey);
        return it == s.lastDirs.end() ? QString() : it->second;
    }

    void resetDialogs()
    {
        DialogScript& s = script();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.answers.clear();
        s.records.clear();
        s.lastDirs.clear();
    }

    void setSilent(QComboBox* box, int index)
    {
        // Three arguments select the template in the header, which dereferences the widget at
        // once; hence the null check here.
        if (box)
            setSilent(box, &QComboBox::setCurrentIndex, index);
    }

    void setSilent(QDoubleSpinBox* box, double value)
    {
        if (box)
            setSilent(box, &QDoubleSpinBox::setValue, value);
    }

    void setSilent(Vec3Widget* widget, const Eigen::Vector3d& value)
    {
        if (widget)
            setSilent(widget, &Vec3Widget::setValue, value);
    }

    void setSilent(QAbstractButton* button, bool checked)
    {
        if (!button)
            return;
        // blockSignals returns the former state. Restoring that, rather than false, keeps a block
        // that the caller had already placed.
        const bool wasBlocked = button->blockSignals(true);
        button->setChecked(checked);
        button->blockSignals(wasBlocked);
    }

    void setSilent(QLineEdit* edit, const QString& text)
    {
        if (!edit)
            return;
        const bool wasBlocked = edit->blockSignals(true);
        edit->setText(text);
        edit->blockSignals(wasBlocked);
    }

    namespace
    {
        // Atomic, so that it can be read and set on different threads without the dialogs' mutex.
        std::atomic<double> g_uiScaling{1.0};
    }

    double customUiScaling()
    {
        return g_uiScaling.load();
    }

    void setCustomUiScaling(double scale)
    {
        g_uiScaling.store(scale);
    }

    QIcon createMultiSizeIcon(const QString& name)
    {
        QIcon icon;
        const QPixmap source(":/" + name);
        if (source.isNull())
            return icon;
        // Each size is scaled from the source, not from the size before, so blur does not add up.
        // The proportions stay: a 64x32 source gives 16x8, 24x12 and 32x16.
        for (int size : {16, 24, 32})
            icon.addPixmap(source.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        return icon;
    }
}
