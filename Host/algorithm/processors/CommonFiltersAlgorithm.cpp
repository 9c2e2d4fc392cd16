/*
 * Smooths images with a weighted 3 x 3 sum around each pixel. The base class hands
 * processElements() an input and a separate output of the same layout; the parameter selects
 * weights and divisor, and the pixel type selects the arithmetic. Slices and channels never mix.
 */
#include "Host/algorithm/processors/CommonFiltersAlgorithm.h"

#include "Host/algorithm/processors/PixelLoops_p.h"
#include "Host/image/MemImage.h"

#include <algorithm>
#include <type_traits>

namespace Veltrano
{
    bool CommonFiltersAlgorithm::createCompatible(const DataList& data, Algorithm** out)
    {
        if (!acceptsData(data))
            return false;
        if (out)
            *out = new CommonFiltersAlgorithm();
        return true;
    }

    CommonFiltersAlgorithm::CommonFiltersAlgorithm()
    {
        // The two accepted values match the two weight tables in processElements().
        filter.setRange(0, 1);
    }

    bool CommonFiltersAlgorithm::processElements(const MemImage& in, MemImage& out) const
    {
        const int mode = filter.value();
        // Row-major weights; the mean weighs all nine alike.
        const int binomial[9] = {1, 2, 1, 2, 4, 2, 1, 2, 1};
        const int mean[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
        const int* weights = mode == 0 ? mean : binomial;
        // Each divisor is the sum of its weights (nine ones, or 4 + 4 * 2 + 4 * 1 = 16), so a
        // uniform area keeps its value. Change a table and its divisor together.
        const int divisor = mode == 0 ? 9 : 16;
        const ImageDescriptor d = in.descriptor();
        const int w = d.width;
        const int h = d.height;
        const int c = d.channels;
        return Processors::withElementType(d.pixelType, [&](auto zero) {
            using T = decltype(zero);
            // Exact integer sums for integer types (nine 32-bit values times 4 fit easily), doubles otherwise.
            using Sum = std::conditional_t<std::is_floating_point_v<T>, double, int64_t>;
            const T* src = static_cast<const T*>(in.rawPointer());
            T* dst = static_cast<T*>(out.rawPointer());
            // Elements per slice, multiplied as size_t so that large images do not overflow int.
            const size_t sliceSize = static_cast<size_t>(w) * static_cast<size_t>(h) * static_cast<size_t>(c);
            for (int z = 0; z < d.slices; ++z)
            {
                const T* s = src + sliceSize * static_cast<size_t>(z);
                T* o = dst + sliceSize * static_cast<size_t>(z);
                for (int y = 0; y < h; ++y)
                {
                    for (int x = 0; x < w; ++x)
                    {
                        for (int ch = 0; ch < c; ++ch)
                        {
                            Sum sum = 0;
                            for (int dy = -1; dy <= 1; ++dy)
                            {
                                // Clamping repeats the border: at y = 0, dy = -1 reads row 0
                                // again. All nine weights therefore always count, and the divisor
                                // holds at edges and in images one pixel wide.
                                const int yy = std::clamp(y + dy, 0, h - 1);
                                for (int dx = -1; dx <= 1; ++dx)
                                {
                                    const int xx = std::clamp(x + dx, 0, w - 1);
                                    // Channels are interleaved: with w = 10 and c = 3, channel 1
                                    // of pixel (2, 1) is at (1 * 10 + 2) * 3 + 1 = 37.
                                    const size_t at = (static_cast<size_t>(yy) * static_cast<size_t>(w) +
                                                       static_cast<size_t>(xx)) *
                                                          static_cast<size_t>(c) +
                                                      static_cast<size_t>(ch);
                                    sum += static_cast<Sum>(weights[(dy + 1) * 3 + dx + 1]) * static_cast<Sum>(s[at]);
                                }
                            }
                            const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) *
                                                  static_cast<size_t>(c) +
                                              static_cast<size_t>(ch);
                            // A weighted mean stays within the range of its inputs, so the integer
                            // result needs no saturation. A sum of 14 over 9 gives (28 + 9) / 18 =
                            // 2.
                            if constexpr (std::is_floating_point_v<T>)
                                o[at] = static_cast<T>(sum / divisor);
                            else
                                o[at] = static_cast<T>(Processors::divideRounded(sum, divisor));
                        }
                    }
                }
            }
        });
    }
} // namespace Veltrano
