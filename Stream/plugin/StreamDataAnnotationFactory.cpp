/*
 * Answers the host's questions about how a data item should be presented, by testing its dynamic
 * type against the plug-in's stream classes. Description and icon are each decided by a chain in
 * which the first match returns, so the order of the tests is part of the result. Badges work
 * differently: state and modality are tested independently and collected in a list. Items that are
 * no stream pass through all of this without error and yield empty answers. The two annotation
 * methods are there to satisfy the interface and offer nothing.
 */
#include "Stream/plugin/StreamDataAnnotationFactory.h"

#include "Stream/core/ImageOutStream.h"
#include "Stream/core/ImageStream.h"
#include "Stream/core/PolyDataStream.h"
#include "Stream/core/TrackingOutStream.h"
#include "Stream/core/TrackingStream.h"
#include "Stream/sources/PlaybackImageStream.h"
#include "Stream/video/VideoCameraStream.h"
#include "Stream/video/VideoFileStream.h"

#include <optional>

namespace Veltrano
{
    namespace
    {
        // The cast is made on a pointer because a failed cast then gives null, where a reference
        // cast would throw std::bad_cast. It also succeeds for classes derived from T, which is
        // why callers have to order their tests.
        template <typename T> bool is(const Data& data)
        {
            return dynamic_cast<const T*>(&data) != nullptr;
        }

        // Turns a lifecycle state into an icon and its text. Every state has a badge, since the
        // default branch covers whatever is not one of the four settled states.
        DataAnnotationFactory::DataAttribute stateBadge(Stream::State state)
        {
            switch (state)
            {
            case Stream::Closed:
                return {"AttributeStreamClosed.png", "Stream Closed"};
            case Stream::Open:
                return {"AttributeStreamOpen.png", "Stream Open"};
            case Stream::Running:
                return {"AttributeStreamRunning.png", "Stream Running"};
            case Stream::Paused:
                return {"AttributeStreamPaused.png", "Stream Paused"};
            default:
                return {"AttributeStreamTransition.png", "Stream In Transition"};
            }
        }

        // Modalities without a row here (none, video, OCT, unknown values) get no badge.
        std::optional<DataAnnotationFactory::DataAttribute> modalityBadge(Data::Modality modality)
        {
            // The switch works on the numeric values of the enumeration, so renumbering
            // Data::Modality would still compile but attach the wrong badges. The value 4 gives
            // the ultrasound badge, for instance, while 5 and 7 have no case and give none.
            switch (static_cast<int>(modality))
            {
            case 1:
                return DataAnnotationFactory::DataAttribute{"AttributeModalityXR.png", "X-Ray"};
            case 2:
                return DataAnnotationFactory::DataAttribute{"AttributeModalityCT.png", "Computed Tomography"};
            case 3:
                return DataAnnotationFactory::DataAttribute{"AttributeModalityMR.png", "MRI"};
            case 4:
                return DataAnnotationFactory::DataAttribute{"AttributeModalityUS.png", "Ultrasound"};
            case 6:
                return DataAnnotationFactory::DataAttribute{"AttributeModalityNM.png", "Nuclear Medicine"};
            case 8:
                return DataAnnotationFactory::DataAttribute{"AttributeModalityLAB.png", "Label Map"};
            case 9:
                return DataAnnotationFactory::DataAttribute{"AttributeModalityDIS.png", "Distance Map"};
            default:
                return std::nullopt;
            }
        }
    } // namespace

    StreamDataAnnotationFactory::StreamDataAnnotationFactory() = default;
    StreamDataAnnotationFactory::~StreamDataAnnotationFactory() = default;

    std::unique_ptr<Data> StreamDataAnnotationFactory::createDataAnnotation(const std::string&, Data&) const
    {
        return nullptr;
    }

    std::vector<std::string> StreamDataAnnotationFactory::compatibleDataAnnotations(Data&) const
    {
        return {};
    }

    // First match wins, so more specific stream classes come before the image-stream row.
    std::string StreamDataAnnotationFactory::dataDescription(const Data& data) const
    {
        // Each test accepts derived classes too, so a new stream class belongs above any row that
        // names one of its bases. Otherwise the general text would hide the specific one.
        if (is<PlaybackImageStream>(data))
            return "Playback Stream";
        if (is<TrackingStream>(data))
            return "Tracking Stream";
        if (is<ImageOutStream>(data))
            return "Image OutStream";
        if (is<TrackingOutStream>(data))
            return "Tracking OutStream";
        if (is<VideoFileStream>(data))
            return "Video File Stream";
        if (is<VideoCameraStream>(data))
            return "Video Camera Stream";
        if (is<ImageStream>(data))
            return "Image Stream";
        if (is<PolyDataStream>(data))
            return "PolyData Stream";
        // An empty string, not a placeholder text, tells the caller that the item is none of these
        // classes.
        return std::string();
    }

    // The video stream icon comes first, for camera and video file streams, whatever their kind. Out-streams match no row.
    std::string StreamDataAnnotationFactory::dataIconPath(const Data& data) const
    {
        // This path starts with Qt's resource prefix ":/", while the other rows return bare file
        // names. The two forms are not interchangeable for whoever resolves them.
        if (is<VideoFileStream>(data) || is<VideoCameraStream>(data))
            return ":/VideoStreamIcon.png";
        // Only KIND_VOLUME selects the volume icon, and any other kind falls back to the image
        // icon. Playback streams have a description of their own but no icon row, so they are
        // treated by their base class here.
        if (const auto* image = dynamic_cast<const ImageStream*>(&data))
            return image->kind() == Data::KIND_VOLUME ? "IconVolumeStream.png" : "IconImageStream.png";
        if (is<TrackingStream>(data))
            return "IconTrackingStream.png";
        if (is<PolyDataStream>(data))
            return "IconPolyDataStream.png";
        return std::string();
    }

    std::vector<DataAnnotationFactory::DataAttribute>
    StreamDataAnnotationFactory::dataAttributes(const Data& data) const
    {
        std::vector<DataAttribute> attributes;
        // The two tests are not alternatives. A running ultrasound image stream gets "Stream
        // Running" followed by "Ultrasound", a tracking stream gets its state alone, and an item
        // that is no stream leaves the list empty.
        if (const auto* stream = dynamic_cast<const Stream*>(&data))
            attributes.push_back(stateBadge(stream->currentState()));
        if (const auto* image = dynamic_cast<const ImageStream*>(&data))
        {
            // An empty optional adds nothing, so an image stream of a modality without a badge
            // still shows its state.
            if (auto badge = modalityBadge(image->modality()))
                attributes.push_back(*badge);
        }
        return attributes;
    }
} // namespace Veltrano
