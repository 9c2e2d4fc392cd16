// InstrumentCalibrationDataComponent: the locked map, its record form and its comparison by names.
#include "Stream/gui/InstrumentCalibrationDataComponent.h"

#include "Host/config/Properties.h"
#include "Host/core/Log.h"

#include <sstream>

namespace Veltrano
{
    namespace
    {
        const char* const logCategory = "InstrumentCalibrationDataComponent";
    }

    InstrumentCalibrationDataComponent::InstrumentCalibrationDataComponent() = default;

    // The other's map is fetched through calibrations(), which locks the other's mutex while
    // copying. The new object's own mutex needs no lock, as no other thread can know the object
    // yet.
    InstrumentCalibrationDataComponent::InstrumentCalibrationDataComponent(
        const InstrumentCalibrationDataComponent& other)
        : DataComponent(other), m_calibrations(other.calibrations())
    {
    }

    InstrumentCalibrationDataComponent& InstrumentCalibrationDataComponent::operator=(
        const InstrumentCalibrationDataComponent& other)
    {
        // More than a shortcut: without it the scoped_lock below would lock the same non-recursive
        // mutex twice, and the component would lose its listeners.
        if (this == &other)
            return *this;
        Configurable::operator=(other);
        // Listeners belong to the object they connected to, not to the content it receives.
        signalCalibrationChanged.disconnectAll();
        // Locks both mutexes with deadlock avoidance, so that a = b on one thread and b = a on
        // another cannot block each other.
        std::scoped_lock lock(m_mutex, other.m_mutex);
        m_calibrations = other.m_calibrations;
        return *this;
    }

    InstrumentCalibrationDataComponent::~InstrumentCalibrationDataComponent() = default;

    // Merges the record into the map in two steps: everything is parsed into a local map first,
    // and the mutex is held only for the short copy at the end.
    void InstrumentCalibrationDataComponent::configure(const Properties* record)
    {
        if (!record)
            return;
        std::map<std::string, Calibration> read;
        for (const Properties* sub : record->subProperties())
        {
            if (!sub)
            {
                VELTRANO_LOG(4, logCategory, "Could not load Calibration suproperties");
                continue;
            }
            // Created anew in each pass, so a key missing in one sub-record yields the default and
            // not the value of the sub-record before it.
            Calibration calibration;
            std::string instrument;
            sub->param("spatial", calibration.spatial);
            sub->param("temporal", calibration.temporal);
            sub->param("instrument", instrument);
            // When two sub-records name the same instrument the later one wins: offsets 5 and then
            // 7 for one name leave 7.
            read[instrument] = calibration;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& [name, calibration] : read)
            m_calibrations[name] = calibration;
    }

    void InstrumentCalibrationDataComponent::configuration(Properties* record) const
    {
        if (!record)
            return;
        int index = 0;
        // Iterates over a snapshot, so the mutex is free while the record is written and another
        // thread may set calibrations meanwhile; such changes are not in this record.
        for (const auto& [name, calibration] : calibrations())
        {
            // The index advances even when the sub-record cannot be created. If the second of
            // three fails, the names are Calibration0 and Calibration2, which configure() accepts
            // because it ignores the names.
            Properties* sub = record->addSubProperties("Calibration" + std::to_string(index++));
            if (!sub)
            {
                VELTRANO_LOG(4, logCategory, "Could not create Calibration suproperties");
                continue;
            }
            sub->setParam("spatial", calibration.spatial);
            sub->setParam("temporal", calibration.temporal);
            sub->setParam("instrument", name);
        }
    }

    std::string InstrumentCalibrationDataComponent::id() const
    {
        return "InstrumentCalibrationDataComponent";
    }

    bool InstrumentCalibrationDataComponent::equals(const DataComponentBase& other) const
    {
        // A component of another type, or of a type not derived from this one, casts to null and
        // counts as different.
        const auto* o = dynamic_cast<const InstrumentCalibrationDataComponent*>(&other);
        return o && *this == *o;
    }

    bool InstrumentCalibrationDataComponent::operator==(const InstrumentCalibrationDataComponent& other) const
    {
        // Also keeps the scoped_lock below from receiving the same mutex twice.
        if (this == &other)
            return true;
        std::scoped_lock lock(m_mutex, other.m_mutex);
        if (m_calibrations.size() != other.m_calibrations.size())
            return false;
        // Both maps are sorted by name, so equal name sets line up pair by pair, and the equal
        // sizes keep b within its map. Offsets 0 and 5 for the same single name compare equal; the
        // names A, B against A, C do not.
        auto b = other.m_calibrations.begin();
        for (auto a = m_calibrations.begin(); a != m_calibrations.end(); ++a, ++b)
            if (a->first != b->first)
                return false;
        return true;
    }

    void InstrumentCalibrationDataComponent::setCalibration(const std::string& instrument,
                                                            const Calibration& calibration)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_calibrations[instrument] = calibration;
        }
        // The lock has ended by now: the mutex is not recursive, so a listener that calls
        // calibration() on this thread would otherwise block forever. Listeners receive the
        // caller's value, not a reference into the map, which another thread could be changing.
        signalCalibrationChanged.emitSignal(instrument, calibration);
    }

    void InstrumentCalibrationDataComponent::setCalibration(const std::string& instrument,
                                                            const Eigen::Matrix4d& spatial, double temporal)
    {
        setCalibration(instrument, Calibration{spatial, temporal});
    }

    std::optional<InstrumentCalibrationDataComponent::Calibration> InstrumentCalibrationDataComponent::calibration(
        const std::string& instrument) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_calibrations.find(instrument);
        if (it == m_calibrations.end())
            return std::nullopt;
        // Returned by value, so the result stays valid after the lock ends and the entry is
        // overwritten.
        return it->second;
    }

    std::map<std::string, InstrumentCalibrationDataComponent::Calibration>
    InstrumentCalibrationDataComponent::calibrations() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calibrations;
    }
} // namespace Veltrano
