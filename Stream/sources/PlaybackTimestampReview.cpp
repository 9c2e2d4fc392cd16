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
        };

        const char* describe(Fault fault)
        {
            switch (fault)
            {
            case Fault::NotFinite: return "it is not a finite number";
            case Fault::Backwards: return "it lies before an earlier frame's";
            case Fault::TooFarAhead: return "it lies more than one hour after an earlier frame's";
            case Fault::None: break;
            }
            return "";
        }
    }

    PlaybackTimestampReview::Verdict PlaybackTimestampReview::review(std::vector<double>& t)
    {
        const size_t n = t.size();
        std::vector<Fault> faults(n, Fault::None);
        size_t first = n;
        for (size_t i = 0; i < n && first == n; ++i)
        {
            if (std::isfinite(t[i]))
                first = i;
            else
                faults[i] = Fault::NotFinite;
        }
        if (first == n)
            return n == 0 ? Verdict::Advancing : Verdict::NotFinite;

        // Each value is judged against the last good one, so that one wrong value costs only its own frame.
        size_t forward = 0, notFinite = first, backwards = 0;
        double last = t[first];
        for (size_t i = first + 1; i < n; ++i)
        {
            if (!std::isfinite(t[i]))
            {
                faults[i] = Fault::NotFinite;
                ++notFinite;
            }
            else if (t[i] < last)
            {
                faults[i] = Fault::Backwards;
                ++backwards;
            }
            else if (t[i] - last > kLongestStep)
                faults[i] = Fault::TooFarAhead;
            else
            {
                if (t[i] > last)
                    ++forward;
                last = t[i];
            }
        }
        const size_t steps = n - 1;
        if (2 * forward < steps)
        {
            if (2 * notFinite > n)
                return Verdict::NotFinite;
            return backwards > 0 ? Verdict::NotIncreasing : Verdict::AllEqual;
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
