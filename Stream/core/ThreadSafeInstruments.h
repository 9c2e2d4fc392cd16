// The instrument store of a tracking stream: instruments keyed by ID (byte-wise order), each with an optional
// owned payload of type Special (the simulated device that computes its pose, say), plus the main instrument.
// One non-recursive mutex guards everything; every public operation holds it for its whole duration and hands
// out copies, so it may be called from any thread. Callbacks of modify/modifyAll run with it held.
// ThreadSafeInstruments<UnusedSpecial> (no payloads) is compiled into the library; other payload types
// instantiate the template where they are used and get the payload operations on top.
#pragma once

#include "Host/core/Clonable.h"
#include "Host/core/Log.h"
#include "Stream/core/ThreadSafeInstrumentsBase.h"

#include <atomic>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace Veltrano
{
    // Payload type of a store whose instruments carry no payload; such a store never creates one.
    struct UnusedSpecial
    {
    };

    template <typename Special>
    class ThreadSafeInstruments : public ThreadSafeInstrumentsBase
    {
        // Enables the payload operations only for a real payload type.
        template <typename S>
        using IfPayload = std::enable_if_t<!std::is_same<S, UnusedSpecial>::value, int>;

    public:
        // As ModifyCallback, with the instrument's payload as third argument.
        using SpecialCallback =
            std::function<void(const std::string& id, TrackingInstrument& instrument, Special& special)>;

        ThreadSafeInstruments() = default;
        ThreadSafeInstruments(const ThreadSafeInstruments&) = delete;
        ThreadSafeInstruments& operator=(const ThreadSafeInstruments&) = delete;
        // Releases every payload through Special's own (virtual, where polymorphic) destructor.
        ~ThreadSafeInstruments() override = default;

        std::vector<TrackingInstrument> instruments() const override;
        std::optional<TrackingInstrument> mainInstrument() const override;
        InstrumentModifications setMain(uint32_t index) override;
        InstrumentModifications setMainById(const std::string& id) override;
        uint32_t mainIndex() const override;
        std::string mainId() const override;
        std::string mainName() const override;
        void setActive(const std::string& id, bool active) override;
        bool isActive(const std::string& id) const override;
        InstrumentModifications create(const TrackerID& identity, bool active) override;
        InstrumentModifications createWithPrefix(const std::string& prefix, const std::string& name,
                                                 const std::string& modelNumber, bool active) override;
        InstrumentModifications remove(const std::string& id) override;
        InstrumentModifications clear() override;
        InstrumentModifications prepareUpdate(uint64_t timestamp) override;
        InstrumentModifications update(const std::string& id, Eigen::Matrix4d pose, double quality,
                                       uint64_t timestamp, int32_t status) override;
        InstrumentModifications modify(const std::string& id, const ModifyCallback& callback) override;
        InstrumentModifications modifyAll(const ModifyCallback& callback) override;
        int32_t size() const override;
        std::optional<TrackingInstrument> find(const std::string& id) const override;

        // As modify, the callback also gets the payload. An instrument without payload is left untouched and
        // logged. The callback runs under the store's lock: it must not call this store (the payload included,
        // if it holds a way back here) and must be short.
        template <typename S = Special, IfPayload<S> = 0>
        InstrumentModifications modify(const std::string& id, const SpecialCallback& callback)
        {
            Guard guard(*this, "modify");
            if (!guard)
                return {};
            const auto it = m_instruments.find(id);
            if (it == m_instruments.end())
                return {};
            if (!it->second.second)
            {
                VELTRANO_LOG(4, category(), "modify: Special object for instrument with ID " << id << " does not exist");
                return {};
            }
            TrackingInstrument& instrument = it->second.first;
            const TrackingInstrument before = instrument;
            callback(id, instrument, *it->second.second);
            return checkInstrumentModification(instrument, before);
        }

        // As modifyAll, the callback also gets the payload; instruments without payload are skipped, each
        // with a log line. Same rules for the callback as modify.
        template <typename S = Special, IfPayload<S> = 0>
        InstrumentModifications modifyAll(const SpecialCallback& callback)
        {
            Guard guard(*this, "modifyAll");
            if (!guard)
                return {};
            InstrumentModifications flags;
            for (auto& entry : m_instruments)
            {
                if (!entry.second.second)
                {
                    VELTRANO_LOG(4, category(),
                                 "modifyAll: Special object for instrument with ID " << entry.first << " does not exist");
                    continue;
                }
                TrackingInstrument& instrument = entry.second.first;
                const TrackingInstrument before = instrument;
                callback(entry.first, instrument, *entry.second.second);
                flags |= checkInstrumentModification(instrument, before);
            }
            return flags;
        }

        // As createWithPrefix; the new instrument owns the payload (which may be null). When the instrument
        // cannot be created the payload is released here.
        template <typename S = Special, IfPayload<S> = 0>
        InstrumentModifications createWithPrefix(const std::string& prefix, const std::string& name,
                                                 std::unique_ptr<Special> special, const std::string& modelNumber,
                                                 bool active)
        {
            Guard guard(*this, "createWithPrefix");
            if (!guard)
                return {};
            return createImpl(TrackerID(createNextId(prefix), modelNumber, name), std::move(special), active);
        }

        // Independent copies of every payload (made by its clone()), keyed by ID; null for an instrument
        // without payload. The caller owns the copies.
        template <typename S = Special, IfPayload<S> = 0>
        std::map<std::string, std::unique_ptr<S>> getAllSpecials() const
        {
            static_assert(std::is_base_of<Clonable, S>::value, "getAllSpecials copies payloads through Clonable");
            std::map<std::string, std::unique_ptr<S>> result;
            Guard guard(*this, "getAllSpecials");
            if (!guard)
                return result;
            for (const auto& entry : m_instruments)
            {
                std::unique_ptr<S> copy;
                if (entry.second.second)
                {
                    std::unique_ptr<Clonable> cloned = entry.second.second->clone();
                    // A clone() of another type would make a static cast undefined; such a copy is dropped.
                    if (S* typed = dynamic_cast<S*>(cloned.get()))
                    {
                        cloned.release();
                        copy.reset(typed);
                    }
                }
                result.emplace(entry.first, std::move(copy));
            }
            return result;
        }

    protected:
        // A store type may add operations of its own: each takes a Guard for its whole duration (and returns its
        // empty result when the guard is refused) and then uses the internal operations below.

        // Holds m_mutex for one public operation and records the holding thread. Builds with assertions on
        // refuse a call made while the same thread holds the lock (a modify callback calling back into the
        // store) with an error line, where the non-recursive mutex would deadlock without a word.
        class Guard
        {
        public:
            Guard(const ThreadSafeInstruments& store, const char* operation);
            ~Guard();
            Guard(const Guard&) = delete;
            Guard& operator=(const Guard&) = delete;
            // False when the call was refused; the operation then returns its empty result.
            explicit operator bool() const { return m_locked; }

        private:
            const ThreadSafeInstruments& m_store;
            bool m_locked = false;
        };

        // The internal operations run with m_mutex held (inside a Guard).
        InstrumentModifications createImpl(const TrackerID& identity, std::unique_ptr<Special> special,
                                           bool active);
        std::string createNextId(const std::string& prefix) const;
        InstrumentModifications setMainByIdImpl(const std::string& id);
        // Position of the main ID in key order, or the number of instruments when it names none. Creation and
        // removal move the main instrument's position, so they recompute it; it then always matches the main
        // ID and setMain never compares against a stale position.
        void recomputeMainIndex();
        // What the callback changed in `instrument` compared with `before`; a changed ID is rolled back.
        InstrumentModifications checkInstrumentModification(TrackingInstrument& instrument,
                                                            const TrackingInstrument& before) const;

    private:
        using Entry = std::pair<TrackingInstrument, std::unique_ptr<Special>>;
        // std::string compares through char_traits<char>, i.e. byte-wise as unsigned char.
        using Map = std::map<std::string, Entry>;

        static const char* category() { return "ThreadSafeInstruments"; }

        mutable std::mutex m_mutex;
        Map m_instruments;      // guarded by m_mutex
        std::string m_mainId;   // guarded by m_mutex
        uint32_t m_mainIndex = 0;  // guarded by m_mutex
        // The thread inside a public operation (default id: none); written under m_mutex. Read without the
        // lock only to compare with the reader's own id, which no other thread ever writes.
        mutable std::atomic<std::thread::id> m_lockOwner{};
    };

    extern template class ThreadSafeInstruments<UnusedSpecial>;

    // ---- implementation -------------------------------------------------------------------------------------

    template <typename Special>
    ThreadSafeInstruments<Special>::Guard::Guard(const ThreadSafeInstruments& store, const char* operation)
        : m_store(store)
    {
#ifndef NDEBUG
        if (store.m_lockOwner.load(std::memory_order_relaxed) == std::this_thread::get_id())
        {
            VELTRANO_LOG(4, category(),
                         operation << ": called back into the instrument store from a modify callback; refused");
            return;
        }
#else
        (void)operation;
#endif
        store.m_mutex.lock();
        store.m_lockOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
        m_locked = true;
    }

    template <typename Special>
    ThreadSafeInstruments<Special>::Guard::~Guard()
    {
        if (m_locked)
        {
            m_store.m_lockOwner.store(std::thread::id(), std::memory_order_relaxed);
            m_store.m_mutex.unlock();
        }
    }

    template <typename Special>
    std::vector<TrackingInstrument> ThreadSafeInstruments<Special>::instruments() const
    {
        std::vector<TrackingInstrument> result;
        Guard guard(*this, "instruments");
        if (!guard)
            return result;
        result.reserve(m_instruments.size());
        for (const auto& entry : m_instruments)
            result.push_back(entry.second.first);
        return result;
    }

    template <typename Special>
    std::optional<TrackingInstrument> ThreadSafeInstruments<Special>::mainInstrument() const
    {
        Guard guard(*this, "mainInstrument");
        if (!guard)
            return std::nullopt;
        const auto it = m_instruments.find(m_mainId);
        if (it == m_instruments.end())
            return std::nullopt;
        return it->second.first;
    }

    template <typename Special>
    InstrumentModifications ThreadSafeInstruments<Special>::setMain(uint32_t index)
    {
        Guard guard(*this, "setMain");
        if (!guard || index == m_mainIndex)
            return {};
        if (index < m_instruments.size())
        {
            m_mainIndex = index;
            return setMainByIdImpl(std::next(m_instruments.begin(), index)->first);
        }
        if (m_instruments.empty())
        {
            // Remembered for an empty store only; the first instrument created becomes main anyway.
            m_mainIndex = index;
            return InstrumentModification::MainInstrumentChanged;
        }
        VELTRANO_LOG(4, category(), "Index " << index << " exceeds size of instruments");
        return {};
    }

    template <typename Special>
    InstrumentModifications ThreadSafeInstruments<Special>::setMainById(const std::string& id)
    {
        Guard guard(*this, "setMainById");
        if (!guard || id == m_mainId)
            return {};
        if (m_instruments.count(id) != 0)
            return setMainByIdImpl(id);
        VELTRANO_LOG(4, category(),
                     "setMainById: Instrument with ID " << id << " not found");
        return {};
    }

    template <typename Special>
    uint32_t ThreadSafeInstruments<Special>::mainIndex() const
    {
        Guard guard(*this, "mainIndex");
        return guard ? m_mainIndex : 0;
    }

    template <typename Special>
    std::string ThreadSafeInstruments<Special>::mainId() const
    {
        Guard guard(*this, "mainId");
        return guard ? m_mainId : std::string();
    }

    template <typename Special>
    std::string ThreadSafeInstruments<Special>::mainName() const
    {
        Guard guard(*this, "mainName");
        if (!guard)
            return {};
        const auto it = m_instruments.find(m_mainId);
        return it == m_instruments.end() ? std::string() : it->second.first.id.name();
    }

    template <typename Special>
    void ThreadSafeInstruments<Special>::setActive(const std::string& id, bool active)
    {
        Guard guard(*this, "setActive");
        if (!guard)
            return;
        const auto it = m_instruments.find(id);
        if (it == m_instruments.end())
        {
            VELTRANO_LOG(4, category(), "setActive: Instrument with ID " << id << " not found");
            return;
        }
        it->second.first.active = active;
    }

    template <typename Special>
    bool ThreadSafeInstruments<Special>::isActive(const std::string& id) const
    {
        Guard guard(*this, "isActive");
        if (!guard)
            return false;
        const auto it = m_instruments.find(id);
        if (it == m_instruments.end())
        {
            VELTRANO_LOG(4, category(), "isActive: Instrument with ID " << id << " not found");
            return false;
        }
        return it->second.first.active;
    }

    template <typename Special>
    InstrumentModifications ThreadSafeInstruments<Special>::create(const TrackerID& identity, bool active)
    {
        Guard guard(*this, "create");
        if (!guard)
            return {};
        return createImpl(identity, nullptr, active);
    }

    template <typename Special>
    InstrumentModifications ThreadSafeInstruments<Special>::createWithPrefix(const std::string& prefix,
                                                                             const std::string& name,
                                                                             const std::string& modelNumber,
                                                                             bool active)
    {
        Guard guard(*this, "createWithPrefix");
        if (!guard)
            return {};
        return createImpl(TrackerID(createNextId(prefix), modelNumber, name), nullptr, active);
    }

    template <typename Special>
    InstrumentModifications ThreadSafeInstruments<Special>::remove(const std::string& id)
    {
        Guard guard(*this, "remove");
        if (!guard)
            return {};
        const auto it = m_instruments.find(id);
        if (it == m_instruments.end())
        {
            VELTRANO_LOG(4, category(), "remove: Instrument with ID " << id << " not found");
            return {};
        }
        m_instruments.erase(it);

        InstrumentModifications flags = InstrumentModification::InstrumentsChanged;
        if (id == m_mainId && !m_instruments.empty() && !m_instruments.begin()->first.empty())
            flags |= setMainByIdImpl(m_instruments.begin()->first);
        else if (m_instruments.empty())
            flags |= setMainByIdImpl(std::string());
        recomputeMainIndex();
        return flags;
    }

    template <typename Special>
    InstrumentModifications ThreadSafeInstruments<Special>::clear()
    {
        Guard guard(*this, "clear");
        if (!guard)
            return {};
        InstrumentModifications flags;
        if (!m_instruments.empty())
        {
            m_instruments.clear();
            flags |= InstrumentModification::InstrumentsChanged;
        }
        return flags | setMainByIdImpl(std::string());
    }

    template <typename Special>
    InstrumentModifications ThreadSafeInstruments<Special>::prepareUpdate(uint64_t timestamp)
    {
        Guard guard(*this, "prepareUpdate");
        if (!guard)
            return {};
        bool changed = false;
        for (auto& entry : m_instruments)
        {
            TrackingInstrument& instrument = entry.second.first;
            const TrackingInstrument before = instrument;
            instrument.matrix.setIdentity();
            instrument.quality = 0.0;
            instrument.timestamp = timestamp;
            instrument.status = 0;
            changed = changed || instrument != before;
        }
        return changed ? InstrumentModifications(InstrumentModification::PosesChanged) : InstrumentModifications();
    }

    template <typename Special>
    InstrumentModifications ThreadSafeInstruments<Special>::update(const std::string& id, Eigen::Matrix4d pose,
                                                                   double quality, uint64_t timestamp,
                                                                   int32_t status)
    {
        Guard guard(*this, "update");
        if (!guard)
            return {};
        const auto it = m_instruments.find(id);
        if (it == m_instruments.end())
            return {};
        TrackingInstrument& instrument = it->second.first;
        instrument.matrix = pose;
        instrument.quality = quality;
        instrument.timestamp = timestamp;
        instrument.status = status;
        return InstrumentModification::PosesChanged;
    }

    template <typename Special>
    InstrumentModifications ThreadSafeInstruments<Special>::modify(const std::string& id,
                                                                   const ModifyCallback& callback)
    {
        Guard guard(*this, "modify");
        if (!guard)
            return {};
        const auto it = m_instruments.find(id);
        if (it == m_instruments.end())
            return {};
        TrackingInstrument& instrument = it->second.first;
        const TrackingInstrument before = instrument;
        callback(id, instrument);
        return checkInstrumentModification(instrument, before);
    }

    template <typename Special>
    InstrumentModifications ThreadSafeInstruments<Special>::modifyAll(const ModifyCallback& callback)
    {
        Guard guard(*this, "modifyAll");
        if (!guard)
            return {};
        InstrumentModifications flags;
        for (auto& entry : m_instruments)
        {
            TrackingInstrument& instrument = entry.second.first;
            const TrackingInstrument before = instrument;
            callback(entry.first, instrument);
            flags |= checkInstrumentModification(instrument, before);
        }
        return flags;
    }

    template <typename Special>
    int32_t ThreadSafeInstruments<Special>::size() const
    {
        Guard guard(*this, "size");
        return guard ? static_cast<int32_t>(m_instruments.size()) : 0;
    }

    template <typename Special>
    std::optional<TrackingInstrument> ThreadSafeInstruments<Special>::find(const std::string& id) const
    {
        Guard guard(*this, "find");
        if (!guard)
            return std::nullopt;
        const auto it = m_instruments.find(id);
        if (it == m_instruments.end())
            return std::nullopt;
        return it->second.first;
    }

    template <typename Special>
    InstrumentModifications ThreadSafeInstruments<Special>::createImpl(const TrackerID& identity,
                                                                       std::unique_ptr<Special> special, bool active)
    {
        if (m_instruments.count(identity.ID()) != 0)
        {
            VELTRANO_LOG(4, category(),
                         "create: Instrument with ID " << identity.ID() << " already exists");
            return {};  // `special` is released on return
        }
        m_instruments.emplace(identity.ID(), Entry(TrackingInstrument(identity, active), std::move(special)));

        InstrumentModifications flags = InstrumentModification::InstrumentsChanged;
        if (m_instruments.size() == 1)
            flags |= setMainByIdImpl(identity.ID());
        recomputeMainIndex();
        return flags;
    }

    template <typename Special>
    std::string ThreadSafeInstruments<Special>::createNextId(const std::string& prefix) const
    {
        // At most size() numbers are taken, so this ends after size() + 1 tries.
        for (uint64_t n = 0;; ++n)
        {
            std::string id = prefix + std::to_string(n);
            if (m_instruments.count(id) == 0)
                return id;
        }
    }

    template <typename Special>
    InstrumentModifications ThreadSafeInstruments<Special>::setMainByIdImpl(const std::string& id)
    {
        if (id == m_mainId)
            return {};
        m_mainId = id;
        recomputeMainIndex();
        return InstrumentModification::MainInstrumentChanged;
    }

    template <typename Special>
    void ThreadSafeInstruments<Special>::recomputeMainIndex()
    {
        const auto it = m_instruments.find(m_mainId);
        m_mainIndex = static_cast<uint32_t>(std::distance(m_instruments.begin(), it));
    }

    template <typename Special>
    InstrumentModifications ThreadSafeInstruments<Special>::checkInstrumentModification(
        TrackingInstrument& instrument, const TrackingInstrument& before) const
    {
        if (instrument.id.ID() != before.id.ID())
        {
            VELTRANO_LOG(4, category(),
                         "ID must not be modified. TrackingInstrument is reset to state before modification");
            instrument = before;
            return {};
        }
        InstrumentModifications flags;
        if (instrument.id.name() != before.id.name() || instrument.id.modelNumber() != before.id.modelNumber())
            flags |= InstrumentModification::InstrumentsChanged;

        // Element by element with floating-point equality: a NaN never equals itself, so an instrument holding
        // one always reports a pose change, while 0 and -0 count as equal.
        bool posesChanged = instrument.timestamp != before.timestamp || instrument.quality != before.quality ||
                            instrument.status != before.status;
        for (int i = 0; i < 16 && !posesChanged; ++i)
            posesChanged = instrument.matrix(i) != before.matrix(i);
        if (posesChanged)
            flags |= InstrumentModification::PosesChanged;
        // The active flag is deliberately not compared: activation is announced by nobody.
        return flags;
    }
}
