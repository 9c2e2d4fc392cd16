// A suite over everything the plug-in and the host register: the plug-in loaded once, settings and working folder
// of the suite's own, and the data lists a user would select for the algorithms.
#pragma once

#include "Host/algorithm/AlgorithmFactory.h"
#include "Host/config/GlobalSettings.h"
#include "Host/data/DataList.h"
#include "Host/image/SharedImageSet.h"
#include "Host/plugin/PluginBase.h"
#include "Host/registry/StandInProcessing.h"
#include "Stream/igtl/Connection.h"
#include "Stream/igtl/IgtlImageOutStream.h"
#include "Stream/plugin/StreamPlugin.h"
#include "Stream/sources/FakeImageStream.h"
#include "Stream/sources/FakePolyDataStream.h"
#include "Stream/sources/FakeTrackingStream.h"
#include "Stream/video/VideoFileStream.h"
#include "tests/video/support/TestCamera.h"

#include <QDir>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace Veltrano::Testing
{
    // Nothing, each kind of stream (one with a modality), a stream with an out-stream, an OpenIGTLink connection
    // alone and with a stream, an image set.
    struct PluginInputs
    {
        FakeImageStream image{64, 48, 1, 1};
        FakeImageStream ultrasound{64, 48, 1, 1};
        IGTL::Connection connection{"Plug-in suite", "127.0.0.1", 0, true, true, false};
        IGTL::IgtlImageOutStream outStream{connection, "Image"};
        FakeTrackingStream tracking{"tracker"};
        FakePolyDataStream polyData;
        VideoFileStream videoFile;
        std::unique_ptr<TestCameraStream> camera;
        SharedImageSet images;

        PluginInputs()
        {
            ultrasound.m_modality = Data::MODALITY_ULTRASOUND;
            Device device;
            device.name = "Scripted camera";
            device.uniqueId = "plugin-suite-0";
            device.formats = {makeFormat(0, 64, 48, 30)};
            camera = std::make_unique<TestCameraStream>(device);
            camera->setFormat(0);
            images.add(std::make_shared<SharedImage>(ImageDescriptor(PixelType::UByte, 8, 8)));
        }

        std::vector<DataList> lists()
        {
            const std::vector<std::vector<Data*>> items{
                {},           {&image},      {&tracking}, {&polyData},   {&image, &tracking},    {&videoFile},
                {camera.get()}, {&images},   {&ultrasound}, {&image, &outStream}, {&connection}, {&connection, &image}};
            std::vector<DataList> out;
            for (const std::vector<Data*>& list : items)
            {
                out.emplace_back();
                for (Data* item : list)
                    out.back().add(item);
            }
            return out;
        }

        // The first of the lists an algorithm accepts; none when it accepts none.
        static const DataList* firstFit(const AlgorithmFactory::Descriptor& d, const std::vector<DataList>& lists)
        {
            for (const DataList& list : lists)
                if (d.compatibilityTest && d.compatibilityTest(list))
                    return &list;
            return nullptr;
        }
    };

    class PluginSuite : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite()
        {
            s_settings = new QTemporaryDir();
            GlobalSettings::setLocation(s_settings->path().toStdString());
            // A text setting given a file name as its value writes there (a template matcher saves its templates
            // with its configuration): into a folder of the suite's own, not where it runs.
            s_previousFolder = new QString(QDir::currentPath());
            s_folder = new QTemporaryDir();
            ASSERT_TRUE(QDir::setCurrent(s_folder->path()));
            s_plugin = veltranoCreatePlugin();
            ASSERT_EQ(s_plugin->init(), 0);
            registerStandInProcessing();
            s_inputs = new PluginInputs();
        }

        static void TearDownTestSuite()
        {
            delete s_inputs;
            GlobalSettings::setLocation("");
            delete s_settings;
            QDir::setCurrent(*s_previousFolder);
            delete s_previousFolder;
            delete s_folder;
        }

        static inline QTemporaryDir* s_settings = nullptr;
        static inline QTemporaryDir* s_folder = nullptr;
        static inline QString* s_previousFolder = nullptr;
        static inline PluginBase* s_plugin = nullptr;
        static inline PluginInputs* s_inputs = nullptr;
    };
}
