#include "Stream/sources/PlaybackTimestampReview.h"

#include "Host/core/Log.h"

#include <cmath>
#include <cstddef>

namespace Veltrano
{
    namespace
    {
        constexpr const char* kCategory = "Stream.PlaybackStreamBase";

        enum class Fault
        {
            None,
            NotFinite,
            Backwards,
            TooFarAhead,
            Misfit,  // before the first good value, and not fitting the values after it
        };

        const char* describe(Fault fault)
        {
            switch (fault)
            {
            case Fault::NotFinite: return "it is not a finite number";
            case Fault::Backwards: return "it lies before an earlier frame's";
            case Fault::TooFarAhead: return "it lies more than one hour after an earlier frame's";
            case Fault::Misfit: return "it does not fit the frames after it";
            case Fault::None: break;
            }
            return "";
        }
    }

    namespace
    {
        // One pass that takes t[start] as good and judges every later value against the last good one, so that
        // one wrong value costs only its own frame. Values before `start` are skipped.
        struct Pass
        {
            std::vector<Fault> faults;
            size_t skipped = 0, forward = 0, notFinite = 0, backwards = 0;
        };

        Pass judge(const std::vector<double>& t, size_t start)
        {
            Pass pass;
            pass.faults.assign(t.size(), Fault::None);
            for (size_t i = 0; i < start; ++i)
            {
                const bool finite = std::isfinite(t[i]);
                pass.faults[i] = finite ? Fault::Misfit : Fault::NotFinite;
                pass.notFinite += finite ? 0 : 1;
            }
            double last = t[start];
            for (size_t i = start + 1; i < t.size(); ++i)
            {
                if (!std::isfinite(t[i]))
                {
                    pass.faults[i] = Fault::NotFinite;
                    ++pass.notFinite;
                }
                else if (t[i] < last)
                {
                    pass.faults[i] = Fault::Backwards;
                    ++pass.backwards;
                }
                else if (t[i] - last > PlaybackTimestampReview::kLongestStep)
                    pass.faults[i] = Fault::TooFarAhead;
                else
                {
                    if (t[i] > last)
                        ++pass.forward;
                    last = t[i];
                }
            }
            for (const Fault fault : pass.faults)
                pass.skipped += fault == Fault::None ? 0 : 1;
            return pass;
        }
    }

    PlaybackTimestampReview::Verdict PlaybackTimestampReview::review(std::vector<double>& t)
    {
        const size_t n = t.size();
        size_t first = 0;
        while (first < n && !std::isfinite(t[first]))
            ++first;
        if (first == n)
            return n == 0 ? Verdict::Advancing : Verdict::NotFinite;
        // The first value may be the wrong one itself (10^6 s before frames of a second): then the pass that
        // starts at the next finite value skips fewer.
        Pass pass = judge(t, first);
        size_t second = first + 1;
        while (second < n && !std::isfinite(t[second]))
            ++second;
        if (second < n && pass.skipped > 1)
        {
            Pass other = judge(t, second);
            if (other.skipped < pass.skipped)
                pass = std::move(other);
        }
        const std::vector<Fault>& faults = pass.faults;

        const size_t steps = n - 1;
        if (2 * pass.forward < steps)
        {
            if (2 * pass.notFinite > n)
                return Verdict::NotFinite;
            return pass.backwards > 0 ? Verdict::NotIncreasing : Verdict::AllEqual;
        }

        int warned = 0;
        size_t unwarned = 0;
        for (size_t i = 0; i < n;)
        {
            if (faults[i] == Fault::None)
            {
                ++i;
                continue;
            }
            // A run of skipped values from i up to the next good one (or the end).
            size_t end = i;
            while (end < n && faults[end] != Fault::None)
                ++end;
            for (size_t j = i; j < end; ++j)
            {
                if (warned < kFrameWarnings)
                {
                    ++warned;
                    VELTRANO_LOG(3, kCategory,
                                 "Skipping the timestamp of frame " << j << " (" << t[j] << " s): "
                                                                    << describe(faults[j]) << ".");
                }
                else
                    ++unwarned;
                if (i == 0)
                    t[j] = t[end];  // before the first good value: due with it
                else if (end == n)
                    t[j] = t[i - 1];  // after the last: due with it
                else
                    t[j] = t[i - 1] + (t[end] - t[i - 1]) * static_cast<double>(j - i + 1) /
                                          static_cast<double>(end - i + 1);
            }
            i = end;
        }
        if (unwarned > 0)
            VELTRANO_LOG(3, kCategory, "Skipping the timestamps of " << unwarned << " further frames.");
        return Verdict::Advancing;
    }

    const char* PlaybackTimestampReview::reason(Verdict verdict)
    {
        switch (verdict)
        {
        case Verdict::AllEqual: return "they are all equal";
        case Verdict::NotFinite: return "they are not finite numbers";
        case Verdict::NotIncreasing: return "they do not increase";
        case Verdict::Advancing: break;
        }
        return "";
    }
}
