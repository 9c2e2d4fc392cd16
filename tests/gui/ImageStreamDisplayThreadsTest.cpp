// The image display across threads: a GPU frame rendered on the stream worker's own context reaches the view
// fenced, and a bounded stress of four streams emitting at 500 Hz while the GUI thread shows, hides, takes and
// drops handles and deletes streams, and a worker switches kinds.
#include "Stream/gui/ImageStreamDisplayHandler.h"

#include "GuiTestSupport.h"
#include "tests/core/ImageStreamTestSupport.h"

#include "Stream/core/ImageStreamData.h"
#include "Stream/gui/ImageStreamCache.h"

#include "Host/core/LogCapture.h"
#include "Host/gl/GlImage.h"
#include "Host/gl/OpenGl_p.h"
#include "Host/gui/view/GlSliceView.h"
#include "Host/gui/view/ImageView2D.h"
#include "Host/gui/view/ImageView3D.h"
#include "Host/image/SharedImageSet.h"

#include <atomic>
#include <thread>

using namespace Veltrano;
using namespace Veltrano::GuiTest;
using Testing::ScriptedImageStream;

namespace
{
    // An image stream whose worker emits a small frame every 2 ms while running.
    class FastImageStream : public ImageStream
    {
    public:
        FastImageStream() : ImageStream("Fast image stream") {}
        // Closing has to happen in this destructor, because doWork and the other overrides belong
        // to this class and must not be called once its part of the object is gone. The wait is
        // bounded, so a stuck worker cannot block it beyond 10 seconds.
        ~FastImageStream() override { closeAsync().wait_for(std::chrono::seconds(10)); }

        std::atomic<int> emitted{0};

    protected:
        bool openImpl() override { return true; }
        bool closeImpl() override { return true; }
        bool startImpl() override { return true; }
        bool stopImpl() override { return true; }
        NextCall doWork() override
        {
            const int n = ++emitted;
            // The fill value wraps at 256, so frame 255 is filled with 255 and frame 256 with 0.
            // The last argument is 2 for frames 7, 14, 21 and so on, and 1 for the rest, so the
            // display meets images of differing form.
            auto image = Testing::filledImage(8, 6, static_cast<uint8_t>(n), n % 7 == 0 ? 2 : 1);
            signalStreamData.emitSignal(std::make_shared<ImageStreamData>(this, image));
            // The next call is set 2 ms after this emission has finished, so slow receivers lower
            // the rate below 500 Hz instead of letting calls pile up.
            return NextCall(std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()) +
                            std::chrono::milliseconds(2));
        }
    };
}

TEST(ImageStreamDisplayThreads, AFrameRenderedOnTheWorkersContextIsFencedBeforeTheViewReadsIt)
{
    GUI::ImageView2D view;
    view.resize(64, 48);
    ImageStreamDisplayHandler handler;
    ScriptedImageStream stream;
    // The work below issues GL calls on the worker, which needs a current context there.
    ASSERT_TRUE(stream.workerThreadRequiresOpenGl());
    handler.show(&stream, view);
    std::promise<bool> sent;
    auto sentFuture = sent.get_future();
    stream.work = [&] {
        // On the worker, with its own context current: render a colour into a texture and emit it unfinished.
        auto texture = std::make_shared<GlImage>(ImageDescriptor(PixelType::UByte, 64, 48, 1, 4));
        GLuint framebuffer = 0;
        glCreateFramebuffers(1, &framebuffer);
        glNamedFramebufferTexture(framebuffer, GL_COLOR_ATTACHMENT0, texture->texture(), 0);
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        glViewport(0, 0, 64, 48);
        // 128 / 255 is stored in an 8-bit channel as exactly 128, which lets the view's pixels be
        // compared for equality with (0, 128, 255).
        glClearColor(0.0f, 128.0f / 255.0f, 1.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        // The framebuffer was only the way to render into the texture. Deleting it leaves the
        // texture's content in place.
        glDeleteFramebuffers(1, &framebuffer);
        auto frame = std::make_shared<ImageStreamData>(&stream, std::make_shared<SharedImage>(texture));
        // No glFinish comes before this, so the clear may still be pending on the GPU. Without a
        // fence the view's context could sample the texture too early.
        stream.emitFrame(frame);
        // A promise takes one value, so this work must not run twice: a second set_value would
        // throw.
        sent.set_value(frame->containsGlImage());
        return false;
    };
    ASSERT_TRUE(ready(stream.startAsync()));
    ASSERT_TRUE(ready(sentFuture));
    ASSERT_TRUE(sentFuture.get());
    const int before = view.renderCount();
    // Emitting the frame must itself lead to a render on the GUI thread. An explicit request
    // follows only afterwards.
    ASSERT_TRUE(eventually([&] { return view.renderCount() > before; }));
    ASSERT_TRUE(renderedAfterRequest(view));
    const QImage image = view.grab().toImage();
    EXPECT_EQ(pixel(image, 10, 10), QColor(0, 128, 255));
    EXPECT_EQ(countPixels(image, QColor(0, 128, 255)), 64 * 48);
    handler.hide(&stream, view);
}

TEST(ImageStreamDisplayThreads, StressWithoutReportOrSafetyNetLine)
{
    LogCapture log(3);
    // Declared before the handler, so the views are still there when it is reset.
    GUI::ImageView2D view2d;
    GUI::ImageView3D view3d;
    auto handler = std::make_unique<ImageStreamDisplayHandler>();
    std::vector<std::unique_ptr<FastImageStream>> streams;
    for (int i = 0; i < 4; ++i)
    {
        streams.push_back(std::make_unique<FastImageStream>());
        ASSERT_TRUE(ready(streams.back()->startAsync()));
    }
    std::atomic<bool> stop{false};
    std::atomic<int> switches{0};
    // The kind switcher only touches the first two streams, which live until it has stopped.
    std::thread switcher([&] {
        while (!stop.load())
        {
            // Switches 0 to 5 give: first stream volume, second image, first image, second volume,
            // first image, second image. Only this thread changes the counter, and only after this
            // statement, so the three loads agree. The vector must not grow meanwhile, as
            // reallocation would move the pointers read here.
            streams[static_cast<size_t>(switches.load() % 2)]->setKind(switches.load() % 3 == 0 ? Data::KIND_VOLUME
                                                                                                  : Data::KIND_IMAGE);
            ++switches;
            std::this_thread::yield();
        }
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    for (int round = 0; std::chrono::steady_clock::now() < end; ++round)
    {
        FastImageStream& s = *streams[static_cast<size_t>(round % static_cast<int>(streams.size()))];
        // The kind may change right after it is read, so the view chosen can already be the wrong
        // one. That race is part of the stress.
        GUI::View& view = s.kind() == Data::KIND_VOLUME ? static_cast<GUI::View&>(view3d) : view2d;
        if (handler->canBeShownInView(&s, view))
            handler->show(&s, view);
        {
            auto handle = ImageStreamCache::ref().image(&s);
            auto copy = handle;
        }
        QCoreApplication::processEvents();
        if (round % 5 == 0)
        {
            // The kind may have switched since the stream was shown, so it is withdrawn from both
            // views. Hiding it where it is not shown must do no harm.
            handler->hide(&s, view2d);
            handler->hide(&s, view3d);
        }
        // Round 39 deletes the fourth stream and round 79 the third; the size check then keeps the
        // two the switcher uses. In round 39 the reference s names the deleted stream (39 % 4 =
        // 3), so nothing after this may use it.
        if (round % 40 == 39 && streams.size() > 2)
        {
            streams.pop_back();  // deleted while shown, on the GUI thread
        }
    }
    stop = true;
    // The switcher reads the vector, so it must have ended before the streams are cleared.
    switcher.join();
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    // The handler goes while the remaining workers still emit, so its disconnection is tested
    // against running streams too.
    handler.reset();
    streams.clear();
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    EXPECT_GT(switches.load(), 0);
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(log.recordsAtLeast(4).empty()) << log.recordsAtLeast(4).front().message;
}

VELTRANO_GUI_TEST_MAIN()
