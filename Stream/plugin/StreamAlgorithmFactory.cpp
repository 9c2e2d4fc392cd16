/*
 * Fills the host's tables with what the plug-in offers, all from within one constructor. Display
 * handlers and data components go to process-wide registries through two small helper templates,
 * and algorithms go to the factory's own list through the inherited registerAlgorithm. Between
 * these steps the constructor stores a callback that supplies sample streams, with which
 * algorithms can be asked what input they take. What is registered for handlers and components is
 * a creator function, so the real objects are made later, on demand. The ids and template
 * arguments used here are relied on elsewhere: the controller factory tests for the same
 * instantiations.
 */
#include "Stream/plugin/StreamAlgorithmFactory.h"

#include "Host/algorithm/DataComponentFactory.h"
#include "Host/gui/controller/DataDisplayHandlerFactory.h"
#include "Stream/gui/ImageStreamDisplayHandler.h"
#include "Stream/gui/InstrumentCalibrationDataComponent.h"
#include "Stream/gui/PolyDataStreamDisplayHandler.h"
#include "Stream/gui/PolyDataStreamDisplayOptions.h"
#include "Stream/gui/PolyDataStreamVisualizationAlgorithm.h"
#include "Stream/gui/TrackingStreamDisplayHandler.h"
#include "Stream/gui/TrackingStreamDisplayOptions.h"
#include "Stream/gui/TrackingStreamPropertiesAlgorithm.h"
#include "Stream/gui/TrackingStreamVisualizationAlgorithm.h"
#include "Stream/igtl/ConnectionIoAlgorithm.h"
#include "Stream/igtl/CreateDataIoAlgorithm.h"
#include "Stream/plugin/CreateStreamAlgorithm.h"
#include "Stream/processing/ImageStreamSpacingAttacher.h"
#include "Stream/processing/ImageTemplateMatchingAlgorithm.h"
#include "Stream/processing/RemoveImageStreamModalityAlgorithm.h"
#include "Stream/processing/SetImageStreamModalityAlgorithm.h"
#include "Stream/processing/StreamAlgorithmExecutor.h"
#include "Stream/processing/StreamForwarder.h"
#include "Stream/recording/MultipleStreamRecorderAlgorithm.h"
#include "Stream/recording/StreamRecorderAlgorithm.h"
#include "Stream/sources/FakeImageStream.h"
#include "Stream/sources/FakePolyDataStream.h"
#include "Stream/sources/FakePolyDataStreamIoAlgorithm.h"
#include "Stream/sources/FakeTrackingStream.h"
#include "Stream/sources/FakeStreamIoAlgorithms.h"
#include "Stream/sources/PlaybackAlgorithm.h"
#include "Stream/video/LiveStreamingAlgorithm.h"
#include "Stream/video/RemoteVideoStream.h"
#include "Stream/video/StreamToVideoAlgorithm.h"
#include "Stream/video/VideoCameraStreamPropertiesInspector.h"
#include "Stream/video/VideoStreamExtractionAlgorithm.h"
#include "Stream/video/VideoStreamIoAlgorithm.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Veltrano
{
    namespace
    {
        // Registers a component class under the id of a temporary default instance; every call of the creator
        // makes a fresh default instance.
        template <typename Component> void registerComponent()
        {
            // The registry is reached through its process-wide accessor, so the entry does not
            // belong to the factory object whose constructor makes it.
            DataComponentFactory& factory = DataComponentFactory::get();
            // The id comes from an instance, so the component's default constructor runs once
            // during registration and the temporary is gone at the end of this statement. A
            // component registered this way must therefore be default-constructible at start-up,
            // and its id must not differ from one default instance to the next.
            const std::string id = Component().id();
            // The lambda captures nothing and returns a unique_ptr, so each caller owns the
            // component it gets and no two callers share one.
            factory.registerComponent(id, [] { return std::make_unique<Component>(); });
        }

        // The handler ids are the host's, not prefixed with the factory name.
        template <typename Handler> void registerHandler(const std::string& id)
        {
            // Unlike registerComponent, this builds no instance at registration: the id is
            // supplied by the caller, and a handler first comes into being when the creator is
            // called.
            DataDisplayHandlerFactory::registerHandler(id, [] { return std::make_unique<Handler>(); });
        }
    } // namespace

    // The three lists keep the order in which the host lists them: display handlers, algorithms, data
    // components, each in table order. A row is added at its place once its class exists, and marked present
    // in the expected table of StreamAlgorithmFactoryTest. Forms of a row:
    //   registerHandler<PolyDataStreamDisplayHandler>("Veltrano.PolyDataDisplayHandler");
    //   registerAlgorithm<StreamRecorderAlgorithm>("StreamRecorder", "Record Stream", {}, std::nullopt);
    //   registerComponent<InstrumentCalibrationDataComponent>();
    StreamAlgorithmFactory::StreamAlgorithmFactory() : AlgorithmFactory("Stream")
    {
        // Display handlers.
        registerHandler<ImageStreamDisplayHandler>("Veltrano.ImageStreamDisplayHandler");
        // A handler is found by this exact string, so renaming the class must not alter it.
        registerHandler<TrackingStreamDisplayHandler>("Veltrano.TrackingStreamDisplayHandler");
        // This id has no "Stream" in it, unlike the two above, and does not follow from the class
        // name. Keep it as it is when adding or renaming handlers.
        registerHandler<PolyDataStreamDisplayHandler>("Veltrano.PolyDataDisplayHandler");

        // The algorithms that work on streams declare what they take on streams made for the question, which
        // are never opened.
        m_scratchInputs = [](const std::function<bool(const DataList&)>& visit)
        {
            // These streams are locals of the callback. They are built anew on every call and
            // destroyed when it returns, so a visitor must not keep a pointer from the lists. The
            // lambda captures nothing, which lets it run at any time after the constructor has
            // finished.
            FakeImageStream image(8, 8, 1, 1);
            FakeTrackingStream tracking("scratch");
            FakePolyDataStream polyData;
            // Single streams are offered first and the image and tracking pair last. The visitor
            // ends the walk by returning true. An algorithm that needs both an image and a
            // tracking stream would turn down the first three lists and be satisfied by the
            // fourth, while one that takes an image alone stops at the first.
            for (const DataList& list : {DataList{&image}, DataList{&tracking}, DataList{&polyData},
                                         DataList{&image, &tracking}})
                if (visit(list))
                    return;
        };

        // Algorithms, each with no registration properties.
        registerAlgorithm<StreamRecorderAlgorithm>("StreamRecorder", "Record Stream", {}, std::nullopt);
        // In every row the first string identifies the algorithm and the second is the text shown
        // for it, so the second can be reworded without touching the first.
        registerAlgorithm<MultipleStreamRecorderAlgorithm>("MultipleStreamRecorder", "Streaming;Record Multiple Streams",
                                                           {}, std::nullopt);
        registerAlgorithm<TrackingStreamVisualizationAlgorithm>("TrackingStreamVisualization",
                                                                "Visualization;Tracking Stream Visualization", {},
                                                                std::nullopt);
        registerAlgorithm<PolyDataStreamVisualizationAlgorithm>(
            "PolyDataStreamVisualization", "Visualization;PolyData Stream Visualization", {}, std::nullopt);
        registerAlgorithm<StreamForwarder>("StreamForwarder", "Streaming;Forward to OutStream", {}, std::nullopt);
        registerAlgorithm<ImageStreamSpacingAttacher>("ImageStreamSpacingAttacher",
                                                      "Streaming;Attach Spacing Information", {}, std::nullopt);
        registerAlgorithm<StreamAlgorithmExecutor>("StreamAlgorithmExecutor", "Streaming;Execute Stream Algorithm", {},
                                                   std::nullopt);
        registerAlgorithm<ImageTemplateMatchingAlgorithm>("ImageTemplateMatching", "Streaming;Image Template Matching",
                                                          {}, std::nullopt);
        registerAlgorithm<LiveStreamingAlgorithm>("LiveStreamingAlgorithm", "Streaming;Live Streaming Algorithm", {},
                                                  std::nullopt);
        // The template arguments must equal those in the matching row of
        // StreamAlgorithmControllerFactory::create(), which recognises this exact instantiation
        // only.
        registerAlgorithm<CreateStreamIoAlgorithm<FakeImageStream, true, true>>(
            "CreateStreamIoFakeImage", "IO;Streaming;Fake Image Stream", {}, std::nullopt);
        registerAlgorithm<CreateStreamIoAlgorithm<FakeTrackingStream, true, true>>(
            "CreateStreamIoFakeTracking", "IO;Streaming;Fake Tracking Stream", {}, std::nullopt);
        // The fake poly data stream is registered twice, here through a dedicated IO algorithm and
        // in the next row through CreateStreamAlgorithm. The two need different ids, and each has
        // a controller row of its own.
        registerAlgorithm<FakePolyDataStreamIoAlgorithm>("CreateStreamIoFakePolyData",
                                                         "IO;Streaming;Fake PolyData Stream", {}, std::nullopt);
        registerAlgorithm<CreateStreamAlgorithm<FakePolyDataStream, true, true, true>>(
            "CreateFakePolyDataStream", "Streaming; Fake PolyData Stream", {}, std::nullopt);
        // The last argument is false here, whereas the two fake streams above pass true. That
        // makes it a type of its own, which no row of the controller factory names.
        registerAlgorithm<CreateStreamIoAlgorithm<RemoteVideoStream, true, false>>(
            "CreateRemoteVideoStream", "IO;Streaming;Remote Video Stream", {}, std::nullopt);
        registerAlgorithm<StreamToVideoAlgorithm>("StreamToVideo", "Streaming;Record Stream to Video", {},
                                                  std::nullopt);
        registerAlgorithm<RemoveImageStreamModalityAlgorithm>(
            "RemoveImageStreamModality", "Streaming;Remove Image Stream Modality", {}, std::nullopt);
        // This row and the video file row pass the attribute value 4, while the others pass an
        // empty set. The number is converted to the flag type directly, so the compiler would not
        // notice if the host's enumeration were renumbered.
        registerAlgorithm<TrackingStreamPropertiesAlgorithm>(
            "TrackingStreamProperties", "Streaming;Tracking Stream Properties",
            Flags<AlgorithmFactory::Descriptor::AlgorithmAttributes>(4u), std::nullopt);
        registerAlgorithm<SetImageStreamModalityAlgorithm>("SetImageStreamModality",
                                                           "Streaming;Set Image Stream Modality", {}, std::nullopt);
        registerAlgorithm<PlaybackAlgorithm>("Playback", "Streaming;Playback", {}, std::nullopt);
        registerAlgorithm<VideoCameraStreamPropertiesInspector>("VideoCameraStreamPropertiesInspector",
                                                                "Streaming;Camera Settings", {}, std::nullopt);
        registerAlgorithm<VideoStreamExtractionAlgorithm>("VideoStreamExtraction",
                                                          "Streaming;Extract selection to image set", {},
                                                          std::nullopt);
        // One helper template yields two algorithms, File here and Device in the last row. The
        // argument separates them as types, so each has its own id, and it is also what the
        // controller's prompt depends on.
        registerAlgorithm<VideoStreamIoAlgorithmHelper<VideoStreamIoAlgorithm::File>>(
            "VideoStreamIoFile", "IO;Streaming;Video File Stream",
            Flags<AlgorithmFactory::Descriptor::AlgorithmAttributes>(4u), std::nullopt);
        registerAlgorithm<IGTL::CreateDataIoAlgorithm>("IgtlCreateDataIo", "IGTLink Data IO", {}, std::nullopt);
        registerAlgorithm<IGTL::ConnectionIoAlgorithm>("IgtlConnectionIo", "IO;Streaming;IGTLink Connection", {},
                                                       std::nullopt);
        registerAlgorithm<VideoStreamIoAlgorithmHelper<VideoStreamIoAlgorithm::Device>>(
            "VideoStreamIoDevice", "IO;Streaming;Video Camera Stream", {}, std::nullopt);

        // Data components.
        registerComponent<InstrumentCalibrationDataComponent>();
        // As with the component before it, a temporary is default-constructed at this point to
        // learn the id, so an exception from that constructor ends the whole registration here
        // with the earlier entries already made.
        registerComponent<TrackingStreamDisplayOptions>();
        registerComponent<PolyDataStreamDisplayOptions>();
    }

    // The creators given to the handler and component registries hold no reference to the factory,
    // so they remain callable after it has been destroyed.
    StreamAlgorithmFactory::~StreamAlgorithmFactory() = default;
} // namespace Veltrano
