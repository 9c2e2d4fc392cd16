// The tracking stream display handler: poses parked on the stream's worker thread and moved into the
// sequences by one debounced update (history modes, invalid poses, matrix conventions), the drawing objects in
// the 3D views (instruments that leave, hide and show, 2D views, deleted streams), the pixels the views draw,
// and the display options panel. Each test uses its own settings directory.
#include "Stream/gui/TrackingStreamDisplayHandler.h"

#include "Host/config/GlobalSettings.h"
#include "Host/gui/view/DisplayBase.h"
#include "Host/gui/view/GlVolumeView.h"
#include "Host/gui/view/ImageView2D.h"
#include "Host/gui/view/ImageView3D.h"
#include "Host/tracking/TrackingSequence.h"
#include "Stream/core/StreamData.h"
#include "Stream/gui/InstrumentCalibrationDataComponent.h"
#include "Stream/gui/TrackingStreamDisplayOptions.h"
#include "Stream/gui/TrackingStreamDisplayOptionsWidget.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/gui/TrackingTestSupport.h"

#include <QComboBox>
#include <QLabel>
#include <QSpinBox>
#include <QTemporaryDir>

#include <Eigen/Geometry>

#include <cmath>
#include <map>
#include <string>

namespace Veltrano
{
    namespace
    {
        using namespace Testing;
        using Options = TrackingStreamDisplayOptions;

        // A frame without tracking data, sent to check that the handler ignores other kinds of
        // frames.
        class OtherFrame : public StreamData
        {
        public:
            using StreamData::StreamData;
            std::unique_ptr<StreamData> clone() const override { return std::make_unique<OtherFrame>(*this); }
        };

        // Counts the redraw requests, so that the panel test can tell which option changes ask for
        // one at once.
        class CountingDisplay : public GUI::DisplayBase
        {
        public:
            void update() override { ++updates; }
            int updates = 0;
        };

        // Shared setup: a stream with its own worker thread, one 3D view, and the handler between
        // them. Tests call show() first, set the options, deliver frames and then look at the
        // handler's record for the stream.
        class TrackingDisplay : public ::testing::Test
        {
        protected:
            void SetUp() override
            {
                ASSERT_TRUE(m_settings.isValid());
                GlobalSettings::setLocation(m_settings.path().toStdString());
                ASSERT_TRUE(stream.run());
                view.resize(100, 80);
                // The box is 40 units high and the view 80 pixels, which makes 2 pixels per unit
                // with the origin at pixel (50, 40). The pixel tests below calculate with this.
                view.volumeView()->setCameraBox(Geometry::AlignedBox({-20, -20, -20}, {20, 20, 20}));
                // The handler's debounced update ends in an update of the view, so this count
                // tells deliverAndUpdate() when the frames have been processed.
                m_updates = view.signalUpdate.connect([this] { ++updates; });
            }
            void TearDown() override
            {
                // The lambda holds a pointer to the fixture, so it is disconnected before the
                // fixture's members go.
                m_updates->disconnect();
                GlobalSettings::setLocation("");
            }

            // The options are a component of the stream and are created on first use. They do not
            // belong to the handler's record, so they outlast onDataDeleted().
            Options& options() { return stream.components().getOrCreate<Options>(); }
            // Needs an earlier show() of the stream, since a stream that is not shown has no
            // record.
            const TrackingStreamDisplayHandler::ViewAndGlSequences& record() const
            {
                return handler.records().at(&stream);
            }
            // May be null: an instrument has a sequence only after an update has stored a pose for
            // it, and loses it when it leaves the stream.
            TrackingSequence* sequence(const std::string& id) const { return record().sequence(id); }

            // Emits the frames from the stream's worker while the GUI thread is busy here, so that they all fall
            // into one debounce period, then waits for the one update.
            bool deliverAndUpdate(const std::vector<std::vector<TrackingInstrument>>& frames)
            {
                // Taken before the first frame goes out. If it were read after the loop, an update
                // that had already run would be missed and the wait would time out.
                const int before = updates;
                for (const auto& frame : frames)
                    if (!stream.deliver(frame))
                        return false;
                return GuiTest::eventually([&] { return updates > before; });
            }
            bool deliverAndUpdate(const std::vector<TrackingInstrument>& frame)
            {
                // The outer type is spelled out so that the call goes to the overload for batches
                // and not back to this one.
                return deliverAndUpdate(std::vector<std::vector<TrackingInstrument>>{frame});
            }

            // Members are destroyed in reverse order, so the handler goes first, then the view and
            // the stream it refers to.
            WorkerTrackingStream stream;
            GUI::ImageView3D view;
            TrackingStreamDisplayHandler handler;
            int updates = 0;

        private:
            QTemporaryDir m_settings;
            std::shared_ptr<SignalConnection> m_updates;
        };

        // The frame number goes into x, and b lies one unit beside a in y. Mixed-up frames and
        // mixed-up instruments thus both show in the matrix.
        std::vector<TrackingInstrument> twoAt(double x, double quality = 1.0, uint64_t timestamp = 0)
        {
            return {instrument("a", translation(x), quality, timestamp),
                    instrument("b", translation(x, 1), quality, timestamp)};
        }
    } // namespace

    TEST_F(TrackingDisplay, TenFramesInOneDebouncePeriod)
    {
        // The same ten frames under both modes: Infinite must keep them all, NoHistory just the
        // last one.
        for (auto history : {Options::Infinite, Options::NoHistory})
        {
            SCOPED_TRACE(history);
            handler.show(&stream, view);
            options().trackingHistory.setValue(history);
            std::vector<std::vector<TrackingInstrument>> frames;
            for (int i = 0; i < 10; ++i)
                frames.push_back(twoAt(i, 1.0, 100 + static_cast<uint64_t>(i)));
            ASSERT_TRUE(deliverAndUpdate(frames));
            TrackingSequence* a = sequence("a");
            ASSERT_NE(a, nullptr);
            if (history == Options::Infinite)
            {
                ASSERT_EQ(a->size(), 10);
                for (int i = 0; i < 10; ++i)
                {
                    EXPECT_EQ(a->rawMatrix(i), translation(i));
                    EXPECT_EQ(a->timestamp(i), 100.0 + i);
                }
                // The focus has moved to the newest sample, index 9 of 10.
                EXPECT_EQ(a->focus(), 9);
                EXPECT_EQ(sequence("b")->size(), 10);
            }
            else
            {
                ASSERT_EQ(a->size(), 1);
                // Frame 9 was the last of the batch, with x = 9 and timestamp 100 + 9 = 109.
                EXPECT_EQ(a->rawMatrix(0), translation(9));
                EXPECT_EQ(a->timestamp(0), 109.0);
            }
            handler.onDataDeleted(&stream);  // starts the next round with a new record
        }
    }

    // The stream's thread only queues frames; the update takes the whole queue. Within one batch every pose
    // reaches its instrument's sequence in order, also when instruments appear, leave and change places from
    // frame to frame (the update looks instruments up by their previous position first).
    TEST_F(TrackingDisplay, EveryPoseOfABatchReachesItsInstrumentInOrder)
    {
        // Each pose is unique: x is the frame and y the instrument. Instrument t3 in frame 7 lies
        // at (7, 3, 0) and has the timestamp 1007.
        auto many = [](int count, int frames) {
            std::vector<std::vector<TrackingInstrument>> out;
            for (int n = 0; n < frames; ++n)
            {
                out.emplace_back();
                for (int i = 0; i < count; ++i)
                    out.back().push_back(instrument("t" + std::to_string(i), translation(n, i), 1.0, 1000 + n));
            }
            return out;
        };
        // The character code of the ID serves as y, so that each instrument has its own line: "a"
        // in frame 2 lies at (2, 97, 0) with the timestamp 2002.
        auto at = [](const std::string& id, int x) { return instrument(id, translation(x, id[0]), 1.0, 2000 + x); };
        struct Row
        {
            const char* name;
            std::vector<std::vector<TrackingInstrument>> frames;
        };
        // In the second row b is missing from frame 2 and back in frame 3, so it ends with four
        // samples, from frames 0, 1, 3 and 4. The last frame holds all three instruments, because
        // one that is missing there would lose its sequence.
        const Row rows[] = {
            {"16 instruments, 300 frames", many(16, 300)},
            {"appearing, leaving, changing places",
             {{at("a", 0), at("b", 0)}, {at("b", 1), at("a", 1)}, {at("a", 2)}, {at("c", 3), at("a", 3), at("b", 3)},
              {at("a", 4), at("b", 4), at("c", 4)}}},
        };
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.name);
            handler.show(&stream, view);
            options().trackingHistory.setValue(Options::Infinite);
            std::map<std::string, std::vector<TrackingInstrument>> expected;
            // The expected samples come from the frames themselves: each instrument's poses in the
            // order in which they were delivered.
            for (const auto& frame : row.frames)
                for (const TrackingInstrument& instrument : frame)
                    expected[instrument.id.ID()].push_back(instrument);
            ASSERT_TRUE(deliverAndUpdate(row.frames));
            EXPECT_EQ(record().numSequences(), expected.size());
            for (const auto& [id, poses] : expected)
            {
                SCOPED_TRACE(id);
                TrackingSequence* sequence = this->sequence(id);
                ASSERT_NE(sequence, nullptr);
                ASSERT_EQ(sequence->size(), static_cast<int>(poses.size()));
                int misplaced = 0;
                // Mismatches are counted instead of checked one by one, so that one lost pose does
                // not produce hundreds of failures.
                for (size_t k = 0; k < poses.size(); ++k)
                    misplaced += sequence->rawMatrix(static_cast<int>(k)) != poses[k].matrix ||
                                 sequence->timestamp(static_cast<int>(k)) != static_cast<double>(poses[k].timestamp);
                EXPECT_EQ(misplaced, 0);
            }
            handler.onDataDeleted(&stream);  // starts the next row with a new record
        }
    }

    // Frames at up to 1 kHz while the GUI thread runs the updates: queue and update meet on two threads
    // (tsan), and every pose arrives once, in order.
    TEST_F(TrackingDisplay, FramesWhileUpdatesRunAllArriveInOrder)
    {
        handler.show(&stream, view);
        options().trackingHistory.setValue(Options::Infinite);
        constexpr int frames = 400;
        stream.generate([](int n) { return twoAt(n); }, std::chrono::microseconds(1000), frames);
        // Runs the GUI loop while the worker generates, so that updates take the queue while new
        // frames are being added to it.
        ASSERT_TRUE(processEventsUntil([&] { return stream.generated() == frames; }, std::chrono::seconds(60)));
        // Emitted after the generated ones by the same worker: once it is out, so are they.
        ASSERT_TRUE(stream.deliver(twoAt(frames)));
        // b has no sequence until the first update, hence the null check. The extra frame
        // delivered above makes 401 samples in all.
        ASSERT_TRUE(GuiTest::eventually([&] { return sequence("b") && sequence("b")->size() == frames + 1; }));
        for (const char* id : {"a", "b"})
        {
            SCOPED_TRACE(id);
            ASSERT_EQ(sequence(id)->size(), frames + 1);
            int misplaced = 0;
            // Frame n was generated with x = n, so index and x must agree over the whole history.
            // A lost, doubled or swapped pose breaks this from there on.
            for (int n = 0; n <= frames; ++n)
                misplaced += sequence(id)->rawMatrix(n) != translation(n, id[0] == 'b' ? 1 : 0);
            EXPECT_EQ(misplaced, 0);
        }
    }

    TEST_F(TrackingDisplay, OneChangeSignalPerSequenceAndUpdate)
    {
        handler.show(&stream, view);
        options().trackingHistory.setValue(Options::Infinite);
        // The sequence has to exist before its signal can be connected, so one update runs first.
        ASSERT_TRUE(deliverAndUpdate(twoAt(0)));
        int changes = 0;
        auto connection = sequence("a")->signalChanged.connect([&] { ++changes; });
        std::vector<std::vector<TrackingInstrument>> frames(5, twoAt(1));
        ASSERT_TRUE(deliverAndUpdate(frames));
        // One sample from the first update and five from this batch. The five appended samples
        // together give a single change signal.
        EXPECT_EQ(sequence("a")->size(), 6);
        EXPECT_EQ(changes, 1);
        // The lambda refers to a local counter, while the sequence lives on in the fixture's
        // handler.
        connection->disconnect();
    }

    TEST_F(TrackingDisplay, LimitedKeepsTheNewest)
    {
        handler.show(&stream, view);
        options().trackingHistory.setValue(Options::Limited);
        options().historyLength.setValue(100);
        std::vector<std::vector<TrackingInstrument>> frames;
        for (int i = 0; i < 150; ++i)
            frames.push_back(twoAt(i));
        ASSERT_TRUE(deliverAndUpdate(frames));
        ASSERT_EQ(sequence("a")->size(), 100);
        // Of 150 samples the oldest 50 are dropped, so index 0 holds frame 50 and index 99 frame
        // 149.
        EXPECT_EQ(sequence("a")->rawMatrix(0), translation(50));
        EXPECT_EQ(sequence("a")->rawMatrix(99), translation(149));
    }

    TEST_F(TrackingDisplay, InvalidPosesAndShortHistories)
    {
        // Rows: the history mode and length, the first pose's quality, then a valid and a zero-quality pose.
        struct Row
        {
            const char* name;
            Options::TrackingHistory history;
            int length;
            double firstQuality;
            int afterFirst;  // samples after the first pose
        };
        // Without an earlier valid pose there is nothing to repeat, so a first pose with zero,
        // negative or NaN quality is not stored in a history. NoHistory still ends up with one
        // sample.
        const Row rows[] = {
            {"zero first, Limited", Options::Limited, 100, 0.0, 0},
            {"zero first, Infinite", Options::Infinite, 100, 0.0, 0},
            {"zero first, None", Options::NoHistory, 100, 0.0, 1},
            {"negative first, Infinite", Options::Infinite, 100, -1.0, 0},
            {"NaN first, Limited", Options::Limited, 100, std::nan(""), 0},
        };
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.name);
            handler.show(&stream, view);
            options().trackingHistory.setValue(row.history);
            options().historyLength.setValue(row.length);
            ASSERT_TRUE(deliverAndUpdate({instrument("a", translation(1), row.firstQuality, 10)}));
            TrackingSequence* a = sequence("a");
            // A missing sequence counts as empty, so the check does not depend on whether one was
            // created for the rejected pose.
            ASSERT_EQ(a ? a->size() : 0, row.afterFirst);
            handler.onDataDeleted(&stream);
        }

        // A later zero-quality pose repeats the raw pose with its own timestamp and quality 0.
        handler.show(&stream, view);
        options().trackingHistory.setValue(Options::Infinite);
        ASSERT_TRUE(deliverAndUpdate(std::vector<std::vector<TrackingInstrument>>{
            {instrument("a", translation(3), 0.9, 20)}, {instrument("a", translation(7), 0.0, 30)}}));
        TrackingSequence* a = sequence("a");
        ASSERT_EQ(a->size(), 2);
        // The matrix delivered with quality 0 had x = 7 and is not used. The sample takes x = 3
        // from the last valid pose and keeps its place in time at 30.
        EXPECT_EQ(a->rawMatrix(1), translation(3));
        EXPECT_EQ(a->timestamp(1), 30.0);
        EXPECT_EQ(a->quality(1), 0.0);

        // History lengths below 1 keep one sample.
        for (int length : {0, -5})
        {
            SCOPED_TRACE(length);
            options().trackingHistory.setValue(Options::Limited);
            options().historyLength.setValue(length);
            ASSERT_TRUE(deliverAndUpdate(std::vector<std::vector<TrackingInstrument>>(
                3, {instrument("a", translation(length), 1.0, 40)})));
            // The instrument is in every frame here, so the pointer taken above still refers to
            // its sequence. In the first round the two old samples and three new ones shrink to
            // one.
            ASSERT_EQ(a->size(), 1);
            EXPECT_EQ(a->rawMatrix(0), translation(length));
        }
    }

    TEST_F(TrackingDisplay, MatrixConventions)
    {
        // Per convention which of registration and calibration reach the sequence; "a" has a calibration
        // entry, "b" has none (its calibration is left as it was where calibrations apply).
        const Eigen::Matrix4d registration = translation(0, 0, 4);
        // The matrices shift along different axes, registration along z and calibration along y,
        // so that one taken for the other is noticed. The third one marks values that were there
        // before an update.
        const Eigen::Matrix4d calibration = translation(0, 2);
        const Eigen::Matrix4d earlier = translation(9, 9, 9);
        struct Row
        {
            Options::MatrixConvention convention;
            bool registration;
            bool calibration;
        };
        const Row rows[] = {{Options::RawMatrix, false, false},
                            {Options::CalibrationOnly, false, true},
                            {Options::RegistrationOnly, true, false},
                            {Options::CalibrationAndRegistration, true, true}};
        stream.setMatrix(registration);
        for (const Row& row : rows)
        {
            // Without the component there are no calibrations to apply, so even the conventions
            // that use them must end with the identity.
            for (bool withComponent : {true, false})
            {
                SCOPED_TRACE(std::to_string(row.convention) + (withComponent ? " with component" : " without"));
                handler.show(&stream, view);
                if (withComponent)
                    stream.components().getOrCreate<InstrumentCalibrationDataComponent>().setCalibration(
                        "a", calibration, 0.25);
                options().matrixConvention.setValue(row.convention);
                // This first update creates both sequences. Then b gets a calibration and an
                // offset by hand, and the second update shows whether they are kept or reset.
                ASSERT_TRUE(deliverAndUpdate(twoAt(1)));
                TrackingSequence* a = sequence("a");
                TrackingSequence* b = sequence("b");
                b->setCalibration(earlier);
                b->setTemporalOffset(3.0);
                ASSERT_TRUE(deliverAndUpdate(twoAt(2)));
                EXPECT_EQ(a->matrix(), row.registration ? registration : Eigen::Matrix4d::Identity());
                // Calibration applies when both the convention asks for it and the component
                // exists. Otherwise the update resets both instruments to the identity and an
                // offset of 0, including the values just given to b.
                const bool calibrated = row.calibration && withComponent;
                EXPECT_EQ(a->calibration(), calibrated ? calibration : Eigen::Matrix4d::Identity());
                EXPECT_EQ(a->temporalOffset(), calibrated ? 0.25 : 0.0);
                EXPECT_EQ(b->calibration(), calibrated ? earlier : Eigen::Matrix4d::Identity())
                    << "no entry leaves the calibration as it was";
                EXPECT_EQ(b->temporalOffset(), calibrated ? 3.0 : 0.0);
                handler.onDataDeleted(&stream);
                // Removes the component so that the next pass, which is to run without one, does
                // not find it. In that pass get() returns null and there is nothing to remove.
                if (auto* c = stream.components().get<InstrumentCalibrationDataComponent>())
                    stream.components().remove(c);
            }
        }
    }

    TEST_F(TrackingDisplay, DrawingObjectsFollowInstrumentsViewsAndTheStream)
    {
        GUI::ImageView3D second;
        GUI::ImageView2D flat;
        EXPECT_FALSE(handler.canBeShownInView(&stream, flat));
        // show() checks the view by itself: the refused view leaves no record, although the caller
        // ignored canBeShownInView().
        handler.show(&stream, flat);
        EXPECT_TRUE(handler.records().empty()) << "a 2D view refuses";
        EXPECT_FALSE(handler.handlesType(nullptr));

        handler.show(&stream, view);
        handler.show(&stream, second);
        ASSERT_TRUE(deliverAndUpdate(twoAt(0)));
        // One drawing object per instrument, present in each of the two views.
        EXPECT_EQ(view.glView()->objects().size(), 2u);
        EXPECT_EQ(second.glView()->objects().size(), 2u);

        // Another kind of frame is ignored.
        stream.signalStreamData.emitSignal(std::make_shared<OtherFrame>(&stream));
        // This frame has no b. The update removes b's sequence and takes its drawing object out of
        // both views.
        ASSERT_TRUE(deliverAndUpdate({instrument("a", translation(5))}));
        EXPECT_EQ(record().numSequences(), 1u) << "b left the stream";
        EXPECT_EQ(view.glView()->objects().size(), 1u);
        EXPECT_EQ(second.glView()->objects().size(), 1u);
        // The views hold the record's own object, so both draw the same one.
        EXPECT_EQ(second.glView()->objects()[0], record().glSequence("a"));

        // Hiding affects the given view alone. The record and its sequences remain, which is why
        // showing again below needs no new frame.
        handler.hide(&stream, second);
        EXPECT_TRUE(second.glView()->objects().empty());
        EXPECT_EQ(record().views().size(), 1u);
        handler.show(&stream, second);
        EXPECT_EQ(second.glView()->objects().size(), 1u) << "show re-adds the existing objects";
        EXPECT_TRUE(record().glSequence("a")->isLive) << "marked by adding the view";

        // Like hide(), this takes the view out of the record, so that the handler keeps no
        // reference to it.
        handler.onViewDeleted(second);
        EXPECT_EQ(record().views().size(), 1u);

        {
            // A stream deleted while shown leaves nothing behind in any view.
            WorkerTrackingStream doomed;
            ASSERT_TRUE(doomed.run());
            handler.show(&doomed, view);
            handler.show(&doomed, second);
            ASSERT_TRUE(doomed.deliver(twoAt(1)));
            // One object is left from the fixture's stream and two come from this one, which makes
            // three.
            ASSERT_TRUE(GuiTest::eventually([&] { return view.glView()->objects().size() == 3u; }));
        }
        // The end of the block destroyed the stream without a call to hide(). Its record and its
        // objects are gone, and those of the other stream are untouched.
        EXPECT_EQ(handler.records().size(), 1u);
        EXPECT_EQ(view.glView()->objects().size(), 1u);
        EXPECT_TRUE(second.glView()->objects().empty());
    }

    namespace
    {
        // Rows of the picture that hold a pixel of the colour (with a small tolerance).
        std::vector<int> rowsWith(const QImage& image, const QColor& color, int* count = nullptr)
        {
            std::vector<int> rows;
            int n = 0;
            for (int y = 0; y < image.height(); ++y)
            {
                bool found = false;
                for (int x = 0; x < image.width(); ++x)
                {
                    const QColor c = image.pixelColor(x, y);
                    if (std::abs(c.red() - color.red()) < 8 && std::abs(c.green() - color.green()) < 8 &&
                        std::abs(c.blue() - color.blue()) < 8)
                    {
                        found = true;
                        ++n;
                    }
                }
                if (found)
                    rows.push_back(y);
            }
            if (count)
                *count = n;
            return rows;
        }

        QImage grabbed(GUI::View& view)
        {
            // A non-fatal check, because ASSERT macros cannot be used in a function that returns a
            // value.
            EXPECT_TRUE(GuiTest::renderedAfterRequest(view));
            return view.grab().toImage().convertToFormat(QImage::Format_RGB32);
        }

        // Scaled to 255 and rounded: 0.25 gives 63.75 and so 64, 0.41 gives 104.55 and so 105,
        // 0.95 gives 242.25 and so 242.
        const QColor pathColor(64, 105, 242);  // the default indicator colour (0.25, 0.41, 0.95)
    } // namespace

    TEST_F(TrackingDisplay, PixelsOfThePath)
    {
        handler.show(&stream, view);
        options().trackingHistory.setValue(Options::Infinite);
        // Without an indicator the line is what remains to be drawn for the sequence, so the
        // matching pixels measure the line alone.
        options().glOptions().indicatorType.setValue(GlTrackingSequence::NoIndicator);
        stream.setMatrix(translation(0, 5));
        // 2 pixels per millimetre around the centre (50, 40); y up is up in the picture.
        struct Row
        {
            Options::MatrixConvention convention;
            int expectedRow;
        };
        // The poses lie at y = 5. With the registration they move to 10, which is 20 pixels above
        // the centre row 40, so row 20. The raw matrices stay at 5, 10 pixels above it, so row 30.
        for (const Row& row : {Row{Options::CalibrationAndRegistration, 20}, Row{Options::RawMatrix, 30}})
        {
            SCOPED_TRACE(row.convention);
            options().matrixConvention.setValue(row.convention);
            std::vector<std::vector<TrackingInstrument>> frames;
            // Five poses from x = -10 to 10 span 20 millimetres, or 40 pixels. The check for 35
            // allows for a few lost at the ends.
            for (int x = -10; x <= 10; x += 5)
                frames.push_back({instrument("a", translation(x, 5))});
            ASSERT_TRUE(deliverAndUpdate(frames));
            int count = 0;
            const std::vector<int> rows = rowsWith(grabbed(view), pathColor, &count);
            ASSERT_FALSE(rows.empty());
            EXPECT_LE(std::abs(rows.front() - row.expectedRow), 1) << rows.front();
            EXPECT_LE(rows.back() - rows.front(), 1) << "one horizontal line";
            EXPECT_GE(count, 35) << "about 40 pixels long";
            // Clears the path, so that the next convention is not measured together with the old
            // line. The stream then has to be shown again, while its options are still set.
            handler.onDataDeleted(&stream);
            handler.show(&stream, view);
        }
    }

    TEST_F(TrackingDisplay, CoordinateSystemIndicatorAtTheNewestPose)
    {
        handler.show(&stream, view);
        options().glOptions().indicatorType.setValue(GlTrackingSequence::CoordinateSystem);
        options().glOptions().indicatorScale.setValue(10.0);
        // Leaves out the path between the two poses.
        options().glOptions().lineStyle.setValue(GlTrackingSequence::NoLine);
        options().matrixConvention.setValue(Options::RawMatrix);
        Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
        // Turned about an axis in the picture plane, the z axis tilts out of the viewing direction
        // and becomes visible as a blue line. Unturned it would be seen end-on. AngleAxisd needs a
        // unit vector, hence normalized().
        pose.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.6, Eigen::Vector3d(1, 1, 0).normalized()).toRotationMatrix();
        ASSERT_TRUE(deliverAndUpdate(std::vector<std::vector<TrackingInstrument>>{
            {instrument("a", translation(-15, -15))}, {instrument("a", pose)}}));
        const QImage image = grabbed(view);
        for (const QColor& color : {QColor(255, 0, 0), QColor(0, 255, 0), QColor(0, 0, 255)})
        {
            SCOPED_TRACE(color.name().toStdString());
            int count = 0;
            const std::vector<int> rows = rowsWith(image, color, &count);
            // Makes sure that there are rows to check, since the loop below would pass on an empty
            // list.
            EXPECT_GE(count, 5);
            // Near the newest pose (the centre), not at the older one (bottom left, around (20, 70)).
            for (int y : rows)
                EXPECT_LT(std::abs(y - 40), 22);
        }
    }

    TEST_F(TrackingDisplay, OptionsPanel)
    {
        handler.show(&stream, view);
        options().trackingHistory.setValue(Options::NoHistory);
        ASSERT_TRUE(deliverAndUpdate(twoAt(0)));
        // One object gets foreign options and the other none, so the checks after opening the
        // panel can pass only if both were set anew.
        GlTrackingSequence::DisplayOptions elsewhere;
        record().glSequence("a")->setCustomDisplayOptions(&elsewhere);
        record().glSequence("b")->setCustomDisplayOptions(nullptr);

        CountingDisplay display;
        EXPECT_EQ(handler.createDisplayOptionsWidget(nullptr, display, view), nullptr);
        // The panel is made without a parent, so the pointer owns it. It is declared after the
        // display and is therefore destroyed before it.
        std::unique_ptr<QWidget> panel(handler.createDisplayOptionsWidget(&stream, display, view));
        ASSERT_NE(panel, nullptr);
        EXPECT_EQ(record().glSequence("a")->customDisplayOptions(), &options().glOptions())
            << "opening re-applies the stream's drawing options to every drawing object";
        EXPECT_EQ(record().glSequence("b")->customDisplayOptions(), &options().glOptions());
        EXPECT_EQ(display.updates, 0) << "building the panel changes nothing";

        auto* history = panel->findChild<QComboBox*>("trackingHistory");
        auto* length = panel->findChild<QSpinBox*>("historyLength");
        ASSERT_NE(history, nullptr);
        ASSERT_NE(length, nullptr);
        // The mode is NoHistory at this point, where the number of trackings does not matter. The
        // field and its label are disabled together.
        EXPECT_FALSE(length->isEnabled());
        QLabel* label = nullptr;
        // The label is found by its text, unlike the input fields, which are found by their object
        // names.
        for (QLabel* l : panel->findChildren<QLabel*>())
            if (l->text() == "Number of displayed trackings:")
                label = l;
        ASSERT_NE(label, nullptr);
        EXPECT_FALSE(label->isEnabled());

        // The entries of the box are in the order of the enumeration, so the enumerator serves as
        // the index.
        history->setCurrentIndex(Options::Limited);
        EXPECT_TRUE(length->isEnabled());
        EXPECT_TRUE(label->isEnabled());
        EXPECT_EQ(options().trackingHistory.value(), Options::Limited);
        EXPECT_EQ(display.updates, 1);

        // The field accepts 1 to 9999 and moves other values to the nearer limit: 0 becomes 1 and
        // 10000 becomes 9999. The option receives the limited value.
        length->setValue(0);
        EXPECT_EQ(length->value(), 1);
        length->setValue(10000);
        EXPECT_EQ(length->value(), 9999);
        EXPECT_EQ(options().historyLength.value(), 9999);
        panel->findChild<QComboBox*>("matrixConvention")->setCurrentIndex(Options::RegistrationOnly);
        EXPECT_EQ(options().matrixConvention.value(), Options::RegistrationOnly);
        // The count still stands at 1 from the change of the history mode. The two new lengths and
        // the new convention were stored without adding to it.
        EXPECT_EQ(display.updates, 1) << "only a history change redraws at once";
    }
} // namespace Veltrano

VELTRANO_GUI_TEST_MAIN()
