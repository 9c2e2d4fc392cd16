// SharedImageSet: images, timestamps and clones.
#include "Host/image/SharedImageSet.h"

#include <algorithm>

namespace Veltrano
{
    // Holds a sequence of images with a timestamp and a matrix for each, in parallel vectors that
    // share one index. add() and remove() change the three vectors together, and the other methods
    // rely on their equal length. An index of -1 stands for the focused image and is translated by
    // resolve(), which also filters out invalid indices. There is no lock here, so changing a set
    // while another thread uses it needs outside coordination.
    SharedImageSet::SharedImageSet(const std::string& name) : Data(name)
    {
        m_properties.setParam("topDown", true);
    }

    SharedImageSet::~SharedImageSet()
    {
        // Called from this destructor, while the images and the other members of the set still
        // exist.
        announceDeletion();
    }

    Data::Kind SharedImageSet::kind() const
    {
        // The first image decides for the whole set: 2 or more slices make it a volume set, and an
        // empty set counts as an image set.
        if (!m_images.empty() && m_images.front()->descriptor().slices > 1)
            return KIND_VOLUME_SET;
        return KIND_IMAGE_SET;
    }

    void SharedImageSet::reserve(int n)
    {
        if (n <= 0)
            return;
        m_images.reserve(static_cast<size_t>(n));
        m_timestamps.reserve(static_cast<size_t>(n));
    }

    // A null image is dropped, so the stored pointers can be used without a test, as mem() and
    // clone() do.
    void SharedImageSet::add(std::shared_ptr<SharedImage> image)
    {
        if (!image)
            return;
        m_images.push_back(std::move(image));
        m_timestamps.push_back(0.0);
        m_matrices.push_back(Eigen::Matrix4d::Identity());
    }

    // The focus is range-checked like any other index, so in an empty set -1 also resolves to -1,
    // the failure value callers test for.
    int SharedImageSet::resolve(int i) const
    {
        if (i == -1)
            i = focus();
        return i >= 0 && i < size() ? i : -1;
    }

    std::shared_ptr<SharedImage> SharedImageSet::getShared(int i) const
    {
        if (m_images.empty())
            return nullptr;
        // Unlike resolve(), the focus is clamped here: with 3 images and a focus of 7 this returns
        // the last one, so -1 always yields an image from a non-empty set.
        if (i == -1)
            return m_images[static_cast<size_t>(std::clamp(focus(), 0, size() - 1))];
        const int index = resolve(i);
        return index < 0 ? nullptr : m_images[static_cast<size_t>(index)];
    }

    void SharedImageSet::remove(int first, int count)
    {
        if (first < 0 || count <= 0 || first >= size())
            return;
        // The range is cut at the end: with 5 images, first 3 and count 10, last is 5 and two
        // entries go. The elementwise components get this shortened count too.
        const int last = std::min(size(), first + count);
        m_images.erase(m_images.begin() + first, m_images.begin() + last);
        m_timestamps.erase(m_timestamps.begin() + first, m_timestamps.begin() + last);
        m_matrices.erase(m_matrices.begin() + first, m_matrices.begin() + last);
        elementwiseComponents().remove(static_cast<size_t>(first), static_cast<size_t>(last - first));
    }

    void SharedImageSet::setTimestamp(double timestamp, int index)
    {
        const int i = resolve(index);
        if (i < 0)
            return;
        m_timestamps[static_cast<size_t>(i)] = timestamp;
        // Set only once an index has resolved; it tells a timestamp of 0.0 given by a caller from
        // the 0.0 that add() fills in.
        m_hasTimestamps = true;
    }

    double SharedImageSet::timestamp(int index) const
    {
        const int i = resolve(index);
        return i < 0 ? 0.0 : m_timestamps[static_cast<size_t>(i)];
    }

    // May trigger a download, since the image brings its memory representation up to date before
    // handing out the pointer.
    MemImage* SharedImageSet::mem(int index) const
    {
        const int i = resolve(index);
        return i < 0 ? nullptr : m_images[static_cast<size_t>(i)]->mem();
    }

    Eigen::Matrix4d SharedImageSet::matrix(int index) const
    {
        const int i = resolve(index);
        return i < 0 ? Eigen::Matrix4d::Identity() : m_matrices[static_cast<size_t>(i)];
    }

    void SharedImageSet::setMatrix(const Eigen::Matrix4d& m, int index)
    {
        const int i = resolve(index);
        if (i >= 0)
            m_matrices[static_cast<size_t>(i)] = m;
    }

    std::unique_ptr<SharedImageSet> SharedImageSet::clone(Flags<SharedImage::CloneOptions> options) const
    {
        auto copy = std::make_unique<SharedImageSet>(name());
        copy->setMatrix(matrix());
        copy->m_modality = m_modality;
        // Even a shallow clone gets new SharedImage objects, so replacing a representation in one
        // set leaves the other alone. An image whose deep copy fails is still pushed, as an empty
        // one, which keeps the indices aligned with the timestamps and matrices copied below.
        for (const auto& image : m_images)
            copy->m_images.push_back(image->clone(options));
        copy->m_timestamps = m_timestamps;
        copy->m_matrices = m_matrices;
        copy->m_hasTimestamps = m_hasTimestamps;
        copy->m_properties = m_properties;
        copy->components().assign(components());
        copy->elementwiseComponents() = elementwiseComponents();
        copy->setSelection(selection());
        copy->setFocus(focus());
        return copy;
    }

    bool SharedImageSet::uploadGl() const
    {
        const auto kind = SharedImage::representationKind(Image::OPENGL);
        if (!kind)
            return false;
        bool all = true;
        // A failure does not end the loop, so as many images as possible are uploaded. An empty
        // set gives true once the kind is registered.
        for (const auto& image : m_images)
            if (image && !image->sync(kind->type))
                all = false;
        return all;
    }

    void SharedImageSet::swapSetContent(SharedImageSet& other)
    {
        if (&other == this)
            return;
        m_images.swap(other.m_images);
        m_timestamps.swap(other.m_timestamps);
        m_matrices.swap(other.m_matrices);
        std::swap(m_hasTimestamps, other.m_hasTimestamps);
        std::swap(m_modality, other.m_modality);
        std::swap(m_properties, other.m_properties);
        std::swap(elementwiseComponents(), other.elementwiseComponents());
        // A copy of the name is needed, because setName() on the next line overwrites it.
        const std::string name = this->name();
        setName(other.name());
        other.setName(name);
        // This is the matrix of the set as a data item; the qualified calls avoid the per-image
        // functions of the same name, whose matrices were swapped above.
        const Eigen::Matrix4d matrix = Data::matrix();
        Data::setMatrix(other.Data::matrix());
        other.Data::setMatrix(matrix);
        // Component lists stay with their owners; their content changes sides.
        const DataComponentList mine(Data::components());
        Data::components().assign(other.Data::components());
        other.Data::components().assign(mine);
    }
}
