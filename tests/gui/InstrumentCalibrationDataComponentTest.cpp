// The instrument calibration component: lookups, its record form (names, order, missing keys, merging), the
// comparison by names only, what assignment does to listeners, and reads on a stream thread while the GUI
// thread writes.
#include "Stream/gui/InstrumentCalibrationDataComponent.h"

#include "Host/config/Properties.h"
#include "Host/core/LogCapture.h"
#include "Host/data/DataComponentList.h"
#include "Host/signal/SignalReceiver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace Veltrano
{
    namespace
    {
        using Component = InstrumentCalibrationDataComponent;

        // The offsets go into the last column of an identity matrix, so translation(x)(0, 3) reads
        // x back. The thread test compares that element with the temporal value.
        Eigen::Matrix4d translation(double x, double y = 0.0)
        {
            Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
            m(0, 3) = x;
            m(1, 3) = y;
            return m;
        }
    } // namespace

    TEST(InstrumentCalibrationDataComponent, EdgeCases)
    {
        // One row per behaviour a reader or the persisted form relies on.
        struct Row
        {
            const char* name;
            // A failed ASSERT returns from this function only, so the rows after it still run.
            std::function<void()> check;
        };
        const Row rows[] = {
            {"lookup is exact and case-sensitive",
             [] {
                 Component c;
                 EXPECT_FALSE(c.calibration("tool").has_value());
                 c.setCalibration("Tool", translation(1), 0.5);
                 EXPECT_FALSE(c.calibration("tool").has_value());
                 // A trailing space makes another name: names are not trimmed.
                 EXPECT_FALSE(c.calibration("Tool ").has_value());
                 auto got = c.calibration("Tool");
                 ASSERT_TRUE(got.has_value());
                 EXPECT_EQ(got->spatial, translation(1));
                 EXPECT_EQ(got->temporal, 0.5);
             }},
            {"written in ascending name order, indices from 0",
             [] {
                 Component c;
                 // Set in the order b, a, c, so that the order of the record can only come from
                 // sorting by name.
                 c.setCalibration("b", translation(2), 2.0);
                 c.setCalibration("a", translation(1), 1.0);
                 c.setCalibration("c", translation(3), 3.0);
                 Properties record;
                 c.configuration(&record);
                 auto subs = record.subProperties();
                 ASSERT_EQ(subs.size(), 3u);
                 const char* names[] = {"a", "b", "c"};
                 for (int i = 0; i < 3; ++i)
                 {
                     // The index follows the sorted position and not the order of setting: "a" was
                     // set second and becomes Calibration0.
                     EXPECT_EQ(subs[static_cast<size_t>(i)]->name(), "Calibration" + std::to_string(i));
                     // The order of the keys is compared too, since params() is checked against a
                     // whole vector.
                     EXPECT_EQ(subs[static_cast<size_t>(i)]->params(),
                               (std::vector<std::string>{"spatial", "temporal", "instrument"}));
                     std::string instrument;
                     ASSERT_TRUE(subs[static_cast<size_t>(i)]->param("instrument", instrument));
                     EXPECT_EQ(instrument, names[i]);
                 }
                 EXPECT_TRUE(record.params().empty()) << "nothing else is written";
             }},
            {"missing keys give identity, 0 and the empty name; any sub-record name is read",
             [] {
                 Properties record;
                 record.addSubProperties("Whatever")->setParam("instrument", std::string("noSpatial"));
                 // back() is the sub-record added on the line before. It gets a time but no
                 // matrix.
                 record.subProperties().back()->setParam("temporal", 4.0);
                 Properties* noTemporal = record.addSubProperties("Calibration7");
                 noTemporal->setParam("instrument", std::string("noTemporal"));
                 noTemporal->setParam("spatial", translation(5));
                 // Without an instrument key the entry is kept under the empty name instead of
                 // being skipped.
                 record.addSubProperties("x")->setParam("spatial", translation(6));
                 Component c;
                 c.configure(&record);
                 // Reading through the optional unchecked needs the entry to exist, so these lines
                 // also rely on configure having accepted the sub-record names "Whatever",
                 // "Calibration7" and "x".
                 EXPECT_EQ(c.calibration("noSpatial")->spatial, Eigen::Matrix4d::Identity());
                 EXPECT_EQ(c.calibration("noSpatial")->temporal, 4.0);
                 EXPECT_EQ(c.calibration("noTemporal")->temporal, 0.0);
                 EXPECT_EQ(c.calibration("noTemporal")->spatial, translation(5));
                 EXPECT_EQ(c.calibration("")->spatial, translation(6));
             }},
            {"reading merges: entries not in the record stay, a later sub-record wins",
             [] {
                 Component c;
                 c.setCalibration("x", translation(1), 1.0);
                 c.setCalibration("y", translation(2), 2.0);
                 Properties record;
                 // Both sub-records have the same name and the same instrument. They must stay
                 // separate in the record and be read in order: 7.0 is stored first, then replaced
                 // by 8.0.
                 for (double t : {7.0, 8.0})
                 {
                     Properties* sub = record.addSubProperties("Calibration0");
                     sub->setParam("instrument", std::string("y"));
                     sub->setParam("temporal", t);
                 }
                 int signals = 0;
                 // Connected after the two calls to setCalibration, so the count covers configure
                 // alone.
                 c.signalCalibrationChanged.connect([&](const std::string&, const Component::Calibration&) {
                     ++signals;
                 });
                 c.configure(&record);
                 EXPECT_EQ(c.calibration("x")->spatial, translation(1));
                 EXPECT_EQ(c.calibration("y")->temporal, 8.0);
                 // Merging works by entry, not by field: y had translation(2), but the record has
                 // no matrix for it, so it falls back to identity instead of keeping the old one.
                 EXPECT_EQ(c.calibration("y")->spatial, Eigen::Matrix4d::Identity());
                 EXPECT_EQ(signals, 0) << "configure emits nothing";
                 // A null record must be accepted in both directions.
                 c.configure(nullptr);
                 c.configuration(nullptr);
             }},
            {"a record round trip keeps every value",
             [] {
                 Component c;
                 Eigen::Matrix4d m = translation(1.5, -2.25);
                 // An element outside the translation column shows that the whole matrix is
                 // stored, not just the offsets.
                 m(2, 0) = 0.125;
                 // -0.003 has no exact binary form, so the text must hold enough digits to give
                 // back the very same double. 1.5, -2.25 and 0.125 are exact and would survive
                 // fewer.
                 c.setCalibration("probe", m, -0.003);
                 c.setCalibration("", translation(9), 1e9);
                 Properties record;
                 c.configuration(&record);
                 // The record goes through its text form, so the check covers writing and parsing
                 // and not just the objects in memory.
                 auto back = Properties::fromText(record.toText());
                 ASSERT_TRUE(back.has_value());
                 Component d;
                 d.configure(&*back);
                 EXPECT_EQ(d.calibration("probe")->spatial, m);
                 EXPECT_EQ(d.calibration("probe")->temporal, -0.003);
                 EXPECT_EQ(d.calibration("")->temporal, 1e9);
             }},
            {"equal means the same names, whatever the values",
             [] {
                 Component a, b;
                 a.setCalibration("p", translation(1), 1.0);
                 b.setCalibration("p", translation(2), 2.0);
                 EXPECT_TRUE(a.equals(b));
                 EXPECT_TRUE(a == b);
                 b.setCalibration("q", translation(2), 2.0);
                 EXPECT_FALSE(a.equals(b));
                 // Now a holds p and r while b holds p and q. Comparing the counts, 2 and 2, would
                 // wrongly call them equal.
                 a.setCalibration("r", translation(2), 2.0);
                 EXPECT_FALSE(a.equals(b)) << "same count, other names";
                 EXPECT_TRUE(a.equals(a));
             }},
            {"setCalibration emits every time, with the name and the new value",
             [] {
                 Component c;
                 std::vector<std::pair<std::string, double>> seen;
                 c.signalCalibrationChanged.connect([&](const std::string& n, const Component::Calibration& cal) {
                     seen.emplace_back(n, cal.temporal);
                 });
                 c.setCalibration("p", translation(1), 1.0);
                 // The same value again: there is no comparison with the stored one, so listeners
                 // must expect repeated signals without a change.
                 c.setCalibration("p", translation(1), 1.0);
                 EXPECT_EQ(seen, (std::vector<std::pair<std::string, double>>{{"p", 1.0}, {"p", 1.0}}));
             }},
            {"assign ends the target's listeners and emits nothing; a copy starts without listeners",
             [] {
                 Component target, source;
                 source.setCalibration("s", translation(4), 4.0);
                 int heard = 0;
                 target.signalCalibrationChanged.connect([&](const std::string&, const Component::Calibration&) {
                     ++heard;
                 });
                 ASSERT_TRUE(target.assign(source));
                 EXPECT_EQ(heard, 0);
                 EXPECT_EQ(target.calibration("s")->temporal, 4.0);
                 // This would signal a connected listener. The count staying at 0 shows that
                 // assign dropped the connection, not merely that it was silent itself.
                 target.setCalibration("t", translation(0), 0.0);
                 EXPECT_EQ(heard, 0) << "the listener was ended by the assignment";

                 int copied = 0;
                 source.signalCalibrationChanged.connect([&](const std::string&, const Component::Calibration&) {
                     ++copied;
                 });
                 std::unique_ptr<DataComponentBase> clone = source.clone();
                 // The cast is unchecked and holds because clone returns an object of the source's
                 // own type.
                 auto& copy = static_cast<Component&>(*clone);
                 EXPECT_EQ(copy.calibration("s")->spatial, translation(4));
                 copy.setCalibration("u", translation(0), 0.0);
                 // The listener belongs to the source. Setting a value on the clone does not reach
                 // it, so the two do not share a signal.
                 EXPECT_EQ(copied, 0);
                 EXPECT_EQ(copy.id(), "InstrumentCalibrationDataComponent");
                 // Assigning a component to itself must report success.
                 EXPECT_TRUE(target.assign(target));
             }},
        };
        for (const Row& row : rows)
        {
            // The trace adds the row's name to any failure inside the check, which would otherwise
            // show just a line in a lambda.
            SCOPED_TRACE(row.name);
            row.check();
        }
    }

    TEST(InstrumentCalibrationDataComponent, GetOrCreateAddsOneAndAddAssignsWithoutSignal)
    {
        DataComponentList list;
        int changes = 0;
        list.signalChanged.connect([&] { ++changes; });
        Component& first = list.getOrCreate<Component>();
        // The second call finds the component made by the first and returns the same object, so
        // the list signals one change and not two.
        EXPECT_EQ(&list.getOrCreate<Component>(), &first);
        EXPECT_EQ(changes, 1);

        auto other = std::make_unique<Component>();
        other->setCalibration("n", translation(3), 3.0);
        // The list already holds a component of this type, so add copies the new content into it
        // and returns the old object. References such as first stay valid, and the size and the
        // change count stay at 1.
        EXPECT_EQ(list.add(std::move(other)), &first);
        EXPECT_EQ(first.calibration("n")->temporal, 3.0);
        EXPECT_EQ(changes, 1);
        EXPECT_EQ(list.size(), 1u);
    }

    // A stream thread reads calibrations at about 1 kHz while the GUI thread sets, configures and assigns.
    // Every read must see a whole calibration: one of the values written, never a mix.
    TEST(InstrumentCalibrationDataComponent, ReadsOnAStreamThreadWhileTheGuiThreadWrites)
    {
        Component component;
        // The rule for the whole test: the x offset equals the temporal value in whatever is
        // written to this component. The reader detects a mixed read by a mismatch of the two.
        component.setCalibration("tool", translation(0), 0.0);
        std::atomic<bool> stop{false};
        std::atomic<int> reads{0};
        std::promise<void> firstRead;
        auto reader = std::async(std::launch::async, [&] {
            bool announced = false;
            int torn = 0;
            while (!stop.load())
            {
                auto c = component.calibration("tool");
                // A missing entry is not counted as torn. Only a calibration whose two parts come
                // from different writes is, such as an offset of 3 with a time of -3.
                if (c && c->spatial(0, 3) != c->temporal)
                    ++torn;
                reads.fetch_add(1);
                // The promise accepts a single value, so the flag keeps later passes from setting
                // it again.
                if (!announced)
                {
                    firstRead.set_value();
                    announced = true;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(1000));  // pacing only, not sync
            }
            return torn;
        });
        // The writes start only once the reader is known to be running, so the two really overlap.
        ASSERT_EQ(firstRead.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

        Component other;
        // Until the reader made 50 reads during the writes (bounded by the iteration count).
        for (int i = 1; (i <= 300 || reads.load() < 50) && i < 1000000; ++i)
        {
            // For i = 3 the component goes through 3, then -3 from the record, then 6 from the
            // assignment. Each time both parts carry the same number, so each state obeys the rule
            // above.
            component.setCalibration("tool", translation(i), i);
            Properties record;
            Properties* sub = record.addSubProperties("Calibration0");
            sub->setParam("instrument", std::string("tool"));
            sub->setParam("spatial", translation(-i));
            sub->setParam("temporal", -static_cast<double>(i));
            component.configure(&record);
            other.setCalibration("tool", translation(2 * i), 2.0 * i);
            component.assign(other);
            // Assignment runs in both directions, so the component is also read as a source while
            // the reader uses it.
            other.assign(component);
        }
        // The flag must be set before the wait, as the reader's loop has no other way to end.
        stop = true;
        ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(reader.get(), 0);
        EXPECT_GT(reads.load(), 0);
    }
} // namespace Veltrano
