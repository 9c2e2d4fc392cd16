// One image held in one or more representations (main memory, an OpenGL texture, ...), each shared through a
// std::shared_ptr<Image>. Every representation is either current (holds the newest content) or out of date;
// reading a representation first brings it up to date from a current one.
//
// Representation kinds. Each kind is keyed by a std::type_index and tied to one Image::Location:
//   - main memory is built in: key typeid(MemImage), location MEMORY;
//   - further kinds register once per process with registerRepresentationKind(), giving two converters:
//     fromMemory builds a representation of the kind from a current memory image (an upload), toMemory
//     builds a new memory image from a representation of the kind (a download). Either may be null when the
//     kind cannot convert in that direction. The OpenGL module registers its texture kind this way (key
//     typeid(GlImage), location OPENGL), so this module never depends on it.
//   A representation added directly (addOrReplaceRepresentation, the constructors) is filed under the kind
//   registered for its location(), or under its own dynamic type when no kind is registered for it.
//   Converters run with the image's internal lock held: they must not call back into the same SharedImage.
//   They may block (an upload may wait for an OpenGL context), and they report failure with a null result.
//
// Clone options: no options is a deep copy (new memory with equal elements; only the memory representation
// is copied, downloaded first when needed). CLONE_SHALLOW (4) shares every representation and copies no
// element; it is safe because frames are read-only once shared, and must not be used on an image that is
// written afterwards.
//
// Thread safety: the representation list is guarded by an internal lock, so queries (hasGl, descriptor),
// syncs and clones may run on several threads at once. The elements themselves are not synchronised:
// whoever writes through mem()/sharedMem() must own the image (or a deep copy of it).
#pragma once

#include "Host/core/Flags.h"
#include "Host/data/Data.h"
#include "Host/image/Image.h"
#include "Host/image/ImageDescriptor.h"
#include "Host/image/MemImage.h"

#include <memory>
#include <mutex>
#include <optional>
#include <typeindex>
#include <vector>

namespace Veltrano
{
    // A Data item too, so that a single image can be handed wherever data is (its Data part: name and matrix,
    // which clones do not copy).
    class SharedImage : public Data
    {
    public:
        enum CloneOptions : uint32_t
        {
            CLONE_SHALLOW = 4,
        };

        // Builds a representation from a current memory image; null on failure.
        using Converter = std::shared_ptr<Image> (*)(const std::shared_ptr<const MemImage>&);
        // Builds a new memory image from a representation of the kind; null on failure.
        using Downloader = std::shared_ptr<MemImage> (*)(const Image&);

        struct RepresentationKind
        {
            std::type_index type;
            Image::Location location;
            Converter fromMemory;
            Downloader toMemory;
        };

        // Registers (or replaces) a kind. Call once at load time; the memory kind cannot be replaced (false).
        static bool registerRepresentationKind(const RepresentationKind& kind);
        static std::optional<RepresentationKind> representationKind(std::type_index type);
        static std::optional<RepresentationKind> representationKind(Image::Location location);

        // An empty image: no representation, default descriptor.
        SharedImage();
        // A copy of another image: deep without options, sharing with CLONE_SHALLOW (see above).
        SharedImage(const SharedImage& other, Flags<CloneOptions> options);
        // Takes the other's representations and metadata; the other is left empty.
        SharedImage(SharedImage&& other) noexcept;
        // The image becomes the only, current representation (null: an empty image).
        explicit SharedImage(std::shared_ptr<Image> image);
        // Takes any owned representation (a MemImage, a TypedImage, a texture image).
        template <typename T, typename = std::enable_if_t<std::is_base_of_v<Image, T>>>
        explicit SharedImage(std::unique_ptr<T> image) : SharedImage(std::shared_ptr<Image>(std::move(image)))
        {
        }
        // Allocates a zero-filled memory image. An invalid pixel type gives an empty image and an error line.
        explicit SharedImage(const ImageDescriptor& descriptor);
        ~SharedImage() override;

        // Implicit copies are not offered: say which clone you mean.
        SharedImage(const SharedImage&) = delete;
        SharedImage& operator=(const SharedImage&) = delete;
        // Replaces this image's representations and metadata by the other's; this object stays (views keep it).
        SharedImage& operator=(SharedImage&& other) noexcept;

        // The descriptor of a current representation; a default descriptor for an empty image.
        ImageDescriptor descriptor() const;
        Data::Modality modality() const override;
        void setModality(Data::Modality modality);

        // Makes `image` this image's memory representation and marks it the newest. No pixel is copied and the
        // dropped representation is left untouched, so whoever else holds it keeps its pixels.
        void assign(std::shared_ptr<MemImage> image);

        // The memory representation, brought up to date first (downloaded when another kind is newer).
        // Empty when there is none and none can be made.
        std::shared_ptr<MemImage> sharedMem() const;
        // As sharedMem(), as a raw pointer valid while this image keeps its memory representation.
        MemImage* mem() const;
        // Makes sure a current memory representation exists beside the others (downloading when another kind is
        // newer); the other representations stay. False when none can be made.
        bool syncMem() const;
        // Marks the memory representation as holding the newest content (after writing into it).
        void setDirtyMem();
        // Sets the spacing on every representation (metadata only; the elements stay). The first form keeps
        // each representation's metric flag.
        void setSpacing(const Eigen::Vector3d& spacing);
        void setSpacing(const Eigen::Vector3d& spacing, bool isMetric);
        // Marks the representation of that kind as the newest; nothing when there is none.
        void setDirty(std::type_index type);

        // The representation of that kind, brought up to date with the registered converter; null on failure.
        std::shared_ptr<Image> sync(std::type_index type) const;
        // The representation of that kind as stored, current or not; null when there is none.
        std::shared_ptr<Image> representation(std::type_index type) const;
        bool hasRepresentation(std::type_index type) const { return representation(type) != nullptr; }
        bool isCurrent(std::type_index type) const;
        bool hasLocation(Image::Location location) const;
        bool hasMem() const { return hasLocation(Image::MEMORY); }
        bool hasGl() const { return hasLocation(Image::OPENGL); }
        bool empty() const;
        size_t numRepresentations() const;
        // Whether any representation object is also held outside this image: by a shallow clone, or by a
        // caller that kept what sync(), sharedMem() or representation() returned. An image that is free to be
        // rewritten must answer false.
        bool sharesRepresentations() const;

        // Keeps only the representation at that location, made current first. False (nothing removed) when no
        // representation can be had there.
        bool makeExclusive(Image::Location location);

        // ---- overridable, in this order ----
        virtual std::unique_ptr<SharedImage> clone(Flags<CloneOptions> options = {}) const;
        // A new image holding the given representation, with this image's metadata.
        virtual std::unique_ptr<SharedImage> cloneWithImage(std::shared_ptr<Image> image) const;
        // Copies the metadata (modality) of another image into this one.
        virtual void cloneMetadata(const SharedImage& source);

    protected:
        // Brings the representation of `type` up to date and returns it; a null converter means the registered
        // one. For the memory kind the converter is not used (the current kind's download is).
        virtual std::shared_ptr<Image> syncImpl(std::type_index type, Converter converter) const;
        virtual bool makeExclusiveImpl(Image::Location location);

    public:
        // Adds a representation, or replaces the one of its kind, as current. With staleOthers the others are
        // marked out of date (the new one holds newer content); without, they keep their state (the new one
        // is a copy of the current content). A null image is ignored.
        virtual void addOrReplaceRepresentation(std::shared_ptr<Image> image, bool staleOthers = true);

    protected:
        // Hooks, called whenever a representation or a raw element pointer is handed out.
        virtual void representationAccessed(std::type_index type) const;
        virtual void rawPointerAccessed() const;

    private:
        struct Representation
        {
            std::type_index type;
            std::shared_ptr<Image> image;
            bool current;
        };

        static std::type_index kindOf(const Image& image);
        Representation* findLocked(std::type_index type) const;
        std::shared_ptr<MemImage> syncMemLocked() const;
        std::shared_ptr<Image> syncLocked(std::type_index type, Converter converter) const;
        void storeLocked(std::type_index type, std::shared_ptr<Image> image, bool staleOthers) const;

        mutable std::mutex m_mutex;
        mutable std::vector<Representation> m_representations;  // guarded by m_mutex
        Data::Modality m_modality = Data::MODALITY_NONE;  // guarded by m_mutex
    };
}
