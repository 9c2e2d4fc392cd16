// An image operand, and the target of an assignment. Array<SharedImage> refers to a host image without owning
// it; assigning a tree to it evaluates the tree into every element of the image: on the GPU when the host's
// evaluator takes the tree, otherwise on the CPU for the element type of the image's memory representation,
// which is then marked modified. Array<TypedImage<T>, T> is the CPU path's form over the memory image, with the
// parallel loop.
//
// An assignment may be restricted to a box of pixels (restrictTo): on either path only the elements inside it
// are computed and written, the others keep their values.
//
// Threads: an assignment runs on the calling thread; a CPU evaluation with enough work (elements of the box,
// channels counted, where there is one) adds helpers of the CpuTeam, at most one thread per
// internal::kTeamElements elements and never more than the CPUs the process may use, which share the rows out;
// it returns when every element is written. The number of slices plays no part: a small volume costs as little
// as a small image. Every element is computed by the same rule whichever thread takes its row, so the bytes
// depend neither on the team nor on which thread takes which rows. Idle helpers sleep. The caller must not let
// another thread use the image during an assignment.
#pragma once

#include "Host/image/SharedImage.h"
#include "Host/image/TypedImage.h"
#include "Host/imagemath/ArrayGl.h"
#include "Host/imagemath/CoordinatesImpl.h"
#include "Host/imagemath/ExprBases.h"
#include "Stream/imagemath/CpuTeam.h"
#include "Stream/imagemath/ElementConversion.h"
#include "Stream/imagemath/ExprBaseTpl.h"

#include <algorithm>
#include <memory>
#include <optional>

namespace Veltrano::ImageMath
{
    template <typename Image, typename T = void, bool Flag = false>
    class Array;

    namespace internal
    {
        // Elements (channels counted) that pay for one more thread of a team. Waking a helper costs 8 to 16 us
        // of CPU time against some 10 ns an element (FakeStreamBench, BM_CpuTeam_Threshold: a fifth more CPU
        // time at 4k to 8k elements a thread), but on a loaded machine a thread's share of 2^15 elements
        // still cost a third more CPU time than one thread (rows moving between cores, cores shared with
        // other processes): a thread gets 2^17.
        constexpr int64_t kTeamElements = int64_t(1) << 17;

        // The threads the CPU evaluation of this many elements runs on: one per kTeamElements, at least 1, at
        // most `available`.
        inline int teamThreads(int64_t elements, int available)
        {
            const int64_t byWork = elements / kTeamElements;
            return static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(byWork, std::max(available, 1))));
        }
        // Whether the CPU evaluation of this many elements runs on a team (see the file comment).
        inline bool evaluatesOnTeam(int64_t elements)
        {
            return teamThreads(elements, CpuTeam::maxThreads()) > 1;
        }
        inline bool evaluatesOnTeam(const ImageDescriptor& d)
        {
            return evaluatesOnTeam(static_cast<int64_t>(d.numElements()));
        }

        // Rows per chunk of the team's loop. Each chunk goes to the next thread that is free, so that neither the
        // rows a disc makes dear nor a thread that starts late (a team woken from sleep, a core the system gives
        // to another process for a while) holds the others up: dealt out in turn beforehand, a late thread's
        // share waited for it. At most about 16k elements a chunk (a few microseconds of work, against one
        // shared counter step), and at least four chunks a thread where the image has the rows.
        inline int64_t rowsPerChunk(int64_t rows, int64_t rowElements, int threads)
        {
            const int64_t byElements = (int64_t(1) << 14) / std::max<int64_t>(rowElements, 1);
            const int64_t byRows = rows / (4 * static_cast<int64_t>(std::max(threads, 1)));
            return std::max<int64_t>(1, std::min(byElements, byRows));
        }
    }

    // ---- the CPU path's operand over a typed memory image ----
    template <typename T>
    class Array<TypedImage<T>, T, false> : public ExprBaseTpl<Array<TypedImage<T>, T, false>>,
                                           public internal::ArrayBase,
                                           public internal::ArrayGl
    {
    public:
        // `image` may be null (a memory image of another class): the operand then reads and writes nothing.
        // The sampling settings are taken from `settings`.
        Array(TypedImage<T>* image, bool ignoreShiftAndScale, const internal::ArrayGl& settings)
            : m_image(image)
            , m_pointer(image ? image->pointer() : nullptr)
            , m_shift(image ? image->descriptor().shift : 0.0)
            , m_scale(image ? image->descriptor().scale : 1.0)
            , m_ignoreShiftAndScale(ignoreShiftAndScale)
        {
            if (image)
                m_box = PixelBox{0, 0, 0, image->descriptor().width, image->descriptor().height,
                                 image->descriptor().slices};
            copySettingsFrom(settings);
        }
        Array(const Array& other)
            : internal::ArrayGl(other)
            , m_image(other.m_image)
            , m_pointer(other.m_pointer)
            , m_shift(other.m_shift)
            , m_scale(other.m_scale)
            , m_ignoreShiftAndScale(other.m_ignoreShiftAndScale)
            , m_box(other.m_box)
        {
        }

        TypedImage<T>* image() const { return m_image; }
        T* pointer() const { return m_pointer; }
        bool ignoreShiftAndScale() const { return m_ignoreShiftAndScale; }
        // Assignments write only the pixels of `box` (clipped to the image; the whole image at first).
        void restrictTo(const PixelBox& box)
        {
            if (m_image)
                m_box = box.clippedTo(m_image->descriptor().width, m_image->descriptor().height,
                                      m_image->descriptor().slices);
        }
        const PixelBox& box() const { return m_box; }

        ImageDescriptor imgDesc() const override { return m_image ? m_image->descriptor() : ImageDescriptor(); }
        int32_t numImgs() const override { return 1; }
        int32_t deviceStrategy() const override { return 0; }

        template <typename U>
        Array convertToMemImgExpr() const
        {
            static_assert(std::is_same_v<U, T>, "a typed operand converts only to its own element type");
            return *this;
        }

        // The element at p.i through the image's shift and scale (unless ignored).
        VELTRANO_IMAGEMATH_INLINE double value(const internal::Position& p) const
        {
            return internal::readElement(m_pointer[p.i], m_shift, m_scale, m_ignoreShiftAndScale);
        }

        // Evaluates the typed tree into every element of the image, slice by slice; see the file comment. An
        // image without elements, or an operand without an image, gets nothing written.
        template <typename E>
        Array& operator=(const ExprBaseTpl<E>& expression);

    protected:
        SharedImage* glImage() const override { return nullptr; }
        bool glIgnoreShiftAndScale() const override { return m_ignoreShiftAndScale; }
        int32_t glDeviceStrategy() const override { return 0; }

    private:
        template <bool IgnoreShiftAndScale, bool PixelIndexCoordinates, typename E>
        void evaluate(const E& tree);

        TypedImage<T>* m_image;
        T* m_pointer;
        // The descriptor's, which an image never changes: read here, they cost the loop no pointer chase per
        // element (stores of 8-bit elements may alias anything, so nothing reached through the tree stays in a
        // register across elements).
        double m_shift;
        double m_scale;
        bool m_ignoreShiftAndScale;
        PixelBox m_box;    // within the image; empty without one
    };

    // ---- the operand over a host image ----
    template <>
    class Array<SharedImage, void, false> : public ExprBaseTpl<Array<SharedImage, void, false>>,
                                            public internal::ArrayBase,
                                            public internal::ArrayGl
    {
    public:
        // Refers to `image` (not owned; it must outlive the operand and every tree holding a copy).
        explicit Array(SharedImage& image);
        Array(const Array& other);

        SharedImage& image() const { return *m_image; }
        bool ignoreShiftAndScale() const { return m_ignoreShiftAndScale; }
        // Whether reads and stores take elements as they are instead of through the shift and scale.
        void setIgnoreShiftAndScale(bool ignore) { m_ignoreShiftAndScale = ignore; }
        // Assignments through this operand compute and write only the pixels of `box` (clipped to the image
        // when assigned), on the GPU as on the CPU; the other elements keep their values. An empty box makes an
        // assignment write nothing. Whether the result equals the whole image's evaluation is the caller's to
        // know (see discOverlayBox).
        void restrictTo(const PixelBox& box) { m_box = box; }

        ImageDescriptor imgDesc() const override { return m_image->descriptor(); }
        int32_t numImgs() const override { return 1; }
        // Fixed when built: 0 for int, unsigned int and double images and for more than four channels, else 2.
        int32_t deviceStrategy() const override { return m_deviceStrategy; }

        // The typed operand over the memory representation as TypedImage<T>; without an image when the image
        // has no memory representation or one of another class.
        template <typename T>
        Array<TypedImage<T>, T, false> convertToMemImgExpr() const
        {
            std::shared_ptr<MemImage> memory = m_image->sharedMem();
            auto* typed = dynamic_cast<TypedImage<T>*>(memory.get());
            // The SharedImage keeps the memory image alive; the typed operand holds a plain pointer.
            return Array<TypedImage<T>, T, false>(typed, m_ignoreShiftAndScale, *this);
        }

        // Evaluates `expression` (a tree whose root is a DeviceStrategyWrapperTpl) into the image. The GPU is
        // offered the tree first; when it accepts, the memory representation is neither touched nor marked.
        // Otherwise, with a memory representation, the tree is evaluated on the CPU for the element type its
        // pixel type selects (half float as float) and the memory is marked modified; for a pixel type without
        // an element type, or a memory image that is not the TypedImage of that type, nothing is evaluated but
        // the memory is still marked. Without any representation nothing happens. An exception (from a tree
        // that cannot be converted, or memory exhaustion) propagates with nothing marked.
        template <typename E>
        Array& operator=(const ExprBaseTpl<E>& expression);

        // The CPU evaluation for one element type; see operator=.
        template <typename T, typename E>
        void assignTyped(const E& root);

    protected:
        SharedImage* glImage() const override { return m_image; }
        bool glIgnoreShiftAndScale() const override { return m_ignoreShiftAndScale; }
        int32_t glDeviceStrategy() const override { return m_deviceStrategy; }

    private:
        SharedImage* m_image;
        void* m_pointer = nullptr;    // none at this level
        bool m_ignoreShiftAndScale = false;
        int32_t m_deviceStrategy;
        std::optional<PixelBox> m_box;    // none: the whole image
    };

    template <typename T>
    template <typename E>
    Array<TypedImage<T>, T, false>& Array<TypedImage<T>, T, false>::operator=(const ExprBaseTpl<E>& expression)
    {
        if (!m_image || !m_pointer)
            return *this;
        const E& tree = expression.derived();
        // One loop per setting of the flag, so that the store does not test it per element, and per form of the
        // coordinates, so that their leaves do not.
        const bool pixelIndex = internal::onlyPixelIndexCoordinates(tree);
        if (m_ignoreShiftAndScale)
            pixelIndex ? evaluate<true, true>(tree) : evaluate<true, false>(tree);
        else
            pixelIndex ? evaluate<false, true>(tree) : evaluate<false, false>(tree);
        return *this;
    }

    template <typename T>
    template <bool IgnoreShiftAndScale, bool PixelIndexCoordinates, typename E>
    void Array<TypedImage<T>, T, false>::evaluate(const E& tree)
    {
        const ImageDescriptor& d = m_image->descriptor();
        if (m_box.isEmpty())
            return;
        const int width = d.width;
        const int height = d.height;
        const int channels = d.channels;
        // The box's rows, slice by slice; each a run of x1 - x0 pixels in the buffer.
        const int x0 = m_box.x0, x1 = m_box.x1, y0 = m_box.y0, z0 = m_box.z0;
        const int boxHeight = m_box.y1 - m_box.y0;
        const int64_t rows = static_cast<int64_t>(m_box.z1 - z0) * boxHeight;
        const int64_t rowElements = static_cast<int64_t>(x1 - x0) * channels;
        const double shift = d.shift;
        const double scale = d.scale;
        T* const buffer = m_pointer;
        const int threads = internal::teamThreads(rows * rowElements, CpuTeam::maxThreads());
        const int64_t chunk = threads > 1 ? internal::rowsPerChunk(rows, rowElements, threads) : rows;
        auto evaluateRows = [&](int64_t begin, int64_t end, int thread) {
            // Everything but the tree is the thread's own copy: a store of 8-bit elements may alias anything whose
            // address is known outside the thread, and the loop must not reload its bounds (nor the tree's
            // address, from the closure) after every store.
            const E& local = tree;
            const int w = width, h = height, ch = channels, first = x0, last = x1, top = y0, front = z0;
            const int bh = boxHeight;
            const double sh = shift, sc = scale;
            T* const out = buffer;
            for (int64_t row = begin; row < end; ++row)
            {
                const int z = front + static_cast<int>(row / bh);
                const int y = top + static_cast<int>(row % bh);
                // Slices and rows are contiguous: pixel (x, y, z) follows all earlier rows' and its row's first x.
                int64_t e = ((static_cast<int64_t>(z) * h + y) * w + first) * ch;
                for (int x = first; x < last; ++x)
                    for (int c = 0; c < ch; ++c)
                    {
                        const internal::Position p{x, y, z, c, e, PixelIndexCoordinates, thread};
                        out[e] = internal::storeElement<T>(static_cast<double>(local.value(p)), sh, sc,
                                                           IgnoreShiftAndScale);
                        ++e;
                    }
            }
        };
        CpuTeam::run(threads, rows, chunk, evaluateRows);
    }

    template <typename E>
    Array<SharedImage>& Array<SharedImage>::operator=(const ExprBaseTpl<E>& expression)
    {
        const E& root = expression.derived();
        if (assignGl(root, m_box ? &*m_box : nullptr))
            return *this;
        std::shared_ptr<MemImage> memory = m_image->sharedMem();
        if (!memory)
            return *this;
        switch (memory->descriptor().pixelType)
        {
        case PixelType::Byte: assignTyped<char>(root); break;
        case PixelType::UByte: assignTyped<unsigned char>(root); break;
        case PixelType::Short: assignTyped<short>(root); break;
        case PixelType::UShort: assignTyped<unsigned short>(root); break;
        case PixelType::Int: assignTyped<int>(root); break;
        case PixelType::UInt: assignTyped<unsigned int>(root); break;
        case PixelType::Float:
        case PixelType::HalfFloat: assignTyped<float>(root); break;
        case PixelType::Double: assignTyped<double>(root); break;
        default: break;
        }
        m_image->setDirtyMem();
        return *this;
    }

    template <typename T, typename E>
    void Array<SharedImage>::assignTyped(const E& root)
    {
        // The root first, then the target: the whole typed tree exists before the loop starts.
        auto typedTree = root.template convertToMemImgExpr<T>();
        Array<TypedImage<T>, T, false> typedTarget = convertToMemImgExpr<T>();
        if (m_box)
            typedTarget.restrictTo(*m_box);
        typedTarget = typedTree;
    }
}
