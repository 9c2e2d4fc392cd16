// TrackingInstrumentComboBox: a combo box choosing one tracking instrument, from a tracking stream (refilled
// when its instrument set changes) or from a fixed list of identities. Entries show the chosen parts of the
// identity joined by a separator; an optional first entry "<no instrument>" stands for no choice. The choice
// survives refills while the instrument exists; a choice requested while the box is empty can be remembered
// and applied by the next refill. GUI thread; the stream's change signal may come from any thread (it only
// queues the refill).
#pragma once

#include "Host/core/Flags.h"
#include "Host/signal/SignalReceiver.h"
#include "Host/tracking/TrackerID.h"
#include "Stream/core/Signal.h"

#include <QComboBox>

#include <optional>
#include <string>
#include <vector>

namespace Veltrano
{
    class TrackingStream;

    class TrackingInstrumentComboBox : public QComboBox, public SignalReceiver
    {
        Q_OBJECT

    public:
        enum FormattingOption : uint32_t
        {
            ShowID = 1,
            ShowModelNumber = 2,
            ShowName = 4,
        };
        using FormattingOptions = Flags<FormattingOption>;

        explicit TrackingInstrumentComboBox(QWidget* parent = nullptr, bool rememberPendingChoice = true);
        ~TrackingInstrumentComboBox() override;

        // Follows the stream's instruments (a null stream only stores the options) and refills.
        void initFromTrackingStream(TrackingStream* stream, FormattingOptions options, bool noneEntry);
        // Lists the identities (replaced by the stream's at each refill when a stream is set) and refills.
        void initFromInstruments(const std::vector<TrackerID>& instruments, FormattingOptions options,
                                 bool noneEntry);

        // Chooses the instrument (an empty ID: none); true when it is chosen afterwards.
        bool selectInstrument(const std::string& id);
        const std::string& selectedInstrument() const { return m_selectedId; }
        // Takes effect at the next refill.
        void setSeparator(const std::string& separator) { m_separator = separator; }
        const std::vector<TrackerID>& instruments() const { return m_instruments; }

        // The newly chosen instrument's ID, empty for none; emitted on the GUI thread.
        SignalImpl<true, std::string> signalInstrumentSelected;

    public slots:
        void setInstrumentIdFromIndex(int index);
        void updateComboBox();

    private:
        QString entryText(const TrackerID& id) const;
        int indexOf(const std::string& id) const;

        std::vector<TrackerID> m_instruments;
        TrackingStream* m_stream = nullptr;
        FormattingOptions m_options = FormattingOptions(255u);
        std::string m_selectedId;
        bool m_remember;
        std::optional<std::string> m_pending;
        bool m_noneEntry = false;
        std::string m_separator = "|";
    };
} // namespace Veltrano
