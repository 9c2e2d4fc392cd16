// The template matching algorithm and its panel while a stream's worker emits 8-bit frames at 1 kHz: panels
// come and go under the stream's signals, and the GUI thread edits the set while every frame is matched.
// Meant for the ThreadSanitizer and AddressSanitizer runs: a race, or a call into a destroyed panel, fails
// them.
#include "Stream/processing/ImageTemplateMatchingAlgorithm.h"

#include "Host/image/TypedImage.h"
#include "Host/templatematch/ImageTemplate.h"
#include "Stream/core/ImageStream.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/processing/ImageTemplateMatchingController.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/processing/TemplateMatchingTestSupport.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

using namespace Veltrano;

namespace
{

    // Emits its images in turn, one every millisecond, on its worker (no OpenGL needed).
    class PacedImageStream : public ImageStream
    {
    public:
        explicit PacedImageStream(std::vector<std::shared_ptr<SharedImage>> images)
            : ImageStream("paced"), m_images(std::move(images))
        {
        }
        ~PacedImageStream() override { closeAsync().wait_for(std::chrono::seconds(10)); }

        std::atomic<uint64_t> frames{0};

    protected:
        bool openImpl() override { return true; }
        bool closeImpl() override { return true; }
        bool startImpl() override
        {
            m_next = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
            return true;
        }
        bool stopImpl() override { return true; }
        bool workerThreadRequiresOpenGl() const override { return false; }
        NextCall doWork() override
        {
            const auto& image = m_images[m_index++ % m_images.size()];
            signalStreamData.emitSignal(std::make_shared<ImageStreamData>(this, image));
            ++frames;
            m_next += std::chrono::milliseconds(1);
            return NextCall(m_next);
        }

    private:
        std::vector<std::shared_ptr<SharedImage>> m_images;
        size_t m_index = 0;
        TimePoint m_next;
    };

    std::vector<std::shared_ptr<SharedImage>> images(unsigned count)
    {
        std::vector<std::shared_ptr<SharedImage>> out;
        for (unsigned i = 0; i < count; ++i)
            out.push_back(std::make_shared<SharedImage>(Testing::seededNoise(32, 24, 500 + i)));
        return out;
    }

    void takeTemplates(ImageTemplateMatchingAlgorithm& algorithm, PacedImageStream& stream,
                       const std::vector<std::shared_ptr<SharedImage>>& from)
    {
        for (const auto& image : from)
        {
            algorithm.onStreamData(std::make_shared<ImageStreamData>(&stream, image));
            ASSERT_NE(algorithm.addImageTemplate(), nullptr);
        }
    }

    // Processes GUI events until the stream emitted `count` more frames, at most 10 s. Polls without the
    // 50 ms steps of QTRY: a frame comes every millisecond.
    bool framesPass(PacedImageStream& stream, uint64_t count)
    {
        const uint64_t target = stream.frames.load() + count;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (stream.frames.load() < target)
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            QCoreApplication::processEvents();
            std::this_thread::yield();
        }
        return true;
    }
}

// Before the fix, the panels connected to and disconnected from the algorithm's signals on the GUI thread
// while compute() emitted them on the stream's thread, through signals that took no lock.
TEST(TemplateMatchingThreads, PanelsComeAndGoWhileFramesAreMatched)
{
    const auto frames = images(2);
    PacedImageStream stream(frames);
    auto algorithm = std::make_unique<ImageTemplateMatchingAlgorithm>(&stream);
    takeTemplates(*algorithm, stream, frames);
    algorithm->setMatching(true);
    std::atomic<uint64_t> selections{0};
    algorithm->signalSelectedTemplateChanged.connect([&](unsigned long) { ++selections; });
    ASSERT_TRUE(GuiTest::ready(stream.openAsync()));
    ASSERT_TRUE(GuiTest::ready(stream.startAsync()));

    for (int i = 0; i < 200; ++i)
    {
        auto controller = std::make_unique<ImageTemplateMatchingController>(algorithm.get());
        controller->init();
        ASSERT_TRUE(framesPass(stream, 2)) << "panel " << i;
        controller.reset();
    }
    ASSERT_TRUE(GuiTest::ready(stream.stopAsync()));
    // Queued calls for destroyed panels are dropped with them.
    QCoreApplication::processEvents();
    EXPECT_GT(selections.load(), 200u) << "the selection alternated with the frames";
    algorithm.reset();
}

TEST(TemplateMatchingThreads, TheSetIsEditedWhileFramesAreMatched)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const auto frames = images(4);
    PacedImageStream stream(frames);
    ImageTemplateMatchingAlgorithm algorithm(&stream);
    takeTemplates(algorithm, stream, frames);
    const std::string file = QDir(tmp.path()).filePath("four.vlo").toStdString();
    ASSERT_TRUE(algorithm.save(file));
    algorithm.setMatching(true);

    // Runs with the algorithm's mutex held, on whichever thread computes: the list cannot change under it.
    std::atomic<uint64_t> emitted{0};
    std::atomic<uint64_t> invalid{0};
    algorithm.signalSelectedTemplateChanged.connect([&](unsigned long index) {
        ++emitted;
        if (index >= algorithm.imageTemplates().size())
            ++invalid;
    });
    ASSERT_TRUE(GuiTest::ready(stream.openAsync()));
    ASSERT_TRUE(GuiTest::ready(stream.startAsync()));

    std::mt19937 rng(7);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    uint64_t operations = 0;
    while (std::chrono::steady_clock::now() < end)
    {
        ++operations;
        const size_t count = algorithm.imageTemplates().size();
        switch (rng() % 10)
        {
            case 0:
                if (count < 8)
                    algorithm.addImageTemplate();
                break;
            case 1: algorithm.deleteSelectedImageTemplate(); break;
            case 2: algorithm.renameSelectedImageTemplate("name " + std::to_string(rng() % 5)); break;
            case 3:
                algorithm.addRegion();
                algorithm.setRegion(0, {int(rng() % 10), int(rng() % 10), 0}, {10 + int(rng() % 22), 10 + int(rng() % 14), 0});
                break;
            case 4: algorithm.deleteRegion(0); break;
            case 5: algorithm.renameRegion(0, "r"); break;
            case 6:
                if (count > 0)
                    algorithm.copyRegionsFrom(algorithm.imageTemplates()[rng() % count].get());
                break;
            case 7: algorithm.load(file); break;
            case 8:
                if (rng() % 8 == 0)
                    algorithm.clearImageTemplates();
                break;
            case 9: algorithm.computeBestMatch(*frames[rng() % 4]->mem()); break;
        }
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(GuiTest::ready(stream.stopAsync()));
    EXPECT_EQ(invalid.load(), 0u);
    EXPECT_GT(emitted.load(), 10u);
    EXPECT_GT(stream.frames.load(), 200u);
    EXPECT_GT(operations, 100u);
}

VELTRANO_GUI_TEST_MAIN()
