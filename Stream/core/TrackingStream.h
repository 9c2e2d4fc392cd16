// TrackingStream: base of every stream that delivers the poses of tracked instruments. It owns an instrument
// store; a derived stream fills it from its producing thread and hands every flags result to emitSignals,
// which announces the changes and emits a frame after the store's lock is released. Users select, rename and
// activate instruments from any thread (usually the GUI). A derived stream of the older kind overrides
// devices() instead and leaves the store empty; then the store-only operations log that they are unsupported.
// Slots of the three signals run on the emitting thread with the signal's lock held and may call this stream.
#pragma once

#include "Stream/core/Stream.h"
#include "Stream/core/ThreadSafeInstrumentsBase.h"
#include "Stream/core/TrackingStreamData.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Veltrano
{
    class TrackingStream : public Stream
    {
    public:
        // Starts with an empty store without payloads.
        explicit TrackingStream(const std::string& name);
        // Destroys the store (and every payload) before the signals and the Stream base.
        ~TrackingStream() override;

        Data::Kind kind() const override;
        // "<N> instruments[ (<A> active)] | " followed by Stream::describe(); just " | " and the base text
        // without instruments.
        std::string describe() const override;

        // Selects the main instrument by its position in ID order and announces the change. Silently ignored
        // when supportsMainInstrumentSelection() is false.
        void setMainInstrument(uint32_t index);
        // Selects the main instrument by ID and announces the change; refused with a log when
        // supportsMainInstrumentSelection() is false.
        void setMainInstrumentById(const std::string& id);
        uint32_t mainInstrumentIndex() const;
        // A copy; empty while there is no main instrument.
        std::string mainInstrumentId() const;
        std::string mainInstrumentName() const;
        // Renames an instrument and emits signalInstrumentsChanged when the name really changed; refused with a
        // log when supportsInstrumentRenaming() is false. Unknown IDs are ignored silently.
        void setInstrumentName(const std::string& id, const std::string& name);
        // Emits nothing: the flag shows in the next frame and in activeInstruments().
        void setInstrumentActive(const std::string& id, bool active);
        // Falls back to devices() while the store is empty; false, with a log, for an unknown ID there.
        bool isInstrumentActive(const std::string& id) const;
        // Falls back to devices() while the store is empty; empty for an unknown ID, without a log.
        std::optional<TrackingInstrument> queryInstrument(const std::string& id) const;

        // The older way of supplying instruments: a derived stream returns its current ones here and leaves
        // the store empty. By default the store's instruments.
        virtual std::vector<TrackingInstrument> devices() const;
        // The store's instruments (ID order); devices() while the store is empty.
        virtual std::vector<TrackingInstrument> instruments() const;
        // The active elements of instruments(), in the same order.
        virtual std::vector<TrackingInstrument> activeInstruments() const;
        // activeOnly: the number of activeInstruments(); otherwise the store's size, or that of devices()
        // while the store is empty.
        virtual int32_t numInstruments(bool activeOnly) const;
        // False when the source cannot honour a user's choice of main instrument, or of names.
        virtual bool supportsMainInstrumentSelection() const;
        virtual bool supportsInstrumentRenaming() const;

        // Instruments were created, removed or cleared, or a name or model number changed.
        SignalImpl<true> signalInstrumentsChanged;
        // The main instrument changed; carries its new ID.
        SignalImpl<true, const std::string&> signalMainInstrumentChanged;

    protected:
        // Announces what a store operation returned, in this order: signalInstrumentsChanged,
        // signalMainInstrumentChanged with the current main ID, then a new frame on signalStreamData. Called
        // on the producing thread, never with the store's lock held; empty flags emit nothing.
        void emitSignals(InstrumentModifications flags);
        // A frame of the current instruments(), stamped with the arrival time (now, in ms) and with the device
        // timestamp of the active main instrument, else of the first instrument, else 0.
        std::unique_ptr<TrackingStreamData> createTrackingStreamData();

        // Never null. A derived stream may replace it by a store of its own payload type (destroying the
        // previous one) before it creates instruments, and keep a typed pointer for the payload operations.
        std::unique_ptr<ThreadSafeInstrumentsBase> m_instrumentStore;

    private:
        // Logs, without refusing, when the store is empty while devices() supplies instruments: such a
        // stream cannot honour the store-only operation named here.
        void checkOldInterface(const char* operation) const;
    };
}
