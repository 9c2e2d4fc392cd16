// SelectionWidget: the host's frame slider with its play, stop and loop buttons, for the data item the user
// focused. Plug-ins teach it to play their items by registering a PlaybackWrapper in one process-wide list;
// the widget drives an item through the first wrapper that supports it. The stand-in draws nothing: its
// buttons and slider are the operations below, and its state is what a test or script reads back.
// GUI thread only, except the refresh a wrapper's callback requests, which any thread may request.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace Veltrano
{
    class Data;
    class SignalConnection;

    class SelectionWidget
    {
    public:
        // How the widget plays one kind of data item. Every operation takes the item the widget shows; only
        // supported() may be given an item the wrapper does not support (or null).
        class PlaybackWrapper
        {
        public:
            PlaybackWrapper() = default;
            PlaybackWrapper(const PlaybackWrapper&) = delete;
            PlaybackWrapper& operator=(const PlaybackWrapper&) = delete;
            virtual ~PlaybackWrapper();

            virtual bool supported(Data* data) = 0;
            virtual bool running(Data* data) = 0;
            // Both block until the item has started or stopped; false when it could not.
            virtual bool start(Data* data) = 0;
            virtual bool stop(Data* data) = 0;
            virtual bool looping(Data* data) = 0;
            virtual void setLooping(Data* data, bool looping) = 0;
            // Asks the wrapper to call `callback` whenever the widget should refresh while it shows `data`;
            // the call may come on any thread, so the callback marshals to the GUI thread itself. A new call
            // replaces the previous item and callback.
            virtual void setUpdateGuiCallback(Data* data, std::function<void()> callback) = 0;
            // While playing, play only the frames selected in the widget.
            virtual void setPlaySelected(Data* data, bool playSelected) = 0;
        };

        // Appends the wrapper to the process-wide list, which owns it until the process ends. Null is ignored.
        static void registerPlaybackWrapper(std::unique_ptr<PlaybackWrapper> wrapper);
        // The registered wrappers, in registration order.
        static std::vector<PlaybackWrapper*> playbackWrappers();
        // The first registered wrapper that supports the item; null when none does.
        static PlaybackWrapper* playbackWrapper(Data* data);

        SelectionWidget();
        // Leaves the wrapper it used without a callback into this widget.
        ~SelectionWidget();
        SelectionWidget(const SelectionWidget&) = delete;
        SelectionWidget& operator=(const SelectionWidget&) = delete;

        // Shows the item (null: none); the buttons work when a wrapper supports it. An item that is deleted
        // while shown is dropped.
        void setData(Data* data);
        Data* data() const { return m_data; }
        bool canPlay() const { return m_wrapper != nullptr; }

        // The buttons. False (nothing done) without a wrapper.
        bool play();
        bool stop();
        void setLooping(bool looping);
        bool looping() const;
        void setPlaySelected(bool playSelected);

        // The slider: the shown item's focused frame. Moving it sets the item's focus (a Selectable item).
        void setSliderValue(int index);
        int sliderValue() const { return m_sliderValue; }
        // Whether the play button shows the item as playing, as of the last refresh.
        bool playing() const { return m_playing; }

        // Reads the item's focus and running state into the slider and the play button. GUI thread.
        void refresh();
        // How often refresh ran, and how often a wrapper requested one (any thread).
        int refreshCount() const { return m_refreshes; }
        int refreshRequests() const { return m_alive->requests.load(); }

    private:
        // Outlives the widget in callbacks a wrapper still holds: a request after the widget is gone does
        // nothing.
        struct Alive
        {
            std::atomic<SelectionWidget*> widget{nullptr};
            std::atomic<int> requests{0};
        };
        void requestRefresh();

        Data* m_data = nullptr;
        PlaybackWrapper* m_wrapper = nullptr;
        std::shared_ptr<SignalConnection> m_deletedConnection;
        std::shared_ptr<Alive> m_alive;
        int m_sliderValue = 0;
        bool m_playing = false;
        int m_refreshes = 0;
    };
} // namespace Veltrano
