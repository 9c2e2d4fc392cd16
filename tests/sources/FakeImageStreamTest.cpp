// The simulated image stream: its pixels against the numpy oracle (CPU path) and the GPU worker's frames
// against the CPU path, the emitted representations, shape changes from threads without a context and while
// paused, kept frames and the spacing in every emitted form, the fake ECG, and the configuration keys with
// the mended bad values.
#include "Stream/sources/FakeImageStream.h"

#include "Host/config/Properties.h"
#include "Host/config/ValueCheck.h"
#include "Host/core/LogCapture.h"
#include "Host/core/Random.h"
#include "Host/data/VitalsDataComponent.h"
#include "Host/gl/GlImage.h"
#include "Host/image/MemImage.h"
#include "Host/image/SharedImage.h"
#include "Host/image/SharedImageSet.h"
#include "Host/testing/TestPaths.h"
#include "Stream/core/ImageStreamData.h"
#include "tests/sources/SourcesTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace Veltrano;
using namespace Veltrano::SourcesTest;

namespace
{
    constexpr double kPi = 3.141592653589793;

    struct Disc
    {
        std::array<double, 3> centre;
        double r2;
    };

    struct Inputs
    {
        double q;
        std::vector<Disc> discs;
    };

    // What one frame draws into each of `count` images at angle theta, written out independently of the stream.
    std::vector<Inputs> expectedInputs(const ImageDescriptor& d, int theta, int count)
    {
        std::vector<Inputs> out;
        Random::Generator generator(0);
        const int w = d.width, h = d.height, s = d.slices;
        for (int k = 0; k < count; ++k)
        {
            Inputs in;
            int n = std::min(w, h);
            if (s > 5)
                n = std::min(n, s);
            in.q = std::max(4.0, 0.1 * n);
            const double o = 0.2 * (k * n);
            const double big = 0.5 * std::sqrt(double(w) * w + double(h) * h + double(s) * s) *
                               (0.66 + 0.34 * std::sin(2 * theta * kPi / 180));
            in.discs.push_back({{std::fmod(o + w / 2, w), std::fmod(o + h / 2, h), std::fmod(o + s / 2, s)}, big * big});
            const double small = 6 * (1 + 0.3 * std::cos(3 * theta * kPi / 180));
            for (int i = 0; i < 4; ++i)
            {
                const double x = generator.getUniformReal(0, w);
                const double y = generator.getUniformReal(0, h);
                const double z = generator.getUniformReal(0, s);
                in.discs.push_back({{x, y, z}, small * small});
            }
            out.push_back(in);
        }
        return out;
    }

    std::vector<uint8_t> bytes(const SharedImage& image)
    {
        std::shared_ptr<MemImage> memory = image.sharedMem();
        if (!memory)
            return {};
        const auto* first = static_cast<const uint8_t*>(memory->rawPointer());
        return std::vector<uint8_t>(first, first + memory->storageSize());
    }

    std::vector<double> elements(const ImageDescriptor& d, const std::vector<uint8_t>& raw)
    {
        std::vector<double> out(d.numElements());
        for (size_t i = 0; i < out.size(); ++i)
        {
            switch (d.pixelType)
            {
            case PixelType::UByte: out[i] = raw[i]; break;
            case PixelType::UShort: out[i] = reinterpret_cast<const uint16_t*>(raw.data())[i]; break;
            case PixelType::Float: out[i] = reinterpret_cast<const float*>(raw.data())[i]; break;
            default: ADD_FAILURE() << "type not covered"; return out;
            }
        }
        return out;
    }

    ImageDescriptor shape(PixelType type, int w, int h, int s, int c)
    {
        return ImageDescriptor(type, w, h, s, c);
    }

    // Runs the stream until it has emitted `frames` frames and pauses it right after the last, so that its
    // animation angle is `frames`.
    void advanceTo(FakeImageStream& stream, int frames)
    {
        if (frames == 0)
            return;
        std::promise<std::shared_future<bool>> paused;
        std::atomic<int> seen{0};
        FrameCollector collector(stream, 1, [&](const StreamData&) {
            if (++seen == frames)
                paused.set_value(stream.pauseAsync());
        });
        ASSERT_TRUE(succeeded(stream.openAsync()));
        ASSERT_TRUE(succeeded(stream.startAsync()));
        auto future = paused.get_future();
        ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
        ASSERT_TRUE(succeeded(future.get()));
        collector.disconnect();
    }

    // Whether any comparison of the frame's trees lies within 1e-5 (relative) of flipping at this pixel.
    bool nearFlip(const Inputs& in, int x, int y, int z)
    {
        const double u[3] = {double(x), double(y), double(z)};
        for (double a : u)
        {
            if (a == 0)
                continue;
            const double r = a / in.q;
            const double scale = std::max(1.0, std::fabs(r));
            if (std::fabs(r - std::round(r)) <= 1e-5 * scale || std::fabs((r - std::trunc(r)) - 0.5) <= 1e-5 * scale)
                return true;
        }
        for (const Disc& disc : in.discs)
        {
            double d2 = 0;
            for (int k = 0; k < 3; ++k)
                d2 += (u[k] - disc.centre[k]) * (u[k] - disc.centre[k]);
            if (std::fabs(d2 - disc.r2) <= 1e-5 * disc.r2)
                return true;
        }
        return false;
    }

    // The GPU computes in float where the CPU computes in double: integer elements may end one unit apart
    // (a rounding tie in any of the six passes), floats within 1e-5 relative plus 1e-4, and elements near a
    // comparison may take the other branch. Returns the number of elements outside that rule.
    size_t compareGpuWithCpu(const ImageDescriptor& d, const Inputs& in, const std::vector<uint8_t>& gpu,
                             const std::vector<uint8_t>& cpu)
    {
        EXPECT_EQ(gpu.size(), cpu.size());
        if (gpu.size() != cpu.size())
            return gpu.size();
        const std::vector<double> g = elements(d, gpu), c = elements(d, cpu);
        size_t failures = 0, i = 0;
        for (int z = 0; z < d.slices; ++z)
            for (int y = 0; y < d.height; ++y)
                for (int x = 0; x < d.width; ++x)
                    for (int ch = 0; ch < d.channels; ++ch, ++i)
                    {
                        if (g[i] == c[i])
                            continue;
                        const bool ok = d.pixelType == PixelType::Float
                                            ? std::fabs(g[i] - c[i]) <= 1e-5 * std::fabs(c[i]) + 1e-4
                                            : std::fabs(g[i] - c[i]) <= 1;
                        if (!ok && !nearFlip(in, x, y, z) && ++failures <= 5)
                            ADD_FAILURE() << "(" << x << ", " << y << ", " << z << ", " << ch << "): GPU " << g[i]
                                          << ", CPU " << c[i];
                    }
        return failures;
    }

    std::shared_ptr<const ImageStreamData> imageFrame(const FrameCollector::Entry& e)
    {
        return std::dynamic_pointer_cast<const ImageStreamData>(e.frame);
    }

    // The warnings (and worse) logged, each checked to come from the stream itself.
    std::vector<std::string> streamWarnings(const LogCapture& log)
    {
        std::vector<std::string> warnings;
        for (const Log::Record& r : log.recordsAtLeast(3))
        {
            EXPECT_EQ(r.category, "Stream.FakeImageStream");
            warnings.push_back(r.message);
        }
        return warnings;
    }
}

// Every emitted image of each case, drawn on this thread (which has no OpenGL context, so the engine takes the
// CPU path), against the numpy oracle byte for byte. The rows cover the two angles of the 8-bit case, two
// images per frame with an odd width, a volume whose slices set the cell size, and more than four channels.
TEST(FakeImageStreamPixels, MatchNumpyOracle)
{
    struct Row
    {
        const char* name;
        ImageDescriptor descriptor;
        int images;
        int theta;
    };
    const Row rows[] = {
        {"u8_theta0", shape(PixelType::UByte, 100, 100, 1, 1), 1, 0},
        {"u8_theta45", shape(PixelType::UByte, 100, 100, 1, 1), 1, 45},
        {"u16_two_images", shape(PixelType::UShort, 99, 64, 3, 1), 2, 0},
        {"float_volume", shape(PixelType::Float, 20, 20, 6, 1), 1, 0},
        {"five_channels", shape(PixelType::UByte, 16, 16, 1, 5), 1, 0},
    };
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("fake-image-oracle-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream cases(dir / "cases.txt");
    cases << std::setprecision(17);
    int count = 0;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        FakeImageStream stream(1, 1, 1, 1);
        Properties fast;
        fast.setParam("fps", 500.0);
        stream.configure(&fast);
        stream.setEmittedImageRepresentation(FakeImageStream::MEM_IMAGE);
        // The angle is advanced on the stream's smallest picture, and the row's shape set only then (a shape
        // keeps the angle): under a sanitizer on a busy machine, 45 frames at the row's shape took longer than
        // the wait allows.
        ASSERT_NO_FATAL_FAILURE(advanceTo(stream, row.theta));
        stream.setDescriptor(row.descriptor);
        stream.setNumImages(row.images);
        std::unique_ptr<SharedImageSet> set = stream.updateImage();
        ASSERT_EQ(set->size(), static_cast<size_t>(row.images));
        const std::vector<Inputs> inputs = expectedInputs(row.descriptor, row.theta, row.images);
        for (int k = 0; k < row.images; ++k)
        {
            const SharedImage& image = *set->images()[static_cast<size_t>(k)];
            EXPECT_TRUE(image.hasMem());
            EXPECT_FALSE(image.hasGl()) << "representation 0";
            EXPECT_EQ(image.descriptor(), row.descriptor);
            const std::string name = std::string(row.name) + "_" + std::to_string(k);
            const std::vector<uint8_t> raw = bytes(image);
            std::ofstream(dir / (name + ".bin"), std::ios::binary)
                .write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
            const ImageDescriptor& d = row.descriptor;
            cases << name << " " << std::hex << static_cast<unsigned>(d.pixelType) << std::dec << " " << d.width << " "
                  << d.height << " " << d.slices << " " << d.channels << " " << d.shift << " " << d.scale << " "
                  << inputs[k].q << " " << inputs[k].discs.size();
            for (const Disc& disc : inputs[k].discs)
                cases << " " << disc.centre[0] << " " << disc.centre[1] << " " << disc.centre[2] << " " << disc.r2;
            cases << " ";
            for (int c = 0; c < d.channels; ++c)
                cases << (c ? "," : "") << std::min(c, 3);
            cases << "\n";
            ++count;
            if (d.channels == 5)
            {
                for (size_t p = 0; p < raw.size(); p += 5)
                    ASSERT_EQ(raw[p + 4], raw[p + 3]) << "channel 4 repeats channel 3";
            }
        }
        if (row.images == 2)
        {
            EXPECT_NE(bytes(*set->images()[0]), bytes(*set->images()[1])) << "the second image's discs differ";
        }
    }
    cases.close();
    const std::string report = (dir / "oracle.txt").string();
    const std::string command = std::string(VELTRANO_NUMPY_PYTHON) + " " +
                                Testing::sourcePath("tests/sources/fake_image_oracle.py") + " " + dir.string() +
                                " > " + report + " 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream in(report);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(status, 0) << text.str();
    EXPECT_NE(text.str().find(std::to_string(count) + " image(s), 0 mismatching"), std::string::npos) << text.str();
    if (status == 0)
        std::filesystem::remove_all(dir);
}

// The small discs sit still from frame to frame: two consecutive CPU frames differ only where the pulsing
// discs reach.
TEST(FakeImageStreamPixels, SmallDiscsStayPut)
{
    FakeImageStream stream(64, 48, 1, 1);
    stream.setEmittedImageRepresentation(FakeImageStream::MEM_IMAGE);
    const auto first = stream.updateImage();
    const auto again = stream.updateImage();
    EXPECT_EQ(bytes(*first->images()[0]), bytes(*again->images()[0])) << "same angle, same frame";
}

// The worker draws on the GPU (llvmpipe). Its frames in all three representations hold the same bytes, and
// they agree with the CPU path within the engine's float-against-double rule.
TEST(FakeImageStreamGpu, RepresentationsAgreeWithCpu)
{
    const ImageDescriptor d = shape(PixelType::UByte, 100, 100, 1, 1);
    std::vector<std::vector<uint8_t>> frames;
    for (auto representation : {FakeImageStream::MEM_IMAGE, FakeImageStream::GL_IMAGE, FakeImageStream::MEM_AND_GL_IMAGE})
    {
        SCOPED_TRACE(representation);
        FakeImageStream stream(100, 100, 1, 1);
        stream.setEmittedImageRepresentation(representation);
        FrameCollector collector(stream, 1);
        ASSERT_TRUE(succeeded(stream.openAsync()));
        ASSERT_TRUE(succeeded(stream.startAsync()));
        ASSERT_TRUE(collector.waitFor(1));
        ASSERT_TRUE(succeeded(stream.stopAsync()));
        const SharedImage& image = *imageFrame(collector.entries()[0])->images()[0];
        EXPECT_EQ(image.hasMem(), representation != FakeImageStream::GL_IMAGE);
        EXPECT_EQ(image.hasGl(), representation != FakeImageStream::MEM_IMAGE);
        frames.push_back(bytes(image));
        collector.disconnect();
    }
    EXPECT_EQ(frames[1], frames[0]);
    EXPECT_EQ(frames[2], frames[0]);

    FakeImageStream cpu(100, 100, 1, 1);
    const auto set = cpu.updateImage();
    EXPECT_EQ(compareGpuWithCpu(d, expectedInputs(d, 0, 1)[0], frames[0], bytes(*set->images()[0])), 0u);
}

// Memory frames are read from the texture into images that are not cleared first, and a consumer that keeps
// its frames makes every frame's image a new one. Rows of 99 bytes (three channels, an odd width) are where a
// read that skipped a row's end or fell short of the last row would hand out whatever the memory held: each
// kept frame matches the CPU drawing at its angle.
TEST(FakeImageStreamGpu, NewMemoryFramesHoldOnlyDrawnPixels)
{
    const ImageDescriptor d = shape(PixelType::UByte, 33, 21, 1, 3);
    constexpr int frames = 3;
    FakeImageStream stream(33, 21, 1, 3);
    stream.setEmittedImageRepresentation(FakeImageStream::MEM_IMAGE);
    FrameCollector collector(stream);
    ASSERT_TRUE(succeeded(stream.openAsync()));
    ASSERT_TRUE(succeeded(stream.startAsync()));
    ASSERT_TRUE(collector.waitFor(frames));
    ASSERT_TRUE(succeeded(stream.stopAsync()));
    collector.disconnect();
    const auto entries = collector.entries();
    for (int k = 0; k < frames; ++k)
    {
        SCOPED_TRACE(k);
        const SharedImage& image = *imageFrame(entries[static_cast<size_t>(k)])->images()[0];
        ASSERT_EQ(image.descriptor(), d);
        FakeImageStream cpu(33, 21, 1, 3);
        advanceTo(cpu, k);
        const auto set = cpu.updateImage();
        EXPECT_EQ(compareGpuWithCpu(d, expectedInputs(d, k, 1)[0], bytes(image), bytes(*set->images()[0])), 0u);
    }
}

// Frames are copied out of the worker's working texture (into a new texture, or into a reused memory image):
// a frame that a consumer keeps holds its pixels while the stream draws and emits later frames into the
// images the consumer let go. Only the first frame is kept; both of its forms are read again at the end.
TEST(FakeImageStreamGpu, KeptFramesKeepTheirPixels)
{
    // Each form the image holds: the memory elements, and the texels read from the texture itself (not through
    // the image, which would keep the downloaded copy as its memory form).
    auto forms = [](const SharedImage& image) {
        std::vector<std::vector<uint8_t>> out;
        if (auto memory = image.representation(typeid(MemImage)))
        {
            const auto* first = static_cast<const uint8_t*>(std::static_pointer_cast<MemImage>(memory)->rawPointer());
            out.emplace_back(first, first + std::static_pointer_cast<MemImage>(memory)->storageSize());
        }
        if (auto texture = std::dynamic_pointer_cast<GlImage>(image.representation(typeid(GlImage))))
        {
            std::unique_ptr<MemImage> read = MemImage::create(image.descriptor());
            EXPECT_TRUE(texture->download(*read));
            const auto* first = static_cast<const uint8_t*>(read->rawPointer());
            out.emplace_back(first, first + read->storageSize());
        }
        return out;
    };
    for (auto representation : {FakeImageStream::MEM_IMAGE, FakeImageStream::GL_IMAGE, FakeImageStream::MEM_AND_GL_IMAGE})
    {
        SCOPED_TRACE(representation);
        FakeImageStream stream(64, 48, 1, 4);
        Properties fast;
        fast.setParam("fps", 200.0);
        stream.configure(&fast);
        stream.setEmittedImageRepresentation(representation);
        std::mutex mutex;
        std::vector<std::vector<std::vector<uint8_t>>> atArrival;
        FrameCollector collector(stream, 1, [&](const StreamData& frame) {
            const auto& image = *dynamic_cast<const ImageStreamData&>(frame).images()[0];
            auto read = forms(image);
            std::lock_guard<std::mutex> lock(mutex);
            atArrival.push_back(std::move(read));
        });
        ASSERT_TRUE(succeeded(stream.openAsync()));
        ASSERT_TRUE(succeeded(stream.startAsync()));
        ASSERT_TRUE(collector.waitFor(8));
        ASSERT_TRUE(succeeded(stream.stopAsync()));
        collector.disconnect();
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_GE(atArrival.size(), 8u);
        ASSERT_EQ(atArrival[0].size(), representation == FakeImageStream::MEM_AND_GL_IMAGE ? 2u : 1u);
        // The animation moves the discs' rims: a later frame written over the kept one would show.
        EXPECT_NE(atArrival[0], atArrival[7]);
        EXPECT_EQ(forms(*imageFrame(collector.entries()[0])->images()[0]), atArrival[0]);
    }
}

// A shape set from a thread without a context while paused; after resuming the first frame has that shape and
// the content the CPU path draws at the same angle. Two slices make the stream a volume, announced once.
TEST(FakeImageStreamGpu, ShapeChangesWhilePaused)
{
    FakeImageStream stream(32, 32, 1, 1);
    Properties fast;
    fast.setParam("fps", 200.0);
    stream.configure(&fast);
    stream.setEmittedImageRepresentation(FakeImageStream::MEM_IMAGE);
    std::vector<Data::Kind> kinds;
    stream.signalKindChanged.connect([&](Data::Kind kind) { kinds.push_back(kind); });
    advanceTo(stream, 3);
    ASSERT_EQ(stream.currentState(), Stream::Paused);

    const ImageDescriptor volume = shape(PixelType::UShort, 40, 30, 2, 2);
    std::thread([&] { stream.setDescriptor(volume); }).join();
    EXPECT_EQ(stream.kind(), Data::KIND_VOLUME);
    EXPECT_EQ(kinds, std::vector<Data::Kind>{Data::KIND_VOLUME});
    const auto cpu = stream.updateImage();

    FrameCollector collector(stream, 1);
    ASSERT_TRUE(succeeded(stream.resumeAsync()));
    ASSERT_TRUE(collector.waitFor(1));
    ASSERT_TRUE(succeeded(stream.pauseAsync()));
    const SharedImage& image = *imageFrame(collector.entries()[0])->images()[0];
    EXPECT_EQ(image.descriptor(), volume);
    EXPECT_EQ(compareGpuWithCpu(volume, expectedInputs(volume, 3, 1)[0], bytes(image), bytes(*cpu->images()[0])), 0u);

    stream.setImageSize(40, 30, 1, 2);
    EXPECT_EQ(stream.kind(), Data::KIND_IMAGE);
    EXPECT_EQ(kinds, (std::vector<Data::Kind>{Data::KIND_VOLUME, Data::KIND_IMAGE}));
    collector.disconnect();
}

// Frames drawn in main memory (double elements have no texture form) are copied into reused memory images:
// a frame that a consumer keeps holds its pixels while later frames are emitted into the images the consumer
// let go, and no two images of a frame share memory. Three images of 1 MiB a frame: large enough to be pooled,
// and more of them than one.
TEST(FakeImageStream, KeptMemoryFramesKeepTheirPixels)
{
    constexpr int images = 3;
    constexpr size_t frames = 8;
    FakeImageStream stream(1, 1, 1, 1);
    stream.setDescriptor(shape(PixelType::Double, 256, 256, 2, 1));
    stream.setNumImages(images);
    Properties fast;
    fast.setParam("fps", 200.0);
    stream.configure(&fast);
    ASSERT_EQ(stream.numImages(), images);
    std::mutex mutex;
    std::vector<std::vector<std::vector<uint8_t>>> atArrival;
    std::vector<const void*> blocks;
    FrameCollector collector(stream, 1, [&](const StreamData& frame) {
        std::vector<std::vector<uint8_t>> read;
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& image : dynamic_cast<const ImageStreamData&>(frame).images())
        {
            read.push_back(bytes(*image));
            if (atArrival.empty())
                blocks.push_back(image->sharedMem()->rawPointer());
        }
        atArrival.push_back(std::move(read));
    });
    ASSERT_TRUE(succeeded(stream.openAsync()));
    ASSERT_TRUE(succeeded(stream.startAsync()));
    ASSERT_TRUE(collector.waitFor(frames));
    ASSERT_TRUE(succeeded(stream.stopAsync()));
    collector.disconnect();
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GE(atArrival.size(), frames);
    ASSERT_EQ(atArrival[0].size(), static_cast<size_t>(images));
    EXPECT_EQ(std::set<const void*>(blocks.begin(), blocks.end()).size(), static_cast<size_t>(images));
    // The images of a frame differ (each is offset), and the animation moves the big disc from frame to frame.
    EXPECT_NE(atArrival[0][0], atArrival[0][1]);
    EXPECT_NE(atArrival[0], atArrival[frames - 1]);
    std::vector<std::vector<uint8_t>> kept;
    for (const auto& image : imageFrame(collector.entries()[0])->images())
        kept.push_back(bytes(*image));
    EXPECT_EQ(kept, atArrival[0]);
}

// A spacing set while the stream runs reaches every form of the frames drawn after it: the memory images (drawn
// there, or read from the texture) and the textures.
TEST(FakeImageStreamGpu, SpacingReachesEveryEmittedForm)
{
    const Eigen::Vector3d spacing(0.5, 0.25, 2.0);
    struct Row
    {
        PixelType type;
        FakeImageStream::EmittedImageRepresentation representation;
    };
    for (const Row& row : {Row{PixelType::UByte, FakeImageStream::MEM_IMAGE}, Row{PixelType::UByte, FakeImageStream::GL_IMAGE},
                           Row{PixelType::UByte, FakeImageStream::MEM_AND_GL_IMAGE},
                           Row{PixelType::Double, FakeImageStream::MEM_IMAGE}})
    {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(row.type) << ", representation " << row.representation);
        FakeImageStream stream(1, 1, 1, 1);
        stream.setDescriptor(shape(row.type, 24, 16, 1, 1));
        Properties fast;
        fast.setParam("fps", 200.0);
        stream.configure(&fast);
        stream.setEmittedImageRepresentation(row.representation);
        std::mutex mutex;
        std::vector<std::vector<Eigen::Vector3d>> seen;
        std::atomic<bool> set{false};
        FrameCollector collector(stream, 1, [&](const StreamData& frame) {
            const SharedImage& image = *dynamic_cast<const ImageStreamData&>(frame).images()[0];
            std::vector<Eigen::Vector3d> forms;
            if (auto memory = image.representation(typeid(MemImage)))
                forms.push_back(memory->descriptor().spacing);
            if (auto texture = image.representation(typeid(GlImage)))
                forms.push_back(texture->descriptor().spacing);
            std::lock_guard<std::mutex> lock(mutex);
            if (set)
                seen.push_back(std::move(forms));
        });
        ASSERT_TRUE(succeeded(stream.openAsync()));
        ASSERT_TRUE(succeeded(stream.startAsync()));
        ASSERT_TRUE(collector.waitFor(2));
        stream.setSpacing(spacing);
        set = true;
        ASSERT_TRUE(collector.waitFor(6));
        ASSERT_TRUE(succeeded(stream.stopAsync()));
        collector.disconnect();
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_GE(seen.size(), 3u);
        // The first frame after the call may have been drawn before it.
        for (size_t i = 1; i < seen.size(); ++i)
        {
            ASSERT_FALSE(seen[i].empty());
            for (const Eigen::Vector3d& s : seen[i])
                EXPECT_EQ(s, spacing) << "frame " << i;
        }
    }
}

TEST(FakeImageStream, MemoryImageConstructor)
{
    std::unique_ptr<MemImage> source = MemImage::create(shape(PixelType::Float, 12, 10, 1, 3));
    FakeImageStream stream(*source);
    EXPECT_EQ(stream.name(), "");
    EXPECT_EQ(stream.descriptor(), source->descriptor());
    EXPECT_EQ(stream.numImages(), 1);
    const auto set = stream.updateImage();
    ASSERT_EQ(set->size(), 1u);
    EXPECT_EQ(set->images()[0]->descriptor(), source->descriptor());
}

// The fake ECG on frames with chosen arrival stamps: one sample first, then those strictly before each arrival
// in steps of 3333 us, none twice; values from the beat formula.
TEST(FakeImageStream, VitalsSeries)
{
    FakeImageStream stream(4, 4, 1, 1);
    auto series = [&](uint64_t arrivalMs) {
        ImageStreamData frame(&stream);
        frame.setTimestampArrival(arrivalMs);
        stream.addVitalsToImage(frame);
        const auto* vitals = frame.components().get<VitalsDataComponent>();
        EXPECT_NE(vitals, nullptr);
        const auto all = vitals ? vitals->timeSeries(VitalsDataComponent::ECG) : std::vector<VitalsDataComponent::TimeSeries>{};
        EXPECT_EQ(all.size(), 1u);
        std::vector<int64_t> times;
        std::vector<double> values;
        if (!all.empty())
            for (const auto& [t, v] : all[0])
            {
                times.push_back(t.time_since_epoch().count());
                values.push_back(v);
            }
        return std::make_pair(times, values);
    };
    const int64_t base = 1700000000000;  // ms
    EXPECT_EQ(series(base).first, std::vector<int64_t>{base * 1000});
    EXPECT_TRUE(series(base + 2).first.empty()) << "within one period: an empty series";
    const auto [times, values] = series(base + 20);
    const int64_t a = base * 1000;
    // Each step is the period added in double precision and truncated: 3333 us at a time.
    EXPECT_EQ(times, (std::vector<int64_t>{a + 3333, a + 6666, a + 9999, a + 13332, a + 16665, a + 19998}));
    EXPECT_EQ(series(base + 30).first.front(), a + 23331) << "continues, none twice";

    const double phase = stream.vitalsPhase();
    EXPECT_GE(phase, 0.0);
    EXPECT_LT(phase, 1.0);
    for (size_t i = 0; i < 3; ++i)
    {
        const double x = std::fmod(static_cast<double>(times[i]) / 1000000 + phase, 1.0);
        auto g = [x](double m, double w) { return std::exp(-((x - m) / w) * ((x - m) / w)); };
        const double expected = 0.25 * g(0.4, 0.05) + ((g(0.22, 0.012) + (0.15 * g(0.1, 0.025) - 0.25 * g(0.2, 0.016))) +
                                                      -0.35 * g(0.24, 0.016));
        EXPECT_DOUBLE_EQ(values[i], expected) << i;
    }
}

// Vitals on a running stream: switched off and on again, the next enabled frame starts a new series with one
// sample at its arrival.
TEST(FakeImageStream, VitalsRestartAfterOff)
{
    FakeImageStream stream(8, 8, 1, 1);
    Properties fast;
    fast.setParam("fps", 200.0);
    fast.setParam("emitVitalsData", true);
    stream.configure(&fast);
    FrameCollector frames(stream);
    ASSERT_TRUE(succeeded(stream.openAsync()));
    ASSERT_TRUE(succeeded(stream.startAsync()));
    ASSERT_TRUE(frames.waitFor(3));
    stream.setEmitVitalsData(false);
    size_t n = frames.count();
    ASSERT_TRUE(frames.waitFor(n + 2));
    stream.setEmitVitalsData(true);
    n = frames.count();
    ASSERT_TRUE(frames.waitFor(n + 2));
    ASSERT_TRUE(succeeded(stream.stopAsync()));
    const auto entries = frames.entries();
    int restarts = 0;
    bool previousHad = true;
    for (const auto& e : entries)
    {
        const auto* vitals = e.frame->components().get<VitalsDataComponent>();
        if (vitals && !previousHad)
        {
            ++restarts;
            const auto s = vitals->timeSeries(VitalsDataComponent::ECG).at(0);
            ASSERT_EQ(s.size(), 1u);
            EXPECT_EQ(s[0].first.time_since_epoch().count(), static_cast<int64_t>(e.frame->timestampArrival()) * 1000);
        }
        previousHad = vitals != nullptr;
    }
    EXPECT_EQ(restarts, 1);
}

// Rows of records and what configure makes of them; the bad values are mended with one warning each and the
// stream still runs.
TEST(FakeImageStream, ConfigurationTable)
{
    struct Row
    {
        const char* name;
        std::function<void(Properties&)> fill;
        ImageDescriptor descriptor;
        int images;
        std::vector<std::string> warnings;
    };
    const auto legacyWidth = [](Properties& p) { p.setParam("width", 64); };
    const std::vector<Row> rows = {
        {"only width: legacy reset", legacyWidth, shape(PixelType::UByte, 64, 1, 1, 1), 1, {}},
        {"descriptor wins over legacy keys",
         [](Properties& p) {
             p.setParam("width", 64);
             ImageDescriptor d = shape(PixelType::UShort, 7, 5, 1, 2);
             d.configuration(p.addSubProperties("descriptor"));
         },
         shape(PixelType::UShort, 7, 5, 1, 2), 1,
         {"\"width\" is ignored beside the \"descriptor\" record: give descriptor/width instead."}},
        {"width 0 and channels -1",
         [](Properties& p) {
             p.setParam("width", 0);
             p.setParam("channels", -1);
         },
         shape(PixelType::UByte, 1, 1, 1, 1), 1,
         {"'width' 0 is outside 1 to 9999; using 1.", "'channels' -1 is outside 1 to 4; using 1."}},
        {"negative image count", [](Properties& p) { p.setParam("numImages", -3); }, shape(PixelType::UByte, 100, 100, 1, 1), 0,
         {"'numImages' -3 is outside 0 to 99; using 0."}},
        {"unknown pixel type: the nearest declared",
         [](Properties& p) {
             ImageDescriptor d = shape(PixelType::UByte, 9, 9, 1, 1);
             d.pixelType = static_cast<PixelType>(1234);
             d.configuration(p.addSubProperties("descriptor"));
         },
         shape(PixelType::Byte, 9, 9, 1, 1), 1,
         {"'pixelType' 1234 is not one of: 5120 (Byte), 5121 (UByte), 5122 (Short), 5123 (UShort), 5124 (Int), "
          "5125 (UInt), 5126 (Float), 5130 (Double), 5131 (HalfFloat); using 5120."}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        LogCapture log;
        FakeImageStream stream(100, 100, 1, 1);
        Properties record;
        row.fill(record);
        stream.configure(&record);
        EXPECT_EQ(stream.descriptor(), row.descriptor);
        EXPECT_EQ(stream.numImages(), row.images);
        EXPECT_EQ(streamWarnings(log), row.warnings);
        FrameCollector frames(stream, 1);
        ASSERT_TRUE(succeeded(stream.openAsync()));
        ASSERT_TRUE(succeeded(stream.startAsync()));
        ASSERT_TRUE(frames.waitFor(1)) << "the stream still runs";
        EXPECT_EQ(imageFrame(frames.entries()[0])->images().size(), static_cast<size_t>(row.images));
        frames.disconnect();
    }
}

// Every key the stream takes is read by what its record declares, the rows drawn from the declaration itself so
// that a second rule beside it shows: each end of a range and the first and last choice are taken without a word;
// a value beyond an end is refused by the check of typed values and, when it reaches configure() all the same,
// becomes that end with one line (the shape's keys, loose or in the descriptor, and the image count by the
// stream, the rate by its parameter), a pixel type beyond the choices the nearest one, while the representation's
// parameter keeps what it held.
TEST(FakeImageStream, EveryKeyIsReadByItsDeclaration)
{
    // Double has no texture form: the descriptor's shapes are made in memory, as large as declared.
    const ImageDescriptor base = shape(PixelType::Double, 4, 4, 1, 1);
    struct Row
    {
        std::string key;
        bool inDescriptor; // the record gives it in the descriptor, else as a loose or top-level key
        bool whole;
        double given;
        double expected;
        bool refused;
        const char* category; // of the one line, when refused
    };
    std::vector<Row> rows;
    {
        FakeImageStream probe(4, 4, 1, 1);
        probe.setDescriptor(base);
        Properties declared;
        probe.declaration(&declared);
        const auto addRows = [&](const Properties& schema, bool inDescriptor) {
            for (const std::string& key : schema.params())
            {
                const Properties::Value* value = schema.value(key);
                const bool whole = std::holds_alternative<int>(*value) || std::holds_alternative<uint64_t>(*value);
                const bool parameter = !inDescriptor && probe.parameter(key) != nullptr;
                const char* category = parameter ? "Core.Parameter" : "Stream.FakeImageStream";
                const Properties::Attributes attributes = schema.paramAttributes(key);
                const std::optional<double> low = ValueCheck::numberAttribute(attributes, "min");
                const std::optional<double> high = ValueCheck::numberAttribute(attributes, "max");
                if (low && high)
                {
                    const auto beyond = [whole](double end, double sign) {
                        return end + sign * (whole ? 1.0 : std::max(std::fabs(end), 1.0));
                    };
                    rows.push_back({key, inDescriptor, whole, *low, *low, false, nullptr});
                    rows.push_back({key, inDescriptor, whole, *high, *high, false, nullptr});
                    rows.push_back({key, inDescriptor, whole, beyond(*low, -1), *low, true, category});
                    rows.push_back({key, inDescriptor, whole, beyond(*high, 1), *high, true, category});
                }
                const std::vector<ValueCheck::Choice> choices = ValueCheck::choices(schema, key);
                if (choices.empty())
                    continue;
                const double first = std::stod(choices.front().key);
                const double last = std::stod(choices.back().key);
                double held = 0;
                ASSERT_TRUE(schema.param(key, held));
                rows.push_back({key, inDescriptor, true, first, first, false, nullptr});
                rows.push_back({key, inDescriptor, true, last, last, false, nullptr});
                rows.push_back({key, inDescriptor, true, first - 1, parameter ? held : first, true, category});
                rows.push_back({key, inDescriptor, true, last + 1, parameter ? held : last, true, category});
            }
        };
        addRows(declared, false);
        addRows(*declared.subProperties("descriptor"), true);
    }
    std::set<std::string> covered;
    for (const Row& row : rows)
        covered.insert((row.inDescriptor ? "descriptor/" : "") + row.key);
    EXPECT_EQ(covered, (std::set<std::string>{"fps", "numImages", "emittedImageRepresentation", "width", "height",
                                              "slices", "channels", "spacing", "descriptor/width",
                                              "descriptor/height", "descriptor/slices", "descriptor/channels",
                                              "descriptor/spacing", "descriptor/pixelType", "descriptor/shift",
                                              "descriptor/scale"}));
    const std::set<std::string> looseKeys{"width", "height", "slices", "channels", "spacing"};
    for (const Row& row : rows)
    {
        SCOPED_TRACE((row.inDescriptor ? "descriptor/" : "") + row.key + " " + ValueCheck::numberText(row.given));
        Properties record;
        Properties* target = &record;
        if (row.inDescriptor)
        {
            target = record.addSubProperties("descriptor");
            base.configuration(target);
        }
        if (row.key == "spacing")
            target->setParam(row.key, Eigen::Vector3d(row.given, row.given, row.given));
        else if (row.whole)
            target->setValue(row.key, Properties::Value(static_cast<int>(row.given)));
        else
            target->setParam(row.key, row.given);

        FakeImageStream stream(4, 4, 1, 1);
        stream.setDescriptor(base);
        EXPECT_EQ(stream.refusal(record).has_value(), row.refused) << "the check of typed values";
        LogCapture log;
        stream.configure(&record);
        Properties saved;
        stream.configuration(&saved);
        // The loose keys reset the shape to unsigned 8-bit, whose texture a machine may not make as deep as
        // declared: the stream then keeps its shape and names the one it was given, which is what is judged.
        std::vector<Log::Record> lines;
        std::vector<std::string> unallocated;
        for (const Log::Record& r : log.recordsAtLeast(3))
            if (r.level == 3)
                lines.push_back(r);
            else if (r.category == "Stream.FakeImageStream")
                unallocated.push_back(r.message);
        if (!unallocated.empty())
        {
            ASSERT_EQ(unallocated.size(), 1u);
            EXPECT_EQ(row.key, "slices");
            EXPECT_NE(unallocated[0].find("x " + ValueCheck::numberText(row.expected) + " pixels"), std::string::npos)
                << unallocated[0];
        }
        const bool fromDescriptor = row.inDescriptor || looseKeys.count(row.key) != 0;
        const Properties& source = fromDescriptor ? *saved.subProperties("descriptor") : saved;
        double read = 0;
        if (row.key == "spacing")
        {
            Eigen::Vector3d spacing;
            ASSERT_TRUE(source.param(row.key, spacing));
            EXPECT_EQ(spacing, Eigen::Vector3d(row.expected, row.expected, row.expected));
            read = spacing.x();
        }
        else
            ASSERT_TRUE(source.param(row.key, read));
        if (unallocated.empty())
        {
            EXPECT_EQ(read, row.expected);
        }
        if (!row.refused)
        {
            EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(log.messages());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(log.messages());
        EXPECT_EQ(lines[0].category, row.category);
        EXPECT_EQ(lines[0].message.rfind("'" + row.key + "' ", 0), 0u) << lines[0].message;
    }
}

// A shape that cannot be allocated is refused: the previous shape and images stay, with one error.
TEST(FakeImageStream, UnallocatableShapeKeepsThePrevious)
{
    LogCapture log;
    FakeImageStream stream(10, 10, 1, 1);
    stream.setImageSize(2000000000, 2000000000, 1, 1);
    EXPECT_EQ(stream.descriptor(), shape(PixelType::UByte, 10, 10, 1, 1));
    std::vector<Log::Record> errors;
    for (const Log::Record& r : log.recordsAtLeast(4))
        if (r.category == "Stream.FakeImageStream")
            errors.push_back(r);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].category, "Stream.FakeImageStream");
    EXPECT_EQ(errors[0].message.rfind("Could not allocate the simulated images: ", 0), 0u) << errors[0].message;
    const auto set = stream.updateImage();
    ASSERT_EQ(set->size(), 1u);
    EXPECT_EQ(set->images()[0]->descriptor().width, 10);
}

TEST(FakeImageStream, ConfigurationRoundTrip)
{
    FakeImageStream stream(100, 100, 1, 1);
    Properties record;
    record.setParam("fps", 12.5);
    ImageDescriptor d = shape(PixelType::Float, 21, 13, 3, 2);
    d.spacing = Eigen::Vector3d(0.5, 0.25, 2);
    d.configuration(record.addSubProperties("descriptor"));
    record.setParam("numImages", 2);
    record.setParam("emittedImageRepresentation", 2);
    record.setParam("emitVitalsData", true);
    stream.configure(&record);
    Properties saved;
    stream.configuration(&saved);
    EXPECT_EQ(saved.params(), (std::vector<std::string>{"fps", "numImages", "emittedImageRepresentation", "emitVitalsData"}));
    ASSERT_EQ(saved.subProperties().size(), 1u);
    EXPECT_EQ(saved.subProperties()[0]->name(), "descriptor");
    for (const char* legacy : {"width", "height", "slices", "channels", "spacing"})
        EXPECT_FALSE(saved.hasParam(legacy)) << legacy;

    FakeImageStream copy(1, 1, 1, 1);
    copy.configure(&saved);
    EXPECT_EQ(copy.descriptor(), d);
    EXPECT_EQ(copy.numImages(), 2);
    EXPECT_EQ(copy.emittedImageRepresentation(), FakeImageStream::MEM_AND_GL_IMAGE);
    EXPECT_TRUE(copy.getEmitVitalsData());
    Properties again;
    copy.configuration(&again);
    EXPECT_EQ(again, saved);
    // A record that only sets the rate leaves the shape alone.
    Properties rate;
    rate.setParam("fps", 5.0);
    copy.configure(&rate);
    EXPECT_EQ(copy.descriptor(), d);
}

// Values of the older loose keys that do not read as their type are named, one warning each, and keep the
// stream's value (here 100 x 100 x 1, 1 channel, spacing 1): without that they vanished, and the reset of the
// absent keys left a 1 x 1 stream. Absent keys are still reset.
TEST(FakeImageStream, UnreadableLooseKeysAreNamedAndKeepTheirValue)
{
    struct Row
    {
        const char* name;
        std::function<void(Properties&)> fill;
        ImageDescriptor descriptor;
        std::vector<std::string> warnings;
    };
    const auto spacing = [](double x, double y, double z) {
        ImageDescriptor d = shape(PixelType::UByte, 100, 1, 1, 1);
        d.spacing = Eigen::Vector3d(x, y, z);
        return d;
    };
    const std::vector<Row> rows = {
        {"text", [](Properties& p) { p.setParam("width", std::string("abc")); }, shape(PixelType::UByte, 100, 1, 1, 1),
         {"Unreadable value \"abc\" for width, keeping 100."}},
        {"empty", [](Properties& p) { p.setParam("width", std::string()); }, shape(PixelType::UByte, 100, 1, 1, 1),
         {"Unreadable value \"\" for width, keeping 100."}},
        {"2^31", [](Properties& p) { p.setParam("height", uint64_t(1) << 31); }, shape(PixelType::UByte, 1, 100, 1, 1),
         {"Unreadable value \"2147483648\" for height, keeping 100."}},
        {"fraction", [](Properties& p) { p.setParam("slices", 2.5); }, shape(PixelType::UByte, 1, 1, 1, 1),
         {"Unreadable value \"2.5\" for slices, keeping 1."}},
        {"one bad among good keys",
         [](Properties& p) {
             p.setParam("width", 64);
             p.setParam("channels", std::string("three"));
             p.setParam("height", 8);
         },
         shape(PixelType::UByte, 64, 8, 1, 1), {"Unreadable value \"three\" for channels, keeping 1."}},
        {"spacing of two numbers",
         [](Properties& p) {
             p.setParam("width", 100);
             p.setParam("spacing", std::string("0.5 0.5"));
         },
         spacing(1, 1, 1), {"Unreadable value \"0.5 0.5\" for spacing, keeping 1 1 1."}},
        {"readable spacing", [](Properties& p) {
             p.setParam("width", 100);
             p.setParam("spacing", Eigen::Vector3d(0.5, 0.25, 2));
         },
         spacing(0.5, 0.25, 2), {}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        LogCapture log;
        FakeImageStream stream(100, 100, 1, 1);
        Properties record;
        row.fill(record);
        stream.configure(&record);
        EXPECT_EQ(stream.descriptor(), row.descriptor);
        EXPECT_EQ(streamWarnings(log), row.warnings);
    }
}

// A record that gives the shape both ways, a loose key beside a "descriptor" record, is refused by the check of
// typed values (--set, the settings file), naming the loose key; configured anyway, the stream takes the
// descriptor and says which loose key it did not take. Either way alone is taken.
TEST(FakeImageStream, ALooseShapeKeyBesideADescriptorIsRefusedNotIgnored)
{
    FakeImageStream stream(100, 100, 1, 1);
    const auto value = [](const char* loose) {
        return std::string(std::strcmp(loose, "spacing") == 0 ? "2 2 2" : std::strcmp(loose, "channels") == 0 ? "2" : "20");
    };
    for (const char* loose : {"width", "height", "slices", "channels", "spacing"})
    {
        SCOPED_TRACE(loose);
        Properties both;
        both.setParam(loose, value(loose));
        both.setParam("descriptor/height", 30);
        const std::optional<std::string> refused = stream.refusal(both);
        ASSERT_TRUE(refused.has_value());
        EXPECT_NE(refused->find("\"" + std::string(loose) + "\""), std::string::npos) << *refused;

        Properties alone;
        alone.setParam(loose, value(loose));
        EXPECT_EQ(stream.refusal(alone), std::nullopt);

        LogCapture log;
        stream.configure(&both);
        EXPECT_EQ(stream.descriptor().height, 30);
        EXPECT_EQ(log.count(3, "Stream.FakeImageStream",
                            "\"" + std::string(loose) + "\" is ignored beside the \"descriptor\" record: give descriptor/" +
                                loose + " instead."),
                  1);
    }
    Properties descriptorOnly;
    descriptorOnly.setParam("descriptor/width", 40);
    EXPECT_EQ(stream.refusal(descriptorOnly), std::nullopt);
}

// A stop, pause or close (also the destructor's) asked for while a frame is being drawn is honoured after the
// image being drawn: the worker does not draw the other images of a long frame first, and the frame is dropped.
// The first image is held by the hook until the transition is announced.
TEST(FakeImageStreamThreads, TransitionsDuringALongFrameWaitForOneImageOnly)
{
    enum class Request
    {
        Stop,
        Pause,
        Close,
        Destroy,
    };
    struct Row
    {
        const char* name;
        Request request;
        Stream::State announced;
    };
    const Row rows[] = {
        {"stop", Request::Stop, Stream::Stopping},
        {"pause", Request::Pause, Stream::Pausing},
        {"close", Request::Close, Stream::Closing},
        {"destructor", Request::Destroy, Stream::Closing},
    };
    constexpr int kImages = 400;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto stream = std::make_unique<FakeImageStream>(8, 8, 1, 1);
        stream->setNumImages(kImages);
        std::atomic<int> drawn{0};
        std::promise<void> entered;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        stream->setImageHook([&](int image) {
            if (drawn++ == 0)
            {
                entered.set_value();
                released.wait_for(std::chrono::seconds(20));
            }
            (void)image;
        });
        std::once_flag releasing;
        auto watch = stream->signalStateChanged.connect([&](Stream::StateChange c) {
            if (c.newState == row.announced)
                std::call_once(releasing, [&] { release.set_value(); });
        });
        FrameCollector frames(*stream, 1);
        ASSERT_TRUE(succeeded(stream->openAsync()));
        ASSERT_TRUE(succeeded(stream->startAsync()));
        ASSERT_EQ(entered.get_future().wait_for(kWait), std::future_status::ready);
        switch (row.request)
        {
        case Request::Stop: EXPECT_TRUE(succeeded(stream->stopAsync())); break;
        case Request::Pause: EXPECT_TRUE(succeeded(stream->pauseAsync())); break;
        case Request::Close: EXPECT_TRUE(succeeded(stream->closeAsync())); break;
        case Request::Destroy: stream.reset(); break;
        }
        EXPECT_EQ(released.wait_for(std::chrono::seconds(0)), std::future_status::ready)
            << "the transition waited for the released hook";
        EXPECT_LE(drawn.load(), 2) << "the frame went on after the request";
        EXPECT_EQ(frames.count(), 0u) << "the unfinished frame was emitted";
        watch->disconnect();
        frames.disconnect();
        if (stream)
        {
            ASSERT_TRUE(succeeded(stream->closeAsync()));
        }
    }
}
