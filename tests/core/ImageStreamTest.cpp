// The image stream: the kind switch as a table of slice counts, the modality rule, focus out of range, setKind
// races, describe() texts, and the worker's own OpenGL context (current in doWork, flushed after it).
#include "Stream/core/ImageStream.h"

#include "Host/gl/Context.h"
#include "Host/gl/ContextManager.h"
#include "Stream/core/ImageStreamData.h"
#include "tests/core/ImageStreamTestSupport.h"
#include "tests/host/GlTestHelpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace Veltrano;
using namespace Veltrano::Testing;

namespace
{
    // Records every kind signalKindChanged carries, from any thread.
    class KindRecorder : public SignalReceiver
    {
    public:
        // The slot runs on whichever thread emits, which is why it takes the mutex. It captures
        // this, so the recorder must stay in place while connected.
        explicit KindRecorder(ImageStream& stream)
        {
            stream.signalKindChanged.connect(this,
                                             [this](Data::Kind kind)
                                             {
                                                 std::lock_guard<std::mutex> lock(m_mutex);
                                                 m_kinds.push_back(kind);
                                             });
        }
        // Disconnects in the destructor body, while the mutex and the vector still exist; a slot
        // left connected would use them after their destruction.
        ~KindRecorder() override { disconnectAll(); }

        // Returns a copy made under the lock, as int so that the tests can compare with plain
        // numbers.
        std::vector<int> kinds() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return std::vector<int>(m_kinds.begin(), m_kinds.end());
        }

    private:
        mutable std::mutex m_mutex;
        std::vector<Data::Kind> m_kinds;
    };

    std::shared_ptr<const StreamData> frameOf(ImageStream* stream, const ImageDescriptor& descriptor,
                                              Data::Modality modality = Data::MODALITY_NONE)
    {
        // The modality is set on the image before the frame is built from it, since the stream
        // takes its modality from the focused image of an emitted frame.
        auto image = std::make_shared<SharedImage>(MemImage::create(descriptor));
        image->setModality(modality);
        return std::make_shared<ImageStreamData>(stream, image);
    }

    std::shared_ptr<const StreamData> frameWithSlices(ImageStream* stream, int slices,
                                                      Data::Modality modality = Data::MODALITY_NONE)
    {
        return frameOf(stream, ImageDescriptor(PixelType::UByte, 4, 4, slices), modality);
    }

    // One row for the kind switch: the frames are emitted in the order of slices, and emitted
    // lists the changes they cause, not one entry per frame.
    struct KindCase
    {
        std::string name;
        int initialKind; // set with setKind before the frames; 5 keeps the new stream's kind
        std::vector<int> slices;
        std::vector<int> emitted; // the kinds emitted by the frames
        int finalKind;
    };

    class ImageStreamKind : public ::testing::TestWithParam<KindCase>
    {
    };
} // namespace

TEST(ImageStream, NewStream)
{
    ScriptedImageStream stream;
    EXPECT_EQ(stream.kind(), 5);
    EXPECT_EQ(stream.modality(), 0);
    EXPECT_FALSE(stream.descriptor());
    // Without a frame the image part of the text is empty, which leaves the separator in front of
    // the base class text.
    EXPECT_EQ(stream.describe(), " | " + stream.Stream::describe());
    EXPECT_TRUE(stream.workerThreadRequiresOpenGl());
    EXPECT_TRUE(stream.topDown());
    EXPECT_EQ(stream.size(), 1);
    EXPECT_EQ(stream.focus(), 0);
}

TEST_P(ImageStreamKind, SliceCountsSwitchTheKind)
{
    const KindCase& c = GetParam();
    ScriptedImageStream stream;
    // Done before the recorder connects, so the change made by hand does not show up among the
    // kinds emitted by the frames.
    if (c.initialKind != 5)
        stream.setKind(static_cast<Data::Kind>(c.initialKind));
    KindRecorder recorder(stream);
    for (int s : c.slices)
        stream.emitFrame(frameWithSlices(&stream, s));
    EXPECT_EQ(recorder.kinds(), c.emitted);
    EXPECT_EQ(stream.kind(), c.finalKind);
}

// More than one slice makes a volume (6), exactly one an image (5), and none decides nothing. For
// the slices 2, 3, 1, 1, 5 the stream goes 5 to 6, stays, goes to 5, stays, and goes to 6 again,
// hence 6, 5, 6. The switch works just between these two kinds: a stream of kind 13 keeps it
// whatever arrives.
INSTANTIATE_TEST_SUITE_P(Table, ImageStreamKind,
                         ::testing::Values(KindCase{"VolumeThenImage", 5, {4, 4, 1}, {6, 5}, 5},
                                           KindCase{"ImagesOnly", 5, {1, 1, 1}, {}, 5},
                                           KindCase{"TwoSlicesIsAVolume", 5, {2, 3, 1, 1, 5}, {6, 5, 6}, 6},
                                           KindCase{"NoSlicesLeavesTheKind", 5, {0, 4, 0}, {6}, 6},
                                           KindCase{"OtherKindIsNeverSwitched", 13, {1, 4, 1}, {}, 13},
                                           KindCase{"VolumeSetByHandStays", 6, {4}, {}, 6}),
                         [](const ::testing::TestParamInfo<KindCase>& info) { return info.param.name; });

TEST(ImageStream, FramesWithoutAFocusedImageChangeNothing)
{
    ScriptedImageStream stream;
    KindRecorder recorder(stream);
    // Each of these four frames lacks a focused image in its own way: no images at all, a null
    // frame, a focus below the range, and a focus one past the last index.
    stream.emitFrame(std::make_shared<ImageStreamData>(&stream));
    stream.emitFrame(nullptr);
    stream.setFocus(-1);
    stream.emitFrame(frameWithSlices(&stream, 4, Data::MODALITY_CT));
    stream.setFocus(1); // equal to the number of images
    stream.emitFrame(frameWithSlices(&stream, 4, Data::MODALITY_CT));

    EXPECT_TRUE(recorder.kinds().empty());
    EXPECT_EQ(stream.kind(), 5);
    EXPECT_EQ(stream.modality(), 0);
    EXPECT_FALSE(stream.descriptor());

    // The same kind of frame takes effect once the focus is valid, which shows that the focus
    // alone held the earlier ones back.
    stream.setFocus(0);
    stream.emitFrame(frameWithSlices(&stream, 4, Data::MODALITY_CT));
    EXPECT_EQ(recorder.kinds(), std::vector<int>{6});
    EXPECT_EQ(stream.modality(), Data::MODALITY_CT);
    ASSERT_TRUE(stream.descriptor());
    EXPECT_EQ(stream.descriptor()->slices, 4);
}

TEST(ImageStream, ModalityZeroNeverClearsTheStreamsModality)
{
    ScriptedImageStream stream;
    stream.emitFrame(frameWithSlices(&stream, 1, Data::MODALITY_ULTRASOUND));
    EXPECT_EQ(stream.modality(), 4);
    stream.emitFrame(frameWithSlices(&stream, 1, Data::MODALITY_NONE));
    EXPECT_EQ(stream.modality(), 4);
    // Written directly to the member, so the value to be kept this time does not come from an
    // earlier frame. A frame with modality 0 must leave it alone, while the CT frame after it
    // replaces it.
    stream.m_modality = Data::MODALITY_MR;
    stream.emitFrame(frameWithSlices(&stream, 1, Data::MODALITY_NONE));
    EXPECT_EQ(stream.modality(), Data::MODALITY_MR);
    stream.emitFrame(frameWithSlices(&stream, 1, Data::MODALITY_CT));
    EXPECT_EQ(stream.modality(), Data::MODALITY_CT);
}

TEST(ImageStream, SetKindEmitsOnlyAChange)
{
    ScriptedImageStream stream;
    KindRecorder recorder(stream);
    // A new stream already has this kind, so nothing is emitted; neither is the repeated volume.
    // Of four calls two are changes.
    stream.setKind(Data::KIND_IMAGE);
    stream.setKind(Data::KIND_VOLUME);
    stream.setKind(Data::KIND_VOLUME);
    stream.setKind(Data::KIND_POLY_DATA_STREAM);
    EXPECT_EQ(recorder.kinds(), (std::vector<int>{6, 13}));
}

TEST(ImageStream, TwoThreadsSettingTheSameKindEmitItOnce)
{
    ScriptedImageStream stream;
    std::atomic<int> emissions{0};
    // Atomic because the slot runs on either setter thread while the main thread reads the count.
    stream.signalKindChanged.connect([&](Data::Kind) { ++emissions; });
    constexpr int rounds = 1000;
    // Two long-lived threads released together once per round: both set the round's new kind. Each round
    // is awaited (both setters done) before its count is checked and the next is released; every wait is
    // bounded on its own, so a loaded machine only slows the rounds down.
    std::mutex mutex;
    // Serves both directions, the release of a round and the report that it is finished. That is
    // why notify_all is used: a single wake-up could reach a waiter whose condition is still
    // false.
    std::condition_variable changed;
    // Starts below 0 so that no setter can begin round 0 before it is released.
    int released = -1; // guarded by mutex
    int finished = 0;  // guarded by mutex
    auto setter = [&]
    {
        for (int r = 0; r < rounds; ++r)
        {
            {
                std::unique_lock<std::mutex> lock(mutex);
                // On a timeout the setter just ends, so the joins below still return.
                if (!changed.wait_for(lock, imageWaitBound, [&] { return released >= r; }))
                    return;
            }
            // The stream starts as an image, so round 0 must set the volume to be a change. From
            // then on the kinds alternate, and each round has one change that both threads compete
            // to make.
            stream.setKind(r % 2 == 0 ? Data::KIND_VOLUME : Data::KIND_IMAGE);
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Counted after setKind has returned, so once both setters are counted, whatever
                // they emitted in this round is included in emissions.
                ++finished;
            }
            changed.notify_all();
        }
    };
    std::thread a(setter);
    std::thread b(setter);
    for (int r = 0; r < rounds; ++r)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            released = r;
        }
        changed.notify_all();
        std::unique_lock<std::mutex> lock(mutex);
        // The count runs on over the rounds and is not reset: round 0 waits for 2, round 1 for 4.
        if (!changed.wait_for(lock, imageWaitBound, [&] { return finished >= 2 * (r + 1); }))
        {
            ADD_FAILURE() << "round " << r << ": the setters did not finish";
            // Leaves the loop instead of the test, because both threads must be joined first;
            // destroying a joinable std::thread terminates the program.
            break;
        }
        if (emissions.load() != r + 1)
        {
            ADD_FAILURE() << "round " << r << ": " << emissions.load() << " emissions";
            break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Satisfies the wait of every round, the last being rounds - 1. After an early break the
        // setters run through their remaining rounds without waiting, and the joins can finish.
        released = rounds;
    }
    changed.notify_all();
    a.join();
    b.join();
    EXPECT_EQ(emissions.load(), rounds);
}

TEST(ImageStream, DescribeExamplesVerbatim)
{
    ScriptedImageStream stream;
    ImageDescriptor image(PixelType::UByte, 640, 480);
    // Equal x and y spacing is printed as one number, and isMetric adds the unit.
    image.spacing = Eigen::Vector3d(0.1, 0.1, 1.0);
    image.isMetric = true;
    stream.emitFrame(frameOf(&stream, image));
    EXPECT_EQ(stream.describe(),
              "Image with resolution 640 x 480, spacing 0.100000 mm, 8 bit integer | " + stream.Stream::describe());

    stream.emitFrame(frameOf(&stream, ImageDescriptor(PixelType::Short, 64, 64, 64, 2)));
    EXPECT_EQ(stream.describe(),
              "Volume with resolution 64, 16 bit signed integer, 2 channels | " + stream.Stream::describe());
}

TEST(ImageStream, DescribeTable)
{
    struct Row
    {
        PixelType type;
        int w, h, s, c;
        Eigen::Vector3d spacing;
        bool metric;
        Data::Modality modality;
        std::string text;
    };
    const Eigen::Vector3d unit(1, 1, 1);
    // The rows pin down what is shortened or left out. A volume with three equal sides prints one
    // number, while an image prints both, as in 8 x 8. Unit spacing is dropped unless the image is
    // metric, and the z spacing of an image does not count: (1, 1, 5) prints no spacing. A single
    // channel is not mentioned.
    const std::vector<Row> rows = {
        {PixelType::UShort, 10, 20, 1, 1, unit, true, Data::MODALITY_NONE,
         "Image with resolution 10 x 20, spacing 1.000000 mm, 16 bit integer"},
        {PixelType::Int, 10, 20, 1, 1, Eigen::Vector3d(1, 1, 5), false, Data::MODALITY_NONE,
         "Image with resolution 10 x 20, 32 bit signed integer"},
        {PixelType::UInt, 10, 20, 1, 1, unit, false, Data::MODALITY_NONE,
         "Image with resolution 10 x 20, 32 bit integer"},
        {PixelType::Byte, 8, 8, 1, 1, unit, false, Data::MODALITY_NONE,
         "Image with resolution 8 x 8, 8 bit signed integer"},
        {PixelType::Float, 32, 16, 1, 3, Eigen::Vector3d(0.5, 0.25, 1), false, Data::MODALITY_ULTRASOUND,
         "Ultrasound image with resolution 32 x 16, spacing 0.500000 x 0.250000, 32 bit float, 3 channels"},
        {PixelType::Double, 4, 4, 1, 1, Eigen::Vector3d(2, 2, 1), true, Data::MODALITY_ULTRASOUND,
         "Ultrasound image with resolution 4 x 4, spacing 2.000000 mm, 64 bit float"},
        {PixelType::UByte, 10, 20, 30, 1, Eigen::Vector3d(1, 2, 3), true, Data::MODALITY_ULTRASOUND,
         "Ultrasound volume with resolution 10 x 20 x 30, spacing 1.000000 x 2.000000 x 3.000000 mm, 8 bit integer"},
        {PixelType::Float, 8, 8, 8, 3, Eigen::Vector3d(0.5, 0.5, 0.5), false, Data::MODALITY_NONE,
         "Volume with resolution 8, spacing 0.500000, 32 bit float, 3 channels"},
        {PixelType::UShort, 8, 8, 4, 1, unit, false, Data::MODALITY_NONE,
         "Volume with resolution 8 x 8 x 4, 16 bit integer"},
        {PixelType::UByte, 8, 8, 8, 1, unit, true, Data::MODALITY_NONE,
         "Volume with resolution 8, spacing 1.000000 mm, 8 bit integer"},
    };
    for (const Row& row : rows)
    {
        // A fresh stream per row, because a modality sticks: after an ultrasound row, a row
        // without modality would still be described as ultrasound.
        ScriptedImageStream stream;
        ImageDescriptor d(row.type, row.w, row.h, row.s, row.c);
        d.spacing = row.spacing;
        d.isMetric = row.metric;
        stream.emitFrame(frameOf(&stream, d, row.modality));
        EXPECT_EQ(stream.describe(), row.text + " | " + stream.Stream::describe());
    }
}

TEST(ImageStream, WorkerHasAContextAndFlushesWhatDoWorkWrote)
{
    ScriptedImageStream stream;
    const std::vector<std::uint8_t> bytes = GlTest::pattern(8, 8, 3);
    std::promise<std::pair<bool, GLuint>> written;
    std::promise<void> afterFlush;
    // A plain int is enough, as the counter is touched by the work function alone, which runs on
    // the worker.
    int calls = 0;
    stream.work = [&]
    {
        if (++calls == 1)
        {
            const bool current = GL::ContextManager::get().hasCurrent();
            // Without a current context no OpenGL call is made; the texture is then 0 and the
            // assertion below ends the test.
            written.set_value({current, current ? GlTest::makeTexture(8, 8, bytes) : 0});
            return true;
        }
        // The worker flushed after the first call before it made this one.
        afterFlush.set_value();
        // Ends the calls. A third one would set the promise a second time, which throws.
        return false;
    };
    auto writtenFuture = written.get_future();
    auto flushedFuture = afterFlush.get_future();
    ASSERT_TRUE(stream.openAsync().get());
    ASSERT_TRUE(stream.startAsync().get());
    ASSERT_TRUE(GlTest::ready(writtenFuture));
    const auto [current, texture] = writtenFuture.get();
    EXPECT_TRUE(current) << "doWork of an image stream runs with a current context";
    ASSERT_NE(texture, 0u);
    // Waits for the second doWork call, so the flush that follows the first one is done before
    // another context reads the texture.
    ASSERT_TRUE(GlTest::ready(flushedFuture));

    // Reads on a thread of its own with its own context, so the bytes arrive only if the worker's
    // commands were flushed and the contexts share textures.
    auto read = std::async(std::launch::async,
                           [&]
                           {
                               // Kept in a local until the lambda returns, because both the
                               // read-back and the deletion need the context.
                               auto context = GL::ContextManager::get().createContext();
                               EXPECT_TRUE(context);
                               std::vector<std::uint8_t> back = GlTest::readBack(texture, 8, 8);
                               glDeleteTextures(1, &texture);
                               return back;
                           });
    ASSERT_TRUE(GlTest::ready(read));
    EXPECT_EQ(read.get(), bytes);
    EXPECT_TRUE(stream.stopAsync().get());
}

TEST(ImageStream, KindAndModalityFromTheWorkerWhileOthersConnectAndDescribe)
{
    ScriptedImageStream stream;
    constexpr int frames = 400;
    std::atomic<int> emitted{0};
    std::promise<void> done;
    stream.work = [&]
    {
        // Even numbers send a 4-slice CT frame, odd ones a single-slice ultrasound frame. As the
        // stream starts with kind 5, every frame changes the kind: 6, 5, 6 and so on.
        const int i = emitted.load();
        stream.emitFrame(
            frameWithSlices(&stream, i % 2 == 0 ? 4 : 1, i % 2 == 0 ? Data::MODALITY_CT : Data::MODALITY_ULTRASOUND));
        // fetch_add returns the old value: for i = 399 the sum is 400, which is not below frames,
        // so this was the last frame.
        if (emitted.fetch_add(1) + 1 < frames)
            return true;
        done.set_value();
        return false;
    };
    // Connected before the worker starts, so it must see all 400 changes, however many other
    // recorders come and go.
    KindRecorder steady(stream);
    auto finished = done.get_future();
    ASSERT_TRUE(stream.openAsync().get());
    ASSERT_TRUE(stream.startAsync().get());

    int rounds = 0;
    // The zero timeout only polls. The cap on rounds ends the loop even if the worker never
    // finishes; the bounded wait after it then decides.
    while (finished.wait_for(std::chrono::seconds(0)) != std::future_status::ready && rounds < 1000000)
    {
        // Connects here and disconnects at the end of the round, while the worker may be emitting.
        KindRecorder passing(stream);
        const std::string text = stream.describe();
        EXPECT_NE(text.find(" | "), std::string::npos);
        ++rounds;
    }
    ASSERT_TRUE(finished.wait_for(imageWaitBound) == std::future_status::ready);
    EXPECT_TRUE(stream.stopAsync().get());
    const std::vector<int> kinds = steady.kinds();
    ASSERT_EQ(kinds.size(), static_cast<size_t>(frames));
    for (size_t i = 0; i < kinds.size(); ++i)
        ASSERT_EQ(kinds[i], i % 2 == 0 ? 6 : 5);
    // The last frame has the odd number 399 and therefore carries ultrasound.
    EXPECT_EQ(stream.modality(), Data::MODALITY_ULTRASOUND);
}

// The handler is connected in the constructor, so a slot connected afterwards already sees the frame's
// descriptor, kind and modality.
TEST(ImageStream, HandlerRunsBeforeLaterSlots)
{
    ScriptedImageStream stream;
    std::vector<std::string> seen;
    auto connection = stream.signalStreamData.connect(
        [&](std::shared_ptr<const StreamData>)
        {
            const auto descriptor = stream.descriptor();
            // Records slices, kind and modality as the slot sees them during the emission; -1
            // would mean that no descriptor was set yet.
            seen.push_back(std::to_string(descriptor ? descriptor->slices : -1) + "/" +
                           std::to_string(stream.kind()) + "/" + std::to_string(stream.modality()));
        });
    stream.emitFrame(frameWithSlices(&stream, 4, Data::MODALITY_CT));
    stream.emitFrame(frameWithSlices(&stream, 1, Data::MODALITY_NONE));
    // The slot refers to seen, which is declared after the stream and so destroyed before it.
    connection->disconnect();
    // The second entry still shows CT, since its frame has modality 0, but its slice count and
    // kind are already those of the new frame.
    EXPECT_EQ(seen, (std::vector<std::string>{"4/6/" + std::to_string(Data::MODALITY_CT),
                                              "1/5/" + std::to_string(Data::MODALITY_CT)}));
}
