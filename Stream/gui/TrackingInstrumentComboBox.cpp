/*
 * Keeps three things in step: the list of identities, the entries shown and the chosen ID. A
 * refill rebuilds the entries with signals blocked, then restores the old choice, falls back to
 * another or applies a remembered one through selectInstrument(). User clicks and programmatic
 * choices meet in setInstrumentIdFromIndex(), the one place that changes the chosen ID and
 * announces it. The optional first entry shifts entry indices by one against the identity list.
 */
#include "Stream/gui/TrackingInstrumentComboBox.h"

#include "Host/core/Log.h"
#include "Stream/core/TrackingStream.h"

namespace Veltrano
{
    TrackingInstrumentComboBox::TrackingInstrumentComboBox(QWidget* parent, bool rememberPendingChoice)
        : QComboBox(parent), m_remember(rememberPendingChoice)
    {
        connect(this, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
                &TrackingInstrumentComboBox::setInstrumentIdFromIndex);
    }

    TrackingInstrumentComboBox::~TrackingInstrumentComboBox()
    {
        // The stream's callback captures this, so the connection ends while the box is still
        // whole.
        disconnectAll();
    }

    void TrackingInstrumentComboBox::initFromTrackingStream(TrackingStream* stream, FormattingOptions options,
                                                            bool noneEntry)
    {
        m_stream = stream;
        m_options = options;
        m_noneEntry = noneEntry;
        if (!stream)
            return;
        stream->signalInstrumentsChanged.connect(static_cast<const SignalReceiver*>(this), [this] {
            // AutoConnection runs the refill at once when the signal comes from the box's own
            // thread and queues it otherwise.
            QMetaObject::invokeMethod(this, "updateComboBox", Qt::AutoConnection);
        });
        updateComboBox();
    }

    void TrackingInstrumentComboBox::initFromInstruments(const std::vector<TrackerID>& instruments,
                                                         FormattingOptions options, bool noneEntry)
    {
        m_instruments = instruments;
        m_options = options;
        m_noneEntry = noneEntry;
        updateComboBox();
    }

    // The order is fixed as ID, model number, name, whatever the order of the options. With ShowID
    // and ShowName, separator "|", ID "7" and an empty name, the text is "7|".
    QString TrackingInstrumentComboBox::entryText(const TrackerID& id) const
    {
        std::string text;
        // Parts are joined only between those shown, so an empty value still gets its separators.
        bool first = true;
        for (auto [option, value] : {std::pair<FormattingOption, const std::string*>{ShowID, &id.ID()},
                                     {ShowModelNumber, &id.modelNumber()},
                                     {ShowName, &id.name()}})
        {
            if (!m_options.test(option))
                continue;
            if (!first)
                text += m_separator;
            text += *value;
            first = false;
        }
        return QString::fromUtf8(text.c_str(), static_cast<int>(text.size()));
    }

    int TrackingInstrumentComboBox::indexOf(const std::string& id) const
    {
        for (size_t i = 0; i < m_instruments.size(); ++i)
            if (m_instruments[i].ID() == id)
                return static_cast<int>(i);
        return -1;
    }

    void TrackingInstrumentComboBox::setInstrumentIdFromIndex(int index)
    {
        std::string chosen = m_selectedId;
        if (index == -1 || (index == 0 && m_noneEntry))
            chosen.clear();
        else
        {
            // With the extra entry, index 2 means m_instruments[1]. An index outside the list
            // leaves the choice as it was.
            const int i = m_noneEntry ? index - 1 : index;
            if (i >= 0 && static_cast<size_t>(i) < m_instruments.size())
                chosen = m_instruments[static_cast<size_t>(i)].ID();
        }
        if (chosen == m_selectedId)
            return;
        m_selectedId = chosen;
        signalInstrumentSelected.emitSignal(chosen);
    }

    void TrackingInstrumentComboBox::updateComboBox()
    {
        if (m_stream)
        {
            m_instruments.clear();
            for (const TrackingInstrument& instrument : m_stream->instruments())
                m_instruments.push_back(instrument.id);
        }
        // clear() and the first addItem() move the current index. Unblocked, they would reach
        // setInstrumentIdFromIndex() and overwrite the choice that is restored below.
        const bool wasBlocked = blockSignals(true);
        clear();
        if (m_noneEntry)
            addItem("<no instrument>");
        for (const TrackerID& id : m_instruments)
            addItem(entryText(id));
        blockSignals(wasBlocked);

        const std::string firstId = m_instruments.empty() ? std::string() : m_instruments.front().ID();
        // A choice that vanished with its instrument falls back to no choice if that can be shown
        // or the list is empty, otherwise to the first instrument.
        if (!m_selectedId.empty())
        {
            if (indexOf(m_selectedId) >= 0)
                selectInstrument(m_selectedId);
            else if (m_noneEntry || m_instruments.empty())
                selectInstrument(std::string());
            else
                selectInstrument(firstId);
            return;
        }
        // Without an earlier choice, the extra entry stays current unless a request is waiting. An
        // empty list keeps the request for a later refill.
        if ((m_noneEntry && !m_pending) || m_instruments.empty())
            return;
        if (!m_pending)
        {
            selectInstrument(firstId);
            return;
        }
        const std::string pending = *m_pending;
        if (!selectInstrument(pending))
        {
            if (m_noneEntry)
                VELTRANO_LOG(4, "TrackingInstrumentComboBox", "Failed to set pre-selected instrument " << pending);
            else
            {
                VELTRANO_LOG(4, "TrackingInstrumentComboBox",
                             "Failed to set pre-selected instrument " << pending << ". Select first instrument instead.");
                selectInstrument(firstId);
            }
        }
        m_pending.reset();
    }

    bool TrackingInstrumentComboBox::selectInstrument(const std::string& id)
    {
        // Starting from the current index makes an unknown ID keep the present entry.
        int target = currentIndex();
        if (id.empty() && m_noneEntry)
            target = 0;
        const int position = indexOf(id);
        if (position >= 0)
            target = position + (m_noneEntry ? 1 : 0);
        // Qt emits no currentIndexChanged for an unchanged index. After a refill the index is
        // already 0, so choosing the first entry needs this direct call to update the ID.
        if (target == currentIndex())
            setInstrumentIdFromIndex(target);
        else
            setCurrentIndex(target);
        if (m_selectedId == id)
            return true;
        // A request is remembered only while there is nothing to choose from; with a filled list
        // an unknown ID is just logged.
        if (m_instruments.empty() && m_remember)
            m_pending = id;
        else
            VELTRANO_LOG(3, "TrackingInstrumentComboBox", "Instrument with ID " << id << " could not be selected");
        return false;
    }
} // namespace Veltrano
