/*
 * Treats one tracking stream's registration matrix, instrument calibrations and main instrument as
 * a single settings record. configure() pushes the values it finds straight into the stream and
 * configuration() reads them back from it under the same keys, so no copy is held here and
 * compute() only reports success. Both return untouched when the record or the stream is null.
 */
#include "Stream/gui/TrackingStreamPropertiesAlgorithm.h"

#include "Host/config/Properties.h"
#include "Stream/core/TrackingStream.h"
#include "Stream/gui/InstrumentCalibrationDataComponent.h"

#include <Eigen/Core>

namespace Veltrano
{
    TrackingStreamPropertiesAlgorithm::TrackingStreamPropertiesAlgorithm(TrackingStream* stream) : m_stream(stream) {}

    TrackingStreamPropertiesAlgorithm::~TrackingStreamPropertiesAlgorithm() = default;

    bool TrackingStreamPropertiesAlgorithm::createCompatible(const DataList& data, Algorithm** out)
    {
        if (data.size() != 1)
            return false;
        // The cast gives null for an item of another kind, so the call ends before out is written.
        auto* stream = dynamic_cast<TrackingStream*>(data[0]);
        if (!stream)
            return false;
        if (out)
            *out = new TrackingStreamPropertiesAlgorithm(stream);
        return true;
    }

    void TrackingStreamPropertiesAlgorithm::compute()
    {
        // Every change is applied when it is configured or edited.
        setStatus(Success);
    }

    void TrackingStreamPropertiesAlgorithm::configure(const Properties* record)
    {
        if (!record || !m_stream)
            return;
        // Eigen leaves this matrix uninitialised, so it may reach the stream only when param()
        // reports that it filled it.
        Eigen::Matrix4d registration;
        if (record->param("registration", registration))
            m_stream->setMatrix(registration);
        // The calibrations a record gives replace the stream's; a record without them keeps those there are.
        if (const Properties* components = record->subProperties("Components"))
            if (const Properties* stored = components->subProperties("InstrumentCalibrationDataComponent"))
            {
                // Filled before it is handed over, because the move leaves this pointer null.
                auto calibrations = std::make_unique<InstrumentCalibrationDataComponent>();
                calibrations->configure(stored);
                m_stream->components().add(std::move(calibrations));
            }
        std::string mainId;
        if (record->param("mainInstrument", mainId))
            m_stream->setMainInstrumentById(mainId);
    }

    void TrackingStreamPropertiesAlgorithm::configuration(Properties* record) const
    {
        if (!record || !m_stream)
            return;
        record->setParam("registration", m_stream->matrix());
        Properties* components = record->subProperties("Components", true);
        Properties* stored = components->subProperties("InstrumentCalibrationDataComponent", true);
        // getOrCreate supplies a component when the stream has none, so even this const method can
        // add one to the stream.
        m_stream->components().getOrCreate<InstrumentCalibrationDataComponent>().configuration(stored);
        record->setParam("mainInstrument", m_stream->mainInstrumentId());
    }
} // namespace Veltrano
