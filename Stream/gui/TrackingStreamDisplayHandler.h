// TrackingStreamDisplayHandler: shows tracking streams in the host's 3D views. Per shown stream it keeps a
// record (ViewAndGlSequences) with one TrackingSequence (the pose history) and one GlTrackingSequence per
// instrument, drawn in every 3D view the stream is shown in.
// Threads: frames arrive on the stream's producing thread, which only queues them in the record under its
// mutex and requests the debouncer when the queue was empty; the debouncer's update on the GUI thread (at most
// once per 15 ms period) takes the queue whole and moves the frames' poses into the sequences, following the
// stream's TrackingStreamDisplayOptions: history mode and length, matrix convention,
// calibration (InstrumentCalibrationDataComponent) and registration (the stream's matrix). Everything else,
// the handler's operations included, runs on the GUI thread.
// A record lives from the stream's first show until the stream's deletion or the handler's destruction; it
// leaves every view before it dies.
#pragma once

#include "Host/gui/controller/DataDisplayHandler.h"
#include "Host/gui/view/GlTrackingSequence.h"
#include "Host/signal/SignalReceiver.h"

#include <Eigen/Core>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Veltrano
{
    class Debouncer;
    class StreamData;
    class TrackingSequence;
    class TrackingStream;
    class TrackingStreamData;

    class TrackingStreamDisplayHandler : public DataDisplayHandler, public SignalReceiver
    {
    public:
        class ViewAndGlSequences : public SignalReceiver
        {
        public:
            // Connects to the stream's frames; the stream must outlive the record or delete it first.
            explicit ViewAndGlSequences(TrackingStream* stream);
            // Ends the frame connection first, takes every drawing object out of the views, then frees the rest.
            ~ViewAndGlSequences() override;
            ViewAndGlSequences(const ViewAndGlSequences&) = delete;
            ViewAndGlSequences& operator=(const ViewAndGlSequences&) = delete;

            // Adds every drawing object to the view (marking it live) and remembers the view.
            void addView(GUI::View& view);
            // Takes every drawing object out of the view and forgets the view.
            void removeView(GUI::View& view);
            const std::set<GUI::View*>& views() const { return m_views; }

            // Hands the drawing object of that instrument other options (not owned); nothing without one.
            void setDisplayOptions(const std::string& instrumentId, GlTrackingSequence::DisplayOptions* options);

            // The debounced update (GUI thread).
            void moveCacheToTrackingSequences();

            TrackingStream* stream() const { return m_stream; }
            // By instrument ID; null when the instrument has no sequence (yet).
            TrackingSequence* sequence(const std::string& instrumentId) const;
            GlTrackingSequence* glSequence(const std::string& instrumentId) const;
            size_t numSequences() const { return m_sequences.size(); }

        private:
            struct Pose
            {
                Eigen::Matrix4d pose;
                double timestamp;
                double quality;
            };

            // The producer's part: queues the frame.
            void onFrame(const std::shared_ptr<const StreamData>& data);
            // The update's first part: the queued frames' poses into the pose cache.
            void takeFrames();

            TrackingStream* m_stream;
            const void* m_dataKey;  // the stream as a Data pointer, to recognise its deletion signal
            std::set<GUI::View*> m_views;
            std::unordered_map<std::string, std::unique_ptr<TrackingSequence>> m_sequences;
            std::unordered_map<std::string, std::unique_ptr<GlTrackingSequence>> m_glSequences;
            std::unique_ptr<Debouncer> m_debouncer;
            std::mutex m_mutex;
            // Frames not yet taken by an update, oldest first. The update swaps the vector with m_takenFrames,
            // so both keep their storage and a steady stream of frames queues without allocating.
            std::vector<std::shared_ptr<const TrackingStreamData>> m_frames;  // guarded by m_mutex
            // The rest is the GUI thread's.
            std::vector<std::shared_ptr<const TrackingStreamData>> m_takenFrames;
            // Per instrument ID, the poses of the taken frames, oldest first. A vector rather than a deque: every
            // update empties it whole, and a cleared vector keeps its storage.
            std::unordered_map<std::string, std::vector<Pose>> m_poseCache;
            // The queues of the previous frame's instruments, in its order: a stream sends the same instruments
            // in the same order frame after frame, so most lookups are one comparison. Queues keep their keys,
            // and map nodes never move, so the pointers stay valid.
            std::vector<std::pair<std::string, std::vector<Pose>*>> m_queueByPosition;

            friend class TrackingStreamDisplayHandler;
        };

        // Node-based: a record never moves, since the stream thread and the debouncer hold its address.
        using Records = std::unordered_map<const TrackingStream*, ViewAndGlSequences>;

        TrackingStreamDisplayHandler();
        // Ends the deletion connections, then destroys every record (each leaves its views first).
        ~TrackingStreamDisplayHandler() override;

        bool handlesType(const Data* data) const override;
        // Tracking streams go into 3D views only.
        bool canBeShownInView(const Data* data, const GUI::View& view) const override;
        void show(Data* data, GUI::View& view) override;
        // The record stays: poses keep being recorded while nothing shows them.
        void hide(Data* data, GUI::View& view) override;
        void onViewDeleted(GUI::View& view) override;
        // A new TrackingStreamDisplayOptionsWidget for a stream that has a record; null otherwise.
        QWidget* createDisplayOptionsWidget(Data* data, GUI::DisplayBase& display, GUI::View& view) override;

        // Destroys the record of the deleted stream.
        void onDataDeleted(const Data* data);

        const Records& records() const { return m_records; }

    private:
        Records m_records;
    };
} // namespace Veltrano
