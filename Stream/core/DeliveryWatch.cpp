// The stall and resume lines of a source.
#include "Stream/core/DeliveryWatch.h"

#include "Host/core/Log.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace Veltrano
{
    namespace
    {
        // Truncates towards zero: 2.9 s is reported as 2.
        int64_t wholeSeconds(DeliveryWatch::Clock::duration duration)
        {
            return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
        }
    }

    // Without a start the period is learned from deliveries; with one, the given period is never
    // adjusted.
    DeliveryWatch::DeliveryWatch(std::string category, std::string source, std::string unit,
                                 std::optional<Clock::time_point> start, Clock::duration period)
        : m_category(std::move(category)),
          m_source(std::move(source)),
          m_unit(std::move(unit)),
          m_measured(!start),
          m_last(start),
          m_period(period),
          m_periodKnown(start.has_value())
    {
    }

    // With m_mutex held. A period of 40 ms gives 400 ms, so the 2 s minimum applies; 500 ms gives
    // 5 s.
    DeliveryWatch::Clock::duration DeliveryWatch::limitLocked() const
    {
        return std::max<Clock::duration>(kStallAfter, m_period * kStallPeriods);
    }

    void DeliveryWatch::delivered(Clock::time_point now)
    {
        // Carries the stall's length out of the locked block, so that the line is logged after the
        // lock is released.
        std::optional<int64_t> resumedAfter;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stalled)
                resumedAfter = wholeSeconds(now - *m_last);
            // The gap a stall ends is no period of the source: the pace it had before still counts; nor is the
            // time from an expect() to the first delivery.
            else if (m_measured && m_last && m_lastIsDelivery)
            {
                const Clock::duration gap = now - *m_last;
                // The first gap is taken whole, later ones count for an eighth: a period of 100 ms
                // and a gap of 180 ms give 110 ms.
                m_period = m_periodKnown ? (m_period * 7 + gap) / 8 : gap;
                m_periodKnown = true;
            }
            m_stalled = false;
            m_last = now;
            m_lastIsDelivery = true;
        }
        if (resumedAfter)
            VELTRANO_LOG(2, m_category, m_source << " delivers " << m_unit << "s again after " << *resumedAfter
                                                 << " s without one");
    }

    void DeliveryWatch::expect(Clock::time_point now)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_expected = true;
        // Only the first call sets the time; repeated calls without a delivery must not postpone
        // the stall.
        if (!m_last)
            m_last = now;
    }

    void DeliveryWatch::check(Clock::time_point now)
    {
        int64_t seconds = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // A single delivery without expect() leaves the period unknown, so the source is not
            // watched yet.
            if (m_stalled || !m_last || !(m_periodKnown || m_expected) || now - *m_last < limitLocked())
                return;
            // Set under the lock that covered the test, so that of several threads checking at
            // once only one logs the stall.
            m_stalled = true;
            seconds = wholeSeconds(now - *m_last);
        }
        VELTRANO_LOG(3, m_category, m_source << " has delivered no " << m_unit << " for " << seconds << " s");
    }

    bool DeliveryWatch::stalled() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_stalled;
    }
}
