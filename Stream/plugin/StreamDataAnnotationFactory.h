// StreamDataAnnotationFactory: what the host's data model shows for streams: a description, an icon, a badge
// for the stream's lifecycle state and, for image streams, one for the modality. It creates no annotations.
// Keeps no state; the host calls it on the GUI thread while the streams change on their own threads, so each
// answer reflects the state, kind and modality read once during the call.
#pragma once

#include "Host/algorithm/DataAnnotationFactory.h"

namespace Veltrano
{
    class StreamDataAnnotationFactory : public DataAnnotationFactory
    {
    public:
        StreamDataAnnotationFactory();
        ~StreamDataAnnotationFactory() override;

        // Null for every name.
        std::unique_ptr<Data> createDataAnnotation(const std::string& name, Data& data) const override;
        // Always empty.
        std::vector<std::string> compatibleDataAnnotations(Data& data) const override;
        // "Image Stream", "Tracking Stream", ...; empty for an item that is not a stream.
        std::string dataDescription(const Data& data) const override;
        // An icon name by stream class (and kind, for image streams); empty when no row matches.
        std::string dataIconPath(const Data& data) const override;
        // The state badge of a stream, then the modality badge of an image stream with a known modality.
        std::vector<DataAttribute> dataAttributes(const Data& data) const override;
    };
} // namespace Veltrano
