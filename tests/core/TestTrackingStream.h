// Test-only: a tracking stream that never runs (its lifecycle operations succeed at once and doWork asks for
// no calls), exposes its store and the operations for derived streams, and switches main-instrument selection
// and renaming off on request. Plus a recorder of everything the stream announces, in emission order.
#pragma once

#include "Stream/core/TrackingStream.h"

#include "Host/signal/SignalReceiver.h"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace Veltrano::Testing
{
    class TestTrackingStream : public TrackingStream
    {
    public:
        explicit TestTrackingStream(bool mainSelection = true, bool renaming = true)
            : TrackingStream("Test tracking stream"), m_mainSelection(mainSelection), m_renaming(renaming)
        {
        }
        ~TestTrackingStream() override { closeAsync().wait_for(std::chrono::seconds(10)); }

        ThreadSafeInstrumentsBase& store() { return *m_instrumentStore; }
        using TrackingStream::createTrackingStreamData;
        using TrackingStream::emitSignals;

        bool supportsMainInstrumentSelection() const override { return m_mainSelection; }
        bool supportsInstrumentRenaming() const override { return m_renaming; }

    protected:
        bool openImpl() override { return true; }
        bool closeImpl() override { return true; }
        bool startImpl() override { return true; }
        bool stopImpl() override { return true; }
        NextCall doWork() override { return std::nullopt; }

    private:
        const bool m_mainSelection;
        const bool m_renaming;
    };

    // Records "instruments", "main:<id>" and "frame:<ids>@<device timestamp>" in the order they arrive, from
    // any thread. Frames are kept as well.
    class AnnouncementRecorder : public SignalReceiver
    {
    public:
        explicit AnnouncementRecorder(TrackingStream& stream)
        {
            stream.signalInstrumentsChanged.connect(this, [this] { add("instruments"); });
            stream.signalMainInstrumentChanged.connect(this, [this](const std::string& id) { add("main:" + id); });
            stream.signalStreamData.connect(this, [this](std::shared_ptr<const StreamData> data) {
                const auto* frame = dynamic_cast<const TrackingStreamData*>(data.get());
                std::string text = frame ? "frame:" : "frame of another type";
                if (frame)
                {
                    for (const TrackingInstrument& i : frame->instruments())
                        text += i.id.ID() + ",";
                    text += "@" + std::to_string(frame->timestampDevice());
                }
                std::lock_guard<std::mutex> lock(m_mutex);
                m_events.push_back(text);
                m_frames.push_back(std::dynamic_pointer_cast<const TrackingStreamData>(data));
            });
        }
        ~AnnouncementRecorder() override { disconnectAll(); }

        std::vector<std::string> events() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_events;
        }
        std::vector<std::shared_ptr<const TrackingStreamData>> frames() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_frames;
        }
        void clear()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.clear();
            m_frames.clear();
        }

    private:
        void add(const std::string& text)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back(text);
        }

        mutable std::mutex m_mutex;
        std::vector<std::string> m_events;
        std::vector<std::shared_ptr<const TrackingStreamData>> m_frames;
    };
}
