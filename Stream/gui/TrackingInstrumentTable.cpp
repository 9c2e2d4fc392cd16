/*
 * Shows a stream's instruments and sends the user's edits back to it. updateInstrumentTable()
 * rebuilds the rows from the stream and records which row belongs to which ID; onStreamData() then
 * uses that index to refresh names, flags and qualities in place. Both block the table's signals
 * while they write, so that their own changes are not taken for user input. Clicks and edits go
 * the other way, through setMain(), setActive() and onCellChanged(), into the stream. The selected
 * ID is kept apart from the table, which lets a rebuild find its row again.
 */
#include "Stream/gui/TrackingInstrumentTable.h"

#include "Host/core/Log.h"
#include "Host/gui/QtHelpers.h"
#include "Stream/core/TrackingStream.h"
#include "Stream/core/TrackingStreamData.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QHeaderView>
#include <QPainter>
#include <QRadioButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace Veltrano
{
    namespace
    {
        // Keeps the painter's state around the standard painting, so that style-sheet painting of one section
        // does not leak into the next.
        class CustomHeaderView : public QHeaderView
        {
        public:
            using QHeaderView::QHeaderView;

        protected:
            void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override
            {
                painter->save();
                QHeaderView::paintSection(painter, rect, logicalIndex);
                painter->restore();
            }
        };

        // For "QRadioButton" and "8" this gives "QRadioButton{ padding-left: 8px;padding-right:
        // 8px; }".
        QString paddingStyle(const QString& className, const QString& padding)
        {
            return className + "{ padding-left: " + padding + "px;padding-right: " + padding + "px; }";
        }

        // Three significant digits, not three decimals: 0.98765 becomes "0.988" and 1.0 becomes
        // "1".
        QString qualityText(double quality)
        {
            return QString::number(quality, 'g', 3);
        }

        // The position of a label is its column number, and the code below relies on these
        // numbers: 1 is the ID, 2 the name, 4 the quality.
        const QStringList& headerLabels()
        {
            static const QStringList labels = QString("Main;ID;Name;Active;Quality").split(";");
            return labels;
        }
    }

    TrackingInstrumentTable::TrackingInstrumentTable(TrackingStream& stream, InstrumentTableConfiguration configuration,
                                                     QWidget* parent)
        : QWidget(parent), m_stream(stream), m_configuration(configuration)
    {
        // Queued invocations copy their arguments through Qt's meta-type system, so the types must
        // be registered before the first frame is posted.
        qRegisterMetaType<TrackingInstrument>("TrackingInstrument");
        qRegisterMetaType<std::vector<TrackingInstrument>>("std::vector<TrackingInstrument>");
        // The configuration is reduced before init(), which reads it to decide what the rows
        // allow. ChooseMain and Rename are checked against the stream; ToggleActive and SelectRow
        // stay as asked.
        if (m_configuration.test(InstrumentTableFeature::ChooseMain) && !m_stream.supportsMainInstrumentSelection())
        {
            VELTRANO_LOG(3, "TrackingInstrumentTable",
                         "Stream does not support to select the main instrument. Option is disabled.");
            m_configuration.remove(InstrumentTableFeature::ChooseMain);
        }
        if (m_configuration.test(InstrumentTableFeature::Rename) && !m_stream.supportsInstrumentRenaming())
        {
            VELTRANO_LOG(3, "TrackingInstrumentTable",
                         "Stream does not support to rename an instrument. Option is disabled.");
            m_configuration.remove(InstrumentTableFeature::Rename);
        }
        init();
    }

    TrackingInstrumentTable::~TrackingInstrumentTable()
    {
        // The stream's callbacks capture this, so they are disconnected before the members go.
        disconnectAll();
    }

    void TrackingInstrumentTable::init()
    {
        m_layout = new QVBoxLayout(this);
        m_layout->setContentsMargins(0, 0, 0, 0);
        m_table = new QTableWidget(this);
        m_table->setObjectName("instrumentTable");
        m_layout->addWidget(m_table);
        m_table->setHorizontalHeader(new CustomHeaderView(Qt::Horizontal, m_table));
        m_table->setColumnCount(5);
        m_table->verticalHeader()->hide();
        m_table->horizontalHeader()->setDefaultAlignment(Qt::AlignCenter);
        // Fixed sections cannot be dragged by the user; the widths come from updateColumnWidths().
        m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
        m_table->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        if (m_configuration.test(InstrumentTableFeature::SelectRow))
        {
            m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
            m_table->setSelectionMode(QAbstractItemView::SingleSelection);
        }
        else
            m_table->setSelectionMode(QAbstractItemView::NoSelection);
        connect(m_table, &QTableWidget::cellChanged, this, &TrackingInstrumentTable::onCellChanged);
        connect(m_table, &QTableWidget::itemSelectionChanged, this, &TrackingInstrumentTable::onItemSelectionChanged);
        updateInstrumentTable();

        const SignalReceiver* receiver = this;
        // The queued call matters even on the GUI thread. If the stream announces a change from
        // within setMainInstrumentById() or setInstrumentName(), a direct rebuild would replace
        // the radio button or cell whose signal is still being handled.
        m_stream.signalInstrumentsChanged.connect(
            receiver, [this] { QMetaObject::invokeMethod(this, "updateInstrumentTable", Qt::QueuedConnection); });
        m_stream.signalMainInstrumentChanged.connect(receiver, [this](const std::string&) {
            QMetaObject::invokeMethod(this, "updateInstrumentTable", Qt::QueuedConnection);
        });
        m_stream.signalStreamData.connect(receiver, [this](std::shared_ptr<const StreamData> frame) {
            auto* tracking = dynamic_cast<const TrackingStreamData*>(frame.get());
            if (!tracking)
                return;
            // The instruments are copied into the queued call, so the frame itself need not live
            // until the GUI thread gets to it.
            QMetaObject::invokeMethod(this, "onStreamData", Qt::QueuedConnection,
                                      Q_ARG(std::vector<Veltrano::TrackingInstrument>, tracking->instruments()));
        });
    }

    // Rebuilds the rows from the stream's current state, then puts the selection back by ID,
    // because row numbers may have changed.
    void TrackingInstrumentTable::updateInstrumentTable()
    {
        const std::vector<TrackingInstrument> instruments = m_stream.instruments();
        const std::string mainId = m_stream.mainInstrumentId();
        const bool rename = m_configuration.test(InstrumentTableFeature::Rename);
        const int count = static_cast<int>(instruments.size());

        // Setting items fires cellChanged, which onCellChanged() would send to the stream as
        // renames, and clearing the table fires itemSelectionChanged, which would lose the
        // remembered selection.
        const bool wasBlocked = m_table->blockSignals(true);
        m_table->clear();
        m_table->setColumnCount(5);
        // clear() drops the header labels along with the items, so they are set again.
        m_table->setHorizontalHeaderLabels(headerLabels());
        m_rowIndex.clear();
        m_radioButtons.assign(instruments.size(), nullptr);
        m_checkBoxes.assign(instruments.size(), nullptr);
        m_table->setRowCount(count);

        auto* group = new QButtonGroup(this);
        group->setExclusive(true);
        const QString appStyle = qApp ? qApp->styleSheet() : QString();
        for (int i = 0; i < count; ++i)
        {
            const TrackingInstrument& instrument = instruments[static_cast<size_t>(i)];
            const std::string id = instrument.id.ID();

            auto* radio = new QRadioButton(m_table);
            group->addButton(radio);
            // The check is set before the handler is connected, so showing the main instrument
            // does not choose it again in the stream.
            radio->setChecked(id == mainId);
            if (m_configuration.test(InstrumentTableFeature::ChooseMain))
                connect(radio, &QRadioButton::toggled, this, [this, radio, id](bool) { setMain(radio, id); });
            else
                radio->setEnabled(false);
            radio->setStyleSheet(appStyle + paddingStyle("QRadioButton", "8"));
            m_table->setCellWidget(i, 0, radio);
            m_radioButtons[static_cast<size_t>(i)] = radio;

            auto* idItem = new QTableWidgetItem(QString::fromStdString(id));
            // The ID cell must stay read-only: onCellChanged() reads it to learn which instrument
            // is being renamed.
            idItem->setFlags(idItem->flags() & ~Qt::ItemIsEditable);
            m_table->setItem(i, 1, idItem);

            auto* nameItem = new QTableWidgetItem(QString::fromStdString(instrument.id.name()));
            if (!rename)
                nameItem->setFlags(nameItem->flags() & ~Qt::ItemIsEditable);
            m_table->setItem(i, 2, nameItem);

            auto* box = new QCheckBox(m_table);
            if (m_configuration.test(InstrumentTableFeature::ToggleActive))
                connect(box, &QCheckBox::stateChanged, this, [this, box, id](int) { setActive(box, id); });
            else
                box->setEnabled(false);
            box->setStyleSheet(appStyle + paddingStyle("QCheckBox", "8"));
            m_table->setCellWidget(i, 3, box);
            QtHelpers::setSilent(box, instrument.active);
            m_checkBoxes[static_cast<size_t>(i)] = box;

            auto* qualityItem = new QTableWidgetItem(qualityText(instrument.quality));
            qualityItem->setFlags(qualityItem->flags() & ~Qt::ItemIsEditable);
            m_table->setItem(i, 4, qualityItem);

            // onStreamData() finds the row through this index. Should an ID occur twice, the later
            // row takes the entry.
            m_rowIndex[id] = i;
        }
        m_table->blockSignals(wasBlocked);
        updateColumnWidths();

        // Signals are on again here, so selectRow() reaches onItemSelectionChanged(), which finds
        // the ID it already holds and emits nothing.
        auto selected = m_rowIndex.find(m_selectedInstrument);
        if (!m_selectedInstrument.empty() && selected != m_rowIndex.end())
            m_table->selectRow(selected->second);
        else
            m_selectedInstrument.clear();
    }

    // Updates existing rows and adds or removes none. An instrument without a row is skipped until
    // a rebuild lists it.
    void TrackingInstrumentTable::onStreamData(std::vector<TrackingInstrument> instruments)
    {
        const bool rename = m_configuration.test(InstrumentTableFeature::Rename);
        bool refit = false;
        // As in the rebuild, an unblocked setItem() or setText() would fire cellChanged, and a
        // name that came from the stream would be sent back as a rename.
        const bool wasBlocked = m_table->blockSignals(true);
        for (const TrackingInstrument& instrument : instruments)
        {
            auto row = m_rowIndex.find(instrument.id.ID());
            if (row == m_rowIndex.end())
                continue;
            const int i = row->second;
            const QString name = QString::fromStdString(instrument.id.name());
            QTableWidgetItem* nameItem = m_table->item(i, 2);
            // The name cell is replaced only when its text differs, which also limits the costly
            // refit of the columns to frames that bring a new name.
            if (!nameItem || nameItem->text() != name)
            {
                auto* item = new QTableWidgetItem(name);
                if (!rename)
                    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
                m_table->setItem(i, 2, item);
                refit = true;
            }
            if (static_cast<size_t>(i) < m_checkBoxes.size() && m_checkBoxes[static_cast<size_t>(i)])
                QtHelpers::setSilent(m_checkBoxes[static_cast<size_t>(i)], instrument.active);
            if (QTableWidgetItem* quality = m_table->item(i, 4))
                quality->setText(qualityText(instrument.quality));
        }
        m_table->blockSignals(wasBlocked);
        if (refit)
            updateColumnWidths();
        else
            m_table->viewport()->update();
    }

    // An exclusive choice toggles two buttons, the one losing the check and the one gaining it.
    // Only the checked one may reach the stream, or the old main instrument would be set again.
    void TrackingInstrumentTable::setMain(QRadioButton* button, const std::string& id)
    {
        if (button && button->isChecked())
            m_stream.setMainInstrumentById(id);
    }

    void TrackingInstrumentTable::setActive(QCheckBox* box, const std::string& id)
    {
        if (box)
            m_stream.setInstrumentActive(id, box->isChecked());
    }

    void TrackingInstrumentTable::onMainChanged(const std::string& id, bool)
    {
        setMain(qobject_cast<QRadioButton*>(sender()), id);
    }

    void TrackingInstrumentTable::onActiveStateChanged(const std::string& id, int)
    {
        setActive(qobject_cast<QCheckBox*>(sender()), id);
    }

    // Acts on edits in the name column. The table's own fills do not get here, since they run with
    // signals blocked.
    void TrackingInstrumentTable::onCellChanged(int row, int column)
    {
        if (column != 2)
            return;
        QTableWidgetItem* idItem = m_table->item(row, 1);
        QTableWidgetItem* nameItem = m_table->item(row, 2);
        if (!idItem || !nameItem)
            return;
        m_stream.setInstrumentName(idItem->text().toStdString(), nameItem->text().toStdString());
    }

    void TrackingInstrumentTable::onItemSelectionChanged()
    {
        const QList<QTableWidgetItem*> selected = m_table->selectedItems();
        // Columns 0 and 3 hold cell widgets without items, so the front item of a selected row is
        // the ID from column 1.
        const std::string id = selected.isEmpty() ? std::string() : selected.front()->text().toStdString();
        if (id == m_selectedInstrument)
            return;
        m_selectedInstrument = id;
        signalInstrumentSelected.emitSignal(id);
    }

    // An empty ID takes the selection away. The result is also false when the ID was selected
    // already, so false does not by itself mean that the instrument is missing.
    bool TrackingInstrumentTable::selectInstrument(const std::string& id)
    {
        if (!m_configuration.test(InstrumentTableFeature::SelectRow))
            return false;
        if (id == m_selectedInstrument)
            return false;
        // The ID is stored first because the rebuild selects the row of the stored ID and clears
        // it if no row matches. For an unknown "9" it comes back empty, differs from "9" and gives
        // false. Since the ID is already stored when the row is selected, the signal goes out
        // once, from here.
        m_selectedInstrument = id;
        updateInstrumentTable();
        if (m_selectedInstrument != id)
            return false;
        signalInstrumentSelected.emitSignal(id);
        return true;
    }

    void TrackingInstrumentTable::resizeEvent(QResizeEvent* event)
    {
        QWidget::resizeEvent(event);
        // The columns do not stretch by themselves, so a new size needs a new computation.
        updateColumnWidths();
    }

    // Say the contents need 40, 50, 100, 50 and 60 pixels, so the first four take 240. In a
    // viewport of 400 the rest is 160, and Quality grows to 160. In one of 280 the rest is 40, 20
    // short of the 60 Quality needs, so Name shrinks from 100 to 80 and the sum is 280 again.
    void TrackingInstrumentTable::updateColumnWidths()
    {
        m_table->resizeColumnsToContents();
        const int last = m_table->columnCount() - 1;
        if (last < 0)
            return;
        int others = 0;
        for (int c = 0; c < last; ++c)
            others += m_table->columnWidth(c);
        const int rest = m_table->viewport()->width() - others;
        const int lastWidth = m_table->columnWidth(last);
        if (rest < lastWidth)
            m_table->setColumnWidth(2, m_table->columnWidth(2) + rest - lastWidth);
        else
            m_table->setColumnWidth(last, rest);
        m_table->viewport()->update();
    }
} // namespace Veltrano
