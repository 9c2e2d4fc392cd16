// Shared helpers of the display tests: bounded waits that keep the GUI thread's event loop turning, pixel
// counts on rendered views, small test images and meshes, and the main() that every GUI test program needs
// (a QApplication on the main thread, offscreen).
#pragma once

#include "Host/gui/view/View.h"
#include "Host/image/SharedImage.h"
#include "Host/image/TypedImage.h"
#include "Host/mesh/Mesh.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QtTest/QtTest>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Veltrano::GuiTest
{
    constexpr int kWaitMs = 10000;

    // Processes GUI events until the condition holds, at most 10 s; QTRY_VERIFY_WITH_TIMEOUT reports a
    // time-out to QtTest's own log and returns, so the condition is answered to GoogleTest afterwards.
    template <typename Condition>
    bool eventually(Condition condition, int timeoutMs = kWaitMs)
    {
        [&] { QTRY_VERIFY_WITH_TIMEOUT(condition(), timeoutMs); }();
        return condition();
    }

    // Requests a render and waits until one more than before has happened.
    inline bool renderedAfterRequest(GUI::View& view)
    {
        const int before = view.renderCount();
        view.requestUpdate();
        return eventually([&] { return view.renderCount() > before; });
    }

    inline QColor pixel(const QImage& image, int x, int y)
    {
        return image.pixelColor(x, y);
    }

    inline int countPixels(const QImage& image, const QColor& color)
    {
        int n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixelColor(x, y).rgb() == color.rgb())
                    ++n;
        return n;
    }

    // A one-channel 8-bit image whose left half is `left` and right half `right`.
    inline std::unique_ptr<SharedImage> halves(int width, int height, unsigned char left, unsigned char right)
    {
        auto image = std::make_unique<TypedImage<unsigned char>>(width, height, 1, 1);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                image->pointer()[y * width + x] = x < width / 2 ? left : right;
        return std::make_unique<SharedImage>(std::move(image));
    }

    // A triangle around the origin in the z = 0 plane, containing the centre of its bounds.
    inline std::shared_ptr<Mesh> triangle(double size = 10.0, const std::string& name = "")
    {
        auto mesh = std::make_shared<Mesh>(name);
        mesh->addVertex({-size, -size, 0});
        mesh->addVertex({size, -size, 0});
        mesh->addVertex({0, size, 0});
        mesh->addFace({0, 1, 2});
        return mesh;
    }

    template <typename Future>
    bool ready(const Future& future)
    {
        return future.wait_for(std::chrono::milliseconds(kWaitMs)) == std::future_status::ready;
    }

    // Bounds work that must run on the GUI thread and could deadlock there (a disconnect waiting for an
    // emission that waits for the GUI thread, say): nothing on that thread can time out then, so a watching
    // thread aborts the program with a message once the bound has passed. Destruction ends the watch.
    class Watchdog
    {
    public:
        Watchdog(std::string what, std::chrono::milliseconds bound)
            : m_thread([this, what = std::move(what), bound] {
                  std::unique_lock<std::mutex> lock(m_mutex);
                  if (m_done.wait_for(lock, bound, [&] { return m_dismissed; }))
                      return;
                  std::fprintf(stderr, "watchdog: %s did not finish within %lld ms: deadlock\n", what.c_str(),
                               static_cast<long long>(bound.count()));
                  std::fflush(stderr);
                  std::abort();
              })
        {
        }
        Watchdog(const Watchdog&) = delete;
        Watchdog& operator=(const Watchdog&) = delete;
        ~Watchdog()
        {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_dismissed = true;
            }
            m_done.notify_one();
            m_thread.join();
        }

    private:
        std::mutex m_mutex;
        std::condition_variable m_done;
        bool m_dismissed = false;
        std::thread m_thread;  // last: it starts after the members it uses
    };
}

#define VELTRANO_GUI_TEST_MAIN()                                                                                    \
    int main(int argc, char** argv)                                                                                 \
    {                                                                                                               \
        QApplication application(argc, argv);                                                                       \
        ::testing::InitGoogleTest(&argc, argv);                                                                     \
        return RUN_ALL_TESTS();                                                                                     \
    }
