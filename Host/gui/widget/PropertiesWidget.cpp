/*
 * Builds an editable form from a record of settings and writes the user's edits back into the
 * panel's own m_record. updateControls replaces the record and rebuilds the form, and build walks
 * the record and its sub-records, adding one entry to m_rows per visible setting. A row finds its
 * record by a path of sub-record indexes, so controls carry only a row number. When a control
 * signals an edit, commit checks, converts and stores it, and signalParameterChanged follows only
 * if the stored value changed. showValue goes the other way, from record to control.
 */
#include "Host/gui/widget/PropertiesWidget.h"

#include "Host/config/ValueCheck.h"
#include "Host/config/ValueText.h"
#include "Host/gui/QtHelpers.h"
#include "Host/gui/SettingBox.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include <optional>
#include <type_traits>
#include <variant>

namespace Veltrano
{
    namespace
    {
        std::string textOf(const Properties::Value& value)
        {
            // The result of the conversion is ignored, so a value that has no text form yields
            // whatever fromValue leaves in the empty string.
            std::string text;
            Properties::fromValue(value, text);
            return text;
        }

        bool isHiddenRow(const Properties::Attributes& attributes)
        {
            // A row is shown when the attribute is absent or its text cannot be read as a flag.
            auto it = attributes.find("hidden");
            return it != attributes.end() && ValueText::flag(it->second).value_or(false);
        }

        // The text converted into the alternative `like` holds; false when it does not convert.
        bool convertLike(const Properties::Value& like, const std::string& text, Properties::Value& out)
        {
            // The visit serves only to learn the type held by `like`; its value is not used. If
            // `like` holds a bool, the text is converted to a bool and `out` then holds a bool, so
            // an edit keeps the setting's type. On failure `out` is left as it was.
            const Properties::Value source(text);
            return std::visit(
                [&](const auto& current) -> bool {
                    using X = std::decay_t<decltype(current)>;
                    if constexpr (std::is_same_v<X, std::monostate>)
                        return false;
                    else
                    {
                        X converted{};
                        if (!Properties::fromValue(source, converted))
                            return false;
                        out = converted;
                        return true;
                    }
                },
                like);
        }

        bool isDirectoryRow(const Properties::Attributes& attributes)
        {
            auto it = attributes.find("type");
            return it != attributes.end() && it->second == "OpenDirectory";
        }
    }

    PropertiesWidget::PropertiesWidget(QWidget* parent) : QWidget(parent)
    {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        // The refusal label belongs to the panel and not to the form, so it outlives each rebuild.
        m_refusal = new QLabel(this);
        m_refusal->setObjectName(QStringLiteral("refusal"));
        m_refusal->setWordWrap(true);
        m_refusal->setStyleSheet(QStringLiteral("color: #b00020"));
        m_refusal->hide();
        layout->addWidget(m_refusal);
    }

    PropertiesWidget::~PropertiesWidget() = default;

    void PropertiesWidget::updateControls(const Properties& record)
    {
        // Raised before the old form is touched. Hiding a line edit that has the focus can make it
        // emit editingFinished, and its row number would soon mean a row of the new record; the
        // changed handler compares generations and ignores such late signals.
        ++m_generation;
        if (m_form)
        {
            // The caller may be a slot of one of these controls: take the form out of the tree now, delete it
            // once that control's signal has returned.
            m_form->hide();
            layout()->removeWidget(m_form);
            m_form->setParent(nullptr);
            m_form->deleteLater();
        }
        m_record = record;
        // Row numbers start again at 0 here, and build fills the list in the order in which it
        // creates the controls.
        m_rows.clear();
        m_modified = false;
        showRefusal(std::string());
        m_form = new QWidget(this);
        auto* formLayout = new QVBoxLayout(m_form);
        formLayout->setContentsMargins(0, 0, 0, 0);
        build(m_form, m_record, {});
        // First, ahead of anything an owner appended to the layout (a trailing spacer, say).
        static_cast<QVBoxLayout*>(layout())->insertWidget(0, m_form);
    }

    Properties* PropertiesWidget::recordAt(const std::vector<size_t>& path)
    {
        // An empty path is the top record; {1, 0} is the first sub-record of its second
        // sub-record. The walk is repeated on each call, so no pointers into the record need to be
        // kept between edits.
        Properties* record = &m_record;
        for (size_t index : path)
        {
            std::vector<Properties*> subs = record->subProperties();
            if (index >= subs.size())
                return nullptr;
            record = subs[index];
        }
        return record;
    }

    std::string PropertiesWidget::fullKey(size_t row) const
    {
        // The top record's own name is left out: key "size" in sub-record "Grid" gives
        // "Grid/size", and a key of the top record stays bare.
        std::string key;
        const Properties* record = &m_record;
        for (size_t index : m_rows[row].path)
        {
            std::vector<Properties*> subs = record->subProperties();
            if (index >= subs.size())
                break;
            record = subs[index];
            key += record->name() + "/";
        }
        return key + m_rows[row].key;
    }

    void PropertiesWidget::build(QWidget* form, const Properties& record, const std::vector<size_t>& path)
    {
        // A record's own settings come first, then one group box per sub-record, filled by the
        // recursive call.
        auto* rows = new QFormLayout();
        static_cast<QVBoxLayout*>(form->layout())->addLayout(rows);
        for (const std::string& key : record.params())
        {
            const Properties::Attributes attributes = record.paramAttributes(key);
            if (isHiddenRow(attributes))
                continue;
            // The entry must exist before makeControl runs, which stores the control in it and
            // reads its path and key through showValue. Hidden settings have no entry, so a row
            // number is not the setting's position in the record.
            m_rows.push_back(Row{path, key, nullptr});
            auto label = attributes.find("label");
            const QString labelText = QString::fromStdString(label != attributes.end() ? label->second : key);
            QWidget* control = makeControl(record, key, m_rows.size() - 1, form);
            auto tooltip = attributes.find("tooltip");
            if (tooltip != attributes.end())
                control->setToolTip(QString::fromStdString(tooltip->second));
            QWidget* field = control;
            // A directory setting that became a combo box or check box gets no browse button.
            if (isDirectoryRow(attributes) && qobject_cast<QLineEdit*>(control))
                field = withBrowseButton(static_cast<QLineEdit*>(control), labelText, form);
            rows->addRow(labelText, field);
        }
        const std::vector<Properties*> subs = record.subProperties();
        for (size_t i = 0; i < subs.size(); ++i)
        {
            auto* group = new QGroupBox(QString::fromStdString(subs[i]->name()), form);
            group->setObjectName(QString::fromStdString(subs[i]->name()));
            // The recursive call casts the group's layout to QVBoxLayout, so the group needs one
            // before build is entered.
            new QVBoxLayout(group);
            std::vector<size_t> inner = path;
            inner.push_back(i);
            build(group, *subs[i], inner);
            static_cast<QVBoxLayout*>(form->layout())->addWidget(group);
        }
    }

    QWidget* PropertiesWidget::makeControl(const Properties& record, const std::string& key, size_t row,
                                           QWidget* parent)
    {
        const Properties::Value* value = record.value(key);
        const unsigned generation = m_generation;
        // Shared by the three kinds of control. It captures a row number and the generation, not a
        // pointer to the row, because m_rows grows while the form is being built. The signal comes
        // last, since a listener may call updateControls and replace all rows.
        auto changed = [this, row, generation] {
            if (generation != m_generation || !commit(row))
                return;
            m_modified = true;
            signalParameterChanged.emitSignal(fullKey(row));
        };

        QWidget* control = nullptr;
        // Choices take precedence over the value's type, so a bool with declared choices becomes a
        // combo box and not a check box.
        if (const std::vector<ValueCheck::Choice> choices = ValueCheck::choices(record, key); !choices.empty())
        {
            auto* combo = new QComboBox(parent);
            for (const ValueCheck::Choice& choice : choices)
                combo->addItem(QString::fromStdString(choice.label), QString::fromStdString(choice.key));
            control = combo;
            m_rows[row].control = combo;
            // The control is stored first because showValue looks it up in the row. The connection
            // follows, so neither filling the combo box nor showing the initial value counts as an
            // edit.
            showValue(row);
            connect(combo, QOverload<int>::of(&QComboBox::currentIndexChanged), combo, changed);
        }
        else if (value && std::holds_alternative<bool>(*value))
        {
            auto* box = new QCheckBox(parent);
            control = box;
            m_rows[row].control = box;
            showValue(row);
            connect(box, &QCheckBox::toggled, box, changed);
        }
        else
        {
            auto* edit = new QLineEdit(parent);
            control = edit;
            m_rows[row].control = edit;
            showValue(row);
            // An explicitly empty value has no type to convert an edit into.
            edit->setReadOnly(!value || std::holds_alternative<std::monostate>(*value));
            // Emitted on Enter and on loss of focus, not per keystroke, so half-typed text is not
            // judged. It may also come with the text unchanged, which commit sorts out.
            connect(edit, &QLineEdit::editingFinished, edit, changed);
        }
        // withBrowseButton derives the button's name from this one, so it has to be set before
        // build calls that method.
        control->setObjectName(QString::fromStdString(key));
        // The job language judges a value typed into a row by the setting's declaration (a choice's label by the
        // key it stands for).
        SettingBox::name(control, fullKey(row));
        return control;
    }

    QWidget* PropertiesWidget::withBrowseButton(QLineEdit* edit, const QString& caption, QWidget* parent)
    {
        auto* field = new QWidget(parent);
        auto* layout = new QHBoxLayout(field);
        layout->setContentsMargins(0, 0, 0, 0);
        // Only the parent changes; the row still points to the line edit itself, which showValue
        // and commit expect.
        edit->setParent(field);
        layout->addWidget(edit);
        auto* browse = new QToolButton(field);
        browse->setText(QStringLiteral("..."));
        browse->setObjectName(edit->objectName() + QStringLiteral("Browse"));
        browse->setEnabled(!edit->isReadOnly());
        layout->addWidget(browse);
        connect(browse, &QToolButton::clicked, edit, [edit, caption] {
            const QString chosen = QtHelpers::getExistingDirectory(edit, caption, caption, edit->text());
            if (chosen.isEmpty())
                return;
            edit->setText(chosen);
            // setText does not emit editingFinished, so it is emitted here to send the chosen
            // directory through the same commit as typed text.
            emit edit->editingFinished();
        });
        return field;
    }

    void PropertiesWidget::showValue(size_t row)
    {
        const Row& r = m_rows[row];
        const Properties* record = recordAt(r.path);
        const Properties::Value* value = record ? record->value(r.key) : nullptr;
        const std::string text = value ? textOf(*value) : std::string();
        if (auto* combo = qobject_cast<QComboBox*>(r.control))
        {
            // The blockers in this method keep a value shown by the program from coming back
            // through the changed handler as an edit.
            QSignalBlocker block(combo);
            // A key match wins over a position: with keys 1 and 2, a stored 1 selects the first
            // item. If neither the key nor the index fits, the index stays -1 and nothing is
            // selected.
            int index = combo->findData(QString::fromStdString(text));
            int number = 0;
            // An enumeration stored as its index rather than as one of the keys.
            if (index < 0 && value && Properties::fromValue(*value, number) && number >= 0 && number < combo->count())
                index = number;
            combo->setCurrentIndex(index);
        }
        else if (auto* box = qobject_cast<QCheckBox*>(r.control))
        {
            QSignalBlocker block(box);
            // std::get throws for another type. It holds here because makeControl creates check
            // boxes only for bool values and commit stores a bool back.
            box->setChecked(value && std::get<bool>(*value));
        }
        else if (auto* edit = qobject_cast<QLineEdit*>(r.control))
        {
            QSignalBlocker block(edit);
            edit->setText(QString::fromStdString(text));
        }
    }

    std::string PropertiesWidget::refusal() const
    {
        return m_refusal->text().toStdString();
    }

    void PropertiesWidget::showRefusal(const std::string& line)
    {
        m_refusal->setText(QString::fromStdString(line));
        m_refusal->setVisible(!line.empty());
    }

    bool PropertiesWidget::commit(size_t row)
    {
        const Row& r = m_rows[row];
        Properties* record = recordAt(r.path);
        const Properties::Value* value = record ? record->value(r.key) : nullptr;
        if (!value)
            return false;

        Properties::Value updated = *value;
        bool converted = false;
        if (auto* combo = qobject_cast<QComboBox*>(r.control))
        {
            const std::string key = combo->currentData().toString().toStdString();
            // The key is tried first. For a number with the keys "low" and "high", "high" does not
            // convert, so the index 1 is stored instead. A string setting is excluded from that
            // fallback, as it holds the key itself.
            converted = convertLike(*value, key, updated);
            // An enumeration whose keys are not numbers is stored as the index.
            if (!converted && !std::holds_alternative<std::string>(*value))
                converted = convertLike(*value, std::to_string(combo->currentIndex()), updated);
        }
        else if (auto* box = qobject_cast<QCheckBox*>(r.control))
        {
            updated = box->isChecked();
            converted = true;
        }
        else if (auto* edit = qobject_cast<QLineEdit*>(r.control))
        {
            const std::string text = edit->text().toStdString();
            // Leaving a field untouched ends here, before the refusal line is cleared. After a
            // refused edit the old text is back in the field, so the later loss of focus does not
            // wipe the message.
            if (text == textOf(*value))
                return false;
            // Named by its label, as the user sees it, and by its path, as a script names it.
            if (std::optional<std::string> refused =
                    ValueCheck::refusal(*record, r.key, Properties::Value(text), fullKey(row)))
            {
                const std::string& line = *refused;
                const Properties::Attributes attributes = record->paramAttributes(r.key);
                const auto label = attributes.find("label");
                // With the label "Width" the line is shown as "Width: " and the reason; a label
                // equal to the key adds nothing and is left out.
                showRefusal(label == attributes.end() || label->second == r.key ? line
                                                                                 : label->second + ": " + line);
                showValue(row);
                return false;
            }
            converted = convertLike(*value, text, updated);
        }
        // Nothing has been stored at this point, so showing the row again restores the previous
        // value in the control.
        if (!converted)
        {
            showValue(row);
            return false;
        }
        showRefusal(std::string());
        // A different spelling of the same value ends here, so it neither marks the panel as
        // modified nor raises the signal.
        if (updated == *value)
            return false;
        // The default passed along is the one the record already gives for this key.
        record->setValue(r.key, std::move(updated), record->defaultValue(r.key));
        return true;
    }
}
