// An ordered set of images (the frames of a recording, a volume series) with one timestamp per image, a
// modality, set-wide components (Data::components()) and one component list per image (the elementwise
// lists). Timestamps are unit-less doubles: each writer decides the unit. A set is a Data item and a
// Selectable; index -1 in the accessors means the focused image.
// Not synchronised, except the focus and the matrix: one thread changes the set at a time.
#pragma once

#include "Host/core/Flags.h"
#include "Host/data/Data.h"
#include "Host/data/ElementwiseDataComponentData.h"
#include "Host/data/Selectable.h"
#include "Host/image/SharedImage.h"

#include "Host/config/Properties.h"

#include <memory>
#include <vector>

namespace Veltrano
{
    class SharedImageSet : public Data, public Selectable, public ElementwiseDataComponentData
    {
    public:
        explicit SharedImageSet(const std::string& name = "");
        ~SharedImageSet() override;

        // Image sets of volumes report KIND_VOLUME_SET, all others KIND_IMAGE_SET.
        Kind kind() const override;
        Modality modality() const override { return m_modality; }
        void setModality(Modality modality) { m_modality = modality; }

        // Appends an image with timestamp 0. A null image is ignored.
        void add(std::shared_ptr<SharedImage> image);
        void add(std::unique_ptr<SharedImage> image) { add(std::shared_ptr<SharedImage>(std::move(image))); }
        int size() const override { return static_cast<int>(m_images.size()); }
        // Room for n images and their timestamps, so that appending up to n does not reallocate.
        void reserve(int n);
        const std::vector<std::shared_ptr<SharedImage>>& images() const { return m_images; }

        // The image at index i; null when out of range. Index -1 is the focused image with the focus clamped
        // into the set (views always have a current image); null only for an empty set.
        SharedImage* get(int i = -1) const { return getShared(i).get(); }
        std::shared_ptr<SharedImage> getShared(int i = -1) const;

        // Removes the images [first, first + count) with their timestamps and elementwise component lists,
        // clamped to the set. The other image objects stay the same objects.
        void remove(int first, int count);

        // Free-form metadata of the set ("topDown": whether row 0 is the top row; true by default).
        Properties* properties() { return &m_properties; }
        const Properties* properties() const { return &m_properties; }

        // Sets the timestamp of image `index` (-1: the focused one); out of range is ignored.
        void setTimestamp(double timestamp, int index);
        // 0 for an index out of range.
        double timestamp(int index = -1) const;
        const std::vector<double>& timestamps() const { return m_timestamps; }
        // Whether any timestamp was ever set.
        bool hasTimestamps() const { return m_hasTimestamps; }

        // The memory of image i (-1: the focused one); null out of range or when none can be had.
        MemImage* mem(int index = -1) const;
        // The pose of image i, identity unless set; identity out of range. Kept beside the image's timestamp; the
        // set's own matrix (Data::matrix()) is a separate thing.
        Eigen::Matrix4d matrix(int index) const;
        // Out of range is ignored.
        void setMatrix(const Eigen::Matrix4d& m, int index);
        using Data::matrix;
        using Data::setMatrix;

        // A new set with clones of the images (see SharedImage::CloneOptions), the timestamps, the poses, the modality,
        // the matrix, the name and copies of the set-wide and elementwise components.
        std::unique_ptr<SharedImageSet> clone(Flags<SharedImage::CloneOptions> options = {}) const;

        // Gives every image an up-to-date OpenGL texture beside its other representations, made in the calling
        // thread's current context; nothing is marked out of date, so images sharing representations with these
        // (shallow clones) stay as they were. False when an image could not be uploaded (no context, no
        // OpenGL).
        bool uploadGl() const;

        using Data::components;
        using ElementwiseDataComponentData::components;

    protected:
        // Exchanges images, timestamps, poses, timestamp flag, modality, name, matrix, properties and the
        // set-wide and element-wise components with another set. No pixel is copied.
        void swapSetContent(SharedImageSet& other);

    private:
        int resolve(int i) const;

        std::vector<std::shared_ptr<SharedImage>> m_images;
        std::vector<double> m_timestamps;
        std::vector<Eigen::Matrix4d> m_matrices;
        bool m_hasTimestamps = false;
        Modality m_modality = MODALITY_NONE;
        Properties m_properties;
    };
}
