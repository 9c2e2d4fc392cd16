// The instrument table and the instrument chooser over a tracking stream whose instruments the test changes,
// on the GUI thread and from a worker.
#include "GuiTestSupport.h"
#include "tests/core/TestTrackingStream.h"

#include "Stream/core/TrackingStreamData.h"
#include "Stream/gui/TrackingInstrumentComboBox.h"
#include "Stream/gui/TrackingInstrumentTable.h"

#include "Host/core/LogCapture.h"

#include <QCheckBox>
#include <QHeaderView>
#include <QRadioButton>
#include <QTableWidget>

#include <atomic>
#include <thread>

using namespace Veltrano;
using Testing::TestTrackingStream;

namespace
{
    // Each store call returns what has to be announced, and emitSignals sends it. Adding one
    // instrument therefore announces twice: once for its creation and once for the quality, which
    // create() does not take.
    void addInstrument(TestTrackingStream& stream, const std::string& id, const std::string& name,
                       double quality = 1.0, bool active = true, const std::string& model = "")
    {
        stream.emitSignals(stream.store().create(TrackerID(id, model, name), active));
        stream.emitSignals(stream.store().modify(id, [&](const std::string&, TrackingInstrument& t) { t.quality = quality; }));
    }

    // The frame is made from the store's contents at the time of the call, so a test changes the
    // store first and sends the frame afterwards. It is emitted on the calling thread, which is a
    // worker in one of the tests.
    void sendFrame(TestTrackingStream& stream)
    {
        stream.signalStreamData.emitSignal(std::shared_ptr<const StreamData>(stream.createTrackingStreamData()));
    }

    // A frame that is no tracking frame, for checking that the table skips it. The inherited
    // constructor takes the stream the frame claims to come from.
    class OtherFrame : public StreamData
    {
    public:
        using StreamData::StreamData;
        std::unique_ptr<StreamData> clone() const override { return std::make_unique<OtherFrame>(*this); }
    };

    // Runs the GUI events already posted (the stream's queued rebuilds and refreshes) .
    void drain()
    {
        // The second pass gives events posted by the handlers of the first pass a chance to run as
        // well.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }

    // Sets all of the low 16 bits, so that tests can ask for every feature without listing them.
    // The table takes back out what its stream cannot do.
    const InstrumentTableConfiguration kAll(0xffffu);
}

TEST(TrackingInstrumentTable, UnsupportedFeaturesAreDroppedWithWarnings)
{
    // With these two arguments the stream offers neither the choice of a main instrument nor
    // renaming, which is what the two warnings below report.
    TestTrackingStream stream(false, false);
    addInstrument(stream, "A", "alpha");
    // The capture has to exist before the table, because the warnings are logged while the table
    // is constructed.
    LogCapture log;
    TrackingInstrumentTable table(stream, kAll);
    EXPECT_EQ(log.count(3, "TrackingInstrumentTable",
                        "Stream does not support to select the main instrument. Option is disabled."),
              1);
    EXPECT_EQ(log.count(3, "TrackingInstrumentTable",
                        "Stream does not support to rename an instrument. Option is disabled."),
              1);
    // The configuration read back is the reduced one, not the kAll that was passed in.
    EXPECT_FALSE(table.configuration().test(InstrumentTableFeature::ChooseMain));
    EXPECT_FALSE(table.configuration().test(InstrumentTableFeature::Rename));
    ASSERT_EQ(table.table()->rowCount(), 1);
    // The columns of dropped features stay in place and are merely disabled: column 0 holds the
    // main button, column 2 the name. The Active box in column 3 does not depend on either feature
    // and stays usable.
    EXPECT_FALSE(table.table()->cellWidget(0, 0)->isEnabled());
    EXPECT_FALSE(table.table()->item(0, 2)->flags() & Qt::ItemIsEditable);
    EXPECT_TRUE(table.table()->cellWidget(0, 3)->isEnabled());
    EXPECT_TRUE(table.selectInstrument("A"));
    EXPECT_EQ(table.selectedInstrument(), "A");
}

TEST(TrackingInstrumentTable, EmptyStreamHasHeadersAndNothingToSelect)
{
    TestTrackingStream stream;
    TrackingInstrumentTable table(stream, kAll);
    EXPECT_EQ(table.table()->rowCount(), 0);
    // An assertion, because the loop below dereferences the header item of each of the five
    // columns.
    ASSERT_EQ(table.table()->columnCount(), 5);
    QStringList headers;
    for (int c = 0; c < 5; ++c)
        headers << table.table()->horizontalHeaderItem(c)->text();
    EXPECT_EQ(headers.join(";"), "Main;ID;Name;Active;Quality");
    int emitted = 0;
    table.signalInstrumentSelected.connect([&](std::string) { ++emitted; });
    // An ID that has no row gives false and no signal, and the selection stays empty.
    EXPECT_FALSE(table.selectInstrument("X"));
    EXPECT_EQ(table.selectedInstrument(), "");
    EXPECT_EQ(emitted, 0);
}

TEST(TrackingInstrumentTable, RowsShowTheStreamAndFramesRefreshThem)
{
    TestTrackingStream stream;
    addInstrument(stream, "A", "alpha", 0.98765);
    addInstrument(stream, "B", "beta", 1.0, false);
    TrackingInstrumentTable table(stream, kAll);
    QTableWidget* t = table.table();
    ASSERT_EQ(t->rowCount(), 2);
    struct Row
    {
        const char* id;
        const char* name;
        bool active;
        const char* quality;
    };
    // Compares the rows in order from row 0. Columns 1, 2 and 4 are plain items, while column 3
    // holds a check box widget, hence the cast.
    auto check = [&](std::initializer_list<Row> rows) {
        int i = 0;
        for (const Row& r : rows)
        {
            EXPECT_EQ(t->item(i, 1)->text(), r.id);
            EXPECT_EQ(t->item(i, 2)->text(), r.name);
            EXPECT_EQ(static_cast<QCheckBox*>(t->cellWidget(i, 3))->isChecked(), r.active) << r.id;
            EXPECT_EQ(t->item(i, 4)->text(), r.quality) << r.id;
            ++i;
        }
    };
    // The quality is rounded for display: 0.98765 becomes "0.988", and 1.0 is written as "1"
    // without decimals.
    check({{"A", "alpha", true, "0.988"}, {"B", "beta", false, "1"}});
    // A is the main instrument although the test chose none.
    EXPECT_TRUE(static_cast<QRadioButton*>(t->cellWidget(0, 0))->isChecked());

    // A frame with new qualities refreshes the cells in place.
    stream.store().modify("B", [](const std::string&, TrackingInstrument& i) { i.quality = 0.5; });
    // The result of modify() above was not passed to emitSignals, so this frame is what brings the
    // 0.5 to the table.
    sendFrame(stream);
    // A frame of another kind is ignored.
    stream.signalStreamData.emitSignal(std::make_shared<OtherFrame>(&stream));
    drain();
    ASSERT_TRUE(GuiTest::eventually([&] { return t->item(1, 4)->text() == "0.5"; }));
    check({{"A", "alpha", true, "0.988"}, {"B", "beta", false, "0.5"}});
}

TEST(TrackingInstrumentTable, UserEditsReachTheStreamAndRebuildsDoNotRename)
{
    TestTrackingStream stream;
    addInstrument(stream, "A", "alpha");
    addInstrument(stream, "B", "beta");
    TrackingInstrumentTable table(stream, kAll);
    std::atomic<int> changes{0};
    // Connected after both instruments were added, so the count starts at 0 and covers just the
    // edits below.
    stream.signalInstrumentsChanged.connect([&] { ++changes; });

    // Setting the text from outside raises the same item change as typing into the cell. The
    // rename reaches the store within this call, before any event is processed.
    table.table()->item(1, 2)->setText("bravo");
    EXPECT_EQ(stream.store().find("B")->id.name(), "bravo");
    EXPECT_EQ(changes.load(), 1);
    // Lets the updates queued by the rename run first, so that the rebuild below starts from a
    // settled table.
    drain();
    // Rebuilds and refreshes rewrite the name cells without renaming anything.
    table.updateInstrumentTable();
    sendFrame(stream);
    drain();
    // A rebuild's own writes to the name cells raise item changes too. If the table took them for
    // user edits, the stream would be renamed again and the count would pass 1.
    EXPECT_EQ(changes.load(), 1);
    EXPECT_EQ(table.table()->item(1, 2)->text(), "bravo");

    // click() acts like the user: it toggles the box and emits clicked(), which setChecked() would
    // not do. A was added as active, so one click makes it inactive.
    static_cast<QCheckBox*>(table.table()->cellWidget(0, 3))->click();
    EXPECT_FALSE(stream.store().isActive("A"));
    static_cast<QRadioButton*>(table.table()->cellWidget(1, 0))->click();
    EXPECT_EQ(stream.mainInstrumentId(), "B");
    // The widget is fetched again on each try, because a rebuild in between may have replaced the
    // button.
    ASSERT_TRUE(GuiTest::eventually(
        [&] { return static_cast<QRadioButton*>(table.table()->cellWidget(1, 0))->isChecked(); }));
}

TEST(TrackingInstrumentTable, SelectionResultsAndSignals)
{
    TestTrackingStream stream;
    addInstrument(stream, "A", "alpha");
    addInstrument(stream, "B", "beta");
    TrackingInstrumentTable table(stream, kAll);
    std::vector<std::string> selected;
    table.signalInstrumentSelected.connect([&](std::string id) { selected.push_back(id); });

    // The result tells whether the selection changed, not whether the instrument is selected: the
    // first call returns true, the repeated one false.
    EXPECT_TRUE(table.selectInstrument("B"));
    EXPECT_FALSE(table.selectInstrument("B"));
    EXPECT_FALSE(table.selectInstrument("Z"));
    // The failed request for Z has cleared the selection of B. It did so without a signal, so the
    // list still holds just B.
    EXPECT_EQ(table.selectedInstrument(), "");
    EXPECT_EQ(selected, std::vector<std::string>{"B"});

    // A click selects and reports; a rebuild keeps the selection silently.
    QTest::mouseClick(table.table()->viewport(), Qt::LeftButton, {},
                      table.table()->visualItemRect(table.table()->item(0, 1)).center());
    EXPECT_EQ(table.selectedInstrument(), "A");
    table.updateInstrumentTable();
    EXPECT_EQ(table.selectedInstrument(), "A");
    EXPECT_EQ(selected, (std::vector<std::string>{"B", "A"}));

    // A configuration without the selection feature refuses even an ID that has a row.
    TrackingInstrumentTable noSelection(stream, InstrumentTableConfiguration(InstrumentTableFeature::Rename));
    EXPECT_FALSE(noSelection.selectInstrument("A"));
}

TEST(TrackingInstrumentTable, ExtraWidthGoesToQualityAndNameShrinks)
{
    TestTrackingStream stream;
    // The long name makes the Name column wide enough to give up 100 pixels further down.
    addInstrument(stream, "A", "a rather long instrument name for the column");
    TrackingInstrumentTable table(stream, kAll);
    QTableWidget* t = table.table();
    auto sumWidths = [&] {
        int s = 0;
        for (int c = 0; c < 5; ++c)
            s += t->columnWidth(c);
        return s;
    };
    table.resize(900, 200);
    // The table has to be shown so that the layout gives the viewport its real width, on which the
    // checks below are based.
    table.show();
    table.updateColumnWidths();
    EXPECT_EQ(sumWidths(), t->viewport()->width());
    // Takes the contents' widths as the reference for both cases. If they add up to 500 in a
    // viewport of 880, Quality has to grow by 380.
    t->resizeColumnsToContents();
    const int contents = sumWidths();
    const int nameContents = t->columnWidth(2);
    const int qualityContents = t->columnWidth(4);
    table.updateColumnWidths();
    // Widening: all extra width goes to Quality, the others keep their contents' widths.
    EXPECT_EQ(t->columnWidth(2), nameContents);
    EXPECT_EQ(t->columnWidth(4), qualityContents + t->viewport()->width() - contents);

    // Narrowing by 100 pixels below the contents: Name gives them up, Quality keeps its contents' width.
    const int frame = table.width() - t->viewport()->width();
    // The frame is what the table needs around the viewport, so it is added back. With contents of
    // 500 and a frame of 20 the table becomes 420 wide and the viewport 400.
    table.resize(contents - 100 + frame, 200);
    table.updateColumnWidths();
    // The next checks count on exactly 100 missing pixels, so the test stops here if the layout
    // gave another width.
    ASSERT_EQ(t->viewport()->width(), contents - 100);
    EXPECT_EQ(t->columnWidth(2), nameContents - 100);
    EXPECT_EQ(t->columnWidth(4), qualityContents);
    EXPECT_EQ(sumWidths(), t->viewport()->width());
}

TEST(TrackingInstrumentTable, WorkerFramesWhileTheUserEdits)
{
    TestTrackingStream stream;
    for (const char* id : {"A", "B", "C"})
        addInstrument(stream, id, std::string("name-") + id);
    TrackingInstrumentTable table(stream, kAll);
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        // The qualities run from 0 to 0.99 and start over every 100 frames. The stop flag ends the
        // loop early once the user's 50 rounds are done.
        for (int i = 0; i < 2000 && !stop; ++i)
        {
            stream.emitSignals(stream.store().modifyAll(
                [&](const std::string&, TrackingInstrument& t) { t.quality = (i % 100) / 100.0; }));
            sendFrame(stream);
            // The main instrument alternates every 200 frames: A at 0, B at 200, A at 400.
            if (i % 200 == 0)
                stream.emitSignals(stream.store().setMainById(i % 400 == 0 ? "A" : "B"));
        }
    });
    for (int round = 0; round < 50; ++round)
    {
        // Widget and item are looked up in each round and may be null, since rebuilds run between
        // the rounds.
        if (auto* box = qobject_cast<QCheckBox*>(table.table()->cellWidget(round % 3, 3)))
            box->click();
        if (QTableWidgetItem* item = table.table()->item(round % 3, 2))
            item->setText(QString("edited-%1").arg(round));
        // Runs the updates queued by the worker between two edits, so that edits and refreshes
        // really alternate.
        QCoreApplication::processEvents();
    }
    stop = true;
    // The worker uses the stream, so it must end before the stream goes out of scope. After the
    // join no new frame can arrive, and drain() sees the last ones.
    worker.join();
    drain();
    // How the threads interleave differs from run to run, so the names and qualities are left
    // unchecked and just the number of rows is certain.
    EXPECT_EQ(table.table()->rowCount(), 3);
}

// ---- chooser -----------------------------------------------------------------------------------------------

TEST(TrackingInstrumentComboBox, EntryTextsFollowTheOptions)
{
    struct Case
    {
        TrackingInstrumentComboBox::FormattingOptions options;
        const char* text;
    };
    using C = TrackingInstrumentComboBox;
    // The parts appear in the fixed order ID, model number, name, whatever the options are. 255u
    // sets the low eight bits and so asks for all three, while parts not asked for leave no
    // separator behind.
    for (Case c : {Case{C::FormattingOptions(255u), "A|M|N"}, {C::ShowName, "N"},
                   {C::FormattingOptions(C::ShowID) | C::ShowName, "A|N"}, {C::ShowModelNumber, "M"}})
    {
        TrackingInstrumentComboBox box;
        box.initFromInstruments({TrackerID("A", "M", "N")}, c.options, false);
        ASSERT_EQ(box.count(), 1);
        EXPECT_EQ(box.itemText(0), c.text);
    }
    TrackingInstrumentComboBox box;
    box.setSeparator(" / ");
    box.initFromInstruments({TrackerID("A", "M", "N")}, TrackingInstrumentComboBox::FormattingOptions(255u), false);
    EXPECT_EQ(box.itemText(0), "A / M / N");
}

TEST(TrackingInstrumentComboBox, FirstFillWithAndWithoutTheNoneEntry)
{
    const std::vector<TrackerID> ids{TrackerID("A", "", "a"), TrackerID("B", "", "b")};
    {
        TrackingInstrumentComboBox box;
        std::vector<std::string> seen;
        box.signalInstrumentSelected.connect([&](std::string id) { seen.push_back(id); });
        // With the none entry the first fill rests on that entry and emits nothing.
        box.initFromInstruments(ids, TrackingInstrumentComboBox::ShowID, true);
        EXPECT_EQ(box.itemText(0), "<no instrument>");
        EXPECT_EQ(box.currentIndex(), 0);
        EXPECT_EQ(box.selectedInstrument(), "");
        EXPECT_TRUE(seen.empty());
        EXPECT_TRUE(box.selectInstrument("B"));
        // The empty ID stands for the none entry. Choosing it succeeds and is signalled like any
        // other choice.
        EXPECT_TRUE(box.selectInstrument(""));
        EXPECT_EQ(seen, (std::vector<std::string>{"B", ""}));
    }
    {
        TrackingInstrumentComboBox box;
        std::vector<std::string> seen;
        box.signalInstrumentSelected.connect([&](std::string id) { seen.push_back(id); });
        // Without a none entry the fill itself chooses the first instrument and signals it, so the
        // connection has to be made before this call.
        box.initFromInstruments(ids, TrackingInstrumentComboBox::ShowID, false);
        EXPECT_EQ(box.selectedInstrument(), "A");
        EXPECT_EQ(seen, std::vector<std::string>{"A"});
        // The chosen ID again: true and silent. An unknown ID: the warning, false, unchanged.
        EXPECT_TRUE(box.selectInstrument("A"));
        LogCapture log;
        EXPECT_FALSE(box.selectInstrument("Z"));
        EXPECT_EQ(log.count(3, "TrackingInstrumentComboBox", "Instrument with ID Z could not be selected"), 1);
        EXPECT_EQ(box.selectedInstrument(), "A");
        EXPECT_EQ(seen, std::vector<std::string>{"A"});
    }
}

TEST(TrackingInstrumentComboBox, PendingChoiceIsAppliedByTheRefill)
{
    TestTrackingStream stream;
    TrackingInstrumentComboBox box;
    box.initFromTrackingStream(&stream, TrackingInstrumentComboBox::ShowID, false);
    std::vector<std::string> seen;
    box.signalInstrumentSelected.connect([&](std::string id) { seen.push_back(id); });
    LogCapture log;
    // The box has no entries yet. The choice is refused for now but remembered, so there is no
    // warning as there is for an unknown ID in a box filled from a fixed list.
    EXPECT_FALSE(box.selectInstrument("B"));
    EXPECT_TRUE(log.records().empty());

    // The stream's change comes from a worker: the refill is queued to the GUI thread.
    std::thread worker([&] {
        addInstrument(stream, "A", "a");
        addInstrument(stream, "B", "b");
    });
    // The join runs no GUI events, so the queued refill comes when both instruments exist. A
    // refill that found A alone would give up the wish for B, as the next test shows.
    worker.join();
    ASSERT_TRUE(GuiTest::eventually([&] { return box.count() == 2 && box.selectedInstrument() == "B"; }));
    // A was not chosen on the way, although it comes first and there is no none entry.
    EXPECT_EQ(seen, std::vector<std::string>{"B"});
}

TEST(TrackingInstrumentComboBox, PendingChoiceThatNeverComesFallsBack)
{
    for (bool noneEntry : {false, true})
    {
        TestTrackingStream stream;
        TrackingInstrumentComboBox box;
        box.initFromTrackingStream(&stream, TrackingInstrumentComboBox::ShowID, noneEntry);
        EXPECT_FALSE(box.selectInstrument("Z"));
        LogCapture log;
        // The first refill decides the pending choice: Z is not among the instruments, so it is
        // logged and dropped.
        addInstrument(stream, "A", "a");
        drain();
        const std::string expected = noneEntry ? "Failed to set pre-selected instrument Z"
                                               : "Failed to set pre-selected instrument Z. Select first instrument instead.";
        EXPECT_EQ(log.count(4, "TrackingInstrumentComboBox", expected), 1) << noneEntry;
        // The fallback is the none entry where there is one, and otherwise the first instrument.
        EXPECT_EQ(box.selectedInstrument(), noneEntry ? "" : "A");
        // The pending choice is gone: the next refill does not log again.
        addInstrument(stream, "B", "b");
        drain();
        EXPECT_EQ(log.recordsAtLeast(4).size(), 1u);
    }
}

TEST(TrackingInstrumentComboBox, ChosenInstrumentVanishing)
{
    for (bool noneEntry : {false, true})
    {
        TestTrackingStream stream;
        addInstrument(stream, "A", "a");
        addInstrument(stream, "B", "b");
        TrackingInstrumentComboBox box;
        box.initFromTrackingStream(&stream, TrackingInstrumentComboBox::ShowID, noneEntry);
        // Chosen before the connection is made, so that the list holds just the reaction to the
        // removal.
        ASSERT_TRUE(box.selectInstrument("B"));
        std::vector<std::string> seen;
        box.signalInstrumentSelected.connect([&](std::string id) { seen.push_back(id); });
        stream.emitSignals(stream.store().remove("B"));
        drain();
        EXPECT_EQ(box.selectedInstrument(), noneEntry ? "" : "A") << noneEntry;
        // Losing the chosen instrument is signalled once, with the ID of the replacement, which is
        // empty for the none entry.
        EXPECT_EQ(seen, std::vector<std::string>{noneEntry ? "" : "A"});
    }
}

VELTRANO_GUI_TEST_MAIN()
