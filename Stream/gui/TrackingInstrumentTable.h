// TrackingInstrumentTable: the instruments of one tracking stream in a five-column table (Main, ID, Name,
// Active, Quality), letting the user choose the main instrument, toggle instruments active, rename them and
// select one row, as far as the configuration asks and the stream supports. The instrument set is re-read when
// the stream announces a change; names, active flags and qualities follow every frame. The stream's callbacks
// only post queued invocations, so all table work happens on the GUI thread. The stream must outlive the table.
#pragma once

#include "Host/core/Flags.h"
#include "Host/signal/SignalReceiver.h"
#include "Host/tracking/TrackingInstrument.h"
#include "Stream/core/Signal.h"

#include <QMetaType>
#include <QWidget>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class QCheckBox;
class QRadioButton;
class QTableWidget;
class QVBoxLayout;

namespace Veltrano
{
    class TrackingStream;

    enum class InstrumentTableFeature : uint32_t
    {
        Rename = 1,
        ToggleActive = 2,
        ChooseMain = 4,
        SelectRow = 8,
    };

    // The features of a TrackingInstrumentTable; InstrumentTableConfiguration(0xffff) asks for all of them.
    struct InstrumentTableConfiguration : Flags<InstrumentTableFeature>
    {
        using Flags<InstrumentTableFeature>::Flags;
        constexpr InstrumentTableConfiguration(Flags<InstrumentTableFeature> f) : Flags<InstrumentTableFeature>(f) {}

        static constexpr InstrumentTableFeature Rename = InstrumentTableFeature::Rename;
        static constexpr InstrumentTableFeature ToggleActive = InstrumentTableFeature::ToggleActive;
        static constexpr InstrumentTableFeature ChooseMain = InstrumentTableFeature::ChooseMain;
        static constexpr InstrumentTableFeature SelectRow = InstrumentTableFeature::SelectRow;
    };

    class TrackingInstrumentTable : public QWidget, public SignalReceiver
    {
        Q_OBJECT

    public:
        // Drops the features the stream does not support (with a warning each), builds the table and follows
        // the stream.
        TrackingInstrumentTable(TrackingStream& stream, InstrumentTableConfiguration configuration,
                                QWidget* parent = nullptr);
        ~TrackingInstrumentTable() override;

        // Selects the instrument's row (SelectRow only); true and signalInstrumentSelected when the selection
        // changed to it.
        bool selectInstrument(const std::string& id);
        const std::string& selectedInstrument() const { return m_selectedInstrument; }
        InstrumentTableConfiguration configuration() const { return m_configuration; }
        QTableWidget* table() const { return m_table; }

        // Fits the columns to the widget: extra width goes to Quality, missing width comes from Name.
        void updateColumnWidths();

        // The ID of the newly selected instrument; empty when the selection went. GUI thread.
        SignalImpl<false, std::string> signalInstrumentSelected;

    public slots:
        void updateInstrumentTable();
        void onStreamData(std::vector<Veltrano::TrackingInstrument> instruments);
        void onMainChanged(const std::string& id, bool checked);
        void onActiveStateChanged(const std::string& id, int state);
        void onCellChanged(int row, int column);
        void onItemSelectionChanged();

    protected:
        void resizeEvent(QResizeEvent* event) override;

    private:
        void init();
        void setMain(QRadioButton* button, const std::string& id);
        void setActive(QCheckBox* box, const std::string& id);

        TrackingStream& m_stream;
        InstrumentTableConfiguration m_configuration;
        QVBoxLayout* m_layout = nullptr;
        QTableWidget* m_table = nullptr;
        std::unordered_map<std::string, int> m_rowIndex;
        std::string m_selectedInstrument;
        std::vector<QRadioButton*> m_radioButtons;
        std::vector<QCheckBox*> m_checkBoxes;
    };
} // namespace Veltrano

Q_DECLARE_METATYPE(Veltrano::TrackingInstrument)
Q_DECLARE_METATYPE(std::vector<Veltrano::TrackingInstrument>)
