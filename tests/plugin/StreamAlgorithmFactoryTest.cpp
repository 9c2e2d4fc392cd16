// The plug-in's registration table. The tables below are the single expected list of display handlers,
// algorithms and data components, in order. A row is marked present by the change that adds its class to
// StreamAlgorithmFactory; the factory must then register exactly the present rows, in table order, so that a
// missing, extra or misplaced registration fails here.
#include "Stream/plugin/StreamAlgorithmFactory.h"

#include "Stream/gui/ImageStreamDisplayHandler.h"
#include "Stream/gui/PolyDataStreamDisplayHandler.h"
#include "Stream/gui/TrackingStreamDisplayHandler.h"

#include "Host/algorithm/DataComponentFactory.h"
#include "Host/data/DataComponentBase.h"
#include "Host/gui/controller/DataDisplayHandler.h"
#include "Host/gui/controller/DataDisplayHandlerFactory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace Veltrano
{
    namespace
    {
        // One expected display handler. The id is both the text compared with the registry's list
        // and the key passed to create; the class is tested separately because an id need not
        // match its class name, as the PolyData row shows.
        struct HandlerRow
        {
            // A row with false here still counts in the table's size, but its id is left out of
            // the expected list, so a factory that registers it anyway fails.
            bool present;
            const char* id;
            // Whether a created handler is of the row's class; set together with `present`.
            std::function<bool(const DataDisplayHandler&)> isOfClass;
        };

        // One expected algorithm. The id is stored without its prefix, and the test puts "Stream."
        // in front, so "Playback" is looked for as "Stream.Playback".
        struct AlgorithmRow
        {
            bool present;
            const char* id;
            const char* menuName;
            // Compared as the plain number that the descriptor's attributes.value() returns.
            uint32_t attributes;
            bool isIoAlgorithm;
        };

        // One expected data component. It has no class predicate; the test compares the id that
        // the created component reports instead.
        struct ComponentRow
        {
            bool present;
            const char* id;
        };

        // Built on the first call and kept until the program ends, so callers may hold the
        // reference and its predicates freely.
        const std::vector<HandlerRow>& handlerRows()
        {
            static const std::vector<HandlerRow> rows = {
                {true, "Veltrano.ImageStreamDisplayHandler",
                 [](const DataDisplayHandler& h) {
                     // The pointer form of dynamic_cast yields null on a mismatch instead of
                     // throwing, so a wrong class becomes a failed expectation. A class derived
                     // from the named one would pass as well.
                     return dynamic_cast<const ImageStreamDisplayHandler*>(&h) != nullptr;
                 }},
                {true, "Veltrano.TrackingStreamDisplayHandler",
                 [](const DataDisplayHandler& h) {
                     return dynamic_cast<const TrackingStreamDisplayHandler*>(&h) != nullptr;
                 }},
                // Made by PolyDataStreamDisplayHandler; the id lacks the word Stream.
                {true, "Veltrano.PolyDataDisplayHandler",
                 [](const DataDisplayHandler& h) {
                     return dynamic_cast<const PolyDataStreamDisplayHandler*>(&h) != nullptr;
                 }},
            };
            return rows;
        }

        // Menu names exactly as registered: row 13 keeps its blank after the ";", rows 1 and 23 have one level.
        const std::vector<AlgorithmRow>& algorithmRows()
        {
            // Position matters twice: the registration test compares in this order, and the table
            // test names rows by position counted from 1. A row inserted in the middle shifts each
            // later number, so the lists 17, 22 and 10 to 25 in that test must move with it.
            static const std::vector<AlgorithmRow> rows = {
                {true, "StreamRecorder", "Record Stream", 0, false},
                {true, "MultipleStreamRecorder", "Streaming;Record Multiple Streams", 0, false},
                {true, "TrackingStreamVisualization", "Visualization;Tracking Stream Visualization", 0, false},
                {true, "PolyDataStreamVisualization", "Visualization;PolyData Stream Visualization", 0, false},
                {true, "StreamForwarder", "Streaming;Forward to OutStream", 0, false},
                {true, "ImageStreamSpacingAttacher", "Streaming;Attach Spacing Information", 0, false},
                {true, "StreamAlgorithmExecutor", "Streaming;Execute Stream Algorithm", 0, false},
                {true, "ImageTemplateMatching", "Streaming;Image Template Matching", 0, false},
                {true, "LiveStreamingAlgorithm", "Streaming;Live Streaming Algorithm", 0, false},
                {true, "CreateStreamIoFakeImage", "IO;Streaming;Fake Image Stream", 0, true},
                {true, "CreateStreamIoFakeTracking", "IO;Streaming;Fake Tracking Stream", 0, true},
                {true, "CreateStreamIoFakePolyData", "IO;Streaming;Fake PolyData Stream", 0, true},
                {true, "CreateFakePolyDataStream", "Streaming; Fake PolyData Stream", 0, false},
                {true, "CreateRemoteVideoStream", "IO;Streaming;Remote Video Stream", 0, true},
                {true, "StreamToVideo", "Streaming;Record Stream to Video", 0, false},
                {true, "RemoveImageStreamModality", "Streaming;Remove Image Stream Modality", 0, false},
                {true, "TrackingStreamProperties", "Streaming;Tracking Stream Properties", 4, false},
                {true, "SetImageStreamModality", "Streaming;Set Image Stream Modality", 0, false},
                {true, "Playback", "Streaming;Playback", 0, false},
                {true, "VideoCameraStreamPropertiesInspector", "Streaming;Camera Settings", 0, false},
                {true, "VideoStreamExtraction", "Streaming;Extract selection to image set", 0, false},
                {true, "VideoStreamIoFile", "IO;Streaming;Video File Stream", 4, true},
                // Not an IO algorithm, although its id and name say IO.
                {true, "IgtlCreateDataIo", "IGTLink Data IO", 0, false},
                {true, "IgtlConnectionIo", "IO;Streaming;IGTLink Connection", 0, true},
                {true, "VideoStreamIoDevice", "IO;Streaming;Video Camera Stream", 0, true},
            };
            return rows;
        }

        // The order here is the order expected at the tail of the component registry, after
        // whatever the host has put there.
        const std::vector<ComponentRow>& componentRows()
        {
            static const std::vector<ComponentRow> rows = {
                {true, "InstrumentCalibrationDataComponent"},
                {true, "TrackingStreamDisplayOptions"},
                {true, "PolyDataStreamDisplayOptions"},
            };
            return rows;
        }

        // One descriptor's fields in a form that compares and prints as a whole.
        std::string describe(const std::string& id, const std::string& name, uint32_t attributes, bool io)
        {
            // Row 22 becomes "Stream.VideoStreamIoFile | IO;Streaming;Video File Stream | 4 | io".
            // A mismatch in one field therefore shows the whole descriptor in the failure message.
            return id + " | " + name + " | " + std::to_string(attributes) + (io ? " | io" : " | plain");
        }
    } // namespace

    // Guards the expected table itself against an edit that breaks it while marking a row.
    TEST(StreamAlgorithmFactoryTest, TheExpectedTableIsComplete)
    {
        // The sizes are written out so that a row lost or added by accident fails at once. These
        // are assertions, so the row checks below do not run on a table of the wrong length.
        ASSERT_EQ(handlerRows().size(), 3u);
        ASSERT_EQ(algorithmRows().size(), 25u);
        ASSERT_EQ(componentRows().size(), 3u);

        std::set<std::string> ids;
        std::vector<int> withAttributes;
        std::vector<int> io;
        // Row numbers are collected as i + 1 to match the numbering used in the table's comments:
        // index 16 is reported as row 17.
        for (size_t i = 0; i < algorithmRows().size(); ++i)
        {
            const AlgorithmRow& row = algorithmRows()[i];
            // insert returns false in second when the id is already in the set, so a duplicated
            // row is reported under its own id.
            EXPECT_TRUE(ids.insert(row.id).second) << row.id;
            if (row.attributes != 0)
                withAttributes.push_back(static_cast<int>(i + 1));
            if (row.isIoAlgorithm)
                io.push_back(static_cast<int>(i + 1));
        }
        // Row 17 is TrackingStreamProperties and row 22 is VideoStreamIoFile; the other rows must
        // keep 0.
        EXPECT_EQ(withAttributes, (std::vector<int>{17, 22}));
        // Row 23 is left out on purpose of the flag: IgtlCreateDataIo sits between IO rows but is
        // expected to be plain.
        EXPECT_EQ(io, (std::vector<int>{10, 11, 12, 14, 22, 24, 25}));
        // An empty std::function converts to false. The two must agree in both directions: a
        // present row without a predicate fails, and so does an absent row that has one.
        for (const HandlerRow& row : handlerRows())
            EXPECT_EQ(row.present, static_cast<bool>(row.isOfClass)) << row.id << ": a present row names its class";
    }

    TEST(StreamAlgorithmFactoryTest, RegistersExactlyThePresentRowsInTableOrder)
    {
        // Built before the handler and component checks further down, which read process-wide
        // registries rather than this object.
        StreamAlgorithmFactory factory;
        EXPECT_EQ(factory.name(), "Stream");

        std::vector<std::string> expected;
        for (const AlgorithmRow& row : algorithmRows())
            if (row.present)
                expected.push_back(
                    describe(std::string("Stream.") + row.id, row.menuName, row.attributes, row.isIoAlgorithm));
        std::vector<std::string> actual;
        // Descriptors are taken in the order the factory returns them, without sorting, so the
        // later comparison also catches two swapped entries.
        for (const AlgorithmFactory::Descriptor& d : factory.algorithmDescriptors())
        {
            actual.push_back(describe(d.id, d.name, d.attributes.value(), d.isIoAlgorithm));
            // Only the presence of the two callbacks is checked; neither is called here, so no
            // algorithm is created.
            EXPECT_TRUE(d.creator) << d.id;
            EXPECT_TRUE(d.compatibilityTest) << d.id;
        }
        EXPECT_EQ(actual, expected);

        // Only this factory registers with the process-wide factories in this program.
        std::vector<std::string> expectedHandlers;
        for (const HandlerRow& row : handlerRows())
            if (row.present)
                expectedHandlers.push_back(row.id);
        const std::vector<std::string> handlers = DataDisplayHandlerFactory::ids();
        EXPECT_EQ(handlers, expectedHandlers);
        // The equality above already rules this id out while the table is right. This line still
        // fails if both the factory and the table were changed to the id that the class name
        // suggests.
        EXPECT_EQ(std::count(handlers.begin(), handlers.end(), "Veltrano.PolyDataStreamDisplayHandler"), 0);
        for (const HandlerRow& row : handlerRows())
        {
            if (!row.present)
                continue;
            // Adds the row's id to failures in this pass, since the checks below do not name the
            // row themselves.
            SCOPED_TRACE(row.id);
            std::unique_ptr<DataDisplayHandler> handler = DataDisplayHandlerFactory::create(row.id);
            // Has to be an assertion because the next line dereferences the handler.
            ASSERT_NE(handler, nullptr);
            EXPECT_TRUE(row.isOfClass(*handler));
        }

        std::vector<std::string> expectedComponents;
        for (const ComponentRow& row : componentRows())
            if (row.present)
                expectedComponents.push_back(row.id);
        // The host registers its own components first, so stored records can be rebuilt; the plug-in's follow.
        const std::vector<std::string> components = DataComponentFactory::get().ids();
        // Guards the subtraction below: with fewer registered components than expected, the start
        // iterator would lie before begin, which is undefined behaviour.
        ASSERT_GE(components.size(), expectedComponents.size());
        // Compares only the last entries. With ten registered and three expected, positions 7, 8
        // and 9 are copied and must equal the table in order.
        EXPECT_EQ(std::vector<std::string>(components.end() - static_cast<std::ptrdiff_t>(expectedComponents.size()),
                                           components.end()),
                  expectedComponents);
        for (const ComponentRow& row : componentRows())
        {
            if (!row.present)
                continue;
            SCOPED_TRACE(row.id);
            // Both instances are held at the same time. If the first were destroyed before the
            // second was made, the allocator could reuse its address and the comparison would mean
            // nothing.
            std::unique_ptr<DataComponentBase> first = DataComponentFactory::get().create(row.id);
            std::unique_ptr<DataComponentBase> second = DataComponentFactory::get().create(row.id);
            ASSERT_NE(first, nullptr);
            EXPECT_NE(first.get(), second.get()) << "every call makes a fresh instance";
            // Ties the registry key to the component's own id, so a creator registered under
            // another component's key fails.
            EXPECT_EQ(first->id(), row.id);
        }
    }
} // namespace Veltrano
