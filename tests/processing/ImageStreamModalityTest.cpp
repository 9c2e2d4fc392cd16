// The set and remove modality algorithms: compatibility by list, compute on the streams' atomic modality, the
// "modality" choice parameter, and its editor in the generic algorithm panel.
#include "Stream/processing/RemoveImageStreamModalityAlgorithm.h"
#include "Stream/processing/SetImageStreamModalityAlgorithm.h"

#include "Host/config/Properties.h"
#include "Host/data/DataList.h"
#include "Host/gui/controller/DefaultAlgorithmController.h"
#include "Host/gui/widget/PropertiesWidget.h"
#include "Host/image/SharedImageSet.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/plugin/StreamAlgorithmControllerFactory.h"
#include "tests/core/ImageStreamTestSupport.h"
#include "tests/core/TestTrackingStream.h"
#include "tests/gui/GuiTestSupport.h"

#include <QComboBox>

#include <gtest/gtest.h>

using namespace Veltrano;
using namespace Veltrano::Testing;

// Each row goes through both algorithms' createCompatible twice, without and with an out-pointer,
// and the answers must agree. By the rows, setting is offered when no listed stream has a
// modality, removing as soon as one has: {none1, us} has modalities 0 and 4 and gives false for
// set, true for remove. A stream of another kind or a null entry makes the list unusable for both,
// even next to a suitable image stream.
TEST(ImageStreamModality, Compatibility)
{
    ScriptedImageStream none1("A"), none2("B"), us("C");
    us.m_modality = Data::MODALITY_ULTRASOUND;
    TestTrackingStream tracking;
    struct Row
    {
        const char* name;
        DataList list;
        bool set;
        bool remove;
    };
    const std::vector<Row> rows = {
        {"two image streams without modality", {&none1, &none2}, true, false},
        {"one ultrasound stream", {&us}, false, true},
        {"modalities 0 and 4", {&none1, &us}, false, true},
        {"an image and a tracking stream", {&none1, &tracking}, false, false},
        {"a null entry", {&us, nullptr}, false, false},
        {"empty", {}, false, false},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(SetImageStreamModalityAlgorithm::createCompatible(row.list), row.set);
        EXPECT_EQ(RemoveImageStreamModalityAlgorithm::createCompatible(row.list), row.remove);
        // The pointer starts at null for both algorithms, so a non-null value afterwards can only
        // come from that call. On a refusal it must still be null. An algorithm handed out belongs
        // to the caller, and deleting null in the refused rows does nothing.
        Algorithm* created = nullptr;
        EXPECT_EQ(SetImageStreamModalityAlgorithm::createCompatible(row.list, &created), row.set);
        EXPECT_EQ(created != nullptr, row.set);
        delete created;
        created = nullptr;
        EXPECT_EQ(RemoveImageStreamModalityAlgorithm::createCompatible(row.list, &created), row.remove);
        EXPECT_EQ(created != nullptr, row.remove);
        delete created;
    }
}

// The modality is read back from the streams right after compute(), while one counter listens to
// both signals of both streams. Writing the modality must not look like new stream data or a state
// change to listeners, so the counter has to stay 0.
TEST(ImageStreamModality, ComputeWritesEveryStreamSilently)
{
    ScriptedImageStream a("A"), b("B");
    int emissions = 0;
    for (ImageStream* s : {&a, &b})
    {
        s->signalStreamData.connect([&](std::shared_ptr<const StreamData>) { ++emissions; });
        s->signalStateChanged.connect([&](Stream::StateChange) { ++emissions; });
    }
    Algorithm* created = nullptr;
    ASSERT_TRUE(SetImageStreamModalityAlgorithm::createCompatible({&a, &b}, &created));
    std::unique_ptr<Algorithm> set(created);
    Properties record;
    record.setParam("modality", 4);
    // The value goes from the record into the algorithm and reaches the streams only with
    // compute(), so configure() has to come first. The 4 in the record arrives as
    // MODALITY_ULTRASOUND.
    set->configure(&record);
    set->compute();
    EXPECT_EQ(set->status(), Algorithm::Success);
    EXPECT_EQ(a.modality(), Data::MODALITY_ULTRASOUND);
    EXPECT_EQ(b.modality(), Data::MODALITY_ULTRASOUND);
    EXPECT_EQ(emissions, 0);

    // Null entries are skipped; an empty list is status 2.
    SetImageStreamModalityAlgorithm withNull(std::vector<ImageStream*>{nullptr, &a});
    withNull.setModality(Data::MODALITY_VIDEO);
    withNull.compute();
    EXPECT_EQ(withNull.status(), 0);
    EXPECT_EQ(a.modality(), Data::MODALITY_VIDEO);
    SetImageStreamModalityAlgorithm emptySet(std::vector<ImageStream*>{});
    emptySet.compute();
    EXPECT_EQ(emptySet.status(), 2);
    RemoveImageStreamModalityAlgorithm emptyRemove(std::vector<ImageStream*>{});
    emptyRemove.compute();
    EXPECT_EQ(emptyRemove.status(), 2);

    // Removing, then a frame whose focused image is ultrasound sets it again.
    RemoveImageStreamModalityAlgorithm remove(std::vector<ImageStream*>{&a, nullptr, &b});
    remove.compute();
    EXPECT_EQ(remove.status(), 0);
    EXPECT_EQ(a.modality(), Data::MODALITY_NONE);
    EXPECT_EQ(b.modality(), Data::MODALITY_NONE);
    SharedImageSet images;
    std::shared_ptr<SharedImage> image = filledImage(4, 4, 7);
    // The stream was just reset to MODALITY_NONE, so the ultrasound value checked below can only
    // have come from this image through emitFrame(). Removal is therefore not permanent while
    // frames that carry a modality keep arriving.
    image->setModality(Data::MODALITY_ULTRASOUND);
    images.add(image);
    a.emitFrame(std::make_shared<ImageStreamData>(&a, std::move(images)));
    EXPECT_EQ(a.modality(), Data::MODALITY_ULTRASOUND);
}

// Follows the "modality" parameter out of a fresh algorithm, in through configure(), and on to the
// stream. The removing algorithm is the counterpart with nothing to configure, so its record stays
// empty.
TEST(ImageStreamModality, Configuration)
{
    ScriptedImageStream a("A");
    SetImageStreamModalityAlgorithm set(&a);
    Properties record;
    set.configuration(&record);
    // Starts at a value the parameter does not have by default, so the 0 expected below is known
    // to come from the record.
    int32_t value = -1;
    ASSERT_TRUE(record.param("modality", value));
    EXPECT_EQ(value, 0);
    EXPECT_TRUE(std::holds_alternative<int32_t>(*record.value("modality")) ||
                !std::holds_alternative<std::string>(*record.value("modality")));
    EXPECT_EQ(record.paramType("modality"), 8);
    // The two lists belong together by position: "Ultrasound" is the third label and its key is
    // the third number, 4. Label positions and keys differ from the third entry on, so a change to
    // one list needs the same change in the other.
    EXPECT_EQ(record.paramAttributes("modality"),
              (Properties::Attributes{{"values", "None, X-Ray, Ultrasound, Video, OCT, LABEL"},
                                      {"keys", "0, 1, 4, 5, 7, 8"}}));

    // A value the parameter does not offer is kept and written as it is; a record without the key keeps it.
    Properties two;
    two.setParam("modality", 2);
    set.configure(&two);
    Properties none;
    // An empty record and a null pointer must both leave the 2 set before untouched; falling back
    // to the default 0 would show in the record read next.
    set.configure(&none);
    set.configure(nullptr);
    Properties out;
    set.configuration(&out);
    ASSERT_TRUE(out.param("modality", value));
    EXPECT_EQ(value, 2);
    set.compute();
    EXPECT_EQ(static_cast<int>(a.modality()), 2);

    RemoveImageStreamModalityAlgorithm remove(&a);
    Properties removed;
    remove.configuration(&removed);
    EXPECT_TRUE(removed.params().empty());
}

// Drives the algorithm the way a user would: the panel is built from the parameter's attributes,
// an entry is chosen, compute is pressed, and the result is checked on both the algorithm and the
// stream.
TEST(ImageStreamModality, GenericPanelOffersTheSixLabels)
{
    ScriptedImageStream a("A");
    SetImageStreamModalityAlgorithm set(&a);
    StreamAlgorithmControllerFactory factory;
    std::unique_ptr<AlgorithmController> controller(factory.create(&set));
    // A non-null cast shows that the factory gave this algorithm the generic controller, so the
    // combo box must come from the parameter description alone.
    auto* panel = dynamic_cast<DefaultAlgorithmController*>(controller.get());
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->title(), "");
    EXPECT_FALSE(panel->firstFlag());
    EXPECT_TRUE(panel->secondFlag());
    panel->init();
    auto* combo = panel->findChild<QComboBox*>("modality");
    ASSERT_NE(combo, nullptr);
    QStringList labels;
    for (int i = 0; i < combo->count(); ++i)
        labels << combo->itemText(i);
    EXPECT_EQ(labels, (QStringList{"None", "X-Ray", "Ultrasound", "Video", "OCT", "LABEL"}));
    // Chosen by label because the position is not the value: "Ultrasound" is at index 2 while its
    // key is 4. A panel that passed on the index would write 2, and both checks below would fail.
    combo->setCurrentIndex(combo->findText("Ultrasound"));
    panel->pressCompute();
    EXPECT_EQ(set.modality(), Data::MODALITY_ULTRASOUND);
    EXPECT_EQ(a.modality(), Data::MODALITY_ULTRASOUND);
}

// QComboBox is a widget, and Qt needs a QApplication before any widget is made, hence the GUI
// variant of main.
VELTRANO_GUI_TEST_MAIN()
