// SharedImage: the representation list, the kind registry and the clones.
#include "Host/image/SharedImage.h"

#include "Host/core/Log.h"

#include <algorithm>
#include <iomanip>

namespace Veltrano
{
    namespace
    {
        // Keeps the representations of an image consistent, with main memory as the hub between
        // all other kinds. A read goes through syncImpl(), which takes the image's lock and calls
        // syncLocked(); that returns a current representation or builds one from the result of
        // syncMemLocked(), which downloads if it has to, and storeLocked() files what was made.
        // The functions ending in Locked expect m_mutex to be held and must not take it again, as
        // it is not recursive. Converters come from a process-wide registry with its own mutex.
        struct Registry
        {
            std::mutex mutex;
            std::vector<SharedImage::RepresentationKind> kinds;  // guarded by mutex
        };

        Registry& registry()
        {
            // Constructed once, on the first call, even when several threads arrive together.
            static Registry r;
            return r;
        }

        const std::type_index memoryType = typeid(MemImage);
    }

    bool SharedImage::registerRepresentationKind(const RepresentationKind& kind)
    {
        if (kind.type == memoryType || kind.location == Image::MEMORY)
            return false;
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        for (auto& k : r.kinds)
        {
            // A match on either key replaces the entry, so registering a known location under a
            // new type takes over the old slot instead of adding a second kind for that location.
            if (k.type == kind.type || k.location == kind.location)
            {
                k = kind;
                return true;
            }
        }
        r.kinds.push_back(kind);
        return true;
    }

    // Returns a copy, so the caller can use the converters after the registry lock is released and
    // a later registration cannot change them underneath it.
    std::optional<SharedImage::RepresentationKind> SharedImage::representationKind(std::type_index type)
    {
        // The converters are null because syncLocked() handles the memory kind before it looks for
        // one.
        if (type == memoryType)
            return RepresentationKind{memoryType, Image::MEMORY, nullptr, nullptr};
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        for (const auto& k : r.kinds)
            if (k.type == type)
                return k;
        return std::nullopt;
    }

    std::optional<SharedImage::RepresentationKind> SharedImage::representationKind(Image::Location location)
    {
        if (location == Image::MEMORY)
            return RepresentationKind{memoryType, Image::MEMORY, nullptr, nullptr};
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        for (const auto& k : r.kinds)
            if (k.location == location)
                return k;
        return std::nullopt;
    }

    // The location is asked first, so a TypedImage<float> and a TypedImage<short> both get the key
    // of MemImage and replace each other instead of standing side by side. The casts to MemImage
    // in sharedMem() and syncMemLocked() rest on this.
    std::type_index SharedImage::kindOf(const Image& image)
    {
        if (auto kind = representationKind(image.location()))
            return kind->type;
        return typeid(image);
    }

    SharedImage::SharedImage() = default;

    SharedImage::SharedImage(const SharedImage& other, Flags<CloneOptions> options)
    {
        if (options.test(CLONE_SHALLOW))
        {
            // Only the pointers are copied, together with their current flags, so both lists start
            // out in the same state and then evolve separately. The new object needs no lock of
            // its own, since no other thread can see it yet.
            std::lock_guard<std::mutex> lock(other.m_mutex);
            m_representations = other.m_representations;
            m_modality = other.m_modality;
            return;
        }
        // Inside a constructor this call reaches SharedImage's own version, not an override in a
        // derived class.
        cloneMetadata(other);
        // This may download, and the source then keeps the new memory representation as well. The
        // shared pointer keeps the elements alive while they are cloned outside the source's lock.
        std::shared_ptr<MemImage> source = other.sharedMem();
        std::unique_ptr<MemImage> copy = source ? source->clone() : nullptr;
        if (!copy)
        {
            // Copying an empty image is no failure and stays silent. After a real failure the copy
            // has its metadata but no representation, so callers detect it with empty().
            if (!other.empty())
                VELTRANO_LOG(4, "SharedImage",
                             "Could not copy an image of " << other.numRepresentations()
                                                           << " representation(s): no main-memory form of it "
                                                              "could be read or allocated.");
            return;
        }
        m_representations.push_back(Representation{memoryType, std::shared_ptr<Image>(std::move(copy)), true});
    }

    SharedImage::SharedImage(SharedImage&& other) noexcept
    {
        std::lock_guard<std::mutex> lock(other.m_mutex);
        m_representations = std::move(other.m_representations);
        other.m_representations.clear();
        m_modality = other.m_modality;
    }

    SharedImage::SharedImage(std::shared_ptr<Image> image)
    {
        if (image)
        {
            // The key is read before the pointer is moved away on the next line.
            const std::type_index type = kindOf(*image);
            m_representations.push_back(Representation{type, std::move(image), true});
        }
    }

    SharedImage::SharedImage(const ImageDescriptor& descriptor)
    {
        std::unique_ptr<MemImage> image = MemImage::create(descriptor);
        if (!image)
        {
            // std::hex sticks to the stream, so std::dec is needed before the sizes; otherwise a
            // width of 640 would be printed as 280.
            VELTRANO_LOG(4, "SharedImage",
                         "Cannot allocate an image of pixel type 0x" << std::hex
                                                                     << static_cast<uint32_t>(descriptor.pixelType)
                                                                     << std::dec << " and size " << descriptor.width
                                                                     << " x " << descriptor.height << " x "
                                                                     << descriptor.slices << ".");
            return;
        }
        m_representations.push_back(Representation{memoryType, std::shared_ptr<Image>(std::move(image)), true});
    }

    SharedImage::~SharedImage() = default;

    // The two locks are taken one after the other, never together, so two threads assigning a pair
    // of images to each other cannot deadlock.
    SharedImage& SharedImage::operator=(SharedImage&& other) noexcept
    {
        if (this == &other)
            return *this;
        std::vector<Representation> taken;
        Data::Modality modality;
        {
            std::lock_guard<std::mutex> lock(other.m_mutex);
            taken = std::move(other.m_representations);
            other.m_representations.clear();
            modality = other.m_modality;
        }
        // Declared outside the inner block so that the replaced representations are released after
        // m_mutex is unlocked.
        std::vector<Representation> old;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            old.swap(m_representations);
            m_representations = std::move(taken);
            m_modality = modality;
        }
        return *this;
    }

    ImageDescriptor SharedImage::descriptor() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Current representations hold the same content, so the first one found will do. The
        // fallback below uses the oldest entry if none is marked.
        for (const auto& r : m_representations)
            if (r.current)
                return r.image->descriptor();
        return m_representations.empty() ? ImageDescriptor() : m_representations.front().image->descriptor();
    }

    Data::Modality SharedImage::modality() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_modality;
    }

    void SharedImage::setModality(Data::Modality modality)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_modality = modality;
    }

    std::shared_ptr<MemImage> SharedImage::sharedMem() const
    {
        return std::static_pointer_cast<MemImage>(syncImpl(memoryType, nullptr));
    }

    // The temporary shared pointer ends with the statement that creates it; from then on, the
    // reference in the representation list is what keeps the returned object alive. The raw-access
    // hook runs in addition to the one syncImpl() calls, and only for a non-null result.
    MemImage* SharedImage::mem() const
    {
        MemImage* image = sharedMem().get();
        if (image)
            rawPointerAccessed();
        return image;
    }

    bool SharedImage::syncMem() const
    {
        return sharedMem() != nullptr;
    }

    void SharedImage::setSpacing(const Eigen::Vector3d& spacing)
    {
        // The spacing is stored in the image objects themselves, so shallow clones that share them
        // see the change too.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& r : m_representations)
            r.image->setSpacing(spacing, r.image->descriptor().isMetric);
    }

    void SharedImage::setSpacing(const Eigen::Vector3d& spacing, bool isMetric)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& r : m_representations)
            r.image->setSpacing(spacing, isMetric);
    }

    void SharedImage::setDirtyMem()
    {
        setDirty(memoryType);
    }

    void SharedImage::setDirty(std::type_index type)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Without this test, an absent kind would leave every representation out of date and
        // nothing to sync from.
        if (!findLocked(type))
            return;
        // Exactly one kind remains current. With memory and a texture both current, setDirtyMem()
        // leaves the texture stale, and the next sync of the texture uploads again.
        for (auto& r : m_representations)
            r.current = r.type == type;
    }

    std::shared_ptr<Image> SharedImage::sync(std::type_index type) const
    {
        return syncImpl(type, nullptr);
    }

    std::shared_ptr<Image> SharedImage::representation(std::type_index type) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Representation* r = findLocked(type);
        return r ? r->image : nullptr;
    }

    bool SharedImage::isCurrent(std::type_index type) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Representation* r = findLocked(type);
        return r && r->current;
    }

    bool SharedImage::hasLocation(Image::Location location) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::any_of(m_representations.begin(), m_representations.end(),
                           [location](const Representation& r) { return r.image->location() == location; });
    }

    bool SharedImage::empty() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_representations.empty();
    }

    size_t SharedImage::numRepresentations() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_representations.size();
    }

    bool SharedImage::sharesRepresentations() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The list itself accounts for one reference, so a count of 2 or more means another
        // holder. The elements are visited by reference, which keeps this check from raising the
        // count.
        return std::any_of(m_representations.begin(), m_representations.end(),
                           [](const Representation& r) { return r.image.use_count() > 1; });
    }

    bool SharedImage::makeExclusive(Image::Location location)
    {
        return makeExclusiveImpl(location);
    }

    std::unique_ptr<SharedImage> SharedImage::clone(Flags<CloneOptions> options) const
    {
        return std::make_unique<SharedImage>(*this, options);
    }

    std::unique_ptr<SharedImage> SharedImage::cloneWithImage(std::shared_ptr<Image> image) const
    {
        // A null image gives an empty result that still receives the metadata.
        auto result = std::make_unique<SharedImage>(std::move(image));
        result->cloneMetadata(*this);
        return result;
    }

    void SharedImage::cloneMetadata(const SharedImage& source)
    {
        if (&source == this)
            return;
        // The source's value is fetched under its own lock before this image's lock is taken, so
        // the two are never held together.
        const Data::Modality modality = source.modality();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_modality = modality;
    }

    std::shared_ptr<Image> SharedImage::syncImpl(std::type_index type, Converter converter) const
    {
        std::shared_ptr<Image> result;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            result = syncLocked(type, converter);
        }
        // The hook runs after the lock is released, so an override may query this image without
        // deadlocking.
        if (result)
            representationAccessed(type);
        return result;
    }

    bool SharedImage::makeExclusiveImpl(Image::Location location)
    {
        // The registered kind is looked up first because its converter can create or refresh the
        // representation; an unregistered one can only be used as it stands.
        auto kind = representationKind(location);
        std::vector<Representation> dropped;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            std::optional<std::type_index> keep;
            if (kind)
                keep = kind->type;
            else
            {
                // An unregistered kind can still be kept when it is present and current.
                for (const auto& r : m_representations)
                    if (r.image->location() == location && r.current)
                        keep = r.type;
            }
            // The sync has to come before the removal: a stale texture may need the very memory
            // image that is about to be dropped. On failure nothing has been removed, though the
            // sync may have added a memory representation.
            if (!keep || !syncLocked(*keep, nullptr))
                return false;
            // Moves the kept representation to the front. For a list of memory and texture with
            // the texture kept, the order becomes texture, memory, and the tail from the second
            // entry on is dropped.
            auto it = std::stable_partition(m_representations.begin(), m_representations.end(),
                                            [&](const Representation& r) { return r.type == *keep; });
            dropped.assign(std::make_move_iterator(it), std::make_move_iterator(m_representations.end()));
            m_representations.erase(it, m_representations.end());
        }
        // The dropped representations are released here, outside the lock (a texture's release may block).
        return true;
    }

    void SharedImage::assign(std::shared_ptr<MemImage> image)
    {
        addOrReplaceRepresentation(std::move(image), true);
    }

    void SharedImage::addOrReplaceRepresentation(std::shared_ptr<Image> image, bool staleOthers)
    {
        if (!image)
            return;
        const std::type_index type = kindOf(*image);
        // Holds the replaced image past the end of the locked block, so that its release, which
        // may be the last one, does not happen under the lock.
        std::shared_ptr<Image> old;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (Representation* r = findLocked(type))
                old = r->image;
            storeLocked(type, std::move(image), staleOthers);
        }
    }

    void SharedImage::representationAccessed(std::type_index) const {}

    void SharedImage::rawPointerAccessed() const {}

    // The result points into the vector, so it is valid only while the lock is held and until an
    // entry is added or removed.
    SharedImage::Representation* SharedImage::findLocked(std::type_index type) const
    {
        for (auto& r : m_representations)
            if (r.type == type)
                return &r;
        return nullptr;
    }

    void SharedImage::storeLocked(std::type_index type, std::shared_ptr<Image> image, bool staleOthers) const
    {
        // The others are marked first because the entry being replaced is among them; it becomes
        // current again below.
        if (staleOthers)
            for (auto& r : m_representations)
                r.current = false;
        if (Representation* r = findLocked(type))
        {
            r->image = std::move(image);
            r->current = true;
            return;
        }
        m_representations.push_back(Representation{type, std::move(image), true});
    }

    // Returns the memory image if it is current; otherwise tries each current representation in
    // list order until one can be downloaded. A kind without a downloader, or a failed download,
    // only moves on to the next candidate.
    std::shared_ptr<MemImage> SharedImage::syncMemLocked() const
    {
        Representation* mem = findLocked(memoryType);
        if (mem && mem->current)
            return std::static_pointer_cast<MemImage>(mem->image);
        for (const auto& r : m_representations)
        {
            if (!r.current)
                continue;
            // The registry lock is taken here while m_mutex is held. That order is safe to keep as
            // long as registry code never calls into an image.
            auto kind = representationKind(r.type);
            if (!kind || !kind->toMemory)
                continue;
            std::shared_ptr<MemImage> downloaded = kind->toMemory(*r.image);
            if (!downloaded)
                continue;
            // The source stays current because the download equals it. Storing may grow the vector
            // this loop walks over, so the function must return right after it.
            storeLocked(memoryType, downloaded, false);
            return downloaded;
        }
        return nullptr;
    }

    std::shared_ptr<Image> SharedImage::syncLocked(std::type_index type, Converter converter) const
    {
        if (type == memoryType)
            return syncMemLocked();
        Representation* target = findLocked(type);
        if (target && target->current)
            return target->image;
        // A converter passed by the caller takes precedence over the registered one.
        if (!converter)
        {
            auto kind = representationKind(type);
            converter = kind ? kind->fromMemory : nullptr;
        }
        if (!converter)
            return nullptr;
        // Conversion between two other kinds passes through memory: with a current texture and a
        // stale third kind, the texture is downloaded first and then converted. The memory image
        // stays stored even if the conversion then fails.
        std::shared_ptr<MemImage> mem = syncMemLocked();
        if (!mem)
            return nullptr;
        std::shared_ptr<Image> converted = converter(mem);
        if (!converted)
            return nullptr;
        // Replaces a stale representation with a new object instead of updating it, so holders of
        // the old one keep its content.
        storeLocked(type, converted, false);
        return converted;
    }
}
