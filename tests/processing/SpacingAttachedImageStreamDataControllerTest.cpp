// The spacing stream's data controller, offscreen: the form, opening on either mode, mode switches keeping
// both pairs, edits written at once, and its row in the plug-in's controller factory.
#include "Stream/processing/SpacingAttachedImageStreamDataController.h"

#include "Host/data/DataList.h"
#include "Stream/plugin/StreamAlgorithmControllerFactory.h"
#include "Stream/processing/SpacingAttachedImageStream.h"
#include "tests/core/ImageStreamTestSupport.h"
#include "tests/gui/GuiTestSupport.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>

#include <gtest/gtest.h>

using namespace Veltrano;
using namespace Veltrano::Testing;

namespace
{
    // Searches the whole widget tree by object name and class, so a renamed widget or one of
    // another class gives null; the expectation then puts the missing name into the test output
    // before the caller uses the pointer.
    template <typename W> W* child(QWidget& w, const char* name)
    {
        W* found = w.findChild<W*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    // Compares doubles exactly on purpose: the tests use it to show that nothing was written back,
    // not even a value rounded on its way through a spin box. A field added to Settings has to be
    // added here, or a change in it passes unnoticed.
    bool sameSettings(const SpacingAttachedImageStream::Settings& a, const SpacingAttachedImageStream::Settings& b)
    {
        return a.isMetric == b.isMetric && a.useDepth == b.useDepth && a.flipX == b.flipX && a.flipY == b.flipY &&
               a.spacing == b.spacing && a.dimensions == b.dimensions;
    }
}

TEST(SpacingDataController, TheForm)
{
    SpacingAttachedImageStream stream(nullptr);
    // init() is not called here, so everything below is the state the constructor leaves. It
    // differs from the stream's own: Metric is checked although a bare stream starts non-metric.
    SpacingAttachedImageStreamDataController controller(&stream);
    EXPECT_EQ(controller.windowTitle(), "Form");
    EXPECT_EQ(controller.size(), QSize(459, 151));
    EXPECT_EQ(controller.contentsMargins(), QMargins(9, 9, 9, 9));
    EXPECT_EQ(child<QCheckBox>(controller, "checkBox_metric")->text(), "Metric");
    EXPECT_TRUE(child<QCheckBox>(controller, "checkBox_metric")->isChecked());
    EXPECT_EQ(child<QRadioButton>(controller, "radioButton_spacing")->text(), "Spacing");
    EXPECT_TRUE(child<QRadioButton>(controller, "radioButton_spacing")->isChecked());
    EXPECT_EQ(child<QRadioButton>(controller, "radioButton_depth")->text(), "Dimensions");
    EXPECT_EQ(child<QLabel>(controller, "label_x")->text(), "X:");
    EXPECT_EQ(child<QLabel>(controller, "label_y")->text(), "Y:");
    EXPECT_EQ(child<QCheckBox>(controller, "checkBox_flipX")->text(), "Flip X");
    EXPECT_EQ(child<QCheckBox>(controller, "checkBox_flipY")->text(), "Flip Y");
    for (const char* name : {"doubleSpinBox_x", "doubleSpinBox_y"})
    {
        SCOPED_TRACE(name);
        auto* box = child<QDoubleSpinBox>(controller, name);
        EXPECT_EQ(box->suffix(), " mm");
        // The range the attacher declares for a spacing, from a nanometre to a kilometre, with the decimals its
        // lower end needs: the form keeps no range of its own.
        EXPECT_EQ(box->decimals(), 6);
        EXPECT_EQ(box->minimum(), 1e-6) << "a spacing or a size of 0 is no spacing";
        EXPECT_EQ(box->maximum(), 1e6);
        // The step before init(); on a stream in spacing mode init() makes it 0.2, as
        // SwitchingAndEditing checks.
        EXPECT_EQ(box->singleStep(), 0.1);
        EXPECT_EQ(box->value(), 1.0);
    }
}

TEST(SpacingDataController, OpeningOnADimensionsModeStreamWritesOnlyWhatItShows)
{
    SpacingAttachedImageStream stream(nullptr);
    // Both pairs and flipY get values of their own, so that a panel writing its initial 1.0, or
    // one pair over the other, shows up in the comparison at the end.
    SpacingAttachedImageStream::Settings s;
    s.useDepth = true;
    s.isMetric = true;
    s.flipY = true;
    s.dimensions = {64.5, 48.25};
    s.spacing = {0.3, 0.4};
    stream.setSettings(s);
    SpacingAttachedImageStreamDataController controller(&stream);
    controller.init();
    EXPECT_EQ(child<QLabel>(controller, "label_x")->text(), "Width:");
    EXPECT_EQ(child<QLabel>(controller, "label_y")->text(), "Height:");
    EXPECT_TRUE(child<QRadioButton>(controller, "radioButton_depth")->isChecked());
    EXPECT_EQ(child<QDoubleSpinBox>(controller, "doubleSpinBox_x")->value(), 64.5);
    EXPECT_EQ(child<QDoubleSpinBox>(controller, "doubleSpinBox_y")->value(), 48.25);
    EXPECT_TRUE(child<QCheckBox>(controller, "checkBox_flipY")->isChecked());
    // The spacing 0.3, 0.4 appears nowhere on the panel in this mode, so only this comparison
    // tells whether opening replaced it, for instance by the 64.5 and 48.25 in the boxes.
    EXPECT_TRUE(sameSettings(stream.settings(), s));
}

// Values beyond the boxes' range or decimals are shown as they are, opening writes nothing, and an edit of one
// box writes its own value only: what the stream took elsewhere since stays.
TEST(SpacingDataController, ShowsTheStreamAsItIsAndAnEditWritesOnlyItsOwnValue)
{
    SpacingAttachedImageStream stream(nullptr);
    SpacingAttachedImageStream::Settings s;
    // 0.123456 needs all six decimals of the box: with fewer it would be rounded, and the exact
    // comparisons below would fail.
    s.spacing = {1500.5, 0.123456};
    stream.setSettings(s);
    // Makes sure the stream itself kept the pair unchanged; otherwise the checks of the panel
    // would start from the wrong numbers.
    ASSERT_EQ(stream.settings().spacing, Eigen::Vector2d(1500.5, 0.123456));
    SpacingAttachedImageStreamDataController controller(&stream);
    controller.init();
    auto* x = child<QDoubleSpinBox>(controller, "doubleSpinBox_x");
    auto* y = child<QDoubleSpinBox>(controller, "doubleSpinBox_y");
    EXPECT_EQ(x->value(), 1500.5);
    EXPECT_EQ(y->value(), 0.123456);
    EXPECT_TRUE(sameSettings(stream.settings(), s)) << "opening wrote the form back";

    // Changes the stream behind the panel's back: the Y box goes on from 0.123456 and Flip X from
    // unchecked, while the stream now holds 0.25 and true.
    SpacingAttachedImageStream::Settings elsewhere = stream.settings();
    elsewhere.spacing.y() = 0.25;
    elsewhere.flipX = true;
    stream.setSettings(elsewhere);
    // The changed value reaches the stream within this call. If the panel wrote its whole form
    // instead of X alone, Y would return to 0.123456 and flipX to false.
    x->setValue(2.0);
    EXPECT_EQ(stream.settings().spacing, Eigen::Vector2d(2.0, 0.25));
    EXPECT_TRUE(stream.settings().flipX);
}

TEST(SpacingDataController, SwitchingAndEditing)
{
    SpacingAttachedImageStream stream(nullptr);
    SpacingAttachedImageStream::Settings metric;
    metric.isMetric = true; // as an attacher's stream starts
    stream.setSettings(metric);
    SpacingAttachedImageStreamDataController controller(&stream);
    controller.init();
    auto* x = child<QDoubleSpinBox>(controller, "doubleSpinBox_x");
    auto* y = child<QDoubleSpinBox>(controller, "doubleSpinBox_y");
    EXPECT_EQ(x->singleStep(), 0.2);
    x->setValue(0.3);
    y->setValue(0.3);
    EXPECT_EQ(stream.settings().spacing, Eigen::Vector2d(0.3, 0.3));

    // The boxes are shared by both modes. The click loads the dimensions pair, 50 by 50 by
    // default, and must not store that into the spacing of 0.3 entered just before.
    child<QRadioButton>(controller, "radioButton_depth")->click();
    EXPECT_EQ(x->value(), 50.0);
    EXPECT_EQ(y->value(), 50.0);
    EXPECT_EQ(x->singleStep(), 5.0);
    EXPECT_EQ(y->singleStep(), 5.0);
    EXPECT_TRUE(stream.settings().useDepth);
    EXPECT_EQ(child<QLabel>(controller, "label_x")->text(), "Width:");

    // The way back shows that 0.3 survived in the stream while the boxes held 50.
    child<QRadioButton>(controller, "radioButton_spacing")->click();
    EXPECT_EQ(x->value(), 0.3);
    EXPECT_EQ(y->value(), 0.3);
    EXPECT_EQ(x->singleStep(), 0.2);
    EXPECT_FALSE(stream.settings().useDepth);
    // Loading 0.3 into the boxes during the switch must not count as an edit of the dimensions, so
    // these stay at 50.
    EXPECT_EQ(stream.settings().dimensions, Eigen::Vector2d(50, 50));

    // Typing into X in spacing mode.
    QLineEdit* edit = x->findChild<QLineEdit*>();
    ASSERT_NE(edit, nullptr);
    edit->selectAll();
    edit->setText("12.5");
    // Makes the box parse the editor's text now, as leaving the field would, so the check does not
    // hang on when the box does so by itself. The text may lack the " mm" suffix.
    x->interpretText();
    EXPECT_EQ(stream.settings().spacing.x(), 12.5);
    EXPECT_EQ(stream.settings().dimensions, Eigen::Vector2d(50, 50));

    // Each click toggles once from the settings given above: metric goes from true to false, both
    // flips from false to true.
    child<QCheckBox>(controller, "checkBox_metric")->click();
    EXPECT_FALSE(stream.settings().isMetric);
    child<QCheckBox>(controller, "checkBox_flipX")->click();
    EXPECT_TRUE(stream.settings().flipX);
    child<QCheckBox>(controller, "checkBox_flipY")->click();
    EXPECT_TRUE(stream.settings().flipY);
}

// Nothing a user does with the spin boxes writes a spacing or a size of 0 or below into the stream: values
// set, typed or stepped below the minimum all end at the smallest one the panel shows.
TEST(SpacingDataController, NeverWritesZeroOrNegativeValues)
{
    enum Mode { Spacing, Dimensions };
    enum Action { Set, Type, StepDown };
    struct Row
    {
        const char* name;
        Mode mode;
        Action action;
        double value; // for Set; for Type the text below
        const char* text;
    };
    // 0.00001 is the one typed value within the range, ten times the minimum of 1e-6; a box with
    // fewer than five decimals would round it to 0.
    const Row rows[] = {
        {"set 0 in spacing mode", Spacing, Set, 0.0, ""},
        {"set -5 in spacing mode", Spacing, Set, -5.0, ""},
        {"set 0 in dimensions mode", Dimensions, Set, 0.0, ""},
        {"type 0 in spacing mode", Spacing, Type, 0, "0"},
        {"type -1 in dimensions mode", Dimensions, Type, 0, "-1"},
        {"type 0.00001 in spacing mode", Spacing, Type, 0, "0.00001"},
        {"step below the minimum in spacing mode", Spacing, StepDown, 0, ""},
        {"step below the minimum in dimensions mode", Dimensions, StepDown, 0, ""},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // A fresh stream and panel for each row, so that no row starts from the value or mode the
        // previous one left.
        SpacingAttachedImageStream stream(nullptr);
        SpacingAttachedImageStreamDataController controller(&stream);
        controller.init();
        if (row.mode == Dimensions)
            child<QRadioButton>(controller, "radioButton_depth")->click();
        auto* x = child<QDoubleSpinBox>(controller, "doubleSpinBox_x");
        switch (row.action)
        {
        case Set: x->setValue(row.value); break;
        case Type:
        {
            QLineEdit* edit = x->findChild<QLineEdit*>();
            ASSERT_NE(edit, nullptr);
            edit->selectAll();
            edit->setText(QString::fromUtf8(row.text) + " mm");
            x->interpretText();
            break;
        }
        // Without a lower bound the 20 steps would end at 50 - 100 = -50 or at 1 - 4 = -3. The box
        // stops at its minimum, and the remaining steps change nothing.
        case StepDown:
            for (int i = 0; i < 20; ++i) // 50 mm in steps of 5, 1 mm in steps of 0.2: past 0 either way
                x->stepDown();
            break;
        }
        const SpacingAttachedImageStream::Settings s = stream.settings();
        // The reference points into s, so the settings have to be held in a named copy for as long
        // as pair is used.
        const Eigen::Vector2d& pair = row.mode == Spacing ? s.spacing : s.dimensions;
        // No row expects a particular number, since a text the box does not accept may also leave
        // the earlier value standing. What counts is that the result is positive and the same in
        // stream and panel.
        EXPECT_GT(pair.x(), 0.0);
        EXPECT_GT(x->value(), 0.0);
        EXPECT_EQ(pair.x(), x->value()) << "the stream holds what the panel shows";
    }
}

TEST(SpacingDataController, ThroughTheControllerFactory)
{
    const StreamAlgorithmControllerFactory factory;
    SpacingAttachedImageStream spacing(nullptr);
    ScriptedImageStream plain("plain");
    // Looks for the exact name under which the factory lists this panel; a changed menu path or
    // label has to be changed here as well.
    const auto fits = [&](const DataList& list) {
        const std::vector<std::string> names = factory.compatibleDataControllers(list);
        return std::find(names.begin(), names.end(), "Stream;Attach Spacing Information") != names.end();
    };
    EXPECT_TRUE(fits(DataList{&spacing}));
    // Also an image stream, but not a spacing stream: the factory has to go by the concrete type.
    EXPECT_FALSE(fits(DataList{&plain}));
    // The panel edits one stream, so a list of two is refused even when both entries are the same
    // one.
    EXPECT_FALSE(fits(DataList{&spacing, &spacing}));
}

VELTRANO_GUI_TEST_MAIN()
