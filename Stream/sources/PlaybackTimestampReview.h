// PlaybackTimestampReview: whether a recording's timestamps can time its playback, and the mending of single
// values that cannot.
//
// A schedule built on timestamps that do not advance (all equal, not numbers, going backwards) puts every frame
// due at once, and the timer then delivers them back to back without end; one value far off (a second's worth of
// frames, then 10^6 s) holds the playback up for as long. The timing base asks this review before it builds on
// the values: timestamps that do not advance are not used at all, and single bad values are replaced.
#pragma once

#include <vector>

namespace Veltrano
{
    class PlaybackTimestampReview
    {
    public:
        enum class Verdict
        {
            Advancing,      // usable; single bad values were mended
            AllEqual,       // most steps do not move forward, none goes back
            NotFinite,      // most values are not finite numbers
            NotIncreasing,  // most steps do not move forward, some go back
        };

        // A step forward longer than this (seconds) is taken as a wrong value, not as a pause of the recording.
        static constexpr double kLongestStep = 3600.0;
        // Per-frame warnings before the rest are only counted.
        static constexpr int kFrameWarnings = 10;

        // Reviews the timestamps (seconds, one per frame). When most steps move forward, each value that is not
        // finite, goes back behind the last good one or lies more than kLongestStep ahead of it is skipped (the
        // first finite value counts as good unless taking the next one as the first good value skips fewer): it
        // is replaced by the value interpolated between its good neighbours (the nearest good one at either end),
        // with one warning naming the frame, and the verdict is Advancing. Otherwise the values are left as they
        // are, nothing is logged, and the verdict tells why they cannot time a playback.
        static Verdict review(std::vector<double>& timestamps);

        // "they are all equal", "they are not finite numbers", "they do not increase"; empty for Advancing.
        static const char* reason(Verdict verdict);
    };
}
