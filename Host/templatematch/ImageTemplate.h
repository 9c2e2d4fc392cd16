// ImageTemplate: a reference image with a name and named rectangular regions, and the similarity of a frame to
// it. The similarity is the normalised cross-correlation of the compared values, in [-1, 1]: 1 for a frame
// that is an increasing affine copy of the template, -1 for a decreasing one, around 0 for an unrelated one.
// Never NaN. The compared pixels are the union of the regions; see match(). The name and the regions are
// plain members that the owner reads and edits directly; the object is not synchronised, so whoever shares a
// template between threads guards it.
#pragma once

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Veltrano
{
    class MemImage;
    class SharedImageSet;

    class ImageTemplate
    {
    public:
        // How match() compares; normalised cross-correlation is the only metric.
        enum Metric : int
        {
            NORMALIZED_CROSS_CORRELATION = 0,
        };

        // A named rectangle of template pixels: the half-open range [lower, upper) along x and y. A region
        // whose range is empty along either axis (lower >= upper) has no area.
        struct Region
        {
            std::string name;
            Eigen::Vector2i lower = Eigen::Vector2i::Zero();
            Eigen::Vector2i upper = Eigen::Vector2i::Zero();
        };

        // resolution: the fraction of the full resolution compared; stored as given, and only 1.0 (full
        // resolution) is meant. A template without an image matches nothing (0.0).
        ImageTemplate(Metric metric, double resolution);
        ImageTemplate(std::unique_ptr<MemImage> image, Metric metric, double resolution);
        ~ImageTemplate();
        ImageTemplate(const ImageTemplate&) = delete;
        ImageTemplate& operator=(const ImageTemplate&) = delete;

        std::string name;
        std::vector<Region> regions;

        // The template image; null for a template without one.
        const MemImage* image() const { return m_image.get(); }
        Metric metric() const { return m_metric; }
        double resolution() const { return m_resolution; }

        // The similarity of the frame to the template, in [-1, 1]. 0.0 when the frame's width, height, slices or
        // channel count differ from the template's, or without a template image. Every channel of every
        // compared pixel counts, each element read as a number of its pixel type (both images may be of any
        // type). The compared pixels are the union of the regions with area, each clamped to the image; when
        // none has area (no regions, or only new ones at (0, 0)-(0, 0)) the whole image is compared. When
        // either side's compared values are all equal, the result is 1.0 if the two sides are equal, else 0.0.
        double match(const MemImage& frame) const;

        // The template as one image set: a copy of the template image, named after the template, its regions
        // in the set's properties (record "ImageTemplate", one "Region" sub-record with "name", "lower" and
        // "upper" each). A template without an image gives an empty set.
        std::unique_ptr<SharedImageSet> save() const;
        // Takes the set's name, its first image (as the template image; none for an empty set) and the regions
        // of its "ImageTemplate" record (none without one). Null does nothing.
        void load(std::unique_ptr<SharedImageSet> set);

    private:
        std::unique_ptr<MemImage> m_image;
        Metric m_metric;
        double m_resolution;
    };
}
