// Shared set-up of the recorder panel tests: the recorder algorithms created through a factory (so the main
// window knows which data they are open on), their panels made by the plug-in's controller factory and placed
// in a main window, test streams that emit numbered frames from a thread of their own, and widget lookup.
#pragma once

#include "tests/core/ImageStreamTestSupport.h"
#include "tests/core/TestTrackingStream.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/recording/RecordingTestSupport.h"

#include "Host/algorithm/AlgorithmFactory.h"
#include "Host/config/GlobalSettings.h"
#include "Host/gui/QtHelpers.h"
#include "Host/gui/app/DataModel.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Host/gui/controller/AlgorithmController.h"
#include "Host/image/SharedImageSet.h"
#include "Host/image/TypedImage.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/core/TrackingStreamData.h"
#include "Stream/plugin/StreamAlgorithmControllerFactory.h"
#include "Stream/recording/MultipleStreamRecorderAlgorithm.h"
#include "Stream/recording/StreamRecorderAlgorithm.h"

#include <QWidget>

#include <cstring>
#include <memory>
#include <thread>

namespace Veltrano::Testing
{
    class RecorderFactory : public AlgorithmFactory
    {
    public:
        RecorderFactory() : AlgorithmFactory("Test")
        {
            registerAlgorithm<StreamRecorderAlgorithm>("StreamRecorder", "Record Stream", {}, std::nullopt);
            registerAlgorithm<MultipleStreamRecorderAlgorithm>("MultipleStreamRecorder",
                                                               "Streaming;Record Multiple Streams", {}, std::nullopt);
        }
    };

    // An image frame whose first four bytes hold n; 16-bit pixels when asked.
    inline std::shared_ptr<ImageStreamData> numberedFrame(Stream& stream, uint32_t n, bool sixteenBit = false)
    {
        std::unique_ptr<MemImage> mem;
        if (sixteenBit)
            mem = std::make_unique<TypedImage<unsigned short>>(16, 8, 1, 1);
        else
            mem = std::make_unique<TypedImage<unsigned char>>(16, 8, 1, 1);
        std::memset(mem->rawPointer(), 0, mem->storageSize());
        std::memcpy(mem->rawPointer(), &n, 4);
        SharedImageSet set;
        set.add(std::make_shared<SharedImage>(std::move(mem)));
        auto frame = std::make_shared<ImageStreamData>(&stream, std::move(set));
        frame->setTimestampArrival(uint64_t(1000) + n * 33u);
        frame->setTimestampDevice(uint64_t(1000) + n * 33u);
        return frame;
    }

    // Emits frames first..first+count-1 from a thread of its own and waits for it.
    inline void emitImages(ScriptedImageStream& stream, int count, uint32_t first = 0, bool sixteenBit = false)
    {
        std::thread worker([&] {
            for (int i = 0; i < count; ++i)
                stream.emitFrame(numberedFrame(stream, first + static_cast<uint32_t>(i), sixteenBit));
        });
        worker.join();
    }

    // One tracking frame per entry of `statuses`, each holding the instrument `id` with that status, emitted
    // from a thread of its own.
    inline std::shared_ptr<TrackingStreamData> trackingFrame(TrackingStream& stream, const std::string& id,
                                                             int32_t status)
    {
        TrackingInstrument instrument(TrackerID(id, "m", id), true);
        instrument.quality = 1.0;
        instrument.status = status;
        return std::make_shared<TrackingStreamData>(&stream, std::vector<TrackingInstrument>{instrument});
    }

    inline void emitTracking(TestTrackingStream& stream, int count, const std::string& id = "trk-1")
    {
        std::thread worker([&] {
            for (int i = 0; i < count; ++i)
                stream.signalStreamData.emitSignal(trackingFrame(stream, id, 0));
        });
        worker.join();
    }

    template <typename Widget>
    Widget* child(QWidget* panel, const char* name)
    {
        Widget* widget = panel->findChild<Widget*>(name);
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }

    // Settings, saves and a main window per test. The streams are members declared before the window, so they
    // outlive the recorders the window's algorithms hold on them.
    class RecorderPanelFixture : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            GlobalSettings::setLocation(m_settings.path());
            QtHelpers::resetDialogs();
        }
        void TearDown() override
        {
            window.reset();
            QtHelpers::resetDialogs();
            GlobalSettings::setLocation("");
        }

        // Creates the algorithm on the data, places it and its panel in the window and initialises the panel.
        // `prepare` runs before the panel exists. Saving is off and goes to the test's directory.
        template <typename Algorithm, typename Panel, typename Prepare>
        std::pair<Algorithm*, Panel*> place(const std::string& id, const DataList& data, Prepare prepare)
        {
            auto* algorithm = dynamic_cast<Algorithm*>(window->addAlgorithm(factory.instantiateAlgorithm(id, data)));
            EXPECT_NE(algorithm, nullptr);
            if (!algorithm)
                return {nullptr, nullptr};
            prepare(*algorithm);
            std::unique_ptr<AlgorithmController> controller(controllerFactory.create(algorithm));
            auto* panel = dynamic_cast<Panel*>(controller.get());
            EXPECT_NE(panel, nullptr);
            window->addController(std::move(controller));
            if (panel)
                panel->init();
            return {algorithm, panel};
        }

        size_t modelSize() const { return window->dataModel().items().size(); }

        TempDir m_settings{"settings"};
        TempDir saves{"saves"};
        RecorderFactory factory;
        StreamAlgorithmControllerFactory controllerFactory;
        ScriptedImageStream image{"Image"};
        ScriptedImageStream secondImage{"Second image"};
        TestTrackingStream tracking;
        std::unique_ptr<MainWindowBase> window = std::make_unique<MainWindowBase>();
    };
} // namespace Veltrano::Testing
