// The interface through which a tracking stream reaches its instrument store, whatever payload type the store
// holds per instrument. Every operation is atomic with respect to the others (one lock for its whole duration)
// and may be called from any thread; a sequence of operations is not atomic. Results are copies.
// Instruments are ordered by the byte-wise order of their ID strings: "x10" comes before "x2". Indices count
// in that order. The store emits nothing; its owner announces the returned flags after the call returned.
#pragma once

#include "Host/tracking/TrackerID.h"
#include "Host/tracking/TrackingInstrument.h"
#include "Stream/core/InstrumentModification.h"

#include <Eigen/Core>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Veltrano
{
    class ThreadSafeInstrumentsBase
    {
    public:
        // Gets the instrument's ID (as the caller passed it to modify, the map key in modifyAll) and the stored
        // instrument, which it may change in place; the ID must stay as it is.
        using ModifyCallback = std::function<void(const std::string& id, TrackingInstrument& instrument)>;

        virtual ~ThreadSafeInstrumentsBase();

        // Copies of all instruments in ID order.
        virtual std::vector<TrackingInstrument> instruments() const = 0;
        // A copy of the instrument named by the main ID; empty when it names none.
        virtual std::optional<TrackingInstrument> mainInstrument() const = 0;
        // Makes the instrument at this position in ID order the main one. On an empty store the index is only
        // remembered (MainInstrumentChanged, main ID unchanged). An index past the end is refused with a log.
        virtual InstrumentModifications setMain(uint32_t index) = 0;
        // Makes the instrument with this ID the main one; the current main ID is accepted without a lookup,
        // an unknown one is refused with a log.
        virtual InstrumentModifications setMainById(const std::string& id) = 0;
        // Position of the main instrument in ID order; the number of instruments when the main ID names none.
        virtual uint32_t mainIndex() const = 0;
        // May name no instrument (empty on a new store).
        virtual std::string mainId() const = 0;
        // Name of the main instrument; empty when the main ID names none.
        virtual std::string mainName() const = 0;
        // Changes only the active flag; no flags result, since the flag is not part of any announcement.
        virtual void setActive(const std::string& id, bool active) = 0;
        // False, with a log, for an unknown ID.
        virtual bool isActive(const std::string& id) const = 0;
        // Adds an instrument with identity pose, quality 0, timestamp 0 and status 0. The first instrument of an
        // empty store becomes the main one. An existing ID is refused with a log.
        virtual InstrumentModifications create(const TrackerID& identity, bool active) = 0;
        // As create, with the ID prefix + the smallest non-negative number not yet in use ("p-0", "p-1", ...).
        // The generated ID is not returned; it shows in instruments().
        virtual InstrumentModifications createWithPrefix(const std::string& prefix, const std::string& name,
                                                         const std::string& modelNumber, bool active) = 0;
        // Removing the main instrument makes the first remaining one (in ID order) the main one.
        virtual InstrumentModifications remove(const std::string& id) = 0;
        // Removes every instrument and makes the main ID empty.
        virtual InstrumentModifications clear() = 0;
        // Resets pose, quality and status of every instrument and sets its timestamp, ready for a new frame.
        // PosesChanged only if some instrument differs from before.
        virtual InstrumentModifications prepareUpdate(uint64_t timestamp) = 0;
        // New tracking data for one instrument (column-major pose); PosesChanged even when the values are the
        // old ones. An unknown ID changes nothing and returns no flags, silently.
        virtual InstrumentModifications update(const std::string& id, Eigen::Matrix4d pose, double quality,
                                               uint64_t timestamp, int32_t status) = 0;
        // Lets the callback change one instrument in place and reports what changed (the active flag does not
        // count). A changed ID is rolled back with a log and gives no flags. An unknown ID gives no flags.
        // The callback runs with the store's (non-recursive) lock held: it must be short and must not call
        // this store, nor wait for a thread that does. An empty callback throws std::bad_function_call.
        virtual InstrumentModifications modify(const std::string& id, const ModifyCallback& callback) = 0;
        // As modify, for every instrument in ID order; the flags of all of them are combined. The same rules
        // for the callback hold.
        virtual InstrumentModifications modifyAll(const ModifyCallback& callback) = 0;
        virtual int32_t size() const = 0;
        // A copy of the instrument with this ID; empty, without a log, when there is none.
        virtual std::optional<TrackingInstrument> find(const std::string& id) const = 0;
    };
}
