// Every simulated source at every kind of rate a user can set (0.1 frames per second, 1, 30 and the highest its
// panel allows): a stop, pause (where the source can pause), close or change of rate to 30 asked for while the
// worker waits for the next frame takes effect at once. The worker used to sleep to its next due time, so a stop at
// 0.1 frames per second waited up to 10 s and a new rate came only after the old period. Each case prints how long
// the request took and, for a rate change, when the first frame came.
#include "Host/config/Parameter.h"
#include "Host/image/SharedImage.h"
#include "Host/image/SharedImageSet.h"
#include "Host/image/TypedImage.h"
#include "Stream/sources/FakeImageStream.h"
#include "Stream/sources/FakeImageTrackingStreamGroup.h"
#include "Stream/sources/FakePolyDataStream.h"
#include "Stream/sources/FakeTrackingStream.h"
#include "Stream/sources/PlaybackImageStream.h"
#include "tests/sources/SourcesTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace Veltrano;
using namespace Veltrano::SourcesTest;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

namespace
{
    // "Well under a second": the old worker took the rest of the period (up to 10 s at 0.1 frames per second). A
    // request that comes while a frame is drawn waits for its image, and a rate change for the next frame to be drawn;
    // under the sanitizers, on a busy machine, a frame may take seconds: there the request is held to half the old
    // 10 s, and the frame only to the common bound.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr std::chrono::milliseconds kPrompt(5000);
    constexpr std::chrono::milliseconds kFirstFrame(kWait);
#else
    constexpr std::chrono::milliseconds kPrompt(1000);
    constexpr std::chrono::milliseconds kFirstFrame(kPrompt);
#endif

    // A source under test: its stream and how a user sets its rate.
    class Subject
    {
    public:
        virtual ~Subject() = default;
        virtual Stream& stream() = 0;
        virtual void setRate(double fps) = 0;
    };

    template <typename T>
    void setParameter(Configurable& owner, double fps)
    {
        auto* parameter = dynamic_cast<Parameter<T>*>(owner.parameter("fps"));
        ASSERT_NE(parameter, nullptr);
        parameter->setValue(static_cast<T>(fps));
    }

    class ImageSubject : public Subject
    {
    public:
        Stream& stream() override { return m_stream; }
        void setRate(double fps) override { setParameter<double>(m_stream, fps); }

    private:
        FakeImageStream m_stream{16, 16, 1, 1};
    };

    class TrackingSubject : public Subject
    {
    public:
        TrackingSubject() { m_stream.addDevice(std::make_unique<FakeTrackingStream::ConstantDevice>(Eigen::Vector3d::Zero())); }
        Stream& stream() override { return m_stream; }
        void setRate(double fps) override { setParameter<double>(m_stream, fps); }

    private:
        FakeTrackingStream m_stream{"Fake Tracking Stream"};
    };

    class PolyDataSubject : public Subject
    {
    public:
        Stream& stream() override { return m_stream; }
        void setRate(double fps) override { setParameter<int>(m_stream, fps); }

    private:
        FakePolyDataStream m_stream;
    };

    // Its period is fixed (10 ms).
    class GroupSubject : public Subject
    {
    public:
        Stream& stream() override { return m_stream; }
        void setRate(double) override {}

    private:
        FakeImageTrackingStreamGroup m_stream;
    };

    class PlaybackSubject : public Subject
    {
    public:
        PlaybackSubject() : m_set(makeSet()), m_stream(*m_set) {}
        ~PlaybackSubject() override
        {
            EXPECT_EQ(m_stream.closeAsync().wait_for(kWait), std::future_status::ready) << "the playback's close";
        }
        Stream& stream() override { return m_stream; }
        void setRate(double fps) override { m_stream.setFps(fps); }

    private:
        static std::unique_ptr<SharedImageSet> makeSet()
        {
            auto set = std::make_unique<SharedImageSet>("recording");
            for (int i = 0; i < 5; ++i)
            {
                set->add(std::make_unique<SharedImage>(std::make_unique<TypedImage<unsigned char>>(8, 6, 1)));
                set->setTimestamp(0.04 * i, i);
            }
            return set;
        }

        std::unique_ptr<SharedImageSet> m_set;
        PlaybackImageStream m_stream;
    };

    enum class Request
    {
        Stop,
        Pause,
        Close,
        RateTo30,
    };

    const char* name(Request request)
    {
        switch (request)
        {
        case Request::Stop: return "stop";
        case Request::Pause: return "pause";
        case Request::Close: return "close";
        case Request::RateTo30: return "rate to 30";
        }
        return "";
    }

    struct Source
    {
        const char* name;
        std::function<std::unique_ptr<Subject>()> make;
        std::vector<double> rates;  // the group has its own, fixed rate: {0} means "leave it"
        bool pauses;
    };

    const std::vector<Source>& sources()
    {
        static const std::vector<Source> all = {
            {"image", [] { return std::make_unique<ImageSubject>(); }, {0.1, 1, 30, 1000}, true},
            {"tracking", [] { return std::make_unique<TrackingSubject>(); }, {0.1, 1, 30, 1000}, false},
            // An integer rate with the minimum 1.
            {"poly data", [] { return std::make_unique<PolyDataSubject>(); }, {1, 30, 1000}, false},
            {"group", [] { return std::make_unique<GroupSubject>(); }, {0}, true},
            // Its panel goes up to 120 frames per second (more only for a faster recording).
            {"playback", [] { return std::make_unique<PlaybackSubject>(); }, {0.1, 1, 30, 120}, true},
        };
        return all;
    }

    // The source at `rate`, started, with its first frame out: from here its worker waits for the next one.
    void runCase(const Source& source, double rate, Request request)
    {
        std::unique_ptr<Subject> subject = source.make();
        Stream& stream = subject->stream();
        if (rate > 0)
            subject->setRate(rate);
        FrameCollector frames(stream);
        const auto starting = Clock::now();
        ASSERT_TRUE(succeeded(stream.startAsync()));
        ASSERT_TRUE(frames.waitFor(1));
        std::printf("[ start] %-9s at %6g: the start and the first frame took %7.2f ms\n", source.name, rate,
                    Millis(Clock::now() - starting).count());

        const auto asked = Clock::now();
        if (request == Request::RateTo30)
        {
            subject->setRate(30);
            const auto set = Clock::now();
            std::vector<FrameCollector::Entry> after;
            const auto bound = set + kWait;
            while (after.size() < 3 && Clock::now() < bound)
            {
                frames.waitFor(frames.count() + 1, std::chrono::milliseconds(100));
                after.clear();
                for (const auto& e : frames.entries())
                    if (e.stamp > set)
                        after.push_back(e);
            }
            ASSERT_GE(after.size(), 3u);
            const Millis first = after[0].stamp - set;
            std::printf("[ rate ] %-9s at %6g: the rate change took %7.2f ms, the first frame came %7.2f ms after it\n",
                        source.name, rate, Millis(set - asked).count(), first.count());
            EXPECT_LT(set - asked, kPrompt);
            EXPECT_LT(after[0].stamp - set, kFirstFrame) << "the first frame at the new rate";
            // Paced at the new rate: no step of 0.1 frames per second, and not three frames within a few ms as at
            // 1000. The third frame after the change is due two new periods after the first one's due time, which
            // is at most one period before the change (a frame late on a busy machine may be caught up at once, so
            // single steps prove nothing).
            for (size_t i = 1; i < after.size(); ++i)
                EXPECT_LT(after[i].stamp - after[i - 1].stamp, kFirstFrame) << i;
            EXPECT_GE(after[2].stamp - set, std::chrono::milliseconds(30));
        }
        else
        {
            const std::shared_future<bool> answer = request == Request::Stop    ? stream.stopAsync()
                                                    : request == Request::Pause ? stream.pauseAsync()
                                                                                : stream.closeAsync();
            ASSERT_TRUE(succeeded(answer));
            const auto took = Clock::now() - asked;
            std::printf("[ rate ] %-9s at %6g: %-5s took %7.2f ms\n", source.name, rate, name(request),
                        Millis(took).count());
            EXPECT_LT(took, kPrompt);
            const Stream::State expected = request == Request::Stop    ? Stream::Open
                                           : request == Request::Pause ? Stream::Paused
                                                                       : Stream::Closed;
            EXPECT_EQ(stream.currentState(), expected);
        }
        frames.disconnect();
    }
}

TEST(SourceRates, EveryRequestTakesEffectAtOnceAtEveryRate)
{
    for (const Source& source : sources())
    {
        for (double rate : source.rates)
        {
            for (Request request : {Request::Stop, Request::Pause, Request::Close, Request::RateTo30})
            {
                if (request == Request::Pause && !source.pauses)
                    continue;
                if (request == Request::RateTo30 && rate <= 0)
                    continue;
                SCOPED_TRACE(std::string(source.name) + " at " + std::to_string(rate) + ": " + name(request));
                runCase(source, rate, request);
            }
        }
    }
}

// Every source's first frame comes at its start, whatever its rate: at 0.1 frames per second the simulated
// tracking stream's came a period later (10 s), its first step having no pose change to send, so that a short job
// at a low rate failed its rate check.
TEST(SourceRates, TheFirstFrameComesAtTheStart)
{
    for (const Source& source : sources())
    {
        const double rate = source.rates.front();
        SCOPED_TRACE(std::string(source.name) + " at " + std::to_string(rate));
        std::unique_ptr<Subject> subject = source.make();
        Stream& stream = subject->stream();
        if (rate > 0)
            subject->setRate(rate);
        FrameCollector frames(stream);
        const auto asked = Clock::now();
        ASSERT_TRUE(succeeded(stream.startAsync()));
        ASSERT_TRUE(frames.waitFor(1));
        const Millis first = frames.entries().front().stamp - asked;
        std::printf("[ first] %-9s at %6g: the first frame came %7.2f ms after the start was asked\n", source.name,
                    rate, first.count());
        EXPECT_LT(first, kFirstFrame);
        ASSERT_TRUE(succeeded(stream.stopAsync()));
    }
}
