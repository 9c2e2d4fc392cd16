// ThreadSafeSharedImage: the image type that image frames hold (internal to the library). It serialises clone()
// and representation syncs with a recursive mutex of its own, so consumers on several threads may clone or sync
// the same frame image at once. When the last holder lets go, on whatever thread, the destructor drops the
// representations with a context current (the thread's own or a helper of the context manager).
#pragma once

#include "Host/image/SharedImage.h"

#include <memory>
#include <mutex>

namespace Veltrano
{
    class ThreadSafeSharedImage : public SharedImage
    {
    public:
        // A copy of another image; frames always pass CLONE_SHALLOW, which shares the representations.
        ThreadSafeSharedImage(const SharedImage& other, Flags<CloneOptions> options);
        // Takes the other's representations; the other is left empty.
        explicit ThreadSafeSharedImage(SharedImage&& other);
        // The memory image becomes the only representation (null: an empty image).
        explicit ThreadSafeSharedImage(std::unique_ptr<MemImage> image);
        // Drops the representations inside runWithOpenGL when an OpenGL one is present (nothing is read back).
        ~ThreadSafeSharedImage() override;

        // A new ThreadSafeSharedImage (with its own mutex), made under this image's mutex.
        std::unique_ptr<SharedImage> clone(Flags<CloneOptions> options = {}) const override;

    protected:
        // The base sync, under this image's mutex.
        std::shared_ptr<Image> syncImpl(std::type_index type, Converter converter) const override;

    private:
        // Recursive: a converter or a hook running under it may clone or sync this image again.
        mutable std::recursive_mutex m_mutex;
    };
} // namespace Veltrano
