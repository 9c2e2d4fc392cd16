// The poly-data IO algorithm under the controller the plug-in's factory gives it: the generic panel offers one
// button per action, and a click reaches the running stream; its FPS field takes the rates the stream can give
// and shows the one it runs at.
#include "Host/config/GlobalSettings.h"
#include "Host/config/Properties.h"
#include "Host/core/LogCapture.h"
#include "Host/gui/app/ApplicationController.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Stream/gui/StreamControllerBase.h"
#include "Stream/plugin/StreamAlgorithmControllerFactory.h"
#include "Stream/plugin/StreamAlgorithmFactory.h"
#include "Stream/sources/FakePolyDataStream.h"
#include "Stream/sources/FakePolyDataStreamIoAlgorithm.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest/QtTest>

using namespace Veltrano;

namespace
{
    class FakePolyDataController : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            ASSERT_TRUE(settings.isValid());
            GlobalSettings::setLocation(settings.path().toStdString());
            algorithm = window.addAlgorithm(algorithms.instantiateAlgorithm("Stream.CreateStreamIoFakePolyData", DataList()));
            ASSERT_NE(dynamic_cast<FakePolyDataStreamIoAlgorithm*>(algorithm), nullptr);
            controller = dynamic_cast<StreamControllerBase*>(
                window.addController(std::unique_ptr<AlgorithmController>(controllers.create(algorithm))));
            ASSERT_NE(controller, nullptr);
            controller->init();
            stream = dynamic_cast<FakePolyDataStream*>(controller->stream());
            ASSERT_NE(stream, nullptr);
        }

        int fps() const
        {
            Properties record;
            stream->configuration(&record);
            int value = 0;
            record.param("fps", value);
            return value;
        }

        QTemporaryDir settings;
        ApplicationController app;
        MainWindowBase window{&app};
        StreamAlgorithmFactory algorithms;
        const StreamAlgorithmControllerFactory controllers;
        Algorithm* algorithm = nullptr;
        StreamControllerBase* controller = nullptr;
        FakePolyDataStream* stream = nullptr;
    };
}

TEST_F(FakePolyDataController, FactoryPanelShowsTheFourActionsAndAddMeshAddsOne)
{
    EXPECT_EQ(stream->currentState(), Stream::Running);
    std::vector<QString> texts;
    for (auto* b : controller->findChildren<QPushButton*>(QString(), Qt::FindDirectChildrenOnly))
        texts.push_back(b->text());
    EXPECT_EQ(texts, (std::vector<QString>{"Add mesh", "Add point cloud", "Remove mesh", "Remove point cloud"}));

    QPushButton* add = controller->findChild<QPushButton*>("addMeshButton");
    ASSERT_NE(add, nullptr);
    ASSERT_EQ(stream->numMeshes(), 1);
    QTest::mouseClick(add, Qt::LeftButton);
    EXPECT_EQ(stream->numMeshes(), 2);
    EXPECT_EQ(algorithm->status(), 0);
}

// The field had no maximum: 2000 made a period of 0 ms and a worker calling back at once. Now the field refuses more
// than 1000, and a rate above it that comes through a record is set back to 1000 (one warning), which the field shows.
TEST_F(FakePolyDataController, FpsFieldTakesWhatTheStreamGivesAndShowsTheRateItRunsAt)
{
    const auto field = [&] { return controller->findChild<QLineEdit*>("fps"); };
    ASSERT_NE(field(), nullptr);
    struct Edit
    {
        const char* text;
        int runs;
        bool refused;
    };
    // A refused value is undone, and the panel says why, naming the field and its range.
    const auto refusal = [&] { return controller->findChild<QLabel*>("refusal"); };
    ASSERT_NE(refusal(), nullptr);
    for (const Edit e : {Edit{"1000", 1000, false}, {"2000", 1000, true}, {"60", 60, false}, {"-1", 60, true},
                         {"0.5", 60, true}, {"nan", 60, true}, {"text", 60, true}, {"0", 0, false}})
    {
        SCOPED_TRACE(e.text);
        field()->setText(e.text);
        emit field()->editingFinished();
        EXPECT_EQ(fps(), e.runs);
        EXPECT_EQ(field()->text(), QString::number(e.runs));
        EXPECT_EQ(refusal()->isVisibleTo(controller), e.refused);
        if (e.refused)
        {
            EXPECT_EQ(refusal()->text(),
                      QString("FPS: \"fps\" takes a whole number from 0 to 1000, not \"%1\"").arg(e.text));
        }
    }

    LogCapture log(3);
    Properties record;
    record.setParam("fps", 2000);
    record.setParam("numMeshes", 1);
    stream->configure(&record);
    EXPECT_EQ(fps(), 1000);
    QTRY_COMPARE_WITH_TIMEOUT(field()->text(), QString("1000"), 20000);
    EXPECT_EQ(log.countContaining("'fps' 2000 is outside 0 to 1000; using 1000."), 1);
}

// A flag of the generic panel changed alone leaves the shapes as they are: the panel hands the stream a record of
// the changed key, and the stream once read a record without counts as one mesh and no point cloud.
TEST_F(FakePolyDataController, AFlagChangedAloneKeepsTheShapeCounts)
{
    LogCapture quiet(5);
    struct Counts
    {
        int meshes;
        int clouds;
    };
    for (const Counts counts : {Counts{100, 100}, Counts{0, 3}, Counts{0, 0}, Counts{7, 0}})
    {
        Properties record;
        record.setParam("numMeshes", counts.meshes);
        record.setParam("numPointClouds", counts.clouds);
        stream->configure(&record);
        ASSERT_EQ(stream->numMeshes(), counts.meshes);
        ASSERT_EQ(stream->numClouds(), counts.clouds);
        for (const char* flag : {"isMoving", "applyColors", "applyNormals"})
        {
            SCOPED_TRACE(std::to_string(counts.meshes) + " meshes, " + std::to_string(counts.clouds) +
                         " point clouds, " + flag);
            auto* box = controller->findChild<QCheckBox*>(flag);
            ASSERT_NE(box, nullptr);
            Properties before;
            stream->configuration(&before);
            box->toggle();
            Properties after;
            stream->configuration(&after);
            bool was = false;
            bool is = false;
            ASSERT_TRUE(before.param(flag, was));
            ASSERT_TRUE(after.param(flag, is));
            EXPECT_NE(was, is) << "the toggle did not reach the stream";
            EXPECT_EQ(stream->numMeshes(), counts.meshes);
            EXPECT_EQ(stream->numClouds(), counts.clouds);
            for (const std::string& key : before.params())
            {
                if (key == flag)
                    continue;
                std::string then;
                std::string now;
                before.param(key, then);
                after.param(key, now);
                EXPECT_EQ(now, then) << key;
            }
        }
    }
}

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
