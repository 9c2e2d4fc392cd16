// The GPU path on Mesa llvmpipe (EGL surfaceless, OpenGL 4.5 core), run as the simulated stream runs it: on a
// worker thread with its own context. Every pass of a frame is compared with the CPU path from the same start
// image; the CPU path is forced by running the pass on a thread without a context. The GPU computes in float
// where the CPU computes in double, so integer stores may differ by one where the double result lies within
// 1e-3 of a rounding tie, floats within 1e-5 relative plus 1e-4, and elements whose tree compares two values
// within 1e-5 of each other (a checker quotient at its threshold or at an integer, a distance at the radius)
// may take the other branch: they are counted and reported, not compared.
#include "Stream/imagemath/Expressions.h"

#include "Host/gl/Context.h"
#include "Host/gl/ContextManager.h"
#include "Host/gl/GlImage.h"
#include "Host/imagemath/GpuEvaluator.h"
#include "ImageMathTestSupport.h"

#include <gtest/gtest.h>

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <iostream>

using namespace Veltrano;
using namespace Veltrano::ImageMath;
using namespace Veltrano::ImageMathTest;
using GL::ContextManager;

namespace
{
    constexpr auto kWait = std::chrono::seconds(300);

    template <typename F>
    void onThread(bool withContext, F body)
    {
        auto done = std::async(std::launch::async, [&] {
            std::unique_ptr<GL::Context> context;
            if (withContext)
            {
                context = ContextManager::get().createContext();
                ASSERT_TRUE(context);
            }
            else
                ASSERT_FALSE(ContextManager::get().hasCurrent());
            body();
        });
        ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
        done.get();
    }

    // A texture-only image holding `bytes` (the element layout of a memory image).
    std::unique_ptr<SharedImage> textureImage(const ImageDescriptor& d, const std::vector<uint8_t>& bytes)
    {
        auto texture = std::make_unique<GlImage>(d, 0, bytes.empty() ? nullptr : bytes.data());
        EXPECT_TRUE(texture->isValid());
        return std::make_unique<SharedImage>(std::move(texture));
    }

    // Pass 0 is the checker, pass k the disc k - 1.
    void runPass(SharedImage& image, const FrameInputs& in, int pass)
    {
        if (pass == 0)
            assignChecker(image, in);
        else
            assignDisc(image, in, in.discs[static_cast<size_t>(pass - 1)]);
    }

    template <typename T>
    std::vector<double> elementsAs(const std::vector<uint8_t>& bytes)
    {
        std::vector<double> out(bytes.size() / sizeof(T));
        for (size_t i = 0; i < out.size(); ++i)
        {
            T e;
            std::memcpy(&e, bytes.data() + i * sizeof(T), sizeof(T));
            out[i] = static_cast<double>(e);
        }
        return out;
    }

    std::vector<double> elements(PixelType type, const std::vector<uint8_t>& bytes)
    {
        switch (type)
        {
        case PixelType::Byte: return elementsAs<signed char>(bytes);
        case PixelType::UByte: return elementsAs<unsigned char>(bytes);
        case PixelType::Short: return elementsAs<short>(bytes);
        case PixelType::UShort: return elementsAs<unsigned short>(bytes);
        case PixelType::Int: return elementsAs<int>(bytes);
        case PixelType::UInt: return elementsAs<unsigned int>(bytes);
        case PixelType::Double: return elementsAs<double>(bytes);
        default: return elementsAs<float>(bytes);
        }
    }

    // The nearest half-precision value (ties to even), as a double.
    double toHalf(double v)
    {
        if (!std::isfinite(v) || v == 0)
            return v;
        int exponent = 0;
        std::frexp(v, &exponent);
        const int e = std::max(exponent, -13);    // below, subnormal spacing 2^-24
        const double ulp = std::ldexp(1.0, e - 11);
        return std::nearbyint(v / ulp) * ulp;
    }

    struct Comparison
    {
        size_t elements = 0;
        size_t exact = 0;
        size_t flips = 0;
        size_t ties = 0;
        size_t failures = 0;
    };

    // The double results of one pass from the start elements, through the engine's own double path.
    std::vector<double> doubleResults(const ImageDescriptor& d, const std::vector<uint8_t>& start, const FrameInputs& in,
                                      int pass)
    {
        const std::vector<double> stored = elements(d.pixelType, start);
        auto image = memoryImage(descriptor(PixelType::Double, d.width, d.height, d.slices, d.channels));
        auto* typed = dynamic_cast<TypedImage<double>*>(image->sharedMem().get());
        for (size_t i = 0; i < stored.size(); ++i)
            typed->pointer()[i] = stored[i] / d.scale - d.shift;
        runPass(*image, in, pass);
        return std::vector<double>(typed->pointer(), typed->pointer() + stored.size());
    }

    // Whether the tree compares two values within 1e-5 (relative) of each other at this pixel.
    bool nearFlip(const ImageDescriptor& d, const FrameInputs& in, int pass, int x, int y, int z)
    {
        const double u[3] = {double(x), double(y), double(z)};
        if (pass == 0)
        {
            for (double a : u)
            {
                if (a == 0)
                    continue;    // 0 / q is 0 in any arithmetic
                const double r = a / in.cellSize;
                const double scale = std::max(1.0, std::fabs(r));
                if (std::fabs(r - std::round(r)) <= 1e-5 * scale ||
                    std::fabs((r - std::trunc(r)) - in.threshold) <= 1e-5 * scale)
                    return true;
            }
            return false;
        }
        const Disc& disc = in.discs[static_cast<size_t>(pass - 1)];
        double d2 = 0;
        for (int k = 0; k < 3; ++k)
            d2 += (u[k] - disc.centre[static_cast<size_t>(k)]) * (u[k] - disc.centre[static_cast<size_t>(k)]);
        (void)d;
        return std::fabs(d2 - disc.r2) <= 1e-5 * disc.r2;
    }

    void compare(const ImageDescriptor& d, const FrameInputs& in, int pass, const std::vector<uint8_t>& start,
                 const std::vector<uint8_t>& gpu, const std::vector<uint8_t>& cpu, Comparison& result)
    {
        ASSERT_EQ(gpu.size(), cpu.size());
        const std::vector<double> g = elements(d.pixelType, gpu);
        const std::vector<double> c = elements(d.pixelType, cpu);
        const std::vector<double> r = doubleResults(d, start, in, pass);
        const bool integer = d.pixelType != PixelType::Float && d.pixelType != PixelType::HalfFloat;
        const double modulus = ImageDescriptor::typeSize(d.pixelType) == 1 ? 256.0 : 65536.0;
        size_t i = 0;
        for (int z = 0; z < d.slices; ++z)
            for (int y = 0; y < d.height; ++y)
                for (int x = 0; x < d.width; ++x)
                {
                    const bool flip = nearFlip(d, in, pass, x, y, z);
                    for (int ch = 0; ch < d.channels; ++ch, ++i)
                    {
                        ++result.elements;
                        if (g[i] == c[i])
                        {
                            ++result.exact;
                            continue;
                        }
                        bool ok = false;
                        if (integer)
                        {
                            const double s = (r[i] + d.shift) * d.scale;
                            const double fraction = std::fabs(s - std::trunc(s));
                            const double diff = std::fmod(std::fabs(g[i] - c[i]), modulus);
                            ok = std::fabs(fraction - 0.5) <= 1e-3 && (diff == 1 || diff == modulus - 1);
                            result.ties += ok && !(g[i] == c[i]);
                        }
                        else if (d.pixelType == PixelType::HalfFloat)
                        {
                            const double a = toHalf(g[i]), b = toHalf(c[i]);
                            ok = std::fabs(a - b) <= std::ldexp(std::fabs(b), -10) + 1e-4;
                        }
                        else
                            ok = std::fabs(g[i] - c[i]) <= 1e-5 * std::fabs(c[i]) + 1e-4;
                        if (!ok && flip)
                        {
                            ++result.flips;
                            continue;
                        }
                        if (!ok && ++result.failures <= 5)
                            ADD_FAILURE() << "pass " << pass << " element (" << x << ", " << y << ", " << z << ", "
                                          << ch << "): GPU " << g[i] << ", CPU " << c[i] << ", double " << r[i];
                    }
                }
    }

    const char* typeName(PixelType type)
    {
        switch (type)
        {
        case PixelType::Byte: return "char";
        case PixelType::UByte: return "unsigned char";
        case PixelType::Short: return "short";
        case PixelType::UShort: return "unsigned short";
        case PixelType::Float: return "float";
        case PixelType::HalfFloat: return "half";
        default: return "other";
        }
    }

    // Runs the passes of `in` (0: checker, then the discs), each from the CPU's previous result, on the GPU and
    // on the CPU, and compares them. The GPU must have taken every pass (no memory form is made).
    Comparison compareFrame(const ImageDescriptor& d, const FrameInputs& in, int passes)
    {
        Comparison result;
        std::vector<uint8_t> start(d.numElements() * static_cast<size_t>(d.pixelType == PixelType::HalfFloat
                                                                              ? 4
                                                                              : ImageDescriptor::typeSize(d.pixelType)),
                                   0);
        for (int pass = 0; pass < passes; ++pass)
        {
            SCOPED_TRACE("pass " + std::to_string(pass));
            auto gpuImage = textureImage(d, start);
            runPass(*gpuImage, in, pass);
            EXPECT_FALSE(gpuImage->hasMem()) << "the GPU declined";
            const std::vector<uint8_t> gpu = bytes(*gpuImage);
            std::vector<uint8_t> cpu;
            onThread(false, [&] {
                auto cpuImage = textureImage(d, start);
                runPass(*cpuImage, in, pass);
                EXPECT_TRUE(cpuImage->isCurrent(typeid(MemImage)));
                cpu = bytes(*cpuImage);
            });
            compare(d, in, pass, start, gpu, cpu, result);
            start = cpu;
        }
        return result;
    }
}

// The whole frame sequence, pass by pass, for the types the GPU takes, 1 to 4 channels, 2D and 3D, with and
// without a shift and scale.
TEST(ImageMathGpu, FramesMatchTheCpu)
{
    onThread(true, [] {
        for (PixelType type : {PixelType::UByte, PixelType::UShort, PixelType::Byte, PixelType::Short,
                               PixelType::Float, PixelType::HalfFloat})
            for (int channels = 1; channels <= 4; ++channels)
                for (int slices : {1, 12})
                    for (const auto& [shift, scale] : {std::pair{0.0, 1.0}, std::pair{10.0, 2.0}})
                    {
                        const ImageDescriptor d = slices == 1
                                                      ? descriptor(type, 64, 48, 1, channels, shift, scale)
                                                      : descriptor(type, 13, 11, 12, channels, shift, scale);
                        SCOPED_TRACE(std::string(typeName(type)) + ", " + std::to_string(channels) + " channel(s), " +
                                     std::to_string(slices) + " slice(s), shift " + std::to_string(shift));
                        const FrameInputs in = frameInputs(d, 25 * channels + slices);
                        const Comparison c = compareFrame(d, in, 6);
                        EXPECT_EQ(c.failures, 0u);
                        std::cout << typeName(type) << " " << channels << "ch " << slices << "sl shift " << shift
                                  << ": " << c.elements << " elements, exact " << 100.0 * c.exact / c.elements
                                  << " %, near a comparison " << c.flips << ", near a rounding tie " << c.ties << "\n";
                    }
    });
}

// The checker at the stream's cell size of a 640 x 480 image (48) and at others, including one that is not an
// integer (5.7), whose quotients lie near integers and thresholds at many pixels.
TEST(ImageMathGpu, CheckerCellSizes)
{
    onThread(true, [] {
        for (double q : {4.0, 10.0, 48.0, 5.7})
            for (PixelType type : {PixelType::UByte, PixelType::Float})
            {
                const ImageDescriptor d = descriptor(type, 640, 480, 1, 1);
                FrameInputs in = frameInputs(d, 0);
                in.cellSize = q;
                SCOPED_TRACE(std::string(typeName(type)) + ", q " + std::to_string(q));
                const Comparison c = compareFrame(d, in, 1);
                EXPECT_EQ(c.failures, 0u);
                std::cout << "checker q " << q << " " << typeName(type) << ": exact "
                          << 100.0 * c.exact / c.elements << " %, near a comparison " << c.flips << "\n";
            }
    });
}

// Five disc passes in place on the GPU equal the CPU's exactly when every intermediate value is exact in float:
// integer centres, r2 = r2' = h a power of two, w = 0.5, small integer colours.
TEST(ImageMathGpu, InPlaceDiscsExact)
{
    onThread(true, [] {
        for (PixelType type : {PixelType::UByte, PixelType::Float, PixelType::Short})
            for (int slices : {1, 12})
            {
                const ImageDescriptor d = descriptor(type, 24, 20, slices, 3);
                SCOPED_TRACE(std::string(typeName(type)) + ", " + std::to_string(slices) + " slice(s)");
                FrameInputs in = frameInputs(d, 0);
                in.discs = {{{12, 10, 0}, 64}, {{5, 5, 2}, 16}, {{20, 3, 1}, 32}, {{12, 11, 5}, 16}, {{0, 0, 0}, 128}};
                in.indices = {2, 0, 1};
                auto run = [&](SharedImage& image) {
                    for (const Disc& disc : in.discs)
                    {
                        const Coordinates<SharedImage> coordinates(image, PixelCoordinates);
                        Array<SharedImage> target(image);
                        target = makeDiscOverlay(image, coordinates, disc.centre, disc.r2, disc.r2, disc.r2,
                                                 {2, 4, 6, 8}, in.indices, 0.5, 1);
                    }
                };
                auto gpuImage = textureImage(d, {});
                assignChecker(*gpuImage, in);
                ASSERT_FALSE(gpuImage->hasMem());
                const std::vector<uint8_t> start = bytes(*gpuImage);
                auto onGpu = textureImage(d, start);
                run(*onGpu);
                EXPECT_FALSE(onGpu->hasMem());
                std::vector<uint8_t> cpu;
                onThread(false, [&] {
                    auto onCpu = textureImage(d, start);
                    run(*onCpu);
                    cpu = bytes(*onCpu);
                });
                EXPECT_EQ(bytes(*onGpu), cpu);
            }
    });
}

// One thread evaluating on two contexts in turn: the evaluator keeps its framebuffers from one evaluation to the
// next and must find one that it may draw through in each context, leaving the application's framebuffers
// alone. Each pass sequence equals the CPU's exactly.
TEST(ImageMathGpu, ContextsTakenInTurn)
{
    const ImageDescriptor d = descriptor(PixelType::UByte, 24, 20, 1, 3);
    FrameInputs in = frameInputs(d, 0);
    in.indices = {2, 0, 1};
    auto run = [&](SharedImage& image) {
        assignChecker(image, in);
        for (const std::array<double, 3>& centre : {std::array<double, 3>{12, 10, 0}, {5, 5, 0}, {20, 3, 0}})
        {
            const Coordinates<SharedImage> coordinates(image, PixelCoordinates);
            Array<SharedImage> target(image);
            target = makeDiscOverlay(image, coordinates, centre, 64, 64, 64, {2, 4, 6, 8}, in.indices, 0.5, 1);
        }
    };
    std::vector<uint8_t> cpu;
    onThread(false, [&] {
        auto onCpu = textureImage(d, {});
        run(*onCpu);
        cpu = bytes(*onCpu);
    });
    onThread(true, [&] {
        auto first = ContextManager::get().createContext();
        auto second = ContextManager::get().createContext();
        ASSERT_TRUE(first && second);
        ASSERT_TRUE(first->makeCurrent());
        auto a = textureImage(d, {});
        run(*a);
        EXPECT_EQ(bytes(*a), cpu) << "first context";

        ASSERT_TRUE(second->makeCurrent());
        GLuint own = 0;
        glCreateFramebuffers(1, &own);
        auto b = textureImage(d, {});
        run(*b);
        EXPECT_EQ(bytes(*b), cpu) << "second context";
        GLint attached = -1;
        glGetNamedFramebufferAttachmentParameteriv(own, GL_COLOR_ATTACHMENT0, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE,
                                                   &attached);
        EXPECT_EQ(attached, GL_NONE) << "the application's framebuffer " << own << " was drawn through";
        glDeleteFramebuffers(1, &own);

        ASSERT_TRUE(first->makeCurrent());
        auto again = textureImage(d, {});
        run(*again);
        EXPECT_EQ(bytes(*again), cpu) << "first context again";
        // Released on this thread, where each is current in turn.
        again.reset();
        first.reset();
        ASSERT_TRUE(second->makeCurrent());
        b.reset();
        second.reset();
    });
}

// int, unsigned int and double targets, and five channels, are declined and computed on the CPU (with a
// context current); an image with a texture and a current memory form that the GPU takes keeps its memory
// untouched and unmarked; a second frame compiles no program.
TEST(ImageMathGpu, DeclinesAndCache)
{
    onThread(true, [] {
        for (PixelType type : {PixelType::Int, PixelType::UInt})
        {
            SCOPED_TRACE(typeName(type));
            const ImageDescriptor d = descriptor(type, 16, 8, 1, 2);
            auto image = textureImage(d, {});
            const FrameInputs in = frameInputs(d, 0);
            assignChecker(*image, in);
            ASSERT_TRUE(image->isCurrent(typeid(MemImage)));
            EXPECT_FALSE(image->isCurrent(typeid(GlImage)));
            EXPECT_EQ(elements(type, bytes(*image))[internal::elementIndex(d, 3, 3, 0, 1)], 60);
        }
        for (const ImageDescriptor& d : {descriptor(PixelType::Double, 16, 8, 1, 2),
                                         descriptor(PixelType::Float, 16, 8, 1, 5)})
        {
            auto image = memoryImage(d);
            assignChecker(*image, frameInputs(d, 0));
            EXPECT_EQ(elements(d.pixelType, bytes(*image))[internal::elementIndex(d, 3, 3, 0, d.channels - 1)],
                      d.pixelType == PixelType::Double ? 60.000000000000007 : 60.0f);
        }

        const ImageDescriptor d = descriptor(PixelType::UByte, 16, 8, 1, 1);
        auto both = memoryImage(d);
        std::shared_ptr<MemImage> memory = both->sharedMem();
        std::memset(memory->rawPointer(), 5, memory->storageSize());
        ASSERT_TRUE(both->sync(typeid(GlImage)));
        assignChecker(*both, frameInputs(d, 0));
        EXPECT_TRUE(both->isCurrent(typeid(GlImage)));
        EXPECT_FALSE(both->isCurrent(typeid(MemImage)));
        EXPECT_EQ(static_cast<const uint8_t*>(memory->rawPointer())[3], 5);
        EXPECT_EQ(bytes(*both)[3], 30);

        const ImageDescriptor frame = descriptor(PixelType::UByte, 40, 30, 1, 3);
        const FrameInputs in = frameInputs(frame, 0);
        auto first = textureImage(frame, {});
        for (int pass = 0; pass < 6; ++pass)
            runPass(*first, in, pass);
        const uint64_t compiled = internal::GpuEvaluator::programsCompiled();
        auto second = textureImage(frame, {});
        for (int pass = 0; pass < 6; ++pass)
            runPass(*second, in, pass);
        EXPECT_EQ(internal::GpuEvaluator::programsCompiled(), compiled);
        EXPECT_EQ(bytes(*first), bytes(*second));
    });
}

// A restricted assignment draws the box only: inside it the texels equal the whole pass's, outside they keep
// their values where the whole pass changes them all (a disc overlay with an outside value, over the checker).
// Boxes off-centre in both axes (a box taken upside down would miss), along the edges, clipped, empty, and a
// volume's middle layers. The context's own scissor setting, on or off, is left as it was.
TEST(ImageMathGpu, RestrictedAssignment)
{
    struct Row
    {
        ImageDescriptor d;
        PixelBox box;
    };
    const Row rows[] = {
        {descriptor(PixelType::UByte, 64, 48, 1, 4), {5, 30, 0, 20, 44, 1}},
        {descriptor(PixelType::UByte, 64, 48, 1, 1), {0, 0, 0, 64, 1, 1}},
        {descriptor(PixelType::UShort, 37, 29, 1, 2), {36, 0, 0, 37, 29, 1}},
        {descriptor(PixelType::Short, 37, 29, 1, 3), {-9, 20, -2, 10, 90, 5}},
        {descriptor(PixelType::Float, 37, 29, 1, 1), {10, 10, 0, 10, 20, 1}},
        {descriptor(PixelType::Byte, 13, 11, 12, 3), {2, 7, 4, 11, 9, 9}},
    };
    onThread(true, [&] {
        for (const Row& row : rows)
        {
            const ImageDescriptor& d = row.d;
            const PixelBox b = row.box.clippedTo(d.width, d.height, d.slices);
            SCOPED_TRACE(::testing::Message() << typeName(d.pixelType) << " " << d.width << " x " << d.height << " x "
                                              << d.slices << " x " << d.channels << ", box " << b.x0 << ".." << b.x1
                                              << ", " << b.y0 << ".." << b.y1 << ", " << b.z0 << ".." << b.z1);
            const FrameInputs in = frameInputs(d, 30);
            auto start = textureImage(d, {});
            assignChecker(*start, in);
            const std::vector<uint8_t> before = bytes(*start);
            auto whole = textureImage(d, before);
            assignOverlayEverywhere(*whole, in, nullptr);
            EXPECT_FALSE(whole->hasMem()) << "the GPU declined";
            const std::vector<uint8_t> all = bytes(*whole);
            ASSERT_NE(all, before);
            const bool scissorOn = b.x0 % 2 == 0;
            if (scissorOn)
                glEnable(GL_SCISSOR_TEST);
            glScissor(1, 2, 3, 4);
            auto restricted = textureImage(d, before);
            assignOverlayEverywhere(*restricted, in, &row.box);
            EXPECT_FALSE(restricted->hasMem()) << "the GPU declined";
            EXPECT_EQ(glIsEnabled(GL_SCISSOR_TEST), scissorOn ? GL_TRUE : GL_FALSE);
            GLint scissor[4] = {};
            glGetIntegerv(GL_SCISSOR_BOX, scissor);
            EXPECT_EQ(scissor[0] * 1000 + scissor[1] * 100 + scissor[2] * 10 + scissor[3], 1234);
            glDisable(GL_SCISSOR_TEST);
            const std::vector<uint8_t> got = bytes(*restricted);
            ASSERT_EQ(got.size(), all.size());
            EXPECT_EQ(boxMismatches(d, b, got, all, before), 0u);
        }
    });
}

// The frame with each disc drawn in its box (as the simulated stream draws it) equals the frame of whole passes
// on the GPU byte for byte, for the integer types the GPU takes, 1 to 4 channels, 2D and 3D, with discs across
// edges and corners, wholly outside, and larger than the image.
TEST(ImageMathGpu, DiscBoxesKeepTheFrame)
{
    onThread(true, [] {
        for (PixelType type : {PixelType::UByte, PixelType::UShort, PixelType::Byte, PixelType::Short})
            for (int channels = 1; channels <= 4; ++channels)
                for (int slices : {1, 12})
                {
                    const ImageDescriptor d = slices == 1 ? descriptor(type, 97, 61, 1, channels)
                                                          : descriptor(type, 13, 11, 12, channels);
                    SCOPED_TRACE(std::string(typeName(type)) + ", " + std::to_string(channels) + " channel(s), " +
                                 std::to_string(slices) + " slice(s)");
                    FrameInputs in = frameInputs(d, 20 * channels + slices, 1);
                    const double w = d.width, h = d.height, s = d.slices;
                    in.discs.push_back({{-3, h * 0.5, 0}, 100});
                    in.discs.push_back({{w - 1, h - 1, s - 1}, 30.25});
                    in.discs.push_back({{10.5, 7.25, 0.5}, 25.0000001});
                    in.discs.push_back({{-50, -60, 0}, 100});
                    in.discs.push_back({{w * 0.5, h * 0.5, s * 0.5}, 1e12});
                    auto whole = textureImage(d, {});
                    auto boxed = textureImage(d, {});
                    assignChecker(*whole, in);
                    assignChecker(*boxed, in);
                    for (const Disc& disc : in.discs)
                    {
                        assignDisc(*whole, in, disc);
                        EXPECT_TRUE(assignDiscInBox(*boxed, in, disc));
                    }
                    EXPECT_FALSE(boxed->hasMem()) << "the GPU declined";
                    EXPECT_EQ(bytes(*boxed), bytes(*whole));
                }
    });
}
