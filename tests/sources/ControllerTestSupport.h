// Shared by the simulated-stream controller tests: a main window with its display, the algorithm created by
// id, and the controller the plug-in's controller factory gives it, placed and initialised as the host does;
// bounded waits that keep the GUI thread's event loop turning.
#pragma once

#include "tests/sources/SourcesTestSupport.h"

#include "Host/algorithm/Algorithm.h"
#include "Host/config/GlobalSettings.h"
#include "Host/gui/app/ApplicationController.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Stream/plugin/StreamAlgorithmControllerFactory.h"
#include "Stream/plugin/StreamAlgorithmFactory.h"

#include <QTemporaryDir>
#include <QtTest/QtTest>

#include <memory>
#include <string>

namespace Veltrano::SourcesTest
{
    constexpr int kGuiWaitMs = 20000;

    // Processes GUI events until the condition holds, at most 20 s; answers the condition afterwards.
    template <typename Condition>
    bool eventually(Condition condition, int timeoutMs = kGuiWaitMs)
    {
        [&] { QTRY_VERIFY_WITH_TIMEOUT(condition(), timeoutMs); }();
        return condition();
    }

    class ControllerFixture : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            ASSERT_TRUE(settingsDir.isValid());
            GlobalSettings::setLocation(settingsDir.path().toStdString());
            window.window();
        }

        // The algorithm of the id, configured with `record` (when given), in the window.
        Algorithm* makeAlgorithm(const std::string& id, const Properties* record = nullptr)
        {
            Algorithm* algorithm = window.addAlgorithm(algorithms.instantiateAlgorithm(id, DataList()));
            if (algorithm && record)
                algorithm->configure(record);
            return algorithm;
        }

        // The factory's controller for the algorithm, placed and initialised; null when the factory has none
        // of type C.
        template <typename C>
        C* place(Algorithm* algorithm)
        {
            auto* controller = dynamic_cast<C*>(
                window.addController(std::unique_ptr<AlgorithmController>(controllers.create(algorithm))));
            if (controller)
                controller->init();
            return controller;
        }

        QTemporaryDir settingsDir;
        ApplicationController app;
        MainWindowBase window{&app};
        StreamAlgorithmFactory algorithms;
        const StreamAlgorithmControllerFactory controllers;
    };
}

#define VELTRANO_CONTROLLER_TEST_MAIN()                                                                             \
    int main(int argc, char** argv)                                                                                 \
    {                                                                                                               \
        QApplication application(argc, argv);                                                                       \
        ::testing::InitGoogleTest(&argc, argv);                                                                     \
        return RUN_ALL_TESTS();                                                                                     \
    }
