// combineImageDescriptors: see the header.
#include "Host/imagemath/CombineImageDescriptors.h"

#include <sstream>
#include <stdexcept>

namespace Veltrano::ImageMath::internal
{
    namespace
    {
        // All three sizes must be 1; a 640 x 1 x 1 row is a real extent and must match the others.
        bool singlePixel(const ImageDescriptor& d)
        {
            return d.width == 1 && d.height == 1 && d.slices == 1;
        }

        std::string shape(const ImageDescriptor& d)
        {
            std::ostringstream text;
            text << d.width << " x " << d.height << " x " << d.slices << " with " << d.channels << " channel(s)";
            return text.str();
        }
    }

    ImageDescriptor combineImageDescriptors(const std::vector<ImageDescriptor>& descriptors, bool,
                                            std::optional<PixelType> pixelType)
    {
        if (descriptors.empty())
            throw std::invalid_argument("combineImageDescriptors: no operand descriptor");
        // The fallback for a list of single pixels only. Otherwise the loop moves to the first
        // operand with a real extent, so a constant listed first does not decide the size: 1 x 1 x
        // 1 followed by 640 x 480 x 1 gives 640 x 480 x 1.
        const ImageDescriptor* base = &descriptors.front();
        for (const auto& d : descriptors)
            if (!singlePixel(d))
            {
                base = &d;
                break;
            }
        ImageDescriptor result = *base;
        int channels = 1;
        for (const auto& d : descriptors)
        {
            // Single pixels are exempt from the extent check, yet their channels still count
            // below: a 4-channel constant with a one-channel image gives 4 channels.
            if (!singlePixel(d) && (d.width != base->width || d.height != base->height || d.slices != base->slices))
                throw std::invalid_argument("combineImageDescriptors: operands of " + shape(*base) + " and " +
                                            shape(d) + " differ in extent");
            channels = std::max(channels, d.channels);
        }
        // This needs a second loop because the largest count must be final first: with 3 and then
        // 4 channels, the 3 looks fine until the 4 is seen. A count of 0 is refused too, since the
        // maximum starts at 1.
        for (const auto& d : descriptors)
            if (d.channels != 1 && d.channels != channels)
                throw std::invalid_argument("combineImageDescriptors: an operand of " + shape(d) +
                                            " cannot be combined with one of " + std::to_string(channels) +
                                            " channels; only one-channel operands are broadcast");
        result.channels = channels;
        if (pixelType)
            result.pixelType = *pixelType;
        return result;
    }
}
