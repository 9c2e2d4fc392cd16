// TrackingStream: the store-backed instrument operations, their fall-back to devices(), the announcements and
// the building of frames.
#include "Stream/core/TrackingStream.h"

#include "Host/core/Log.h"
#include "Stream/core/ThreadSafeInstruments.h"

#include <algorithm>
#include <chrono>

namespace Veltrano
{
    namespace
    {
        const char* const logCategory = "TrackingStream";
    }

    TrackingStream::TrackingStream(const std::string& name)
        : Stream(name), m_instrumentStore(std::make_unique<ThreadSafeInstruments<UnusedSpecial>>())
    {
    }

    TrackingStream::~TrackingStream() = default;

    Data::Kind TrackingStream::kind() const { return KIND_TRACKING_STREAM; }

    // Both numbers come from one copy of the list, so the active count can't exceed the total even
    // while another thread edits the store. With three instruments, one of them inactive, the text
    // starts "3 instruments (2 active) | "; with all three active the bracket is left out.
    std::string TrackingStream::describe() const
    {
        std::string text;
        const std::vector<TrackingInstrument> all = instruments();
        if (!all.empty())
        {
            text += std::to_string(all.size()) + " instruments";
            const auto active = static_cast<size_t>(
                std::count_if(all.begin(), all.end(), [](const TrackingInstrument& i) { return i.active; }));
            if (active != all.size())
                text += " (" + std::to_string(active) + " active)";
        }
        return text + " | " + Stream::describe();
    }

    void TrackingStream::checkOldInterface(const char* operation) const
    {
        // With the default devices() both sides count the same store, so only an override that
        // supplies more than the store holds gets the log: 2 devices against 0 stored gives 2 > 0.
        // The caller carries on either way.
        if (devices().size() > static_cast<size_t>(m_instrumentStore->size()))
            VELTRANO_LOG(4, "", operation << " function is not supported by the old interface!");
    }

    void TrackingStream::setMainInstrument(uint32_t index)
    {
        checkOldInterface("setMainInstrument");
        // On an empty store setMain still returns MainInstrumentChanged, so the signal goes out
        // with the main ID as it was.
        if (supportsMainInstrumentSelection())
            emitSignals(m_instrumentStore->setMain(index));
    }

    void TrackingStream::setMainInstrumentById(const std::string& id)
    {
        checkOldInterface("setMainInstrumentById");
        if (supportsMainInstrumentSelection())
            emitSignals(m_instrumentStore->setMainById(id));
        else
            VELTRANO_LOG(4, logCategory,
                         "Cannot select main instrument. Tracking stream does not support main instrument selection.");
    }

    uint32_t TrackingStream::mainInstrumentIndex() const
    {
        checkOldInterface("mainInstrumentIndex");
        return m_instrumentStore->mainIndex();
    }

    std::string TrackingStream::mainInstrumentId() const
    {
        checkOldInterface("mainInstrumentId");
        return m_instrumentStore->mainId();
    }

    std::string TrackingStream::mainInstrumentName() const
    {
        checkOldInterface("mainInstrumentName");
        return m_instrumentStore->mainName();
    }

    void TrackingStream::setInstrumentName(const std::string& id, const std::string& name)
    {
        checkOldInterface("setInstrumentName");
        if (!supportsInstrumentRenaming())
        {
            VELTRANO_LOG(4, logCategory,
                         "Cannot set instrument name. Tracking stream does not support instrument renaming.");
            return;
        }
        // The lambda runs with the store's lock held and so touches nothing but the instrument it
        // is given. The signals follow once modify has returned and the lock is free, which lets
        // their slots call this stream.
        emitSignals(m_instrumentStore->modify(
            id, [name](const std::string&, TrackingInstrument& instrument) { instrument.id.setName(name); }));
    }

    void TrackingStream::setInstrumentActive(const std::string& id, bool active)
    {
        checkOldInterface("setInstrumentActive");
        m_instrumentStore->setActive(id, active);
    }

    bool TrackingStream::isInstrumentActive(const std::string& id) const
    {
        if (m_instrumentStore->size() != 0)
            return m_instrumentStore->isActive(id);
        // Reached only with an empty store. The first device with a matching ID decides, should an
        // override return duplicates.
        for (const TrackingInstrument& instrument : devices())
        {
            if (instrument.id.ID() == id)
                return instrument.active;
        }
        VELTRANO_LOG(4, logCategory, "Instrument with ID " << id << " not found");
        return false;
    }

    std::optional<TrackingInstrument> TrackingStream::queryInstrument(const std::string& id) const
    {
        if (m_instrumentStore->size() != 0)
            return m_instrumentStore->find(id);
        for (const TrackingInstrument& instrument : devices())
        {
            if (instrument.id.ID() == id)
                return instrument;
        }
        return std::nullopt;
    }

    // An override must not call instruments(): with an empty store that calls devices() again, and
    // the two would recurse without end.
    std::vector<TrackingInstrument> TrackingStream::devices() const { return m_instrumentStore->instruments(); }

    std::vector<TrackingInstrument> TrackingStream::instruments() const
    {
        // The emptiness test and the result use the same copy, so a store cleared in between can't
        // turn a filled list into an empty one.
        std::vector<TrackingInstrument> stored = m_instrumentStore->instruments();
        return stored.empty() ? devices() : stored;
    }

    std::vector<TrackingInstrument> TrackingStream::activeInstruments() const
    {
        std::vector<TrackingInstrument> result = instruments();
        // remove_if moves the active instruments forward in their order and erase cuts off the
        // leftover tail. A (active), B (inactive), C (active) becomes A, C.
        result.erase(std::remove_if(result.begin(), result.end(), [](const TrackingInstrument& i) { return !i.active; }),
                     result.end());
        return result;
    }

    int32_t TrackingStream::numInstruments(bool activeOnly) const
    {
        if (activeOnly)
            return static_cast<int32_t>(activeInstruments().size());
        // Read once, so the value tested is also the value returned.
        const int32_t stored = m_instrumentStore->size();
        return stored != 0 ? stored : static_cast<int32_t>(devices().size());
    }

    bool TrackingStream::supportsMainInstrumentSelection() const { return true; }

    bool TrackingStream::supportsInstrumentRenaming() const { return true; }

    // Slots told of a new main instrument have already been told of the changed list. The main ID
    // and the frame are read from the store at this point, not carried in the flags, so they show
    // its present state. Both reads take the store's non-recursive lock; a caller still holding it
    // would deadlock.
    void TrackingStream::emitSignals(InstrumentModifications flags)
    {
        if (flags.test(InstrumentModification::InstrumentsChanged))
            signalInstrumentsChanged.emitSignal();
        if (flags.test(InstrumentModification::MainInstrumentChanged))
            signalMainInstrumentChanged.emitSignal(m_instrumentStore->mainId());
        if (flags.test(InstrumentModification::PosesChanged))
        {
            // Converted to shared ownership of a const frame, so all slots see the same object and
            // none can alter it through this pointer.
            std::shared_ptr<const StreamData> frame = createTrackingStreamData();
            signalStreamData.emitSignal(frame);
        }
    }

    std::unique_ptr<TrackingStreamData> TrackingStream::createTrackingStreamData()
    {
        auto frame = std::make_unique<TrackingStreamData>(this, instruments());
        frame->setTimestampArrival(
            std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
        // Without a main instrument, as with an empty store, or with an inactive one, the device
        // timestamp stays as the frame's constructor left it.
        const std::optional<TrackingInstrument> main = m_instrumentStore->mainInstrument();
        if (main && main->active)
            frame->setTimestampDevice(main->timestamp);
        return frame;
    }
}
