// DeliveryWatch: tells the user, once per stall, that a source that delivers has delivered nothing for a while
// ("<source> has delivered no <unit> for N s", a warning), and once when it delivers again ("<source> delivers
// <unit>s again after N s without one", an info line). A stall is this long without a delivery: 2 s, or ten of
// the source's periods when those are longer. A source whose period is not known is measured by its deliveries,
// and is watched only once it has one (two deliveries): a link that carries a single answer, or only what we
// send, never stalls. Nothing here runs by itself: the source calls check() where it already wakes up without
// data (a poll, a receive time-out, its worker's timer).
// Threads: any; a line is logged without the lock held.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace Veltrano
{
    class DeliveryWatch
    {
    public:
        using Clock = std::chrono::steady_clock;

        // `category` of the lines; `source` names the source in them (`Camera "Front"`); `unit` is the singular
        // noun of what it delivers ("frame"). With `start`, the source is watched from then on with the period
        // `period` (none: 2 s); without, from its second delivery, with the period its deliveries show.
        DeliveryWatch(std::string category, std::string source, std::string unit,
                      std::optional<Clock::time_point> start = std::nullopt, Clock::duration period = {});

        // One delivery; says so when it ends a stall.
        void delivered(Clock::time_point now);
        // The source is to deliver from now on although nothing came yet (its link carries data that may turn
        // out to hold no delivery at all, as undecodable packets): a source without a start is watched from its
        // first call (with the period its deliveries show once they do, 2 s until then), not its second delivery.
        void expect(Clock::time_point now);
        // Says once per stall that nothing came for the stall's length.
        void check(Clock::time_point now);
        // Whether the last check found a stall that no delivery has ended yet.
        bool stalled() const;

        // The least time without a delivery that counts as a stall.
        static constexpr std::chrono::seconds kStallAfter{2};
        static constexpr int kStallPeriods = 10;

    private:
        Clock::duration limitLocked() const;

        const std::string m_category;
        const std::string m_source;
        const std::string m_unit;
        const bool m_measured;
        mutable std::mutex m_mutex;
        std::optional<Clock::time_point> m_last;  // the last delivery, or the start
        Clock::duration m_period;
        bool m_periodKnown;
        bool m_expected = false;       // expect() was called: watched before the period is known
        bool m_lastIsDelivery = false; // m_last is a delivery, not the start or an expect()
        bool m_stalled = false;
    };
}
