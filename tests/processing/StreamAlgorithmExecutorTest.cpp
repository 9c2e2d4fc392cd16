// The stream algorithm executor over a test image stream and a scripted processor: results per image, the
// name and creation rules with their failures, configuration, the output's kind and lifecycle, the output's
// and the input's deletion, the queue's drops and failure, and the threads that meet: the queue thread, an
// inline (blocking) emitter, the GUI thread changing settings, and a creation failing while an inline frame
// waits.
#include "Stream/processing/StreamAlgorithmExecutor.h"

#include "Host/core/LogCapture.h"
#include "Host/gl/Context.h"
#include "Host/gl/GlImage.h"
#include "Host/gl/OpenGl_p.h"
#include "Stream/processing/AlgorithmExecutorStream.h"
#include "tests/processing/ExecutorTestSupport.h"

#include <gtest/gtest.h>

#include <future>
#include <map>

using namespace Veltrano;
using namespace Veltrano::Testing;

namespace
{
    const char* const category = "StreamAlgorithmExecutor";

    // Records every frame the output emits.
    class OutputFrames
    {
    public:
        explicit OutputFrames(Stream& output)
        {
            m_connection = output.signalStreamData.connect([this](std::shared_ptr<const StreamData> frame) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_frames.push_back(std::dynamic_pointer_cast<const ImageStreamData>(frame));
            });
        }
        ~OutputFrames() { m_connection->disconnect(); }
        std::vector<std::shared_ptr<const ImageStreamData>> frames() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_frames;
        }

    private:
        mutable std::mutex m_mutex;
        std::vector<std::shared_ptr<const ImageStreamData>> m_frames;
        std::shared_ptr<SignalConnection> m_connection;
    };

    class StreamAlgorithmExecutorTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            registerTestProcessing();
            processorScript().reset();
            nullCreatorScript().calls = 0;
            nullCreatorScript().gate.reset();
            input = std::make_unique<TestImageStream>();
        }

        std::unique_ptr<StreamAlgorithmExecutor> makeExecutor(const std::string& name = "Scripted")
        {
            auto executor = std::make_unique<StreamAlgorithmExecutor>(*input);
            if (!name.empty())
                executor->setStreamAlgorithmName(name);
            return executor;
        }

        // Emits on the calling thread and waits until the queue has done its work.
        void emitAndWait(StreamAlgorithmExecutor& executor, std::shared_ptr<const StreamData> frame)
        {
            input->emitFrame(std::move(frame));
            executor.waitUntilCompleted();
        }

        std::unique_ptr<TestImageStream> input;
    };

    std::vector<int> tagsOf(const ImageStreamData& frame)
    {
        std::vector<int> tags;
        for (size_t i = 0; i < frame.size(); ++i)
        {
            auto& lists = frame.elementwiseComponents();
            const FrameTag* tag = i < lists.size() ? lists[i].get<FrameTag>() : nullptr;
            tags.push_back(tag ? tag->value : -1);
        }
        return tags;
    }

    constexpr int glWidth = 16;
    constexpr int glHeight = 8;

    // A texture-only RGBA image: a pattern uploaded, then a rectangle cleared over it by a draw command of the
    // calling thread's context, neither flushed nor finished. Returns the frame and the pixels it must show.
    std::pair<std::shared_ptr<ImageStreamData>, std::vector<uint8_t>> drawnGlFrame(Stream* stream, int seed)
    {
        std::vector<uint8_t> pixels(static_cast<size_t>(glWidth) * glHeight * 4);
        for (size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = static_cast<uint8_t>(i * 7 + seed * 29 + 3);
        auto texture = std::make_shared<GlImage>(ImageDescriptor(PixelType::UByte, glWidth, glHeight, 1, 4), 0,
                                                 pixels.data());
        const int x0 = 3, y0 = 2, w = 9, h = 4;
        const uint8_t colour[4] = {static_cast<uint8_t>(40 + seed), 200, 17, 255};
        if (GL::ContextManager::get().hasCurrent())
        {
            GLuint framebuffer = 0;
            glCreateFramebuffers(1, &framebuffer);
            glNamedFramebufferTexture(framebuffer, GL_COLOR_ATTACHMENT0, texture->texture(), 0);
            glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
            glViewport(0, 0, glWidth, glHeight);
            glEnable(GL_SCISSOR_TEST);
            glScissor(x0, y0, w, h);
            glClearColor(colour[0] / 255.0f, colour[1] / 255.0f, colour[2] / 255.0f, colour[3] / 255.0f);
            glClear(GL_COLOR_BUFFER_BIT);
            glDisable(GL_SCISSOR_TEST);
            glBindFramebuffer(GL_FRAMEBUFFER, 0);
            glDeleteFramebuffers(1, &framebuffer);
            for (int y = y0; y < y0 + h; ++y)
                for (int x = x0; x < x0 + w; ++x)
                    std::memcpy(&pixels[(static_cast<size_t>(y) * glWidth + x) * 4], colour, 4);
        }
        SharedImageSet set;
        set.add(std::make_shared<SharedImage>(std::shared_ptr<Image>(texture)));
        return {std::make_shared<ImageStreamData>(stream, std::move(set)), pixels};
    }

    std::vector<uint8_t> bytesOf(const SharedImage& image)
    {
        auto mem = image.sharedMem();
        const auto* p = static_cast<const uint8_t*>(mem->rawPointer());
        return std::vector<uint8_t>(p, p + mem->storageSize());
    }

    std::vector<int> firstValuesOf(const ImageStreamData& frame)
    {
        std::vector<int> values;
        for (const auto& image : frame.images())
            values.push_back(static_cast<const unsigned char*>(image->sharedMem()->rawPointer())[0]);
        return values;
    }
} // namespace

TEST_F(StreamAlgorithmExecutorTest, ThreeImagesWithSomeOrAllResultsDropped)
{
    struct Row
    {
        const char* name;
        std::set<int> noneFor;
        std::vector<int> values; // empty: no frame
        std::vector<int> tags;
    };
    const std::vector<Row> rows = {
        {"all returned", {}, {10, 20, 30}, {0, 1, 2}},
        {"none for image 1", {20}, {10, 30}, {0, 2}},
        {"none at all", {10, 20, 30}, {}, {}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        processorScript().reset();
        processorScript().noneFor = row.noneFor;
        auto executor = makeExecutor();
        OutputFrames out(*executor->outputStream());
        emitAndWait(*executor, taggedFrame(input.get(), 3, 111, 222));
        EXPECT_EQ(executor->outputStream()->size(), 3);
        const auto frames = out.frames();
        if (row.values.empty())
        {
            EXPECT_TRUE(frames.empty());
            continue;
        }
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(firstValuesOf(*frames[0]), row.values);
        EXPECT_EQ(tagsOf(*frames[0]), row.tags);
        EXPECT_EQ(frames[0]->timestampDevice(), 111u);
        EXPECT_EQ(frames[0]->timestampArrival(), 222u);
        EXPECT_EQ(frames[0]->stream(), executor->outputStream());
    }
}

// A size outside the declared 1 to 99 is set back to the nearer end (one warning), so that the setting reads
// what the queue holds.
TEST_F(StreamAlgorithmExecutorTest, QueueSizeOutsideItsRangeIsSetBackToItsEnd)
{
    for (auto [size, kept] : std::vector<std::pair<int, int>>{{0, 1}, {-4, 1}, {100, 99}, {1000, 99}})
    {
        auto executor = makeExecutor();
        LogCapture log(3);
        executor->queueSize.setValue(size);
        EXPECT_EQ(executor->queueCapacity(), kept) << size;
        EXPECT_EQ(executor->queueSize.value(), kept) << size;
        EXPECT_EQ(log.countContaining("'queueSize' " + std::to_string(size) + " is outside 1 to 99; using " +
                                      std::to_string(kept)),
                  1);
        executor->queueSize.setValue(7);
        EXPECT_EQ(executor->queueCapacity(), 7);
    }
}

TEST_F(StreamAlgorithmExecutorTest, WithoutANameFramesAreDroppedUntilOneIsSet)
{
    auto executor = makeExecutor("");
    OutputFrames out(*executor->outputStream());
    int outputChanged = 0;
    auto counter = executor->signalOutputChanged.connect([&] { ++outputChanged; });
    LogCapture capture;
    emitAndWait(*executor, taggedFrame(input.get(), 1));
    EXPECT_TRUE(out.frames().empty());
    EXPECT_EQ(executor->status(), 2);

    executor->compute();
    EXPECT_EQ(capture.count(4, category, "Algorithm name required to instantiate algorithm!"), 1);
    EXPECT_EQ(executor->status(), 2);

    executor->setStreamAlgorithmName("Basic Processing");
    emitAndWait(*executor, taggedFrame(input.get(), 1));
    EXPECT_EQ(capture.count(2, category, "Created algorithm: Base.BasicProcessing"), 1);
    EXPECT_EQ(outputChanged, 1);
    ASSERT_EQ(out.frames().size(), 1u);
    EXPECT_EQ(firstValuesOf(*out.frames()[0]), std::vector<int>{245}) << "inverted by the defaults";
    executor->compute();
    EXPECT_EQ(executor->status(), 0);
    counter->disconnect();
}

// A creator that gives nothing, and a name the registry does not know (which used to end the queue thread):
// the line, the input cut, the name kept (a panel shows what was configured, not another algorithm), status 2,
// also for a compute after it; a new name reconnects and the same queue thread goes on.
TEST_F(StreamAlgorithmExecutorTest, FailedCreationCutsTheInputUntilANewName)
{
    struct Row
    {
        const char* name;
        std::string algorithm;
    };
    for (const Row& row : {Row{"creator returns null", "Null Creator"}, Row{"unknown name", "No Such Filter"}})
    {
        SCOPED_TRACE(row.name);
        processorScript().reset();
        nullCreatorScript().calls = 0;
        auto executor = makeExecutor(row.algorithm);
        OutputFrames out(*executor->outputStream());
        LogCapture capture;
        emitAndWait(*executor, taggedFrame(input.get(), 1));
        EXPECT_EQ(capture.count(4, category, "Could not factory-create algorithm " + row.algorithm), 1);
        EXPECT_EQ(executor->status(), 2);
        EXPECT_EQ(executor->streamAlgorithmName(), row.algorithm);
        executor->compute();
        EXPECT_EQ(executor->status(), 2) << "a compute after the failure is no success";
        const int creatorCalls = nullCreatorScript().calls;
        emitAndWait(*executor, taggedFrame(input.get(), 1));
        EXPECT_EQ(nullCreatorScript().calls, creatorCalls) << "the slot is called no more";
        EXPECT_TRUE(out.frames().empty());

        executor->setStreamAlgorithmName("Scripted");
        emitAndWait(*executor, taggedFrame(input.get(), 1));
        ASSERT_EQ(out.frames().size(), 1u);
        const auto calls = processorScript().callList();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_NE(calls[0].thread, std::this_thread::get_id()) << "on the queue thread, still running";
        EXPECT_TRUE(capture.recordsAtLeast(4).size() == 1u) << "only the creation line";
    }
}

TEST_F(StreamAlgorithmExecutorTest, AnAlgorithmThatCannotProcessSequentially)
{
    auto executor = makeExecutor("Not Sequential");
    OutputFrames out(*executor->outputStream());
    LogCapture capture;
    emitAndWait(*executor, taggedFrame(input.get(), 1));
    EXPECT_EQ(capture.count(2, category, "Created algorithm: Test.NotSequential"), 1);
    EXPECT_EQ(capture.count(4, category,
                            "Algorithm Not Sequential is not capable of processing images sequentially. Implement the "
                            "SequentialImageProcessor interface."),
              1);
    EXPECT_EQ(executor->status(), 2);
    EXPECT_EQ(executor->streamAlgorithmName(), "Not Sequential");
    EXPECT_EQ(executor->streamAlgorithm(), nullptr);
    emitAndWait(*executor, taggedFrame(input.get(), 1));
    EXPECT_EQ(capture.count(2, category, "Created algorithm: Test.NotSequential"), 1) << "no frame tries again";
    // Still connected: a name alone makes the next frame work.
    executor->setStreamAlgorithmName("Scripted");
    emitAndWait(*executor, taggedFrame(input.get(), 1));
    EXPECT_EQ(out.frames().size(), 1u);
}

TEST_F(StreamAlgorithmExecutorTest, ConfigurationBeforeAndAfterCreation)
{
    auto executor = makeExecutor("");
    Properties record;
    record.setParam("queueSize", 3);
    record.setParam("algorithmName", std::string("Scripted"));
    record.addSubProperties("algorithmConfig")->setParam("answer", 42);
    executor->configure(&record);
    EXPECT_EQ(executor->queueCapacity(), 3);

    Properties before;
    executor->configuration(&before);
    std::string name;
    EXPECT_TRUE(before.param("algorithmName", name));
    EXPECT_EQ(name, "Scripted");
    ASSERT_NE(before.subProperties("algorithmConfig"), nullptr);
    int answer = 0;
    EXPECT_TRUE(before.subProperties("algorithmConfig")->param("answer", answer));
    EXPECT_EQ(answer, 42);
    int queueSize = 0;
    EXPECT_TRUE(before.param("queueSize", queueSize));
    EXPECT_EQ(queueSize, 3);

    emitAndWait(*executor, taggedFrame(input.get(), 1));
    emitAndWait(*executor, taggedFrame(input.get(), 1));
    {
        std::lock_guard<std::mutex> lock(processorScript().mutex);
        ASSERT_EQ(processorScript().configures.size(), 1u) << "applied once, at creation";
        EXPECT_TRUE(processorScript().configures[0].param("answer", answer));
        EXPECT_EQ(processorScript().sequentialModes, std::vector<bool>{true});
    }
    Algorithm* created = executor->streamAlgorithm();
    ASSERT_NE(created, nullptr);

    // Another name changes only the name; the configuration still names the running algorithm.
    executor->setStreamAlgorithmName("Basic Processing");
    emitAndWait(*executor, taggedFrame(input.get(), 1));
    EXPECT_EQ(executor->streamAlgorithm(), created);
    EXPECT_EQ(executor->streamAlgorithmName(), "Basic Processing");
    Properties after;
    executor->configuration(&after);
    EXPECT_TRUE(after.param("algorithmName", name));
    EXPECT_EQ(name, "Scripted");

    // The running algorithm's own name forwards "algorithmConfig" to it.
    Properties forward;
    forward.setParam("algorithmName", std::string("Scripted"));
    forward.addSubProperties("algorithmConfig")->setParam("answer", 7);
    executor->setStreamAlgorithmName("Scripted");
    executor->configure(&forward);
    std::lock_guard<std::mutex> lock(processorScript().mutex);
    EXPECT_EQ(processorScript().configures.size(), 2u);
}

TEST_F(StreamAlgorithmExecutorTest, OutputKindAndModalityFollowTheResultSet)
{
    for (int kind = 0; kind <= 6; ++kind)
    {
        const Data::Kind expected = (kind == 1 || kind == 3)   ? Data::KIND_IMAGE
                                    : (kind == 2 || kind == 4) ? Data::KIND_VOLUME
                                                               : Data::KIND_ANY;
        EXPECT_EQ(StreamAlgorithmExecutor::outputKind(kind), expected) << kind;
    }
    struct Row
    {
        const char* name;
        int images;
        int slices;
        Data::Kind kind;
    };
    for (const Row& row : {Row{"one 2D image", 1, 1, Data::KIND_IMAGE}, Row{"three 2D images", 3, 1, Data::KIND_IMAGE},
                           Row{"volumes", 2, 3, Data::KIND_VOLUME}})
    {
        SCOPED_TRACE(row.name);
        auto executor = makeExecutor();
        OutputFrames out(*executor->outputStream());
        emitAndWait(*executor, taggedFrame(input.get(), row.images, 0, 0, row.slices));
        EXPECT_EQ(executor->outputStream()->kind(), row.kind);
        ASSERT_EQ(out.frames().size(), 1u);
    }
}

TEST_F(StreamAlgorithmExecutorTest, OutputLifecycleFollowsTheInput)
{
    auto executor = makeExecutor();
    AlgorithmExecutorStream* output = executor->outputStream();
    ASSERT_TRUE(input->openAsync().get());
    EXPECT_TRUE(output->openAsync().get());
    EXPECT_EQ(input->calls(), std::vector<std::string>{"open"}) << "opening touches only the output";
    EXPECT_TRUE(output->startAsync().get());
    EXPECT_TRUE(output->pauseAsync().get());
    EXPECT_TRUE(output->resumeAsync().get());
    EXPECT_TRUE(output->stopAsync().get());
    EXPECT_TRUE(output->closeAsync().get());
    EXPECT_EQ(input->calls(), (std::vector<std::string>{"open", "start", "pause", "resume", "stop"}));
    EXPECT_TRUE(output->supportsPausing());

    AlgorithmExecutorStream orphan(true, Data::KIND_IMAGE, nullptr);
    EXPECT_FALSE(orphan.supportsPausing());
    EXPECT_TRUE(orphan.startAsync().get());
    EXPECT_FALSE(orphan.pauseAsync().get());
    EXPECT_TRUE(orphan.stopAsync().get());
}

// Deleting the input of a Running output used to leave it calling into freed memory.
TEST_F(StreamAlgorithmExecutorTest, TheInputDeletedUnderARunningOutput)
{
    auto executor = makeExecutor();
    std::unique_ptr<Data> output(executor->takeOutput().extractFirst().release());
    auto* stream = static_cast<AlgorithmExecutorStream*>(output.get());
    ASSERT_TRUE(stream->startAsync().get());
    input.reset();
    EXPECT_EQ(stream->input(), nullptr);
    EXPECT_EQ(executor->inputStream(), nullptr);
    EXPECT_FALSE(stream->pauseAsync().get());
    EXPECT_TRUE(stream->stopAsync().get());
    executor->setStreamAlgorithmName("Scripted"); // nothing to reconnect to
    LogCapture capture;
    output.reset();
    EXPECT_EQ(capture.count(3, "", "Stream not closed while destructing"), 0);
}

TEST_F(StreamAlgorithmExecutorTest, TheOutputDestroyedEndsProcessingForGood)
{
    auto executor = makeExecutor();
    std::unique_ptr<Data> output(executor->takeOutput().extractFirst().release());
    emitAndWait(*executor, taggedFrame(input.get(), 1));
    ASSERT_EQ(processorScript().callList().size(), 1u);
    output.reset();
    EXPECT_EQ(executor->outputStream(), nullptr);
    input->emitFrame(taggedFrame(input.get(), 1));
    executor->setStreamAlgorithmName("Basic Processing");
    input->emitFrame(taggedFrame(input.get(), 1));
    executor->waitUntilCompleted();
    EXPECT_EQ(processorScript().callList().size(), 1u);
}

TEST_F(StreamAlgorithmExecutorTest, AProcessorThrowingOnTheQueueThreadEndsIt)
{
    processorScript().throwOnCall = 0;
    auto executor = makeExecutor();
    executor->queueSize.setValue(2);
    LogCapture capture;
    emitAndWait(*executor, taggedFrame(input.get(), 1));
    EXPECT_EQ(capture.count(4, "BackgroundThreadQueue",
                            "An unexpected exception occurred while running the processing thread: scripted failure"),
              1);
    for (int i = 0; i < 4; ++i)
        emitAndWait(*executor, taggedFrame(input.get(), 1));
    // The failed task stays in front; two may wait; the rest were dropped.
    EXPECT_EQ(executor->droppedFrames(), 2u);
    EXPECT_EQ(processorScript().callList().size(), 1u);
}

// "queueSize" 5; the processor holds the first frame while 19 more come: 6 are processed, 14 dropped; then
// shrinking to 2 while 5 wait drops 3 more.
TEST_F(StreamAlgorithmExecutorTest, DropsWhenProcessingLags)
{
    for (bool shrink : {false, true})
    {
        SCOPED_TRACE(shrink ? "shrinking" : "overflow");
        processorScript().reset();
        auto gate = std::make_shared<Gate>();
        processorScript().gate = gate;
        processorScript().gateOnCall = 0;
        auto executor = makeExecutor();
        input->emitFrame(taggedFrame(input.get(), 1));
        ASSERT_TRUE(gate->waitArrived());
        for (int i = 0; i < 19; ++i)
            input->emitFrame(taggedFrame(input.get(), 1));
        if (shrink)
        {
            EXPECT_EQ(executor->droppedFrames(), 14u);
            executor->queueSize.setValue(2);
            EXPECT_EQ(executor->droppedFrames(), 17u);
        }
        gate->release();
        executor->waitUntilCompleted();
        EXPECT_EQ(processorScript().callList().size(), shrink ? 3u : 6u);
        EXPECT_EQ(executor->droppedFrames(), shrink ? 17u : 14u);
    }
}

// Frames from a thread with its own context are processed inline there with "forceBlocking"; from a thread
// without one inside a borrowed context; queued ones on the queue thread with its own context. "processOnGpu"
// gives every image an OpenGL representation.
TEST_F(StreamAlgorithmExecutorTest, WhereProcessingRuns)
{
    auto executor = makeExecutor();
    emitAndWait(*executor, taggedFrame(input.get(), 1));
    executor->forceBlocking.setValue(true);
    std::thread::id emitter;
    std::thread([&] {
        emitter = std::this_thread::get_id();
        input->emitFrame(taggedFrame(input.get(), 1));
    }).join();
    executor->processOnGpu.setValue(true);
    executor->forceBlocking.setValue(false);
    emitAndWait(*executor, taggedFrame(input.get(), 2));

    const auto calls = processorScript().callList();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_NE(calls[0].thread, std::this_thread::get_id());
    EXPECT_TRUE(calls[0].hasContext);
    EXPECT_FALSE(calls[0].hasGl);
    EXPECT_EQ(calls[1].thread, emitter);
    EXPECT_TRUE(calls[1].hasContext) << "inside runWithOpenGL";
    EXPECT_EQ(calls[2].thread, calls[0].thread);
    EXPECT_TRUE(calls[2].hasGl);
    EXPECT_TRUE(calls[3].hasGl);
}

// An emitter with its own context draws into texture-only images and emits them, unflushed: the queue thread
// waits on the fence the executor placed for each frame, then reads exactly the drawn pixels. An emitter
// without a context can place no fence: the warning once per such frame, and the frames are still processed.
TEST_F(StreamAlgorithmExecutorTest, GlImagesAreFencedForTheQueueThread)
{
    const std::string warning = "ImageStreamData contains GL images, but the emitting thread does not have a GL "
                                "context. Cannot synchronize GL contexts. Results may be incomplete";
    auto executor = makeExecutor();
    OutputFrames out(*executor->outputStream());
    LogCapture capture;
    std::vector<std::vector<uint8_t>> drawn;
    std::thread([&] {
        std::unique_ptr<GL::Context> context = GL::ContextManager::get().createContext();
        ASSERT_NE(context, nullptr);
        for (int seed = 0; seed < 3; ++seed)
        {
            auto [frame, pixels] = drawnGlFrame(input.get(), seed);
            drawn.push_back(std::move(pixels));
            input->emitFrame(std::move(frame));
        }
    }).join();
    executor->waitUntilCompleted();
    EXPECT_EQ(capture.count(3, category, warning), 0);

    auto calls = processorScript().callList();
    const auto frames = out.frames();
    ASSERT_EQ(calls.size(), 3u);
    ASSERT_EQ(frames.size(), 3u);
    for (size_t i = 0; i < calls.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_NE(calls[i].thread, std::this_thread::get_id());
        EXPECT_TRUE(calls[i].hasGl);
        EXPECT_EQ(calls[i].fenceWaits, i + 1) << "one fence per frame, waited on the queue thread";
        EXPECT_EQ(bytesOf(*frames[i]->images().at(0)), drawn[i]);
    }

    std::thread([&] {
        ASSERT_FALSE(GL::ContextManager::get().hasCurrent());
        for (int seed = 0; seed < 2; ++seed)
            input->emitFrame(drawnGlFrame(input.get(), seed).first);
    }).join();
    executor->waitUntilCompleted();
    EXPECT_EQ(capture.count(3, category, warning), 2);
    calls = processorScript().callList();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[3].fenceWaits, 3u) << "no fence to wait on";
    EXPECT_EQ(calls[4].fenceWaits, 3u);
    EXPECT_EQ(out.frames().size(), 5u);
}

// A creation failing on the queue thread while an inline frame waits for the executor inside the input's
// emission: cutting the input happens after the executor's lock is released, so neither thread waits for the
// other.
TEST_F(StreamAlgorithmExecutorTest, AFailedCreationWhileAnInlineFrameWaitsDoesNotDeadlock)
{
    auto creatorGate = std::make_shared<Gate>();
    nullCreatorScript().gate = creatorGate;
    auto slotGate = std::make_shared<Gate>();
    bool slotWaited = false;
    // Connected before the executor's slot: it runs first in the inline emission.
    auto first = input->signalStreamData.connect([&](std::shared_ptr<const StreamData>) {
        if (!slotWaited)
        {
            slotWaited = true;
            slotGate->arriveAndWait();
        }
    });
    auto executor = std::make_unique<StreamAlgorithmExecutor>(*input);
    executor->setStreamAlgorithmName("Null Creator");
    LogCapture capture;
    // Queued: the queue thread creates and blocks in the creator, holding the executor's lock.
    slotWaited = true;
    input->emitFrame(taggedFrame(input.get(), 1));
    ASSERT_TRUE(creatorGate->waitArrived());
    slotWaited = false;
    executor->forceBlocking.setValue(true);
    auto inlineEmission = std::async(std::launch::async, [&] { input->emitFrame(taggedFrame(input.get(), 1)); });
    ASSERT_TRUE(slotGate->waitArrived());
    creatorGate->release();
    slotGate->release();
    ASSERT_EQ(inlineEmission.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    executor->waitUntilCompleted();
    EXPECT_EQ(capture.count(4, category, "Could not factory-create algorithm Null Creator"), 1);
    first->disconnect();
}

// Destroying the executor while a queued or an inline process is blocked ends once the processor is released.
TEST_F(StreamAlgorithmExecutorTest, DestroyedWhileAProcessIsBlocked)
{
    for (bool inlineMode : {false, true})
    {
        SCOPED_TRACE(inlineMode ? "inline" : "queued");
        processorScript().reset();
        auto gate = std::make_shared<Gate>();
        processorScript().gate = gate;
        processorScript().gateOnCall = 0;
        auto executor = makeExecutor();
        executor->forceBlocking.setValue(inlineMode);
        auto emission = std::async(std::launch::async, [&] { input->emitFrame(taggedFrame(input.get(), 1)); });
        ASSERT_TRUE(gate->waitArrived());
        auto destruction = std::async(std::launch::async, [&] { executor.reset(); });
        gate->release();
        ASSERT_EQ(destruction.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        ASSERT_EQ(emission.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    }
}

// The GUI thread changes the settings while the input emits at 1 kHz from its own thread: every frame is
// either processed inline or queued, and every queued one is processed or dropped.
TEST_F(StreamAlgorithmExecutorTest, SettingsChangeWhileFramesArrive)
{
    auto executor = makeExecutor();
    std::atomic<bool> done{false};
    std::atomic<int> emitted{0};
    std::thread::id emitterId;
    std::thread emitter([&] {
        emitterId = std::this_thread::get_id();
        auto due = std::chrono::steady_clock::now();
        while (!done.load())
        {
            input->emitFrame(taggedFrame(input.get(), 1));
            emitted.fetch_add(1);
            due += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(due); // pacing the source, not synchronising
        }
    });
    for (int i = 0; emitted.load() < 2000 && i < 1000000; ++i)
    {
        executor->forceBlocking.setValue(i % 3 == 0);
        executor->processOnGpu.setValue(i % 5 == 0);
        executor->queueSize.setValue(1 + i % 10);
        Properties record;
        executor->configuration(&record);
        std::this_thread::yield();
    }
    done = true;
    emitter.join();
    executor->waitUntilCompleted();
    int inlineCount = 0;
    int queuedCount = 0;
    for (const auto& call : processorScript().callList())
        (call.thread == emitterId ? inlineCount : queuedCount)++;
    EXPECT_EQ(inlineCount + queuedCount + static_cast<int>(executor->droppedFrames()), emitted.load());
}
