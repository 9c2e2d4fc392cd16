// PropertiesWidget: the host's generic editor of a Properties record. One row per parameter (its "label"
// attribute, else its key; "hidden" rows are left out), then one titled group per sub-record. A parameter of
// type 8 or 9 with a "values" attribute is a combo box (one item per choice as ValueCheck::choices() reads them:
// its label shown, its key the item's data), a bool a check box, anything else a line edit holding the value's text; a
// "type" of "OpenDirectory" adds a browse button (object name: the key and "Browse") that asks for a directory.
// Each control's object name is its key. Text a parameter does not take (ValueCheck: the wrong kind, NaN or
// infinity, a number below "min" or above "max") is undone, and a line under the form (object name "refusal")
// names the parameter and what it takes until the next edit is taken or the record is shown again.
// An edit the user makes is written into the widget's copy of the record (converted back to the stored
// type; text that does not convert is undone) and announced on signalParameterChanged with the key (its
// "/" path inside sub-records). The
// widget never writes into the object the record came from: its owner reads values() when it wants them.
// GUI thread only.
#pragma once

#include "Stream/core/Signal.h"

#include "Host/config/Properties.h"

#include <QWidget>

#include <cstddef>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;

namespace Veltrano
{
    class PropertiesWidget : public QWidget
    {
    public:
        explicit PropertiesWidget(QWidget* parent = nullptr);
        ~PropertiesWidget() override;

        // Shows the record, replacing every control; clears the modified state. Safe to call from a slot of
        // signalParameterChanged: the old controls are deleted later, by the event loop.
        void updateControls(const Properties& record);
        // The record last shown, with the user's edits since.
        Properties values() const { return m_record; }
        // Whether the user changed a value since the last updateControls.
        bool isModified() const { return m_modified; }
        // The line naming the last edit refused, empty when the last edit was taken.
        std::string refusal() const;

        // The key of the parameter the user changed, after the change is in values(). A parameter inside
        // sub-records is named by its path: "Roi/x" for the "x" of the sub-record "Roi".
        SignalImpl<false, std::string> signalParameterChanged;

    private:
        struct Row
        {
            std::vector<size_t> path;  // indices into subProperties(), outermost first
            std::string key;
            QWidget* control = nullptr;
        };

        // Puts the edit beside a button that asks for a directory and, when one is chosen, commits it.
        QWidget* withBrowseButton(QLineEdit* edit, const QString& caption, QWidget* parent);
        void build(QWidget* form, const Properties& record, const std::vector<size_t>& path);
        QWidget* makeControl(const Properties& record, const std::string& key, size_t row, QWidget* parent);
        Properties* recordAt(const std::vector<size_t>& path);
        // The row's key prefixed with the names of the sub-records it sits in, each followed by "/".
        std::string fullKey(size_t row) const;
        // Writes the control's current state into m_record; false (and the control restored) when it does not
        // convert or did not change.
        bool commit(size_t row);
        void showValue(size_t row);
        // Shows the line under the form; empty hides it.
        void showRefusal(const std::string& line);

        Properties m_record;
        std::vector<Row> m_rows;
        QWidget* m_form = nullptr;
        QLabel* m_refusal = nullptr; // owned by the widget tree
        // Controls of a replaced form may still fire while it waits for deletion; their slots check this.
        unsigned m_generation = 0;
        bool m_modified = false;
    };
}
