// QtHelpers: the host's small widget helpers. The file dialogs here are the stand-in's: they never open a
// window (a modal dialog would block an offscreen or scripted host for good) but take their answer from a
// process-wide queue that a script or a test fills; with the queue empty a dialog answers "" as if the user
// had cancelled. Each dialog remembers the directory of its last answer under its settings key (for this
// process). Every question is recorded, in order, with its answer. Thread-safe, though dialogs belong on the
// GUI thread.
#pragma once

#include <Eigen/Core>

#include <QIcon>
#include <QString>

#include <optional>
#include <vector>

class QAbstractButton;
class QLineEdit;
class QComboBox;
class QDoubleSpinBox;
class QWidget;

namespace Veltrano
{
    class Vec3Widget;
}

namespace Veltrano::QtHelpers
{
    // Asks for an existing file to open. `parent`, `selectedFilter` (left alone), `extra` and `option` have
    // no effect in the stand-in. Returns the queued answer, or "" (cancelled).
    QString getOpenFilename(QWidget* parent, const QString& settingsKey, const QString& caption,
                            const QString& filter, QString* selectedFilter = nullptr, const QString& dir = QString(),
                            QWidget* extra = nullptr, std::optional<bool> option = std::nullopt);
    // Asks for a file name to save to; the same rules.
    QString getSaveFilename(QWidget* parent, const QString& settingsKey, const QString& caption,
                            const QString& filter, QString* selectedFilter = nullptr, const QString& dir = QString(),
                            QWidget* extra = nullptr, std::optional<bool> option = std::nullopt);
    // Asks for a directory; the same rules (the caption is the key for remembering).
    QString getExistingDirectory(QWidget* parent, const QString& caption, const QString& text,
                                 const QString& dir = QString(), QWidget* extra = nullptr,
                                 std::optional<bool> option = std::nullopt);

    // The scripting side.
    struct DialogRecord
    {
        QString kind; // "open", "save" or "directory"
        QString settingsKey;
        QString caption;
        QString answer; // "" when it was cancelled
        QString filter; // the file filter shown ("Videos (*.mkv);;All files (*)"); "" for a directory
    };
    // Appends an answer for the next dialog of any kind.
    void queueDialogAnswer(const QString& answer);
    // The answers not yet taken, in order.
    std::vector<QString> pendingDialogAnswers();
    // Every dialog asked so far, in order.
    std::vector<DialogRecord> dialogRecords();
    // The directory remembered under the key; "" when none.
    QString rememberedDirectory(const QString& settingsKey);
    // Forgets answers, records and directories.
    void resetDialogs();

    // Sets a check box's or button's checked state without emitting its signals.
    void setSilent(QAbstractButton* button, bool checked);
    // Sets a line edit's text without emitting its signals.
    void setSilent(QLineEdit* edit, const QString& text);
    // Selects the combo box's item without emitting its signals.
    void setSilent(QComboBox* box, int index);
    // Sets the spin box's value (clamped to its range, rounded to its decimals) without emitting its signals.
    void setSilent(QDoubleSpinBox* box, double value);
    // Sets the vector without emitting valueChanged.
    void setSilent(Vec3Widget* widget, const Eigen::Vector3d& value);
    // Sets a widget property (a spin box's value, a line edit's text...) without emitting its signals.
    template <typename Widget, typename Setter, typename Value>
    void setSilent(Widget* widget, Setter setter, const Value& value)
    {
        const bool wasBlocked = widget->blockSignals(true);
        (widget->*setter)(value);
        widget->blockSignals(wasBlocked);
    }

    // The user's scale of the interface (1.0 by default); settable, for tests and the host's settings.
    double customUiScaling();
    void setCustomUiScaling(double scale);

    // The icon of the resource ":/<name>" at the sizes the host's tool bars use (16, 24 and 32 pixels); an
    // icon without pixmaps when there is no such resource.
    QIcon createMultiSizeIcon(const QString& name);
}
