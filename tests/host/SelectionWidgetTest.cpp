// The selection widget's process-wide list of playback wrappers and how its buttons and slider drive the item
// it shows through the first wrapper that supports it; refresh requests come from any thread and are carried
// out on the GUI thread.
#include "Host/gui/app/SelectionWidget.h"

#include "Host/data/Data.h"
#include "Host/data/Selectable.h"

#include <QApplication>
#include <QEventLoop>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Veltrano
{
    namespace
    {
        // An item with ten frames, which the fake wrapper plays.
        class Clip : public Data, public Selectable
        {
        public:
            Clip() : Data("clip") {}
            Kind kind() const override { return KIND_IMAGE; }
            // The frames are 0 to 9, so the positions 4 and 7 used below both lie inside the item.
            int size() const override { return 10; }
        };

        // An item nobody plays.
        class Still : public Data
        {
        public:
            Still() : Data("still") {}
            Kind kind() const override { return KIND_IMAGE; }
        };

        // Plays Clips (or nothing), recording every call as "<operation> <item name>".
        class FakeWrapper : public SelectionWidget::PlaybackWrapper
        {
        public:
            explicit FakeWrapper(bool playsClips) : m_playsClips(playsClips) {}

            // A null item and a Still both fail the cast, since dynamic_cast of a null pointer
            // yields null. With m_playsClips false the answer is no before the item is looked at.
            bool supported(Data* data) override { return m_playsClips && dynamic_cast<Clip*>(data); }
            bool running(Data*) override { return m_running; }
            bool start(Data* data) override
            {
                record("start", data);
                m_running = true;
                return true;
            }
            bool stop(Data* data) override
            {
                record("stop", data);
                m_running = false;
                return true;
            }
            bool looping(Data*) override { return m_looping; }
            void setLooping(Data* data, bool looping) override
            {
                record("setLooping", data);
                m_looping = looping;
            }
            void setUpdateGuiCallback(Data* data, std::function<void()> callback) override
            {
                record("setUpdateGuiCallback", data);
                m_callback = std::move(callback);
            }
            void setPlaySelected(Data* data, bool) override { record("setPlaySelected", data); }

            // Only the calls that change something are recorded; supported(), running() and
            // looping() leave no entry, so the tests can query freely without disturbing the
            // expected sequence.
            std::vector<std::string> calls;
            std::function<void()> m_callback;

        private:
            void record(const std::string& what, Data* data)
            {
                // Null is a legitimate item here: a widget being destroyed passes it together with
                // an empty callback to end the watching.
                calls.push_back(what + " " + (data ? data->name() : std::string("null")));
            }

            bool m_playsClips;
            // SetUp() does not reset this flag or m_looping, so they carry over from one test to
            // the next.
            bool m_running = false;
            bool m_looping = false;
        };

        // The list only grows, so the whole program shares these two, registered once.
        FakeWrapper* g_silent = nullptr;
        // Neither pointer owns its wrapper; ownership goes to the widget's list on registration.
        FakeWrapper* g_player = nullptr;

        void registerOnce()
        {
            // SetUp() runs before each test, and a second registration would lengthen the list
            // beyond the two wrappers the first test expects.
            if (g_player)
                return;
            auto silent = std::make_unique<FakeWrapper>(false);
            auto player = std::make_unique<FakeWrapper>(true);
            // The raw pointers must be taken before the moves below, which leave both unique_ptrs
            // null.
            g_silent = silent.get();
            g_player = player.get();
            // A null wrapper must not enter the list: the first test expects exactly the two
            // registered after it.
            SelectionWidget::registerPlaybackWrapper(nullptr);
            // The silent wrapper goes first, so a lookup for a clip has to pass over one that
            // declines before it reaches the player.
            SelectionWidget::registerPlaybackWrapper(std::move(silent));
            SelectionWidget::registerPlaybackWrapper(std::move(player));
        }

        class SelectionWidgetTest : public ::testing::Test
        {
        protected:
            void SetUp() override
            {
                // This has to come first, as g_player is null until the wrappers are registered.
                registerOnce();
                g_player->calls.clear();
                // A callback left from an earlier test would let a later check for one pass
                // without the new widget having set it.
                g_player->m_callback = nullptr;
            }
        };
    } // namespace

    TEST_F(SelectionWidgetTest, TheListKeepsRegistrationOrderAndTheFirstSupportingWrapperPlays)
    {
        EXPECT_EQ(SelectionWidget::playbackWrappers(),
                  (std::vector<SelectionWidget::PlaybackWrapper*>{g_silent, g_player}));
        Clip clip;
        Still still;
        EXPECT_EQ(SelectionWidget::playbackWrapper(&clip), g_player);
        EXPECT_EQ(SelectionWidget::playbackWrapper(&still), nullptr);
        EXPECT_EQ(SelectionWidget::playbackWrapper(nullptr), nullptr);

        // An item nobody plays: the buttons do nothing.
        SelectionWidget widget;
        widget.setData(&still);
        EXPECT_FALSE(widget.canPlay());
        EXPECT_FALSE(widget.play());
        EXPECT_FALSE(widget.stop());
        widget.setLooping(true);
        EXPECT_FALSE(widget.looping());
        // Not even setUpdateGuiCallback may have reached the player, which does not support this
        // item.
        EXPECT_TRUE(g_player->calls.empty());
    }

    TEST_F(SelectionWidgetTest, ButtonsAndSliderDriveTheItemAndRefreshesRunOnTheGuiThread)
    {
        Clip clip;
        SelectionWidget widget;
        widget.setData(&clip);
        ASSERT_TRUE(widget.canPlay());
        // The test stops here if there is no callback, because calling an empty std::function on
        // the thread below would throw there and end the program.
        ASSERT_TRUE(g_player->m_callback);

        EXPECT_TRUE(widget.play());
        widget.setLooping(true);
        EXPECT_TRUE(widget.looping());
        widget.setPlaySelected(true);
        EXPECT_TRUE(widget.stop());
        // The first entry comes from setData(), the rest from the buttons in the order they were
        // used.
        EXPECT_EQ(g_player->calls,
                  (std::vector<std::string>{"setUpdateGuiCallback clip", "start clip", "setLooping clip",
                                            "setPlaySelected clip", "stop clip"}));

        widget.setSliderValue(4);
        EXPECT_EQ(clip.focus(), 4);
        EXPECT_EQ(widget.sliderValue(), 4);

        // A request from a playing thread refreshes later, on the GUI thread, with what the item shows then.
        const int refreshes = widget.refreshCount();
        // The focus moves from 4 to 7 before the request, so a slider at 7 afterwards shows that
        // the refresh read the item again.
        clip.setFocus(7);
        std::thread player([callback = g_player->m_callback] { callback(); });
        // After the join the request has been made, but no events have been processed yet: one
        // request is counted and the refresh count still stands.
        player.join();
        EXPECT_EQ(widget.refreshRequests(), 1);
        EXPECT_EQ(widget.refreshCount(), refreshes);
        // The loop ends at the first refresh; the limit of 100 rounds makes a refresh that never
        // comes a failed check instead of a hang.
        for (int i = 0; i < 100 && widget.refreshCount() == refreshes; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        EXPECT_EQ(widget.refreshCount(), refreshes + 1);
        EXPECT_EQ(widget.sliderValue(), 7);
    }

    TEST_F(SelectionWidgetTest, ADeletedItemIsDroppedAndAGoneWidgetIgnoresLateRequests)
    {
        auto widget = std::make_unique<SelectionWidget>();
        {
            // This clip dies at the end of the block while the widget still shows it, so the
            // widget has to let go of it by itself.
            Clip clip;
            widget->setData(&clip);
        }
        EXPECT_EQ(widget->data(), nullptr);
        EXPECT_FALSE(widget->canPlay());

        Clip clip;
        widget->setData(&clip);
        // A copy is needed, since destroying the widget replaces the wrapper's own callback with
        // an empty one.
        const std::function<void()> held = g_player->m_callback;
        widget.reset();
        // The wrapper was told to watch nothing; a callback it held from before does nothing.
        EXPECT_EQ(g_player->calls.back(), "setUpdateGuiCallback null");
        EXPECT_FALSE(g_player->m_callback);
        held();
        // Events are processed once more so that anything the late call might have queued would
        // run within this test.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
} // namespace Veltrano

int main(int argc, char** argv)
{
    // Qt needs the application object before any widget is created, and the tests process its
    // events on this thread.
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
