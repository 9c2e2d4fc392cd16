// TrackingStreamDisplayOptions: how a tracking stream is drawn in 3D views: how much pose history each
// instrument keeps, which matrix convention turns a raw pose into the drawn pose, and the drawing options
// handed to every drawn sequence of the stream. One lives in the component list of each shown tracking stream
// (DataComponentList::getOrCreate). A new one takes the history, the convention and the indicator from the
// stream settings page as its current values. GUI thread only.
// The embedded drawing options stay at one address for the component's lifetime: drawing objects and the
// options widget keep pointers to them.
#pragma once

#include "Host/config/Parameter.h"
#include "Host/data/DataComponent.h"
#include "Host/gui/view/GlTrackingSequence.h"

#include <cstdint>
#include <string>

namespace Veltrano
{
    class TrackingStreamDisplayOptions : public DataComponent<TrackingStreamDisplayOptions>
    {
    public:
        // How many past poses each instrument's drawn sequence keeps.
        enum TrackingHistory : int32_t
        {
            NoHistory = 0, // only the newest pose
            Limited = 1,   // the newest "historyLength" poses
            Infinite = 2,  // every pose received
        };

        // Which transformations turn a raw tracker pose into the drawn pose.
        enum MatrixConvention : int32_t
        {
            RawMatrix = 0,
            CalibrationOnly = 1,
            RegistrationOnly = 2,
            CalibrationAndRegistration = 3,
        };

        // Built-in values, then the settings page's history, convention and indicator as current values.
        TrackingStreamDisplayOptions();
        // Copies values and defaults, the drawing options included; the copy has no listeners.
        TrackingStreamDisplayOptions(const TrackingStreamDisplayOptions& other);
        // Assigns every parameter, the drawing options included; each announces a change of its value.
        TrackingStreamDisplayOptions& operator=(const TrackingStreamDisplayOptions& other);
        ~TrackingStreamDisplayOptions() override;

        // The three values, then the sub-record "GlTrackingSequenceDisplayOptions" when present; missing keys
        // leave their values. Null does nothing.
        void configure(const Properties* record) override;
        // The three values and the sub-record "GlTrackingSequenceDisplayOptions". Null does nothing.
        void configuration(Properties* record) const override;

        std::string id() const override;
        bool equals(const DataComponentBase& other) const override;
        // The current values of the three parameters and of the drawing options.
        bool operator==(const TrackingStreamDisplayOptions& other) const;

        Parameter<TrackingHistory> trackingHistory{"trackingHistory", Limited, this};
        // Poses kept per instrument with history Limited, 1 to 9999 (a value outside is set to the nearer end).
        Parameter<int> historyLength{"historyLength", 100, this};
        Parameter<MatrixConvention> matrixConvention{"matrixConvention", CalibrationAndRegistration, this};

        GlTrackingSequence::DisplayOptions& glOptions() { return m_glOptions; }
        const GlTrackingSequence::DisplayOptions& glOptions() const { return m_glOptions; }

    private:
        GlTrackingSequence::DisplayOptions m_glOptions;
    };
} // namespace Veltrano
