// ImageTemplate: the masked normalised cross-correlation and the image-set form of a template.
//
// r = S_tf / sqrt(S_tt * S_ff) with S_xy = sum (x - mean x)(y - mean y) over the compared elements. Two
// unsigned 8-bit images take an exact path: one pass of integer sums, and n * S_xy = n * sum xy - sum x * sum y
// formed in 128 bits (n * sum x^2 passes 2^63 for 4K frames of four channels), so the only rounding is that of
// the final division. Every other pair of pixel types reads the elements as doubles and takes two passes
// (means first), which keeps the centred sums accurate.
#include "Host/templatematch/ImageTemplate.h"

#include "Host/config/Properties.h"
#include "Host/image/MemImage.h"
#include "Host/image/SharedImage.h"
#include "Host/image/SharedImageSet.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

namespace Veltrano
{
    namespace
    {
        // save writes these names and load looks them up, so changing one makes templates stored
        // earlier load without their regions.
        constexpr const char* kRecord = "ImageTemplate";
        constexpr const char* kRegion = "Region";

        // One run of compared pixels: elements [first, first + count) of the image's block.
        struct Segment
        {
            size_t first;
            size_t count;
        };

        // The compared runs in memory order: per slice and row, the union of the regions' x ranges on that row,
        // merged, times the channel count. The whole image when no region has area after clamping.
        std::vector<Segment> comparedSegments(const ImageDescriptor& d, const std::vector<ImageTemplate::Region>& regions)
        {
            struct Box
            {
                int x0, y0, x1, y1;
            };
            std::vector<Box> boxes;
            for (const ImageTemplate::Region& r : regions)
            {
                // Upper corners are exclusive. At width 640, an x range of -10 to 700 becomes 0 to
                // 640, while 650 to 700 collapses to 640 to 640 and is dropped by the area test
                // below.
                const Box b{std::clamp(r.lower.x(), 0, d.width), std::clamp(r.lower.y(), 0, d.height),
                            std::clamp(r.upper.x(), 0, d.width), std::clamp(r.upper.y(), 0, d.height)};
                if (b.x0 < b.x1 && b.y0 < b.y1)
                    boxes.push_back(b);
            }
            const size_t c = static_cast<size_t>(d.channels);
            const size_t w = static_cast<size_t>(d.width);
            std::vector<Segment> segments;
            if (boxes.empty())
            {
                // A single run over the whole block, so the matching loops need no special case
                // for a template without regions.
                segments.push_back({0, d.numElements()});
                return segments;
            }
            std::vector<std::pair<int, int>> ranges;
            for (int s = 0; s < d.slices; ++s)
                for (int y = 0; y < d.height; ++y)
                {
                    ranges.clear();
                    for (const Box& b : boxes)
                        if (y >= b.y0 && y < b.y1)
                            ranges.emplace_back(b.x0, b.x1);
                    // Sorting by start lets one forward pass merge the ranges, since a later range
                    // can only extend the current run or begin a new one.
                    std::sort(ranges.begin(), ranges.end());
                    // Index of the row's first pixel, with slices stored one after another and
                    // rows without padding: slice 1, row 2 of a 100 x 10 image starts at pixel (1
                    // * 10 + 2) * 100 = 1200.
                    const size_t row = (static_cast<size_t>(s) * static_cast<size_t>(d.height) + static_cast<size_t>(y)) * w;
                    for (size_t i = 0; i < ranges.size();)
                    {
                        int from = ranges[i].first;
                        int to = ranges[i].second;
                        // Overlapping and touching ranges join, so a pixel covered by several
                        // regions counts once: [2,5), [4,9), [9,12) and [20,30) become [2,12) and
                        // [20,30).
                        for (++i; i < ranges.size() && ranges[i].first <= to; ++i)
                            to = std::max(to, ranges[i].second);
                        // Pixels become elements here: with row 1200, range [5,8) and three
                        // channels, the run starts at element 3615 and has 9 elements.
                        segments.push_back({(row + static_cast<size_t>(from)) * c, static_cast<size_t>(to - from) * c});
                    }
                }
            return segments;
        }

        // The zero-variance rule: equal sides match fully, anything else not at all.
        double constantSideResult(bool equal)
        {
            return equal ? 1.0 : 0.0;
        }

        // A stored corner back as pixels; a value that is no number or out of any image's range is clamped.
        Eigen::Vector2i toCorner(const Eigen::Vector2d& stored)
        {
            Eigen::Vector2i corner;
            for (int i = 0; i < 2; ++i)
            {
                const double v = stored[i];
                // Only NaN differs from itself, and it becomes 0. Clamping before the rounding
                // keeps the result inside int, as 1e9 is below 2^31. Halves round away from zero,
                // so 2.5 gives 3.
                corner[i] = v == v ? static_cast<int>(std::lround(std::clamp(v, -1.0e9, 1.0e9))) : 0;
            }
            return corner;
        }

        double clampCorrelation(long double r)
        {
            // Catches NaN, which std::clamp would pass through.
            if (!(r == r))
                return 0.0;
            // Rounding in the root and the division can carry a perfect match slightly past 1, so
            // the result is held to the valid range.
            return static_cast<double>(std::clamp(r, -1.0L, 1.0L));
        }

        // Sums of one run of up to 65536 elements: 32-bit lanes vectorise well, and 65536 squares of 255 fit.
        struct PartialSums
        {
            // The worst case for a square sum is 65536 * 255 * 255 = 4261478400, just below 2^32 =
            // 4294967296. A longer run needs wider lanes.
            uint32_t t = 0, f = 0, tt = 0, ff = 0, tf = 0;

            void add(uint32_t x, uint32_t y)
            {
                t += x;
                f += y;
                tt += x * x;
                ff += y * y;
                tf += x * y;
            }
            void add(const PartialSums& o)
            {
                t += o.t;
                f += o.f;
                tt += o.tt;
                ff += o.ff;
                tf += o.tf;
            }
        };

        double matchBytes(const uint8_t* t, const uint8_t* f, const std::vector<Segment>& segments)
        {
            // Totals over all runs are 64 bits wide, because only a single run is bounded tightly
            // enough for the 32-bit sums.
            uint64_t n = 0, st = 0, sf = 0, stt = 0, sff = 0, stf = 0;
            for (const Segment& segment : segments)
            {
                // The same offset serves both images, because match has checked that their
                // dimensions agree.
                const uint8_t* a = t + segment.first;
                const uint8_t* b = f + segment.first;
                size_t left = segment.count;
                n += left;
                while (left > 0)
                {
                    const size_t k = std::min<size_t>(left, 65536);
                    PartialSums run;
                    // Blocks of a fixed length, which the compiler turns into vector code at -O2 (its cost model
                    // there vectorises only loops without a remainder), then the remainder one by one.
                    constexpr size_t kBlock = 32;
                    size_t i = 0;
                    // For k = 70 this loop takes two blocks, 64 elements, and the loop after it
                    // takes the last 6.
                    for (; i + kBlock <= k; i += kBlock)
                    {
                        PartialSums block;
                        for (size_t j = 0; j < kBlock; ++j)
                            block.add(a[i + j], b[i + j]);
                        run.add(block);
                    }
                    for (; i < k; ++i)
                        run.add(a[i], b[i]);
                    st += run.t;
                    sf += run.f;
                    stt += run.tt;
                    sff += run.ff;
                    stf += run.tf;
                    a += k;
                    b += k;
                    left -= k;
                }
            }
            if (n == 0)
                return 0.0;
            using I = __int128;
            // This is n * S_tt, which is zero exactly when all compared values are equal. For t =
            // 1, 3 and f = 2, 6: vt = 2 * 10 - 16 = 4, vf = 2 * 40 - 64 = 16 and num = 2 * 20 - 4
            // * 8 = 8, so r = 8 / sqrt(64) = 1. The factor n cancels between numerator and root.
            const I vt = I(n) * I(stt) - I(st) * I(st);
            const I vf = I(n) * I(sff) - I(sf) * I(sf);
            // Must come before the division, whose denominator would be zero. With both sides
            // constant and n shared, equal sums mean equal values.
            if (vt == 0 || vf == 0)
                return constantSideResult(vt == 0 && vf == 0 && st == sf);
            const I num = I(n) * I(stf) - I(st) * I(sf);
            // The variances are multiplied as long double, since their integer product can exceed
            // even 128 bits for large images.
            const long double r = static_cast<long double>(num) /
                                  std::sqrt(static_cast<long double>(vt) * static_cast<long double>(vf));
            return clampCorrelation(r);
        }

        using Reader = void (*)(const void* block, size_t first, size_t count, double* out);

        template <typename T> void readAs(const void* block, size_t first, size_t count, double* out)
        {
            const T* p = static_cast<const T*>(block) + first;
            for (size_t i = 0; i < count; ++i)
                out[i] = static_cast<double>(p[i]);
        }

        // Picks the conversion once per image, so the element loop has no switch in it. A type
        // without a reader gives null, which makes matchNumbers return 0. Float and HalfFloat
        // share one reader, so both are read as 32-bit floats.
        Reader readerFor(PixelType type)
        {
            switch (type)
            {
                case PixelType::Byte: return &readAs<signed char>;
                case PixelType::UByte: return &readAs<unsigned char>;
                case PixelType::Short: return &readAs<short>;
                case PixelType::UShort: return &readAs<unsigned short>;
                case PixelType::Int: return &readAs<int>;
                case PixelType::UInt: return &readAs<unsigned int>;
                case PixelType::Float:
                case PixelType::HalfFloat: return &readAs<float>;
                case PixelType::Double: return &readAs<double>;
                default: return nullptr;
            }
        }

        double matchNumbers(const MemImage& templ, const MemImage& frame, const std::vector<Segment>& segments)
        {
            const Reader readT = readerFor(templ.descriptor().pixelType);
            const Reader readF = readerFor(frame.descriptor().pixelType);
            if (!readT || !readF)
                return 0.0;
            constexpr size_t kChunk = 4096;
            // Fixed buffers of 4096 values per image, reused by both passes, so memory use does
            // not grow with the image.
            std::vector<double> bt(kChunk), bf(kChunk);
            // Calls body(t, f, k) on successive chunks of both images' compared values.
            auto forEachChunk = [&](auto&& body) {
                for (const Segment& segment : segments)
                    for (size_t done = 0; done < segment.count;)
                    {
                        // A run of 10000 elements is delivered as chunks of 4096, 4096 and 1808.
                        const size_t k = std::min(kChunk, segment.count - done);
                        readT(templ.rawPointer(), segment.first + done, k, bt.data());
                        readF(frame.rawPointer(), segment.first + done, k, bf.data());
                        body(bt.data(), bf.data(), k);
                        done += k;
                    }
            };
            size_t n = 0;
            double sumT = 0.0, sumF = 0.0;
            // Constancy is tested by comparing values with the first one, not through the
            // variance: a rounded mean can leave a tiny non-zero variance for a constant image,
            // and the quotient would then be noise.
            bool constT = true, constF = true, first = true;
            double t0 = 0.0, f0 = 0.0;
            forEachChunk([&](const double* t, const double* f, size_t k) {
                if (first && k > 0)
                {
                    t0 = t[0];
                    f0 = f[0];
                    first = false;
                }
                for (size_t i = 0; i < k; ++i)
                {
                    sumT += t[i];
                    sumF += f[i];
                    constT = constT && t[i] == t0;
                    constF = constF && f[i] == f0;
                }
                n += k;
            });
            if (n == 0)
                return 0.0;
            // Decided before the second pass. One constant side gives 0; two constant sides give 1
            // only when their values are the same.
            if (constT || constF)
                return constantSideResult(constT && constF && t0 == f0);
            const double meanT = sumT / static_cast<double>(n);
            const double meanF = sumF / static_cast<double>(n);
            long double stt = 0.0L, sff = 0.0L, stf = 0.0L;
            // The second pass can only start now, because it needs the final means. Subtracting
            // them first avoids the loss of digits that comes from taking the difference of two
            // large, nearly equal sums.
            forEachChunk([&](const double* t, const double* f, size_t k) {
                for (size_t i = 0; i < k; ++i)
                {
                    const long double a = t[i] - meanT;
                    const long double b = f[i] - meanF;
                    stt += a * a;
                    sff += b * b;
                    stf += a * b;
                }
            });
            // Written as negated comparisons so that NaN, from NaN or infinite pixels, also ends
            // in 0. A variance that underflowed to zero is caught as well.
            if (!(stt > 0.0L) || !(sff > 0.0L))
                return 0.0;
            // Neither the sums nor the root are divided by n, as that factor would cancel.
            return clampCorrelation(stf / std::sqrt(stt * sff));
        }
    }

    // Without an image, match returns 0 until load supplies one.
    ImageTemplate::ImageTemplate(Metric metric, double resolution) : m_metric(metric), m_resolution(resolution) {}

    ImageTemplate::ImageTemplate(std::unique_ptr<MemImage> image, Metric metric, double resolution)
        : m_image(std::move(image)), m_metric(metric), m_resolution(resolution)
    {
    }

    ImageTemplate::~ImageTemplate() = default;

    double ImageTemplate::match(const MemImage& frame) const
    {
        if (!m_image)
            return 0.0;
        const ImageDescriptor& t = m_image->descriptor();
        const ImageDescriptor& f = frame.descriptor();
        // There is no scaling or shifting: both images must have the same width, height, slices
        // and channels, while pixel types may differ. Passing this test is what makes segments
        // computed from the template valid offsets into the frame too.
        if (t.width != f.width || t.height != f.height || t.slices != f.slices || t.channels != f.channels ||
            t.numElements() == 0 || !m_image->rawPointer() || !frame.rawPointer())
            return 0.0;
        const std::vector<Segment> segments = comparedSegments(t, regions);
        // Both sides must be unsigned bytes for the integer path; a byte template against a float
        // frame goes through doubles.
        if (t.pixelType == PixelType::UByte && f.pixelType == PixelType::UByte)
            return matchBytes(static_cast<const uint8_t*>(m_image->rawPointer()),
                              static_cast<const uint8_t*>(frame.rawPointer()), segments);
        return matchNumbers(*m_image, frame, segments);
    }

    std::unique_ptr<SharedImageSet> ImageTemplate::save() const
    {
        auto set = std::make_unique<SharedImageSet>(name);
        // The set receives a clone, so the template keeps its own image and stays usable after
        // saving. Without an image, or when the clone fails, the set holds only the name and the
        // regions.
        if (m_image)
            if (std::unique_ptr<MemImage> copy = m_image->clone())
                set->add(std::make_unique<SharedImage>(std::move(copy)));
        Properties* record = set->properties()->addSubProperties(kRecord);
        if (record)
            for (const Region& region : regions)
                if (Properties* sub = record->addSubProperties(kRegion))
                {
                    sub->setParam("name", region.name);
                    // Corners are stored as doubles, which hold every int exactly, so the rounding
                    // in load restores the same pixels for corners within its clamp range.
                    sub->setParam("lower", Eigen::Vector2d(region.lower.cast<double>()));
                    sub->setParam("upper", Eigen::Vector2d(region.upper.cast<double>()));
                }
        return set;
    }

    void ImageTemplate::load(std::unique_ptr<SharedImageSet> set)
    {
        // A null set leaves the template as it was; any other set replaces the name, image and
        // regions, while metric and resolution keep their values.
        if (!set)
            return;
        name = set->name();
        // Dropped first, so a set without a usable image leaves none behind and match then returns
        // 0, rather than comparing with the former image.
        m_image.reset();
        if (set->size() > 0)
            if (MemImage* mem = set->mem(0))
                m_image = mem->clone();
        // Cleared before the record is looked up: a set without one loads as a template with no
        // regions, which compares the whole image.
        regions.clear();
        const Properties* record = static_cast<const SharedImageSet&>(*set).properties()->subProperties(kRecord);
        if (!record)
            return;
        for (const Properties* sub : record->subProperties())
        {
            if (sub->name() != kRegion)
                continue;
            Region region;
            // Eigen leaves new vectors uninitialised, hence the explicit zeros. A region whose
            // corners both stay at zero has no area and comparedSegments ignores it.
            Eigen::Vector2d lower = Eigen::Vector2d::Zero(), upper = Eigen::Vector2d::Zero();
            sub->param("name", region.name);
            sub->param("lower", lower);
            sub->param("upper", upper);
            region.lower = toCorner(lower);
            region.upper = toCorner(upper);
            regions.push_back(std::move(region));
        }
    }
}
