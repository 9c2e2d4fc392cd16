// The annotation factory's rows as the host's data model shows them: description, icon and badges for each
// stream class, kind, state and modality, as one table. The streams are put into their states directly (they
// never open), so every row is exact and no thread runs.
#include "Stream/plugin/StreamDataAnnotationFactory.h"

#include "Host/data/Data.h"
#include "Host/image/SharedImageSet.h"
#include "Stream/core/ImageOutStream.h"
#include "Stream/core/ImageStream.h"
#include "Stream/core/OutputConnection.h"
#include "Stream/core/PolyDataStream.h"
#include "Stream/core/TrackingOutStream.h"
#include "Stream/core/TrackingStream.h"
#include "Stream/sources/PlaybackImageStream.h"
#include "Stream/video/VideoCameraStream.h"
#include "Stream/video/VideoFileStream.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Veltrano
{
    namespace
    {
        // A stream class put into any state without running a transition; Closed again before it goes.
        template <typename Base> class Posed : public Base
        {
        public:
            // Forwards whatever the base constructor takes, so one wrapper serves streams built
            // from a name alone and out-streams built from a connection and a name.
            template <typename... Args> explicit Posed(Args&&... args) : Base(std::forward<Args>(args)...) {}
            // A derived destructor runs before those of its bases, so Base is already Closed when
            // its own destructor starts. The Base:: qualifier is needed because a name from a
            // dependent template base is not found by plain lookup.
            ~Posed() override { Base::changeState(Stream::Closed); }
            // Makes the state change callable from outside through changeState, so no open, start
            // or stop hook is called from here.
            void pose(Stream::State state) { Base::changeState(state); }
        };

        // Gives a stream class trivial hooks so that it can be instantiated without a real source.
        // It goes inside Posed, as in Posed<Idle<ImageStream>>; the out-streams, playback stream
        // and video file stream are used without it.
        template <typename Base> class Idle : public Base
        {
        public:
            using Base::Base;

        protected:
            bool openImpl() override { return true; }
            bool closeImpl() override { return true; }
            bool startImpl() override { return true; }
            bool stopImpl() override { return true; }
            // An empty optional, so no further call is asked for.
            Stream::NextCall doWork() override { return std::nullopt; }
        };

        // The least an out-stream needs in order to be constructed. It accepts each data kind and
        // transfers nothing.
        class NullConnection : public OutputConnection
        {
        public:
            bool openConnection() override { return true; }
            bool closeConnection() override { return true; }
            // Stays false even after openConnection has returned true, so the Open and Running
            // badges expected for out-streams must come from the posed state, not from the
            // connection.
            bool isConnected() const override { return false; }
            bool isCompatible(Data::Kind) const override { return true; }
        };

        // A camera stream put into any state; its ImageStream part is a virtual base, built here.
        class PosedCamera : public VideoCameraStream
        {
        public:
            // The most derived class initialises a virtual base, so the name given to ImageStream
            // here is the one that counts. Posed and Idle initialise only their direct base and
            // could not pass a name to it, which is why the camera has a class of its own.
            PosedCamera() : ImageStream("camera"), VideoCameraStream("camera") {}
            ~PosedCamera() override { changeState(Stream::Closed); }
            void pose(Stream::State state) { changeState(state); }

        protected:
            bool openImpl() override { return true; }
            bool closeImpl() override { return true; }
            bool startImpl() override { return true; }
            bool stopImpl() override { return true; }
            Stream::NextCall doWork() override { return std::nullopt; }
        };

        // Counterpart of imageStream for the camera class. Its rows show that neither the kind nor
        // the state changes the camera's icon, while the modality still adds a badge.
        std::unique_ptr<Data> cameraStream(Stream::State state, int modality, Data::Kind kind)
        {
            auto stream = std::make_unique<PosedCamera>();
            stream->pose(state);
            // Modalities are passed as plain numbers and cast here, so the tables can list them as
            // integers.
            stream->m_modality = static_cast<Data::Modality>(modality);
            stream->setKind(kind);
            return stream;
        }

        using Attributes = std::vector<DataAnnotationFactory::DataAttribute>;

        // One item and what the factory must say about it. The item is made by a function, so
        // listing the rows builds no stream, and each test gets its own instance when it reaches
        // the row.
        struct Row
        {
            const char* item;
            std::function<std::unique_ptr<Data>()> make;
            std::string description;
            // Empty where the factory is expected to give no icon, as for the two out-streams.
            std::string icon;
            // Compared by index, so order counts: the state badge comes first and the modality
            // badge, if there is one, second.
            Attributes attributes;
        };

        // Shared by the out-stream rows. It has static storage, so it outlasts each stream
        // constructed with it.
        NullConnection g_connection;

        // The kind defaults to a plain image; passing KIND_VOLUME changes the expected icon to
        // IconVolumeStream.png but not the description.
        std::unique_ptr<Data> imageStream(Stream::State state, int modality, Data::Kind kind = Data::KIND_IMAGE)
        {
            auto stream = std::make_unique<Posed<Idle<ImageStream>>>("image");
            stream->pose(state);
            stream->m_modality = static_cast<Data::Modality>(modality);
            stream->setKind(kind);
            return stream;
        }

        // For rows where only class and state matter. The caller adds Idle to the type argument
        // when the class needs its hooks filled in.
        template <typename S> std::unique_ptr<Data> posed(Stream::State state)
        {
            auto stream = std::make_unique<Posed<S>>("stream");
            stream->pose(state);
            return stream;
        }

        // Separate from posed because the constructor takes the connection before the name.
        template <typename S> std::unique_ptr<Data> outStream(Stream::State state)
        {
            auto stream = std::make_unique<Posed<S>>(g_connection, "out");
            stream->pose(state);
            return stream;
        }

        // Running, Open, Closed and Paused each have a badge of their own.
        const DataAnnotationFactory::DataAttribute kRunning{"AttributeStreamRunning.png", "Stream Running"};
        const DataAnnotationFactory::DataAttribute kOpen{"AttributeStreamOpen.png", "Stream Open"};
        const DataAnnotationFactory::DataAttribute kClosed{"AttributeStreamClosed.png", "Stream Closed"};
        const DataAnnotationFactory::DataAttribute kPaused{"AttributeStreamPaused.png", "Stream Paused"};
        // Shared by the six states between the settled ones, which therefore look alike to the
        // user.
        const DataAnnotationFactory::DataAttribute kTransition{"AttributeStreamTransition.png", "Stream In Transition"};

        // Builds the whole table anew on each call: eleven written rows, then six transitional
        // states, three modalities without a badge and six with one, 26 in all. Generated rows
        // share a label, so the index in the failure trace tells them apart: 11 is Opening, 13 is
        // Pausing and 20 is modality 1.
        std::vector<Row> rows()
        {
            std::vector<Row> out = {
                {"a Data that is not a stream", [] { return std::make_unique<Data>("plain"); }, "", "", {}},
                {"playback image stream, Open",
                 [] {
                     // Static, so the recording outlives the stream that leaves this lambda; it is
                     // made once and serves both tests.
                     static SharedImageSet recording("recording");
                     auto stream = std::make_unique<PlaybackImageStream>(recording);
                     // This row is really opened instead of posed. Waiting for the result keeps
                     // the expected Open badge from depending on timing.
                     stream->openAsync().wait();
                     return std::unique_ptr<Data>(std::move(stream));
                 },
                 "Playback Stream",
                 "IconImageStream.png",
                 {kOpen}},
                {"image stream, Running, modality 4",
                 [] { return imageStream(Stream::Running, 4); },
                 "Image Stream",
                 "IconImageStream.png",
                 {kRunning, {"AttributeModalityUS.png", "Ultrasound"}}},
                {"image stream of kind 6, modality 0",
                 [] { return imageStream(Stream::Open, 0, Data::KIND_VOLUME); },
                 "Image Stream",
                 "IconVolumeStream.png",
                 {kOpen}},
                {"tracking stream, Closed",
                 [] { return posed<Idle<TrackingStream>>(Stream::Closed); },
                 "Tracking Stream",
                 "IconTrackingStream.png",
                 {kClosed}},
                {"image out-stream",
                 [] { return outStream<ImageOutStream>(Stream::Open); },
                 "Image OutStream",
                 "",
                 {kOpen}},
                {"tracking out-stream",
                 [] { return outStream<TrackingOutStream>(Stream::Running); },
                 "Tracking OutStream",
                 "",
                 {kRunning}},
                {"camera stream, Running, a volume of modality 4",
                 [] { return cameraStream(Stream::Running, 4, Data::KIND_VOLUME); },
                 "Video Camera Stream",
                 ":/VideoStreamIcon.png",
                 {kRunning, {"AttributeModalityUS.png", "Ultrasound"}}},
                {"camera stream, Closed",
                 [] { return cameraStream(Stream::Closed, 0, Data::KIND_IMAGE); },
                 "Video Camera Stream",
                 ":/VideoStreamIcon.png",
                 {kClosed}},
                {"video file stream, Closed, a volume",
                 [] {
                     // Neither posed nor opened, so the row also pins Closed as the state of a new
                     // stream. The volume kind is set to show that the video icon takes precedence
                     // over IconVolumeStream.png.
                     auto stream = std::make_unique<VideoFileStream>();
                     stream->setKind(Data::KIND_VOLUME);
                     return std::unique_ptr<Data>(std::move(stream));
                 },
                 "Video File Stream",
                 ":/VideoStreamIcon.png",
                 {kClosed}},
                {"poly-data stream, Paused",
                 [] { return posed<Idle<PolyDataStream>>(Stream::Paused); },
                 "PolyData Stream",
                 "IconPolyDataStream.png",
                 {kPaused}},
            };
            // The state is captured by value because the lambda runs only after this function has
            // returned. Each of these rows expects the one shared transition badge and, with
            // modality 0, no second one.
            for (Stream::State state : {Stream::Opening, Stream::Starting, Stream::Pausing, Stream::Resuming,
                                        Stream::Stopping, Stream::Closing})
                out.push_back({"image stream in a transitional state",
                               [state] { return imageStream(state, 0); },
                               "Image Stream",
                               "IconImageStream.png",
                               {kTransition}});
            // Modalities without a badge.
            for (int modality : {5, 7, 10})
                out.push_back({"image stream with a modality without badge",
                               [modality] { return imageStream(Stream::Running, modality); },
                               "Image Stream",
                               "IconImageStream.png",
                               {kRunning}});
            // Every modality with a badge, in the factory's words.
            const std::vector<std::pair<int, DataAnnotationFactory::DataAttribute>> badges = {
                {1, {"AttributeModalityXR.png", "X-Ray"}},      {2, {"AttributeModalityCT.png", "Computed Tomography"}},
                {3, {"AttributeModalityMR.png", "MRI"}},        {6, {"AttributeModalityNM.png", "Nuclear Medicine"}},
                {8, {"AttributeModalityLAB.png", "Label Map"}}, {9, {"AttributeModalityDIS.png", "Distance Map"}},
            };
            // A structured binding cannot be captured directly in C++17, hence the copy into m.
            // Modality 4 is missing from the list because two written rows above already cover it.
            // Paused is used here, so modality 1 expects the Paused badge followed by X-Ray.
            for (const auto& [modality, badge] : badges)
                out.push_back({"image stream with a badged modality",
                               [m = modality] { return imageStream(Stream::Paused, m); },
                               "Image Stream",
                               "IconImageStream.png",
                               {kPaused, badge}});
            return out;
        }
    } // namespace

    TEST(StreamDataAnnotationFactoryTest, DescriptionIconAndAttributesPerRow)
    {
        const StreamDataAnnotationFactory factory;
        int index = 0;
        for (const Row& row : rows())
        {
            // The number is needed because labels repeat among the generated rows.
            SCOPED_TRACE(std::to_string(index++) + ": " + row.item);
            std::unique_ptr<Data> item = row.make();
            EXPECT_EQ(factory.dataDescription(*item), row.description);
            EXPECT_EQ(factory.dataIconPath(*item), row.icon);
            const Attributes attributes = factory.dataAttributes(*item);
            // Guards the indexing below. As an assertion it also ends the test, so rows after a
            // wrong badge count are not checked in that run.
            ASSERT_EQ(attributes.size(), row.attributes.size());
            for (size_t i = 0; i < attributes.size(); ++i)
            {
                // Path and text are compared separately, so a failure says which of the two is
                // wrong.
                EXPECT_EQ(attributes[i].iconPath, row.attributes[i].iconPath);
                EXPECT_EQ(attributes[i].text, row.attributes[i].text);
            }
        }
    }

    TEST(StreamDataAnnotationFactoryTest, CreatesNoAnnotations)
    {
        const StreamDataAnnotationFactory factory;
        for (const Row& row : rows())
        {
            SCOPED_TRACE(row.item);
            std::unique_ptr<Data> item = row.make();
            // Each name is tried on each row, including the Data that is not a stream, so no
            // combination of name and item may yield an annotation.
            for (const char* name : {"", "Stream", "Label", "Veltrano.Annotation"})
                EXPECT_EQ(factory.createDataAnnotation(name, *item), nullptr);
            EXPECT_TRUE(factory.compatibleDataAnnotations(*item).empty());
            // The raw pointer is only lent; item keeps ownership and frees the stream at the end
            // of the pass.
            EXPECT_EQ(factory.cloneData(item.get()), nullptr);
        }
    }
} // namespace Veltrano
