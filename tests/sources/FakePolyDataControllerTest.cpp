// The poly-data IO algorithm under the controller the plug-in's factory gives it: the generic panel offers one
// button per action, and a click reaches the running stream.
#include "Host/config/GlobalSettings.h"
#include "Host/gui/app/ApplicationController.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Stream/gui/StreamControllerBase.h"
#include "Stream/plugin/StreamAlgorithmControllerFactory.h"
#include "Stream/plugin/StreamAlgorithmFactory.h"
#include "Stream/sources/FakePolyDataStream.h"
#include "Stream/sources/FakePolyDataStreamIoAlgorithm.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest/QtTest>

using namespace Veltrano;

TEST(FakePolyDataController, FactoryPanelShowsTheFourActionsAndAddMeshAddsOne)
{
    QTemporaryDir settings;
    ASSERT_TRUE(settings.isValid());
    GlobalSettings::setLocation(settings.path().toStdString());
    ApplicationController app;
    MainWindowBase window{&app};

    StreamAlgorithmFactory algorithms;
    Algorithm* algorithm =
        window.addAlgorithm(algorithms.instantiateAlgorithm("Stream.CreateStreamIoFakePolyData", DataList()));
    ASSERT_NE(dynamic_cast<FakePolyDataStreamIoAlgorithm*>(algorithm), nullptr);
    const StreamAlgorithmControllerFactory controllers;
    auto* controller = dynamic_cast<StreamControllerBase*>(
        window.addController(std::unique_ptr<AlgorithmController>(controllers.create(algorithm))));
    ASSERT_NE(controller, nullptr);
    controller->init();

    auto* stream = dynamic_cast<FakePolyDataStream*>(controller->stream());
    ASSERT_NE(stream, nullptr);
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

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
