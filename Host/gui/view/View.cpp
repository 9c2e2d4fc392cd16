// GUI::View: framebuffer, read-back and the coalescing timer.
#include "Host/gui/view/View.h"

#include "Host/gui/view/InteractiveObject.h"
#include "Host/gui/view/ViewOverlay.h"

#include "Host/core/Log.h"
#include "Host/gl/Context.h"
#include "Host/gl/ContextManager.h"
#include "Host/gl/ContextScope.h"
#include "Host/gl/OpenGl_p.h"
#include "Host/gui/view/GlDraw_p.h"
#include "Host/gui/view/GlView.h"
#include "Host/gui/view/GuiThread_p.h"
#include "Host/signal/SignalConnection.h"

#include <QCoreApplication>
#include <QPainter>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

namespace Veltrano::GUI
{
    namespace
    {
        // Integer division gives 16, which would allow 62.5 renders a second; adding 1 makes it 17
        // ms, about 58.8 a second, and so keeps under 60.
        constexpr int kMinFrameMs = 1000 / 60 + 1;
    }

    struct View::Impl
    {
        std::unique_ptr<GlView> glView;
        std::shared_ptr<GL::Context> context;
        std::unique_ptr<GlDrawResources> resources;
        unsigned int framebuffer = 0;
        unsigned int colorBuffer = 0;
        unsigned int depthBuffer = 0;
        int fbWidth = 0;
        int fbHeight = 0;
        QImage image;
        int renders = 0;
        QTimer timer;
        // Empty until the first render, so the first request has no interval to wait out.
        std::optional<std::chrono::steady_clock::time_point> lastRender;
        std::shared_ptr<SignalConnection> updateConnection;
        std::vector<std::unique_ptr<ViewOverlay>> overlays;

        // Needs the owning context current. Zeroing the names and the size makes a second call
        // harmless and forces ensureFramebuffer() to build anew.
        void releaseFramebuffer()
        {
            if (framebuffer)
                glDeleteFramebuffers(1, &framebuffer);
            if (colorBuffer)
                glDeleteRenderbuffers(1, &colorBuffer);
            if (depthBuffer)
                glDeleteRenderbuffers(1, &depthBuffer);
            framebuffer = colorBuffer = depthBuffer = 0;
            fbWidth = fbHeight = 0;
        }

        // Reuses the framebuffer while the size is unchanged and otherwise rebuilds it with both
        // attachments. The size is recorded only on success, and a failed attempt is released, so
        // the next render tries again. Needs the context current.
        bool ensureFramebuffer(int w, int h)
        {
            if (framebuffer && fbWidth == w && fbHeight == h)
                return true;
            releaseFramebuffer();
            glCreateFramebuffers(1, &framebuffer);
            glCreateRenderbuffers(1, &colorBuffer);
            glCreateRenderbuffers(1, &depthBuffer);
            glNamedRenderbufferStorage(colorBuffer, GL_RGBA8, w, h);
            glNamedRenderbufferStorage(depthBuffer, GL_DEPTH_COMPONENT24, w, h);
            glNamedFramebufferRenderbuffer(framebuffer, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colorBuffer);
            glNamedFramebufferRenderbuffer(framebuffer, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depthBuffer);
            if (glCheckNamedFramebufferStatus(framebuffer, GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
            {
                VELTRANO_LOG(4, "GUI", "View: the framebuffer of " << w << " x " << h << " is not complete.");
                releaseFramebuffer();
                return false;
            }
            fbWidth = w;
            fbHeight = h;
            return true;
        }
    };

    View::View(std::unique_ptr<GlView> glView, std::shared_ptr<GL::Context> context, QWidget* parent)
        : QWidget(parent), m_impl(std::make_unique<Impl>())
    {
        m_impl->glView = std::move(glView);
        if (!context)
        {
            // createContext leaves the new context current; a render makes it current only for itself.
            context = std::shared_ptr<GL::Context>(GL::ContextManager::get().createContext());
            if (context)
                context->doneCurrent();
        }
        m_impl->context = std::move(context);
        m_impl->timer.setSingleShot(true);
        connect(&m_impl->timer, &QTimer::timeout, this, [this] { render(); });
        // The connection is kept so that the destructor can cut it before the members that
        // requestUpdate() uses go away.
        m_impl->updateConnection = signalUpdate.connect([this] { requestUpdate(); });
        if (m_impl->glView)
            m_impl->glView->setRedrawRequest([this] { requestUpdate(); });
        // Qt then skips erasing the background before paintEvent(), which paints the picture
        // itself.
        setAttribute(Qt::WA_OpaquePaintEvent);
        resize(320, 240);
    }

    // The order matters: the timer and the signal go first so that nothing asks for a render
    // during teardown, then the GL objects are freed while their context is current. The redraw
    // callback is cleared last, so that the GL view cannot call back into a view that is being
    // destroyed.
    View::~View()
    {
        m_impl->timer.stop();
        if (m_impl->updateConnection)
            m_impl->updateConnection->disconnect();
        // A view that never rendered has no GL objects, so its context need not be made current.
        if (m_impl->context && (m_impl->resources || m_impl->framebuffer))
        {
            GL::ContextScope scope(*m_impl->context);
            if (scope.isActive())
            {
                m_impl->resources.reset();
                m_impl->releaseFramebuffer();
            }
        }
        if (m_impl->glView)
            m_impl->glView->setRedrawRequest(nullptr);
    }

    GlView* View::glView() const
    {
        return m_impl->glView.get();
    }

    void View::requestUpdate()
    {
        if (!detail::checkGuiThread("GUI::View::requestUpdate"))
        {
            // The queued call runs later on the GUI thread, where the check passes; the timer must
            // not be started from another thread.
            QMetaObject::invokeMethod(this, [this] { requestUpdate(); }, Qt::QueuedConnection);
            return;
        }
        // The pending render will cover this request too. Leaving the timer alone, not restarting
        // it, means that a steady stream of requests cannot keep pushing the render back.
        if (m_impl->timer.isActive())
            return;
        int wait = 0;
        if (m_impl->lastRender)
        {
            const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - *m_impl->lastRender)
                                   .count();
            // A render 5 ms ago gives a wait of 17 - 5 = 12 ms; one 40 ms ago gives 0, which still
            // goes through the event loop, so requests made in the same slot share one render.
            wait = std::max(0, kMinFrameMs - static_cast<int>(since));
        }
        m_impl->timer.start(wait);
    }

    void View::renderNow()
    {
        // Drops the pending request, which this render satisfies; otherwise a second render would
        // follow.
        m_impl->timer.stop();
        render();
    }

    int View::renderCount() const
    {
        return m_impl->renders;
    }

    QImage View::renderedImage() const
    {
        return m_impl->image;
    }

    // Starts from a black picture and replaces it only if the context, the framebuffer and the
    // read-back are all reached. When a step fails, the black picture is still stored, counted and
    // announced.
    void View::render()
    {
        detail::checkGuiThread("GUI::View::render");
        // Taken at the start, so the minimum interval runs from start to start and includes the
        // time spent rendering.
        m_impl->lastRender = std::chrono::steady_clock::now();
        // A collapsed widget can have a zero side, which would give a null image and no usable
        // framebuffer.
        const int w = std::max(1, width());
        const int h = std::max(1, height());
        QImage image(w, h, QImage::Format_RGBA8888);
        image.fill(Qt::black);
        if (m_impl->context)
        {
            GL::ContextScope scope(*m_impl->context);
            if (scope.isActive())
            {
                // Created here, not in the constructor, because this is where the context is known
                // to be current.
                if (!m_impl->resources)
                    m_impl->resources = std::make_unique<GlDrawResources>();
                if (m_impl->ensureFramebuffer(w, h))
                {
                    // Called before the GL view draws, so cameras or options changed by a subclass
                    // apply to this very frame.
                    prepareRender();
                    glBindFramebuffer(GL_FRAMEBUFFER, m_impl->framebuffer);
                    glViewport(0, 0, w, h);
                    glClearColor(0, 0, 0, 1);
                    glClearDepth(1.0);
                    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
                    if (m_impl->glView && m_impl->resources->isValid())
                    {
                        GlDrawContext context;
                        context.width = w;
                        context.height = h;
                        context.resources = m_impl->resources.get();
                        m_impl->glView->render(context);
                    }
                    // Rows are packed without padding, as the offsets in the copy below assume.
                    glPixelStorei(GL_PACK_ALIGNMENT, 1);
                    // The cast comes first so that the product is computed in size_t and not in
                    // int.
                    std::vector<unsigned char> pixels(static_cast<size_t>(w) * h * 4);
                    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
                    glBindFramebuffer(GL_FRAMEBUFFER, 0);
                    // OpenGL's row 0 is the bottom one.
                    for (int y = 0; y < h; ++y)
                        std::memcpy(image.scanLine(y), pixels.data() + static_cast<size_t>(h - 1 - y) * w * 4,
                                    static_cast<size_t>(w) * 4);
                }
            }
        }
        m_impl->image = std::move(image);
        ++m_impl->renders;
        // Only schedules a paint. The image is already stored, so a slot of rendered() can read
        // renderedImage() at once.
        update();
        emit rendered();
    }

    // Paints the stored picture and never renders, so repaints caused by overlays or by uncovering
    // the window stay cheap. Later overlays cover earlier ones.
    void View::paintEvent(QPaintEvent*)
    {
        QPainter painter(this);
        if (m_impl->image.isNull())
            painter.fillRect(rect(), Qt::black);
        else
            painter.drawImage(0, 0, m_impl->image);
        for (auto& overlay : m_impl->overlays)
            if (overlay->isVisible())
                overlay->paint(painter, rect());
    }

    ViewOverlay* View::addOverlay(std::unique_ptr<ViewOverlay> overlay, int anchor, int order)
    {
        if (!overlay)
            return nullptr;
        // The keys must be set before the search below, which compares them through anchor() and
        // order().
        overlay->m_anchor = anchor;
        overlay->m_order = order;
        overlay->m_view = this;
        auto& list = m_impl->overlays;
        // After every overlay that sorts before or equal to it: equal keys keep insertion order.
        auto at = std::upper_bound(list.begin(), list.end(), overlay, [](const auto& a, const auto& b) {
            // With (0, 0), (0, 5) and (1, 0) in the list, a new (0, 5) goes after the old one and
            // before (1, 0).
            return std::make_pair(a->anchor(), a->order()) < std::make_pair(b->anchor(), b->order());
        });
        ViewOverlay* added = overlay.get();
        list.insert(at, std::move(overlay));
        // Overlays are not part of the GL picture, so a repaint is enough and no render is
        // requested.
        update();
        return added;
    }

    std::vector<ViewOverlay*> View::overlays() const
    {
        std::vector<ViewOverlay*> out;
        for (auto& overlay : m_impl->overlays)
            out.push_back(overlay.get());
        return out;
    }

    // The argument is only compared, not dereferenced, so null or an unknown pointer just gives
    // false.
    bool View::removeOverlay(ViewOverlay* overlay)
    {
        auto& list = m_impl->overlays;
        auto found = std::find_if(list.begin(), list.end(), [&](const auto& o) { return o.get() == overlay; });
        if (found == list.end())
            return false;
        // Moved out first, so the overlay is deleted on return, when the list no longer holds it.
        std::unique_ptr<ViewOverlay> removed = std::move(*found);
        list.erase(found);
        update();
        return true;
    }

    void View::resizeEvent(QResizeEvent* event)
    {
        QWidget::resizeEvent(event);
        // The framebuffer takes the new size in the next render; until then the old picture is
        // painted.
        requestUpdate();
    }

    DataList View::visibleData() const
    {
        return DataList();
    }

    void View::setVisibleData(const DataList&) {}

    void View::addInteractiveObject(InteractiveObject* object)
    {
        if (!object || !m_impl->glView)
            return;
        m_impl->glView->addObject(object);
        requestUpdate();
    }

    void View::removeInteractiveObject(InteractiveObject* object)
    {
        if (!object || !m_impl->glView)
            return;
        m_impl->glView->removeObject(object);
        requestUpdate();
    }

    std::vector<InteractiveObject*> View::interactiveObjects() const
    {
        std::vector<InteractiveObject*> out;
        // The GL view's list can also hold objects that are not interactive, so the cast filters
        // them out.
        if (m_impl->glView)
            for (GlObject* object : m_impl->glView->objects())
                if (auto* interactive = dynamic_cast<InteractiveObject*>(object))
                    out.push_back(interactive);
        return out;
    }
}
