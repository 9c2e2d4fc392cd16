// InstrumentCalibrationDataComponent: per tracked instrument (keyed by its ID text, byte-wise ordered) a
// spatial calibration, applied to the instrument's raw pose, and a temporal offset of its timestamps. Kept in
// the component list of a tracking stream, and of every sequence recorded or buffered from one.
// Thread safety: the map is guarded by the component's own mutex, so a stream thread may read calibrations
// while the GUI thread sets, configures or assigns them. signalCalibrationChanged is not thread-safe: it is
// emitted on the setting thread after the lock is released, and listeners connect from that thread.
#pragma once

#include "Host/data/DataComponent.h"
#include "Stream/core/Signal.h"

#include <Eigen/Core>

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace Veltrano
{
    class InstrumentCalibrationDataComponent : public DataComponent<InstrumentCalibrationDataComponent>
    {
    public:
        struct Calibration
        {
            Eigen::Matrix4d spatial = Eigen::Matrix4d::Identity();
            double temporal = 0.0;
        };

        InstrumentCalibrationDataComponent();
        // Copies the calibrations; the copy starts without listeners.
        InstrumentCalibrationDataComponent(const InstrumentCalibrationDataComponent& other);
        // Replaces every calibration by the other's and ends every connection of this component's signal;
        // emits nothing.
        InstrumentCalibrationDataComponent& operator=(const InstrumentCalibrationDataComponent& other);
        ~InstrumentCalibrationDataComponent() override;

        // Reads every sub-record, whatever its name, as one calibration {"spatial", "temporal",
        // "instrument"}; missing keys give the identity, 0 and the empty name. Calibrations not in the record
        // stay. Emits nothing. Null does nothing.
        void configure(const Properties* record) override;
        // Writes "Calibration0", "Calibration1", ... in ascending name order. Null does nothing.
        void configuration(Properties* record) const override;

        std::string id() const override;
        // Compares the instrument names only, not the values.
        bool equals(const DataComponentBase& other) const override;
        bool operator==(const InstrumentCalibrationDataComponent& other) const;

        // Inserts or overwrites, then emits signalCalibrationChanged, also when the value is unchanged.
        void setCalibration(const std::string& instrument, const Calibration& calibration);
        void setCalibration(const std::string& instrument, const Eigen::Matrix4d& spatial, double temporal);
        // Exact, case-sensitive lookup; empty when the instrument has no calibration.
        std::optional<Calibration> calibration(const std::string& instrument) const;
        // A copy of every calibration, in name order.
        std::map<std::string, Calibration> calibrations() const;

        SignalImpl<false, const std::string&, const Calibration&> signalCalibrationChanged;

    private:
        mutable std::mutex m_mutex;
        std::map<std::string, Calibration> m_calibrations;  // guarded by m_mutex
    };
} // namespace Veltrano
