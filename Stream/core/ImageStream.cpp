// ImageStream: the frame handler that follows descriptor, modality and kind, and the description text.
#include "Stream/core/ImageStream.h"

#include "Host/core/String.h"
#include "Stream/core/ImageStreamData.h"

namespace Veltrano
{
    ImageStream::ImageStream(const std::string& name) : Stream(name)
    {
        // The slot captures a bare this, so the connection is kept for the destructor to end.
        m_frameConnection =
            signalStreamData.connect([this](std::shared_ptr<const StreamData> frame) { onStreamData(frame); });
    }

    ImageStream::~ImageStream()
    {
        // The handler stays in signalStreamData until the Stream base destroys it; a frame emitted meanwhile (by
        // a source that outlives its stream's members) must not reach this half-destroyed object.
        signalStreamData.disconnect(m_frameConnection.get());
        m_frameConnection.reset();
    }

    Data::Kind ImageStream::kind() const
    {
        return m_kind.load();
    }

    Data::Modality ImageStream::modality() const
    {
        return m_modality.load();
    }

    bool ImageStream::topDown() const
    {
        return true;
    }

    int ImageStream::size() const
    {
        return 1;
    }

    bool ImageStream::workerThreadRequiresOpenGl() const
    {
        return true;
    }

    void ImageStream::setKind(Data::Kind kind)
    {
        // exchange() returns the previous kind, so setting the same kind again emits nothing.
        if (m_kind.exchange(kind) != kind)
            signalKindChanged.emitSignal(kind);
    }

    // Returns a copy made under the lock, or nothing while no valid descriptor has been stored.
    std::optional<ImageDescriptor> ImageStream::descriptor() const
    {
        std::lock_guard<std::mutex> lock(m_descriptorMutex);
        if (!m_descriptor.isValid())
            return std::nullopt;
        return m_descriptor;
    }

    // Takes the image at the focus index and updates descriptor, modality and kind from it, in
    // that order, so a slot of signalKindChanged already finds this frame's descriptor stored.
    void ImageStream::onStreamData(const std::shared_ptr<const StreamData>& frame)
    {
        // The cast also yields null for an empty frame, so this one test covers both cases.
        const auto* imageFrame = dynamic_cast<const ImageStreamData*>(frame.get());
        if (!imageFrame)
            return;
        const ImageStreamData::Images images = imageFrame->images();
        const int index = focus();
        // A focus outside the frame's list leaves descriptor, modality and kind as they were.
        if (index < 0 || static_cast<size_t>(index) >= images.size())
            return;
        const SharedImage& image = *images[static_cast<size_t>(index)];

        // Copied out so that the signal below is emitted without m_descriptorMutex: a slot may
        // call descriptor(), which locks the same non-recursive mutex.
        int slices = 0;
        {
            std::lock_guard<std::mutex> lock(m_descriptorMutex);
            m_descriptor = image.descriptor();
            slices = m_descriptor.slices;
        }

        const Data::Modality modality = image.modality();
        // A frame that names no modality keeps the last one known.
        if (modality != MODALITY_NONE)
            m_modality.store(modality);

        // Test and store in one step, so that of two threads seeing the same switch only one announces it.
        Data::Kind expected = slices >= 2 ? KIND_IMAGE : KIND_VOLUME;
        const Data::Kind next = slices >= 2 ? KIND_VOLUME : KIND_IMAGE;
        // With 40 slices, expected is KIND_IMAGE and next KIND_VOLUME: the first such frame
        // switches and emits, the second finds KIND_VOLUME stored and does nothing. Any other kind
        // set through setKind() stays, and zero slices change nothing.
        if (slices >= 1 && m_kind.compare_exchange_strong(expected, next))
            signalKindChanged.emitSignal(next);
    }

    std::string ImageStream::describe() const
    {
        ImageDescriptor d;
        {
            std::lock_guard<std::mutex> lock(m_descriptorMutex);
            d = m_descriptor;
        }
        std::string text;
        // A descriptor still equal to the default adds no image text; only the separator and the
        // base description are returned.
        if (!(d == ImageDescriptor()))
        {
            // Read outside the descriptor lock, so the modality can come from a newer frame than
            // d.
            const std::string modality = modalityString(m_modality.load());
            const std::string unit = d.isMetric ? " mm" : "";
            const auto spacing = [&d](int i) { return String::fixed(d.spacing[i], 6); };
            if (d.dimension() == 3)
            {
                // The modality text is joined directly to the word, so any space between them has
                // to come from modalityString().
                text += modality.empty() ? "Volume with " : modality + "volume with ";
                // Equal sides are written once: 256 x 256 x 256 becomes "resolution 256, ". The
                // image branch writes both sides even when they are equal.
                if (d.width == d.height && d.height == d.slices)
                    text += "resolution " + std::to_string(d.width) + ", ";
                else
                    text += "resolution " + std::to_string(d.width) + " x " + std::to_string(d.height) + " x " +
                            std::to_string(d.slices) + ", ";
                // Spacing is left out only when it says nothing: not metric and 1.0 along each
                // axis.
                if (d.isMetric || d.spacing[0] != 1.0 || d.spacing[1] != 1.0 || d.spacing[2] != 1.0)
                {
                    if (d.spacing[0] == d.spacing[1] && d.spacing[1] == d.spacing[2])
                        text += "spacing " + spacing(0) + unit + ", ";
                    else
                        text += "spacing " + spacing(0) + " x " + spacing(1) + " x " + spacing(2) + unit + ", ";
                }
            }
            else
            {
                text += modality.empty() ? "Image with " : modality + "image with ";
                text += "resolution " + std::to_string(d.width) + " x " + std::to_string(d.height) + ", ";
                if (d.isMetric || d.spacing[0] != 1.0 || d.spacing[1] != 1.0)
                {
                    if (d.spacing[0] == d.spacing[1])
                        text += "spacing " + spacing(0) + unit + ", ";
                    else
                        text += "spacing " + spacing(0) + " x " + spacing(1) + unit + ", ";
                }
            }
            // Always follows the parts above, which is why each of them can end in a comma. A type
            // size of 2 gives "16 bit ".
            text += std::to_string(8 * d.typeSize()) + " bit ";
            const auto type = static_cast<uint32_t>(d.pixelType);
            if (d.pixelType == PixelType::Byte || d.pixelType == PixelType::Short || d.pixelType == PixelType::Int)
                text += "signed ";
            // Relies on the order of PixelType: values below Float read as integer, the rest as
            // float. A new integer type has to be placed before Float, and added to the test above
            // if it is signed.
            text += type < static_cast<uint32_t>(PixelType::Float) ? "integer" : "float";
            if (d.channels >= 2)
                text += ", " + std::to_string(d.channels) + " channels";
        }
        return text + " | " + Stream::describe();
    }
} // namespace Veltrano
