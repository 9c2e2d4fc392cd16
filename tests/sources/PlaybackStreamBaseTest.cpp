// The playback timing base without a running timer: classification of timestamps, the rate setters with their
// warnings and signals, and the schedule of every mode.
#include "Stream/sources/PlaybackStreamBase.h"

#include "Host/core/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>

using namespace Veltrano;

namespace
{
    // A stand-in for the deriving stream: the base only restarts it when its timer runs, which it never does here.
    class Bare : public PlaybackStreamBase<Bare>
    {
    public:
        // The base is given no data, so timestamps reach it only through setTimestamps().
        Bare() : PlaybackStreamBase<Bare>(nullptr)
        {
            // Connected in the constructor, so the count includes the very first parameter change;
            // the tests use it to see that a call signals exactly once or not at all.
            m_connection = signalParametersChanged.connect([this] { ++signals; });
        }
        std::shared_future<bool> stopAsync() { return ready(); }
        std::shared_future<bool> startAsync() { return ready(); }
        std::string name() const { return "Bare"; }
        int signals = 0;

    private:
        // A future that already holds true, so base code that waits for a stop or start returns at
        // once. The shared state outlives the local promise.
        static std::shared_future<bool> ready()
        {
            std::promise<bool> p;
            p.set_value(true);
            return p.get_future().share();
        }
        std::shared_ptr<SignalConnection> m_connection;
    };

    using State = Bare::TimestampState;
    const std::string kCategory = "Stream.PlaybackStreamBase";

    void expectSchedule(const std::vector<double>& got, const std::vector<double>& expected)
    {
        // A fatal failure leaves only this helper, which keeps the loop from indexing past the
        // shorter list; the calling test carries on.
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_NEAR(got[i], expected[i], 1e-12) << "at " << i;
    }
}

TEST(PlaybackStreamBaseTest, ClassifiesTimestamps)
{
    struct Case
    {
        const char* name;
        int count;
        std::optional<std::vector<double>> timestamps;
        State state;
        // Empty where uneven or single timestamps have no one rate, although such frames are still
        // scheduled at 30 Hz.
        std::optional<double> fps;
        // Empty where no usable timestamps remain, since there is then no recorded pace to be a
        // multiple of.
        std::optional<double> speed;
        std::vector<double> schedule;
        const char* warning;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::string invalid = "Timestamps are invalid. Assuming initial rate of 30 Hz";
    // An interval of 0.11 s among 0.1 s ones already makes a recording uneven. A lone frame keeps
    // its own time of 0.5, whereas two equal stamps of 0.5 are dropped and their schedule starts
    // at 0.0. The NaN between 0.0 and 0.2 becomes 0.1, which makes that recording equidistant
    // again at 10 Hz.
    const std::vector<Case> cases{
        {"equidistant", 4, std::vector<double>{0.0, 0.1, 0.2, 0.3}, Bare::Equidistant, 10.0, 1.0, {0.0, 0.1, 0.2, 0.3},
         nullptr},
        {"last interval too long", 4, std::vector<double>{0.0, 0.1, 0.2, 0.31}, Bare::NotEquidistant, std::nullopt,
         1.0, {0.0, 1.0 / 30, 2.0 / 30, 3.0 / 30}, nullptr},
        {"single", 1, std::vector<double>{0.5}, Bare::NotEquidistant, std::nullopt, 1.0, {0.5}, nullptr},
        // Timestamps that do not advance time nothing: the frames play at the initial rate, as without any.
        {"two equal", 2, std::vector<double>{0.5, 0.5}, Bare::None, 30.0, std::nullopt, {0.0, 1.0 / 30},
         "Timestamps do not advance (they are all equal). Assuming initial rate of 30 Hz"},
        {"decreasing", 3, std::vector<double>{0.3, 0.2, 0.1}, Bare::None, 30.0, std::nullopt,
         {0.0, 1.0 / 30, 2.0 / 30}, "Timestamps do not advance (they do not increase). Assuming initial rate of 30 Hz"},
        {"all NaN", 2, std::vector<double>{nan, nan}, Bare::None, 30.0, std::nullopt, {0.0, 1.0 / 30},
         "Timestamps do not advance (they are not finite numbers). Assuming initial rate of 30 Hz"},
        // One bad value among good ones is skipped: it takes the place between its neighbours.
        {"NaN step", 3, std::vector<double>{0.0, nan, 0.2}, Bare::Equidistant, 10.0, 1.0, {0.0, 0.1, 0.2},
         "Skipping the timestamp of frame 1 (nan s): it is not a finite number."},
        {"none, 5 frames", 5, std::nullopt, Bare::None, 30.0, std::nullopt, {0.0, 1.0 / 30, 2.0 / 30, 3.0 / 30, 4.0 / 30},
         "Timestamps are invalid. Assuming initial rate of 30 Hz"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Opened before the base is built, so the count of warnings below covers everything the
        // base logs in this row.
        LogCapture log;
        Bare base;
        base.setTimestamps(c.count, c.timestamps);
        EXPECT_EQ(base.timestampState(), c.state);
        EXPECT_EQ(base.signals, 1);
        EXPECT_TRUE(base.fpsMode());
        // Has to be fatal: the next step reads the base's rate, which must not be done on an empty
        // optional.
        ASSERT_EQ(base.fps().has_value(), c.fps.has_value());
        if (c.fps)
        {
            EXPECT_NEAR(*base.fps(), *c.fps, 1e-9);
        }
        EXPECT_EQ(base.speedFactor(), c.speed);
        // The schedule the stream starts with: built on the timestamps the base kept.
        const std::optional<std::vector<double>> kept = base.timestamps();
        // Without kept timestamps only the number of frames matters; the zeros supply that number
        // and a start at 0.
        const std::vector<double> input = kept ? *kept : std::vector<double>(c.count, 0.0);
        expectSchedule(base.calculateTimestampsForStreaming(input), c.schedule);
        const std::vector<Log::Record> warnings = log.recordsAtLeast(3);
        ASSERT_EQ(warnings.size(), c.warning ? 1u : 0u);
        if (c.warning)
        {
            EXPECT_EQ(warnings[0].message, c.warning);
            EXPECT_EQ(warnings[0].category, kCategory);
        }
        // A rate derived from the recording exists only for even timestamps; the 30 Hz of the
        // other rows is an assumption and must not appear here.
        EXPECT_EQ(base.calculatedInitialFps().has_value(), c.state == Bare::Equidistant);
    }
    EXPECT_TRUE(Bare().calculateTimestampsForStreaming({}).empty());
}

TEST(PlaybackStreamBaseTest, RateSettersKeepEquidistantRatesConsistent)
{
    Bare base;
    base.setTimestamps(4, std::vector<double>{0.0, 0.1, 0.2, 0.3});
    // Twice the recorded 10 Hz is 20 Hz, so the steps shrink from 0.1 s to 0.05 s.
    base.setSpeedFactor(2.0);
    EXPECT_FALSE(base.fpsMode());
    EXPECT_NEAR(*base.fps(), 20.0, 1e-9);
    EXPECT_EQ(base.speedFactor(), 2.0);
    expectSchedule(base.calculateTimestampsForStreaming({0.0, 0.1, 0.2, 0.3}), {0.0, 0.05, 0.1, 0.15});
    // The later setter takes over the mode, and the factor follows from the rate: 5 Hz over the
    // recorded 10 Hz is 0.5, with steps of 1/5 = 0.2 s.
    base.setFps(5.0);
    EXPECT_TRUE(base.fpsMode());
    EXPECT_NEAR(*base.speedFactor(), 0.5, 1e-9);
    expectSchedule(base.calculateTimestampsForStreaming({0.0, 0.1, 0.2, 0.3}), {0.0, 0.2, 0.4, 0.6});
    // One signal from the timestamps and one from each of the two setters.
    EXPECT_EQ(base.signals, 3);

    Bare uneven;
    uneven.setTimestamps(3, std::vector<double>{1.0, 1.1, 1.5});
    // The factor divides every timestamp, the first included: 1.0, 1.1 and 1.5 become 0.5, 0.55
    // and 0.75, so the uneven spacing is kept in proportion.
    uneven.setSpeedFactor(2.0);
    EXPECT_FALSE(uneven.fps().has_value());
    expectSchedule(uneven.calculateTimestampsForStreaming({1.0, 1.1, 1.5}), {0.5, 0.55, 0.75});
    // A fixed rate drops the recorded spacing but keeps the first timestamp as its start: 1.0,
    // then steps of 0.1 s. No single factor describes that, so the speed factor becomes empty.
    uneven.setFps(10.0);
    EXPECT_FALSE(uneven.speedFactor().has_value());
    expectSchedule(uneven.calculateTimestampsForStreaming({1.0, 1.1, 1.5}), {1.0, 1.1, 1.2});
}

TEST(PlaybackStreamBaseTest, RefusedRatesChangeNothing)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        const char* name;
        bool speed;
        double value;
        bool withTimestamps;
        const char* message;
    };
    // NaN and infinity need their own rows, as NaN fails every comparison and infinity passes a
    // plain lower limit. In the last row the value 2.0 is valid in itself and is refused only for
    // want of timestamps.
    const std::vector<Case> cases{
        {"fps 0", false, 0.0, true, "Frame rate has to be a finite number of at least 0.001."},
        {"fps NaN", false, nan, true, "Frame rate has to be a finite number of at least 0.001."},
        {"fps infinite", false, inf, true, "Frame rate has to be a finite number of at least 0.001."},
        {"fps negative", false, -5.0, true, "Frame rate has to be a finite number of at least 0.001."},
        {"speed 0.0005", true, 0.0005, true, "Speed factor has to be a finite number of at least 0.001."},
        {"speed NaN", true, nan, true, "Speed factor has to be a finite number of at least 0.001."},
        {"speed infinite", true, inf, true, "Speed factor has to be a finite number of at least 0.001."},
        {"speed without timestamps", true, 2.0, false,
         "Speed factor is inactive because there are no timestamps or the timestamps are invalid."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Bare base;
        if (c.withTimestamps)
            base.setTimestamps(3, std::vector<double>{0.0, 0.1, 0.2});
        else
            base.setTimestamps(3, std::nullopt);
        const auto fps = base.fps();
        const auto speed = base.speedFactor();
        const bool fpsMode = base.fpsMode();
        const int signals = base.signals;
        // Opened after the setup, so the warning that missing timestamps cause there is not
        // captured.
        LogCapture log;
        if (c.speed)
            base.setSpeedFactor(c.value);
        else
            base.setFps(c.value);
        EXPECT_EQ(log.count(3, kCategory, c.message), 1);
        // A refused value must not signal either, or listeners would react to a change that did
        // not happen.
        EXPECT_EQ(base.signals, signals);
        EXPECT_EQ(base.fps(), fps);
        EXPECT_EQ(base.speedFactor(), speed);
        EXPECT_EQ(base.fpsMode(), fpsMode);
    }
}

TEST(PlaybackStreamBaseTest, WarningNamesTheRateInForce)
{
    LogCapture log;
    Bare base;
    base.setFps(12.5);
    base.setTimestamps(2, std::nullopt);
    EXPECT_EQ(log.count(3, kCategory, "Timestamps are invalid. Assuming initial rate of 12.5 Hz"), 1);
    EXPECT_EQ(base.fps(), 30.0);
}

// Single bad values are mended from their good neighbours, each with a warning up to ten, the rest counted;
// timestamps whose steps mostly do not move forward are not used at all.
TEST(PlaybackStreamBaseTest, ReviewMendsSingleBadTimestampsAndRefusesTimestampsThatDoNotAdvance)
{
    using Review = PlaybackTimestampReview;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        const char* name;
        std::vector<double> timestamps;
        Review::Verdict verdict;
        // Empty where the values are not compared: those lists contain NaN, which equals nothing,
        // not even itself.
        std::vector<double> mended;
        int warnings;
    };
    // A bad run is filled evenly between its good neighbours: inf and -5 between 1 and 4 become 2
    // and 3. At either end the nearest good value is repeated. A jump of 3600 s is kept as a
    // pause, while one from 3 to 1e4 is mended. One forward step out of two is enough to advance,
    // one out of three is not.
    const std::vector<Case> cases{
        {"run of two", {0.0, 1.0, inf, -5.0, 4.0, 5.0}, Review::Verdict::Advancing, {0.0, 1.0, 2.0, 3.0, 4.0, 5.0}, 2},
        {"leading", {nan, nan, 2.0, 3.0, 4.0, 5.0}, Review::Verdict::Advancing, {2.0, 2.0, 2.0, 3.0, 4.0, 5.0}, 2},
        {"trailing", {0.0, 1.0, 2.0, 3.0, 1e4}, Review::Verdict::Advancing, {0.0, 1.0, 2.0, 3.0, 3.0}, 1},
        {"first far ahead", {1e6, 0.0, 0.1, 0.2, 0.3}, Review::Verdict::Advancing, {0.0, 0.0, 0.1, 0.2, 0.3}, 1},
        {"an hour is a pause", {0.0, 3600.0, 3601.0}, Review::Verdict::Advancing, {0.0, 3600.0, 3601.0}, 0},
        {"half the steps forward", {0.0, 0.0, 1.0}, Review::Verdict::Advancing, {0.0, 0.0, 1.0}, 0},
        {"most steps equal", {0.0, 0.0, 0.0, 1.0}, Review::Verdict::AllEqual, {0.0, 0.0, 0.0, 1.0}, 0},
        {"most steps back", {3.0, 2.0, 1.0, 4.0}, Review::Verdict::NotIncreasing, {3.0, 2.0, 1.0, 4.0}, 0},
        {"most values not finite", {nan, 1.0, nan, nan, 2.0}, Review::Verdict::NotFinite, {}, 0},
        {"one NaN alone", {nan}, Review::Verdict::NotFinite, {}, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // The review mends the list in place, so it works on a copy of the row's constant input.
        std::vector<double> t = c.timestamps;
        EXPECT_EQ(Review::review(t), c.verdict);
        if (!c.mended.empty())
            expectSchedule(t, c.mended);
        // The refused rows expect no warning: the review only returns its verdict there, and the
        // reason is logged by setTimestamps().
        EXPECT_EQ(static_cast<int>(log.recordsAtLeast(3).size()), c.warnings);
    }

    // Twelve bad values among many good ones: ten named, two counted.
    std::vector<double> t(100);
    // Bad are 3, 11, 19 and so on up to 91, twelve in all; the limit of 96 keeps 99, which also
    // leaves remainder 3, good as the last value.
    for (size_t i = 0; i < t.size(); ++i)
        t[i] = i % 8 == 3 && i < 96 ? nan : 0.01 * static_cast<double>(i);
    LogCapture log;
    EXPECT_EQ(Review::review(t), Review::Verdict::Advancing);
    // The singular wording does not match the summary line, so this counts only the warnings that
    // name a frame.
    EXPECT_EQ(log.countContaining("Skipping the timestamp of frame"), 10);
    EXPECT_EQ(log.count(3, kCategory, "Skipping the timestamps of 2 further frames."), 1);
    // Each bad value stands alone between good ones, so filling in restores the even steps: frame
    // 3 lies between 0.02 and 0.04 and becomes 0.03.
    for (size_t i = 0; i < t.size(); ++i)
        EXPECT_NEAR(t[i], 0.01 * static_cast<double>(i), 1e-12) << "at " << i;
}
