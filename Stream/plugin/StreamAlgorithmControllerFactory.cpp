/*
 * Matches algorithms and stream data to the GUI controllers that operate them. The constructor
 * fills the base class's list of data controllers once, while create() walks a fixed chain of type
 * tests each time it is asked and hands back a newly allocated controller for the first test that
 * succeeds. Nothing is remembered between calls, so the outcome depends on the dynamic type of the
 * algorithm alone. The chain has to be kept in step with the classes that StreamAlgorithmFactory
 * registers, template arguments included, because a class that no test recognises ends at the
 * final null.
 */
#include "Stream/plugin/StreamAlgorithmControllerFactory.h"

#include "Host/algorithm/Algorithm.h"
#include "Host/gui/controller/DefaultAlgorithmController.h"
#include "Stream/igtl/ConnectionIoAlgorithm.h"
#include "Stream/igtl/CreateDataIoAlgorithm.h"
#include "Stream/igtl/CreateDeviceController.h"
#include "Stream/gui/PolyDataStreamVisualizationAlgorithm.h"
#include "Stream/gui/PolyDataStreamVisualizationController.h"
#include "Stream/gui/StreamController.h"
#include "Stream/gui/StreamControllerBase.h"
#include "Stream/gui/StreamVitalsDataController.h"
#include "Stream/gui/TrackingStreamProperties.h"
#include "Stream/gui/TrackingStreamPropertiesAlgorithm.h"
#include "Stream/gui/TrackingStreamVisualizationAlgorithm.h"
#include "Stream/gui/TrackingStreamVisualizationController.h"
#include "Stream/plugin/CreateStreamAlgorithm.h"
#include "Stream/plugin/StreamIoController.h"
#include "Stream/processing/ImageTemplateMatchingAlgorithm.h"
#include "Stream/processing/ImageTemplateMatchingController.h"
#include "Stream/processing/SetImageStreamModalityAlgorithm.h"
#include "Stream/processing/StreamAlgorithmExecutor.h"
#include "Stream/processing/StreamAlgorithmExecutorController.h"
#include "Stream/processing/SpacingAttachedImageStreamDataController.h"
#include "Stream/processing/StreamForwarder.h"
#include "Stream/recording/MultipleStreamRecorderAlgorithm.h"
#include "Stream/recording/MultipleStreamRecorderController.h"
#include "Stream/recording/StreamRecorderAlgorithm.h"
#include "Stream/recording/StreamRecorderController.h"
#include "Stream/sources/FakeImageStreamController.h"
#include "Stream/sources/FakeImageTrackingStreamGroupAlgorithm.h"
#include "Stream/sources/FakePolyDataStream.h"
#include "Stream/sources/FakePolyDataStreamIoAlgorithm.h"
#include "Stream/sources/FakeTrackingStreamController.h"
#include "Stream/sources/PlaybackAlgorithm.h"
#include "Stream/sources/PlaybackController.h"
#include "Stream/video/LiveStreamingAlgorithm.h"
#include "Stream/video/LiveStreamingAlgorithmController.h"
#include "Stream/video/RemoteVideoStreamController.h"
#include "Stream/video/StreamToVideoAlgorithm.h"
#include "Stream/video/VideoCameraStreamPropertiesInspector.h"
#include "Stream/video/VideoCameraStreamPropertiesInspectorController.h"
#include "Stream/video/VideoStreamIoAlgorithm.h"

#include <typeinfo>

namespace Veltrano
{
    // The data controllers, in table order. A row is added at its place once its class exists. Form of a row:
    //   registerDataController<StreamController>("Stream;Stream Controls");
    StreamAlgorithmControllerFactory::StreamAlgorithmControllerFactory() : AlgorithmControllerFactory("Stream")
    {
        // The template argument is the controller class and the string is the text it is
        // registered under. These rows name no algorithm and play no part in create().
        registerDataController<StreamController>("Stream;Stream Controls");
        registerDataController<SpacingAttachedImageStreamDataController>("Stream;Attach Spacing Information");
        registerDataController<RemoteVideoStreamController>("Stream;Remote Video Stream");
        registerDataController<StreamVitalsDataController>("Streaming;Vitals Data Component");
    }

    StreamAlgorithmControllerFactory::~StreamAlgorithmControllerFactory() = default;

    // The rows are tested in table order and the first match decides. The first row is an exact type test
    // (a class derived from StreamRecorderAlgorithm gets no controller) and stays first; every other row
    // matches its class and the classes derived from it. A row is added at its place once its classes exist.
    // Forms of a row:
    //   if (typeid(*algorithm) == typeid(StreamRecorderAlgorithm))
    //       return new StreamRecorderController(static_cast<StreamRecorderAlgorithm*>(algorithm));
    //   if (auto* a = dynamic_cast<StreamForwarder*>(algorithm))
    //       return new DefaultAlgorithmController(a, "", false, false);
    //   if (auto* a = dynamic_cast<PlaybackAlgorithm*>(algorithm))
    //       return new PlaybackController(static_cast<PlaybackAlgorithmBase*>(a));
    AlgorithmController* StreamAlgorithmControllerFactory::create(Algorithm* algorithm) const
    {
        // This has to come before the first row: typeid applied to a dereferenced null pointer
        // throws std::bad_typeid, whereas the dynamic_cast rows would merely yield null.
        if (!algorithm)
            return nullptr;
        // typeid compares the dynamic type, so the static_cast after it is valid without a second
        // check. A dynamic_cast here would also accept derived recorders and so change which
        // classes get this controller.
        if (typeid(*algorithm) == typeid(StreamRecorderAlgorithm))
            return new StreamRecorderController(static_cast<StreamRecorderAlgorithm*>(algorithm));
        if (auto* a = dynamic_cast<MultipleStreamRecorderAlgorithm*>(algorithm))
            return new MultipleStreamRecorderController(a);
        if (auto* a = dynamic_cast<TrackingStreamVisualizationAlgorithm*>(algorithm))
            return new TrackingStreamVisualizationController(a);
        // Several rows share DefaultAlgorithmController but pass different flags: false, false
        // here, false, true for the modality and connection rows, and true, false for
        // StreamToVideoAlgorithm. A new row needs its own choice rather than a copy of its
        // neighbour's.
        if (auto* a = dynamic_cast<StreamForwarder*>(algorithm))
            return new DefaultAlgorithmController(a, "", false, false);
        // The test is made on the concrete class, while the controller is handed the
        // PlaybackAlgorithmBase part. The cast goes up the hierarchy, so the compiler checks it.
        if (auto* a = dynamic_cast<PlaybackAlgorithm*>(algorithm))
            return new PlaybackController(static_cast<PlaybackAlgorithmBase*>(a));
        if (auto* a = dynamic_cast<TrackingStreamPropertiesAlgorithm*>(algorithm))
            return new TrackingStreamProperties(a);
        if (auto* a = dynamic_cast<SetImageStreamModalityAlgorithm*>(algorithm))
            return new DefaultAlgorithmController(a, "", false, true);
        if (auto* a = dynamic_cast<StreamAlgorithmExecutor*>(algorithm))
            return new StreamAlgorithmExecutorController(a);
        if (auto* a = dynamic_cast<ImageTemplateMatchingAlgorithm*>(algorithm))
            return new ImageTemplateMatchingController(a);
        if (auto* a = dynamic_cast<PolyDataStreamVisualizationAlgorithm*>(algorithm))
            return new PolyDataStreamVisualizationController(a);
        // Template arguments are part of the type, so this row matches only the instantiation with
        // true, true, which is the one StreamAlgorithmFactory registers. Changing a flag in one of
        // the two places still compiles, but the algorithm would then slip past this row.
        if (auto* a = dynamic_cast<CreateStreamIoAlgorithm<FakeTrackingStream, true, true>*>(algorithm))
            return new FakeTrackingStreamController(a, true);
        if (auto* a = dynamic_cast<CreateStreamIoAlgorithm<FakeImageStream, true, true>*>(algorithm))
            return new FakeImageStreamController(a);
        // FakePolyDataStream has two algorithms, and both end in StreamControllerBase. The
        // static_cast decides which base the constructor receives: StreamIoAlgorithm here,
        // StreamAlgorithm in the next row.
        if (auto* a = dynamic_cast<FakePolyDataStreamIoAlgorithm*>(algorithm))
            return new StreamControllerBase(static_cast<StreamIoAlgorithm*>(a), true);
        if (auto* a = dynamic_cast<CreateStreamAlgorithm<FakePolyDataStream, true, true, true>*>(algorithm))
            return new StreamControllerBase(static_cast<StreamAlgorithm*>(a), true);
        if (auto* a = dynamic_cast<VideoCameraStreamPropertiesInspector*>(algorithm))
            return new VideoCameraStreamPropertiesInspectorController(a);
        if (auto* a = dynamic_cast<FakeImageTrackingStreamGroupAlgorithm*>(algorithm))
            return new StreamControllerBase(static_cast<StreamIoAlgorithm*>(a), true);
        if (auto* a = dynamic_cast<StreamToVideoAlgorithm*>(algorithm))
            return new DefaultAlgorithmController(a, "", true, false);
        if (auto* a = dynamic_cast<LiveStreamingAlgorithm*>(algorithm))
            return new LiveStreamingAlgorithmController(a);
        // The File and Device instantiations are unrelated types to dynamic_cast, so each needs a
        // row. They can share one controller because StreamIoController::run() asks the algorithm
        // for its mode and prompts accordingly. The constructor ignores the bool passed here.
        if (auto* a = dynamic_cast<VideoStreamIoAlgorithmHelper<VideoStreamIoAlgorithm::File>*>(algorithm))
            return new StreamIoController(a, false);
        if (auto* a = dynamic_cast<VideoStreamIoAlgorithmHelper<VideoStreamIoAlgorithm::Device>*>(algorithm))
            return new StreamIoController(a, false);
        if (auto* a = dynamic_cast<IGTL::ConnectionIoAlgorithm*>(algorithm))
            return new DefaultAlgorithmController(a, "", false, true);
        // The controller takes the CreateDeviceAlgorithm base, so the pointer is converted upwards
        // after the concrete class has been recognised.
        if (auto* a = dynamic_cast<IGTL::CreateDataIoAlgorithm*>(algorithm))
            return new IGTL::CreateDeviceController(static_cast<IGTL::CreateDeviceAlgorithm*>(a));
        // Registration alone does not give an algorithm a controller. No row names
        // VideoStreamExtractionAlgorithm or the RemoteVideoStream instantiation, for example, so
        // they arrive here unless a base class of theirs has a row.
        return nullptr;
    }
} // namespace Veltrano
