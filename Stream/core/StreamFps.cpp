// The meter's ring of timestamps and its recomputation.
#include "Stream/core/StreamFps.h"

#include "Stream/core/Stream.h"
#include "Stream/core/StreamData.h"

#include <algorithm>
#include <cmath>

namespace Veltrano
{
    StreamFps::StreamFps() { m_history.reserve(static_cast<size_t>(m_numberOfFrames)); }

    // Ends the connections first, while the mutex and history that the slots use still exist.
    StreamFps::~StreamFps() { disconnectAll(); }

    void StreamFps::connect(Stream* stream)
    {
        stream->signalStreamData.connect(this, &StreamFps::onStreamData);
        stream->signalStateChanged.connect(this, [this](Stream::StateChange) {
            std::lock_guard<std::mutex> lock(m_mutex);
            clear();
        });
    }

    // Keeps the history and rate, so fps() goes on reporting them, lowered as the silence grows.
    void StreamFps::disconnect(Stream* stream)
    {
        stream->signalStreamData.disconnect(this);
        stream->signalStateChanged.disconnect(this);
    }

    void StreamFps::onStreamData(std::shared_ptr<const StreamData> data)
    {
        if (!data)
            return;
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set before the update-interval check, so a frame that triggers no recomputation still
        // counts as a sign of life in fps().
        m_lastFrameAt = now;
        const uint64_t t = m_useDeviceTimestamp ? data->timestampDevice() : data->timestampArrival();

        const size_t window = static_cast<size_t>(m_numberOfFrames);
        // The ring first grows to N + 1 entries, then each frame overwrites the oldest: with N =
        // 10 the write index runs from 0 to 10 and wraps.
        if (m_history.size() > window)
        {
            m_history[static_cast<size_t>(m_writeIndex)] = t;
            m_writeIndex = static_cast<int32_t>((static_cast<size_t>(m_writeIndex) + 1) % (window + 1));
        }
        else
            m_history.push_back(t);

        // Unsigned on purpose: a timestamp older than the last update wraps to a huge distance and passes.
        if (m_updateIntervalMs > 0.0 && m_updateIntervalMs > static_cast<double>(t - m_lastUpdate))
            return;
        m_lastUpdate = t;
        update();
    }

    void StreamFps::update()
    {
        double rate = 0.0;
        const size_t window = static_cast<size_t>(m_numberOfFrames);
        if (m_history.size() == window + 1)
        {
            const size_t oldestIndex = static_cast<size_t>(m_writeIndex);
            // The next slot to overwrite holds the oldest entry, the one before it the newest: for
            // N = 10, write index 0 gives newest 10, index 3 gives 2.
            const size_t newestIndex = oldestIndex == 0 ? window : oldestIndex - 1;
            const uint64_t newest = m_history[newestIndex];
            const uint64_t oldest = m_history[oldestIndex];
            m_windowSpanMs = static_cast<double>(newest - oldest);
            // Equal timestamps leave the rate at 0 instead of dividing by zero. Ten intervals over
            // 400 ms give 10 * 1000 / 400 = 25.
            if (newest != oldest)
                rate = rounded(static_cast<double>(m_numberOfFrames) * 1000.0 / m_windowSpanMs);
        }
        m_changed = rate != m_rate;
        m_rate = rate;
    }

    double StreamFps::rounded(double rate) const
    {
        // The cast turns negative values into huge ones, so one comparison rejects both ends of
        // the range.
        if (static_cast<uint32_t>(m_rounding) > 10u)
            return rate;
        const double p = std::pow(10.0, m_rounding);
        return std::round(rate * p) / p;
    }

    void StreamFps::clear()
    {
        m_history.clear();
        m_history.reserve(static_cast<size_t>(m_numberOfFrames));
        // Must restart together with the history: update() reads the oldest entry at this index
        // once the ring has filled again.
        m_writeIndex = 0;
        m_rate = 0.0;
    }

    void StreamFps::setNumberOfFrames(int frames)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const int32_t n = frames < 2 ? 1 : frames;
        if (n == m_numberOfFrames)
            return;
        m_numberOfFrames = n;
        clear();
    }

    void StreamFps::setRounding(int decimals)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_rounding = decimals;
    }

    void StreamFps::setUpdateInterval(double seconds)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_updateIntervalMs = seconds * 1000.0;
    }

    void StreamFps::setUseDeviceTimestamp(bool useDevice)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (useDevice == m_useDeviceTimestamp)
            return;
        m_useDeviceTimestamp = useDevice;
        // A window mixing both kinds of timestamp would have a meaningless span.
        clear();
    }

    double StreamFps::fps()
    {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_changed = false;
        if (m_rate <= 0.0)
            return m_rate;
        const double silentMs = std::chrono::duration<double, std::milli>(now - m_lastFrameAt).count();
        const double periodMs = m_windowSpanMs / static_cast<double>(m_numberOfFrames);
        // A 40 ms period gives a limit of 1000 ms, a 3000 ms period one of 6000 ms, so a slow
        // stream is not taken for a stopped one.
        if (silentMs <= std::max(2.0 * periodMs, 1000.0))
            return m_rate;
        // Only the returned value falls; m_rate stays until the next recomputation or clear().
        return std::min(m_rate, rounded(1000.0 / silentMs));
    }

    bool StreamFps::changed() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_changed;
    }
}
