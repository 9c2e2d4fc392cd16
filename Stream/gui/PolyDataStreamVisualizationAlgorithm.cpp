// PolyDataStreamVisualizationAlgorithm: the newest frame and its announcement.
#include "Stream/gui/PolyDataStreamVisualizationAlgorithm.h"

#include "Stream/core/PolyDataStream.h"
#include "Stream/core/PolyDataStreamData.h"

namespace Veltrano
{
    bool PolyDataStreamVisualizationAlgorithm::createCompatible(const DataList& data, Algorithm** out)
    {
        if (data.size() != 1)
            return false;
        // A null item is refused here too, since dynamic_cast of a null pointer yields null.
        auto* stream = dynamic_cast<PolyDataStream*>(data[0]);
        if (!stream)
            return false;
        if (out)
            *out = new PolyDataStreamVisualizationAlgorithm(stream);
        return true;
    }

    PolyDataStreamVisualizationAlgorithm::PolyDataStreamVisualizationAlgorithm(PolyDataStream* stream)
        : m_stream(stream)
    {
        if (m_stream)
            m_stream->signalStreamData.connect(this, [this](const std::shared_ptr<const StreamData>& data) {
                onStreamData(data);
            });
    }

    PolyDataStreamVisualizationAlgorithm::~PolyDataStreamVisualizationAlgorithm()
    {
        // Comes first so that no later frame is stored once m_newest has been dropped.
        disconnectAll();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_newest.reset();
    }

    void PolyDataStreamVisualizationAlgorithm::compute()
    {
        setStatus(Success);
    }

    void PolyDataStreamVisualizationAlgorithm::onStreamData(const std::shared_ptr<const StreamData>& data)
    {
        // Data of another type is ignored, and the frame kept so far stays the newest.
        auto frame = std::dynamic_pointer_cast<const PolyDataStreamData>(data);
        if (!frame)
            return;
        {
            // The block ends the lock before the signal goes out: a listener that calls
            // polyDataStreamData() takes the same mutex, and would deadlock if it were still held
            // here.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_newest = std::move(frame);
        }
        signalOutputChanged.emitSignal();
    }

    std::unique_ptr<PolyDataStreamData> PolyDataStreamVisualizationAlgorithm::polyDataStreamData() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_newest)
            return nullptr;
        // Cloned under the lock, so the caller owns a frame that later arrivals cannot touch.
        std::unique_ptr<StreamData> copy = m_newest->clone();
        if (!dynamic_cast<PolyDataStreamData*>(copy.get()))
            return nullptr;
        // Ownership moves to the narrower pointer type only after the check above has confirmed
        // the type.
        return std::unique_ptr<PolyDataStreamData>(static_cast<PolyDataStreamData*>(copy.release()));
    }
}
