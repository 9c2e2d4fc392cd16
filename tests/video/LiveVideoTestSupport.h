// The one-process live video link of the tests: a plain image stream that the test drives frame by frame,
// a feeder thread that paces it, and a collector of the frames a remote stream emits.
#pragma once

#include "Host/config/Properties.h"
#include "Host/image/MemImage.h"
#include "Stream/core/ImageStream.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/core/Signal.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace Veltrano::Testing
{
    // Two different free TCP ports in 20000-49999 (the remote stream and the panels refuse ports above 50000):
    // the video port, then the control port.
    std::pair<int, int> twoFreePorts();

    // An image stream that emits only what the test hands it. Its configuration is a small record the server
    // answers to "configuration" requests; configure records what it was given.
    class ManualImageStream : public ImageStream
    {
    public:
        ManualImageStream() : ImageStream("Manual Image Stream") { setKind(Data::KIND_IMAGE); }
        ~ManualImageStream() override { closeAsync().wait(); }

        void emitImage(const MemImage& image)
        {
            signalStreamData.emitSignal(std::make_shared<ImageStreamData>(this, &image));
        }
        void emitFrame(std::shared_ptr<const StreamData> frame) { signalStreamData.emitSignal(frame); }

        void configure(const Properties* record) override
        {
            if (!record)
                return;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_configured.push_back(*record);
            double fps = 0.0;
            if (record->param("fps", fps))
                m_fps = fps;
        }
        void configuration(Properties* record) const override
        {
            if (!record)
                return;
            std::lock_guard<std::mutex> lock(m_mutex);
            record->setParam("fps", m_fps);
            record->setParam("name", std::string("manual"));
        }
        std::vector<Properties> configured() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_configured;
        }

    protected:
        bool openImpl() override { return true; }
        bool closeImpl() override { return true; }
        bool startImpl() override { return true; }
        bool stopImpl() override { return true; }
        NextCall doWork() override { return std::nullopt; }

    private:
        mutable std::mutex m_mutex;
        double m_fps = 30.0;
        std::vector<Properties> m_configured;
    };

    // Emits numbered frames at a fixed period from its own thread until destroyed. The period only paces the
    // source; the tests wait on what arrives, never on the clock.
    class FrameFeeder
    {
    public:
        using Make = std::function<std::unique_ptr<MemImage>(int counter)>;

        FrameFeeder(ManualImageStream& stream, Make make, std::chrono::milliseconds period)
            : m_thread([this, &stream, make, period] {
                  for (int counter = 0; !m_stop.load(); ++counter)
                  {
                      auto image = make(counter & 0xffff);
                      stream.emitImage(*image);
                      m_emitted.store(counter + 1);
                      std::this_thread::sleep_for(period);
                  }
              })
        {
        }
        ~FrameFeeder()
        {
            m_stop = true;
            m_thread.join();
        }
        int emitted() const { return m_emitted.load(); }

    private:
        std::atomic<bool> m_stop{false};
        std::atomic<int> m_emitted{0};
        std::thread m_thread;
    };

    // Collects what a stream emits: per frame the first image's size and the counter read from it.
    class FrameCollector
    {
    public:
        struct Frame
        {
            int width = 0;
            int height = 0;
            int channels = 0;
            int counter = -1;
        };

        explicit FrameCollector(Stream& stream, bool readCounters = true);
        ~FrameCollector();

        // Waits (bounded) until at least `count` frames arrived since the last clear; true when they did.
        bool waitFor(size_t count, std::chrono::milliseconds bound = std::chrono::seconds(20));
        std::vector<Frame> frames() const;
        size_t size() const;
        void clear();

    private:
        Stream& m_stream;
        std::shared_ptr<SignalConnection> m_connection;
        mutable std::mutex m_mutex;
        std::condition_variable m_condition;
        std::vector<Frame> m_frames;
        bool m_readCounters;
    };
} // namespace Veltrano::Testing
