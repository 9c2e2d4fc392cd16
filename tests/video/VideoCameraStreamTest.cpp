// The camera base: format order, format choice, the description, the settings defaults and the typed
// settings lookup; and the test camera that the other video tests stand on (its frames, settings and
// configuration).
#include "Stream/video/VideoCameraStream.h"

#include "Host/image/MemImage.h"
#include "Host/image/SharedImage.h"
#include "Stream/core/ImageStreamData.h"
#include "tests/video/support/TestCamera.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace Veltrano
{
    namespace
    {
        using namespace VideoStreamSettings;
        using Testing::Device;
        using Testing::Format;
        using Testing::makeFormat;
        using Testing::TestCameraStream;

        // Only an upper limit for a test that would otherwise hang. A passing test goes on as soon
        // as its frames are there.
        constexpr std::chrono::seconds kBound(60);

        // A camera put into any state without a transition; closed again before it goes.
        class PosedCamera : public VideoCameraStream
        {
        public:
            // As a virtual base, ImageStream has to be constructed by the most derived class. In a
            // class derived from this one, this initialiser is skipped and the derived class
            // supplies its own.
            explicit PosedCamera(Device device = Device()) : ImageStream("posed"), VideoCameraStream("posed")
            {
                // The device is taken as it is, with its formats in the given order. A test that
                // wants them sorted calls sortResolutions first.
                m_deviceInfo = std::move(device);
            }
            ~PosedCamera() override { changeState(Closed); }
            void pose(State state) { changeState(state); }
            // One frame arriving at the given millisecond.
            void frameAt(uint64_t ms)
            {
                auto frame = std::make_shared<ImageStreamData>(this, MemImage::create(ImageDescriptor(PixelType::UByte, 4, 4, 1, 3)).get());
                // The arrival time is set by hand, so a measured rate follows from the numbers a
                // test passes in and not from how fast the test runs.
                frame->setTimestampArrival(ms);
                signalStreamData.emitSignal(std::shared_ptr<const StreamData>(std::move(frame)));
            }

        protected:
            // Each transition succeeds without doing anything and doWork asks for no further call,
            // so the only frames are those sent through frameAt.
            bool openImpl() override { return true; }
            bool closeImpl() override { return true; }
            bool startImpl() override { return true; }
            bool stopImpl() override { return true; }
            NextCall doWork() override { return std::nullopt; }
        };

        // A camera whose "Gain" is an object of another setting interface.
        class MixedUpCamera : public PosedCamera
        {
        public:
            class Wrong : public Exposure
            {
            public:
                bool set(double) override { return false; }
                double value() const override { return 0; }
                double minimum() const override { return 0; }
                double maximum() const override { return 0; }
            };
            // Only the virtual base is named; PosedCamera is built by its default constructor,
            // without a device and without formats.
            MixedUpCamera() : ImageStream("mixed") {}
            std::any getSettings(const std::string& name) override
            {
                // std::any_cast wants exactly the type that was stored. The cast makes that
                // Exposure*, where the bare address would be stored as Wrong*, and neither matches
                // the Gain* that the typed lookup asks for under this name.
                if (name == "Gain")
                    return static_cast<Exposure*>(&m_wrong);
                return std::any();
            }
            Wrong m_wrong;
        };

        using Key = std::tuple<uint64_t, uint64_t, double>;
        // Keeps just the three sort keys, so the order can be compared without the index, which is
        // checked separately.
        std::vector<Key> keys(const std::vector<Format>& formats)
        {
            std::vector<Key> out;
            for (const Format& f : formats)
                out.emplace_back(f.width, f.height, f.fps);
            return out;
        }

        // Does not sort. Calling sortResolutions is left to the test, as the unsorted order is the
        // input of some of them.
        Device device(std::vector<Format> formats)
        {
            Device d;
            d.name = "Scripted camera";
            d.uniqueId = "test-0";
            d.formats = std::move(formats);
            return d;
        }

        // Resolves once the stream has emitted `count` frames; the frames are kept.
        class FrameLatch : public SignalReceiver
        {
        public:
            // Connects in the constructor, so it has to be created before the stream starts or it
            // could miss the first frames.
            FrameLatch(Stream& stream, size_t count) : m_count(count)
            {
                stream.signalStreamData.connect(this, [this](const std::shared_ptr<const StreamData>& frame) {
                    // The slot runs on the stream's thread while the test reads the frames from
                    // its own.
                    std::lock_guard<std::mutex> lock(m_mutex);
                    // Frames beyond the count are dropped. This also keeps set_value to a single
                    // call: with a count of 6 it happens at the sixth frame, and the seventh
                    // returns here.
                    if (m_frames.size() >= m_count)
                        return;
                    m_frames.push_back(std::dynamic_pointer_cast<const ImageStreamData>(frame));
                    if (m_frames.size() == m_count)
                        m_done.set_value();
                });
            }
            // Disconnects before the members go. The base destructor runs after the mutex and the
            // promise are destroyed, and a camera that is still running could emit into them until
            // then. One test below does leave the scope of its latch before it stops the camera.
            ~FrameLatch() override { disconnectAll(); }
            // May be called once per latch, because a promise hands out its future only once and a
            // second get_future throws.
            bool wait() { return m_done.get_future().wait_for(kBound) == std::future_status::ready; }
            std::vector<std::shared_ptr<const ImageStreamData>> frames()
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                return m_frames;
            }

        private:
            size_t m_count;
            std::mutex m_mutex;
            std::vector<std::shared_ptr<const ImageStreamData>> m_frames;
            std::promise<void> m_done;
        };
    } // namespace

    TEST(VideoCameraStreamTest, FormatsSortLargestFirstAndKeepTheirIndex)
    {
        struct Case
        {
            const char* name;
            std::vector<Format> formats;
            std::vector<Key> expected;
            // The numbers the formats had before sorting, in sorted order. In the first case
            // 1920x1080 at 30 was number 2 and at 15 number 1, so the list starts with 2, 1. It
            // shows that the index moves with its format and is not assigned again.
            std::vector<int32_t> expectedIndices;
        };
        // The width 1ull << 40 in the third case has 32 low bits that are all zero. If the
        // comparison cut it down to 32 bits, it would count as 0 and land behind 7680.
        const Case cases[] = {
            {"width, then height, then rate",
             {makeFormat(0, 640, 480, 30), makeFormat(1, 1920, 1080, 15), makeFormat(2, 1920, 1080, 30),
              makeFormat(3, 1280, 720, 60)},
             {Key{1920, 1080, 30}, Key{1920, 1080, 15}, Key{1280, 720, 60}, Key{640, 480, 30}},
             {2, 1, 3, 0}},
            {"a taller frame of the same width goes first",
             {makeFormat(0, 640, 480, 30), makeFormat(1, 1920, 1080, 30), makeFormat(2, 1920, 1200, 5)},
             {Key{1920, 1200, 5}, Key{1920, 1080, 30}, Key{640, 480, 30}},
             {2, 1, 0}},
            {"widths compare as unsigned numbers",
             {makeFormat(0, 1ull << 40, 1, 1), makeFormat(1, 7680, 4320, 60)},
             {Key{1ull << 40, 1, 1}, Key{7680, 4320, 60}},
             {0, 1}},
            {"empty", {}, {}, {}},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            Device d = device(c.formats);
            d.sortResolutions();
            EXPECT_EQ(keys(d.formats), c.expected);
            std::vector<int32_t> indices;
            for (const Format& f : d.formats)
                indices.push_back(f.index);
            EXPECT_EQ(indices, c.expectedIndices);
        }

        // Entries equal in all three keys end in no defined order: compare them as a multiset.
        Device d = device({makeFormat(0, 640, 480, 30), makeFormat(1, 1280, 720, 30), makeFormat(2, 640, 480, 30),
                           makeFormat(3, 640, 480, 30), makeFormat(4, 1280, 720, 30)});
        d.sortResolutions();
        EXPECT_EQ(keys(d.formats), (std::vector<Key>{Key{1280, 720, 30}, Key{1280, 720, 30}, Key{640, 480, 30},
                                                     Key{640, 480, 30}, Key{640, 480, 30}}));
        // The two 1280x720 entries have to come first, but whether 1 or 4 leads is open. Each
        // group of equals is therefore sorted by index before it is compared.
        std::vector<int32_t> top{d.formats[0].index, d.formats[1].index};
        std::vector<int32_t> rest{d.formats[2].index, d.formats[3].index, d.formats[4].index};
        std::sort(top.begin(), top.end());
        std::sort(rest.begin(), rest.end());
        EXPECT_EQ(top, (std::vector<int32_t>{1, 4}));
        EXPECT_EQ(rest, (std::vector<int32_t>{0, 2, 3}));
    }

    TEST(VideoCameraStreamTest, AFreshCameraAndTheChoiceOfAFormat)
    {
        // The indices 7 and 9 match no position, so a mix-up of position and index cannot pass
        // unnoticed.
        Device d = device({makeFormat(7, 640, 480, 30), makeFormat(9, 1920, 1080, 25)});
        d.sortResolutions();
        PosedCamera camera(d);
        EXPECT_EQ(camera.name(), "posed");
        // A reference, not a copy: its values are read before the first successful setFormat,
        // while the camera still has the default format.
        const Format& fresh = camera.format();
        EXPECT_EQ(fresh.index, 0);
        EXPECT_EQ(fresh.width, 0u);
        EXPECT_EQ(fresh.height, 0u);
        EXPECT_EQ(fresh.fps, 0.0);
        EXPECT_EQ(fresh.bitsPerPixel, 24);
        EXPECT_EQ(fresh.fourcc, "");

        EXPECT_FALSE(camera.setFormat(2)) << "position = number of formats";
        // The largest size_t. A range check that added one to the position would wrap to 0 and
        // accept it.
        EXPECT_FALSE(camera.setFormat(static_cast<size_t>(-1)));
        EXPECT_EQ(camera.format().width, 0u) << "a refused position changes nothing";
        ASSERT_TRUE(camera.setFormat(0));
        EXPECT_EQ(camera.format().width, 1920u);
        EXPECT_EQ(camera.format().index, 9) << "the back end's index comes along";
        ASSERT_TRUE(camera.setFormat(1));
        EXPECT_EQ(camera.format().index, 7);
        EXPECT_FALSE(camera.setFormat(2));
        EXPECT_EQ(camera.format().index, 7);

        // Without a device there are no formats, so not even position 0 is valid. The base's reset
        // reports false, as it has nothing to reset.
        PosedCamera unbound;
        EXPECT_FALSE(unbound.setFormat(0));
        EXPECT_FALSE(unbound.reset());
    }

    TEST(VideoCameraStreamTest, DescriptionByStateAndMeasuredRate)
    {
        struct Case
        {
            const char* name;
            Stream::State state;
            double nominal;
            double measured;  // 0: no frames
            std::string expected;
        };
        // Both rates appear only when they differ by at least 1. With 30 and 24.5 the difference
        // is 5.5 and both are shown; with 29.97 and 30 it is 0.03 and the nominal rate stands
        // alone; with 29 and 30 it is exactly 1, which already counts. The paused case has frames
        // too, but outside Running the rate is not looked at.
        const Case cases[] = {
            {"open", Stream::Open, 30, 0, "Video Stream"},
            {"paused", Stream::Paused, 30, 24.5, "Video Stream"},
            {"closed", Stream::Closed, 30, 0, "Video Stream"},
            {"running, 5.5 below", Stream::Running, 30, 24.5,
             "Live video with resolution 1920x1080, 30 nominal FPS, 24.5 actual FPS"},
            {"running, 0.4 below", Stream::Running, 30, 29.6, "Live video with resolution 1920x1080, 30 FPS"},
            {"running, a fractional nominal", Stream::Running, 29.97, 30, "Live video with resolution 1920x1080, 29.97 FPS"},
            {"running, exactly 1 above", Stream::Running, 29, 30,
             "Live video with resolution 1920x1080, 29 nominal FPS, 30 actual FPS"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            PosedCamera camera(device({makeFormat(0, 1920, 1080, c.nominal)}));
            ASSERT_TRUE(camera.setFormat(0));
            camera.pose(c.state);
            // Each time is computed from the frame number and then rounded, so rounding errors do
            // not add up. At 24.5 the frames lie at 0, 41, 82 and 122 ms and the last one at 8163
            // ms.
            if (c.measured > 0)
            {
                // More than two update intervals of frames at exactly the rate (arrival times in ms).
                for (int i = 0; i <= 200; ++i)
                    camera.frameAt(1000000 + static_cast<uint64_t>(std::llround(i * 1000.0 / c.measured)));
            }
            EXPECT_EQ(camera.describe(), c.expected);
        }
    }

    TEST(VideoCameraStreamTest, SettingsDefaultsAndTypedLookup)
    {
        PosedCamera camera;
        Properties request;
        request.setParam("gain", 3.0);
        // The base knows no settings, so it applies nothing and answers with an empty record. That
        // holds for the forced call and for a null request as well.
        EXPECT_TRUE(camera.tryApplySettings(&request).isEmpty());
        EXPECT_TRUE(camera.forceApplySettings(&request).isEmpty());
        EXPECT_TRUE(camera.tryApplySettings(nullptr).isEmpty());
        for (const char* name : {"Gain", "Framerate", "Exposure", "RegionOfInterest", "Other"})
            EXPECT_FALSE(camera.getSettings(name).has_value()) << name;
        // The typed lookup turns the empty std::any from getSettings into a null pointer, so
        // callers test for null and need not catch anything.
        EXPECT_EQ(camera.settings<Gain>(), nullptr);
        EXPECT_EQ(camera.settings<RegionOfInterest>(), nullptr);

        MixedUpCamera mixed;
        // An object of the wrong kind is a programming error and throws, unlike a setting that is
        // just not there.
        EXPECT_THROW(mixed.settings<Gain>(), std::bad_any_cast);
        // The camera does own an Exposure object, but answers with it only under "Gain". The
        // lookup goes by the name that belongs to the type and does not search for a fitting
        // object.
        EXPECT_EQ(mixed.settings<Exposure>(), nullptr);

        TestCameraStream test(device({makeFormat(0, 640, 480, 30)}));
        ASSERT_NE(test.settings<Gain>(), nullptr);
        // Both ways lead to the same object, so a value set through one is seen through the other.
        EXPECT_EQ(test.settings<Gain>(), std::any_cast<Gain*>(test.getSettings("Gain")));
        EXPECT_NE(test.settings<Framerate>(), nullptr);
        EXPECT_NE(test.settings<Exposure>(), nullptr);
        EXPECT_NE(test.settings<RegionOfInterest>(), nullptr);
    }

    TEST(VideoCameraStreamTest, TestCameraSettingsRefuseOutOfRangeAndClampOnTry)
    {
        TestCameraStream camera(device({makeFormat(0, 640, 480, 30)}));
        ASSERT_TRUE(camera.setFormat(0));
        int changes = 0;
        camera.signalParametersChanged.connect([&changes] { ++changes; });

        struct Case
        {
            const char* name;
            // The three settings share this interface, which lets one loop check them all.
            VideoCameraSettingDouble* setting;
            double minimum, maximum, inside;
        };
        const Case cases[] = {
            {"Framerate", camera.settings<Framerate>(), 1, 120, 60},
            {"Gain", camera.settings<Gain>(), 0, 10, 2.5},
            {"Exposure", camera.settings<Exposure>(), 0.1, 100, 50},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(c.setting->minimum(), c.minimum);
            EXPECT_EQ(c.setting->maximum(), c.maximum);
            const double before = c.setting->value();
            // Set to zero for each case, so the counts below cover only the calls of this case:
            // none for the two refused values and one for the accepted value.
            changes = 0;
            EXPECT_FALSE(c.setting->set(c.minimum - 0.01));
            EXPECT_FALSE(c.setting->set(c.maximum + 1));
            EXPECT_EQ(c.setting->value(), before);
            EXPECT_EQ(changes, 0);
            EXPECT_TRUE(c.setting->set(c.inside));
            EXPECT_EQ(c.setting->value(), c.inside);
            EXPECT_EQ(changes, 1);
        }

        using ROI = RegionOfInterest::ROI;
        RegionOfInterest* roi = camera.settings<RegionOfInterest>();
        // The region starts as the whole frame of the chosen format, which is why the format is
        // set before the settings are used.
        EXPECT_EQ(roi->value(), (ROI{0, 0, 640, 480}));
        EXPECT_EQ(roi->increment(), (ROI{2, 2, 4, 4}));
        EXPECT_EQ(roi->minimum(), (ROI{0, 0, 16, 16}));
        // The largest offsets leave room for the smallest region: 640 - 16 = 624 and 480 - 16 =
        // 464.
        EXPECT_EQ(roi->maximum(), (ROI{624, 464, 640, 480}));
        // One rule is broken in each: x = 1 is no multiple of 2, the width 62 is no multiple of 4,
        // 12 is a multiple of 4 but below the minimum of 16, 600 + 64 = 664 reaches past the width
        // of 640, and -2 is below zero.
        for (ROI bad : {ROI{1, 0, 64, 64}, ROI{0, 0, 62, 64}, ROI{0, 0, 12, 64}, ROI{600, 0, 64, 64},
                        ROI{-2, 0, 64, 64}})
            EXPECT_FALSE(roi->set(bad)) << bad.x << "," << bad.y << "," << bad.w << "," << bad.h;
        EXPECT_EQ(roi->value(), (ROI{0, 0, 640, 480}));
        // Fits all the rules: 10 and 20 are even, 100 and 60 are multiples of 4, and the region
        // ends at 110 and 80, well inside the frame.
        ROI good{10, 20, 100, 60};
        EXPECT_TRUE(roi->set(good));
        EXPECT_EQ(roi->value(), good);

        // Try clamps and answers only what it applied; force applies what is in range and answers everything.
        Properties request;
        request.setParam("gain", 42.0);
        // 11 is in range but falls between two steps of 2, and is brought down to 10.
        request.setParam("Roi/x", 11);
        // Empties the call record so that the check at the end finds just the two calls that
        // follow.
        camera.clearCalls();
        Properties answer = camera.tryApplySettings(&request);
        Properties expected;
        expected.setParam("gain", 10.0);
        expected.setParam("Roi/x", 10);
        EXPECT_EQ(answer, expected) << answer.toText();
        EXPECT_EQ(roi->value().x, 10);

        Properties force;
        force.setParam("gain", 12.0);
        force.setParam("exposure", 5.0);
        // Only the width is asked for. The answer still has to carry the height of 60 from the
        // region set earlier, and the gain of 10 left by the try before it.
        force.setParam("Roi/w", 64);
        answer = camera.forceApplySettings(&force);
        double value = 0;
        int number = 0;
        EXPECT_TRUE(answer.param("gain", value));
        EXPECT_EQ(value, 10.0) << "out of range: not applied";
        EXPECT_TRUE(answer.param("exposure", value));
        EXPECT_EQ(value, 5.0);
        EXPECT_TRUE(answer.param("Roi/w", number));
        EXPECT_EQ(number, 64);
        EXPECT_TRUE(answer.param("Roi/h", number));
        EXPECT_EQ(number, 60);

        const auto calls = camera.calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].operation, "tryApplySettings");
        // The record keeps the request as it came in, with gain 42 and x 11, not the values that
        // were applied.
        EXPECT_EQ(calls[0].record, request);
        EXPECT_EQ(calls[1].operation, "forceApplySettings");
    }

    TEST(VideoCameraStreamTest, TestCameraFramesCarryTheCounterAndFollowTheRegion)
    {
        TestCameraStream camera(device({makeFormat(0, 160, 128, 30), makeFormat(1, 64, 48, 15)}));
        EXPECT_FALSE(camera.openAsync().get()) << "no format chosen yet";
        ASSERT_TRUE(camera.setFormat(0));
        // The highest rate the setting accepts, so that the frames arrive quickly.
        ASSERT_TRUE(camera.settings<Framerate>()->set(120));
        RegionOfInterest::ROI roi{32, 32, 64, 32};
        ASSERT_TRUE(camera.settings<RegionOfInterest>()->set(roi));
        {
            // Created before the start, so frame i of the latch is the camera's frame i. The
            // counter checks below depend on that.
            FrameLatch latch(camera, 6);
            ASSERT_TRUE(camera.startAsync().get());
            ASSERT_TRUE(latch.wait());
            ASSERT_TRUE(camera.stopAsync().get());
            const auto frames = latch.frames();
            for (size_t i = 0; i < frames.size(); ++i)
            {
                SCOPED_TRACE(i);
                ASSERT_EQ(frames[i]->size(), 1u);
                const auto image = frames[i]->images().front();
                const ImageDescriptor d = image->descriptor();
                EXPECT_EQ(d.width, 64);
                EXPECT_EQ(d.height, 32);
                EXPECT_EQ(d.channels, 3);
                EXPECT_EQ(frames[i]->timestampDevice(), i);
                // Draws the whole 160x128 picture for the same counter, to be compared with the
                // region cut out of it.
                const std::vector<uint8_t> full = TestCameraStream::drawFrame(i, 160, 128);
                const auto* pixels = static_cast<const uint8_t*>(image->mem()->rawPointer());
                // Row r of the image is the stretch of the full picture that starts at pixel (32 +
                // r) * 160 + 32, three bytes per pixel, which is byte 15456 for row 0. The image's
                // own rows follow each other without padding, 192 bytes each.
                for (int row = 0; row < 32; ++row)
                    ASSERT_EQ(std::memcmp(pixels + row * 64 * 3, &full[((32 + row) * 160 + 32) * 3], 64 * 3), 0)
                        << "row " << row;
            }
        }
        // Counter 5 = bits 0 and 2: blocks (0,0) and (2,0) white, (1,0) black.
        const std::vector<uint8_t> five = TestCameraStream::drawFrame(5, 160, 128);
        // On row 16 the columns 16, 48 and 80 fall into blocks 0, 1 and 2, which stand for the
        // lowest three bits of the counter. Column 140 lies to the right of the blocks and shows
        // the grey background.
        EXPECT_EQ(five[(16 * 160 + 16) * 3], 255);
        EXPECT_EQ(five[(16 * 160 + 48) * 3], 0);
        EXPECT_EQ(five[(16 * 160 + 80) * 3], 255);
        EXPECT_EQ(five[(16 * 160 + 140) * 3], 128) << "outside the blocks";
        EXPECT_TRUE(camera.closeAsync().get());
    }

    TEST(VideoCameraStreamTest, RunningTestCameraDescribesTheScriptedRate)
    {
        TestCameraStream camera(device({makeFormat(0, 320, 240, 30)}));
        ASSERT_TRUE(camera.setFormat(0));
        // Frames come fast; their arrival times say 24.5 frames per second.
        ASSERT_TRUE(camera.settings<Framerate>()->set(120));
        // 1000000 / 40816 is 24.5 frames per second. The description takes the measured rate from
        // these stamps and the nominal 30 from the chosen format, so the 120 set above appears in
        // neither.
        camera.setArrivalInterval(std::chrono::microseconds(40816));
        EXPECT_EQ(camera.describe(), "Video Stream");
        {
            // 101 frames span 100 intervals, about 4.1 seconds by their stamps, yet at 120 frames
            // per second they take less than one second to arrive.
            FrameLatch latch(camera, 101);
            ASSERT_TRUE(camera.startAsync().get());
            ASSERT_TRUE(latch.wait());
            // Has to be asked before the stop, since a stream that is not running gives only the
            // short text.
            EXPECT_EQ(camera.describe(), "Live video with resolution 320x240, 30 nominal FPS, 24.5 actual FPS");
        }
        ASSERT_TRUE(camera.stopAsync().get());
        EXPECT_EQ(camera.describe(), "Video Stream");
        EXPECT_TRUE(camera.closeAsync().get());
    }
} // namespace Veltrano
