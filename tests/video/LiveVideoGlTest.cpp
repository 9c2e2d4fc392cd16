// GPU-only images on the live video link, on real OpenGL (Mesa llvmpipe, EGL surfaceless): a texture with no
// CPU copy reaches the MPEG-4 encoder through the host's CPU copy and decodes to the picture drawn, and the RGBA
// download that the NVENC codecs take (they cannot open here) is checked against OpenGL's own read-back.
#include "Host/gl/ContextManager.h"
#include "Host/gl/GlImage.h"
#include "Host/gl/OpenGl_p.h"
#include "Host/image/SharedImage.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/video/LiveStreamingAlgorithm.h"
#include "Stream/video/RemoteVideoStream.h"
#include "LiveVideoTestSupport.h"
#include "VideoTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace Veltrano
{
    namespace
    {
        using namespace std::chrono_literals;
        using Testing::ManualImageStream;

        // A shared image whose only representation is a texture holding the picture.
        std::shared_ptr<SharedImage> gpuOnly(const MemImage& picture)
        {
            auto texture = std::make_shared<GlImage>(picture.descriptor(), 0, picture.rawPointer());
            if (!texture->isValid())
                return nullptr;
            return std::make_shared<SharedImage>(std::shared_ptr<Image>(texture));
        }

        // OpenGL's RGBA read-back of the texture's level 0, on a helper context.
        std::vector<uint8_t> readBackRgba(const GlImage& texture)
        {
            const ImageDescriptor& d = texture.descriptor();
            std::vector<uint8_t> bytes(static_cast<size_t>(d.width) * static_cast<size_t>(d.height) * 4);
            const bool ran = GL::ContextManager::get().runWithOpenGL([&] {
                glPixelStorei(GL_PACK_ALIGNMENT, 1);
                glGetTextureImage(texture.texture(), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                                  static_cast<GLsizei>(bytes.size()), bytes.data());
                glFinish();
            });
            EXPECT_TRUE(ran);
            return bytes;
        }

        // The decoded pictures of a remote stream, by the counter they show.
        class PictureCollector
        {
        public:
            explicit PictureCollector(Stream& stream)
            {
                m_connection = stream.signalStreamData.connect([this](std::shared_ptr<const StreamData> data) {
                    const auto* images = dynamic_cast<const ImageStreamData*>(data.get());
                    if (!images || images->size() == 0)
                        return;
                    const MemImage* mem = images->images().front()->mem();
                    if (!mem)
                        return;
                    const ImageDescriptor d = mem->descriptor();
                    std::vector<uint8_t> rgb = Testing::rgbOf(*mem);
                    const int counter = Testing::readCounter(rgb.data(), d.width, 3);
                    {
                        std::lock_guard<std::mutex> lock(m_mutex);
                        m_pictures[counter] = std::move(rgb);
                        m_width = d.width;
                        m_height = d.height;
                    }
                    m_condition.notify_all();
                });
            }
            ~PictureCollector() { m_connection->disconnect(); }

            bool waitFor(size_t count, std::chrono::milliseconds bound)
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                return m_condition.wait_for(lock, bound, [&] { return m_pictures.size() >= count; });
            }
            std::map<int, std::vector<uint8_t>> pictures() const
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                return m_pictures;
            }
            std::pair<int, int> size() const
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                return {m_width, m_height};
            }

        private:
            std::shared_ptr<SignalConnection> m_connection;
            mutable std::mutex m_mutex;
            std::condition_variable m_condition;
            std::map<int, std::vector<uint8_t>> m_pictures;
            int m_width = 0;
            int m_height = 0;
        };
    } // namespace

    // MPEG-4 (id 6) takes every image through its CPU copy: the server makes it from the texture, and the
    // client decodes the picture that was drawn.
    TEST(LiveVideoGl, GpuOnlyRgbaImagesAreStreamedThroughTheirCpuCopy)
    {
        ManualImageStream input;
        LiveStreamingAlgorithm server(input);
        const auto [videoPort, controlPort] = Testing::serveOnFreePorts(server);
        ASSERT_EQ(server.status(), 0);

        RemoteVideoStream remote;
        PictureCollector collector(remote);
        ASSERT_TRUE(remote.tryConnect("127.0.0.1", videoPort, controlPort));
        ASSERT_EQ(remote.startAsync().wait_for(30s), std::future_status::ready);

        // One frame at a time, each awaited (bounded) before the next, until five have come back decoded.
        std::map<int, std::unique_ptr<MemImage>> sent;
        for (int counter = 1; counter < 200 && collector.pictures().size() < 5; ++counter)
        {
            auto picture = Testing::makeFrame(640, 480, 4, counter);
            auto image = gpuOnly(*picture);
            ASSERT_NE(image, nullptr) << "no OpenGL texture could be made";
            ASSERT_TRUE(image->hasGl());
            ASSERT_FALSE(image->hasMem());
            auto frame = std::make_shared<ImageStreamData>(&input, image);
            input.emitFrame(frame);
            EXPECT_TRUE(frame->images().front()->hasMem()) << "the server took the host's CPU copy";
            sent[counter] = std::move(picture);
            collector.waitFor(collector.pictures().size() + 1, 1s);
        }

        const auto pictures = collector.pictures();
        ASSERT_GE(pictures.size(), 5u);
        EXPECT_EQ(collector.size(), (std::pair<int, int>{640, 480}));
        for (const auto& [counter, rgb] : pictures)
        {
            SCOPED_TRACE(counter);
            ASSERT_EQ(sent.count(counter), 1u) << "a decoded picture shows a counter that was sent";
            const std::vector<uint8_t> source = Testing::rgbOf(*sent.at(counter));
            ASSERT_EQ(rgb.size(), source.size());
            // What the same pictures give as CPU images at this rate (about 28 dB); a wrong channel order or
            // row layout gives far less.
            EXPECT_GE(Testing::psnr(source.data(), rgb.data(), source.size()), 26.0);
        }
        remote.closeAsync().wait();
    }

    // The download the NVENC codecs take instead: a new one-slice, 4-channel CPU image holding what OpenGL
    // reads back from the texture as RGBA (an RGB texture gets alpha 255); none for what is no 8-bit texture.
    TEST(LiveVideoGl, RgbaDownloadOfATextureMatchesOpenGlsReadBack)
    {
        struct Case
        {
            const char* name;
            int width;
            int height;
            int channels;
        };
        const Case cases[] = {
            {"RGBA 640 x 480", 640, 480, 4},
            {"RGB 640 x 480", 640, 480, 3},
            {"RGB of an odd width, rows not 4-byte aligned", 37, 19, 3},
            {"RGBA of an odd width", 37, 19, 4},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            const auto picture = Testing::makeFrame(std::max(c.width, 256), std::max(c.height, 64), c.channels, 77);
            // The frame helper needs room for its counter blocks; a smaller picture is its top-left corner.
            auto cut = MemImage::create(ImageDescriptor(PixelType::UByte, c.width, c.height, 1, c.channels));
            const size_t sourceRow = static_cast<size_t>(picture->descriptor().width) * c.channels;
            const size_t row = static_cast<size_t>(c.width) * c.channels;
            for (int y = 0; y < c.height; ++y)
                std::memcpy(static_cast<uint8_t*>(cut->rawPointer()) + y * row,
                            static_cast<const uint8_t*>(picture->rawPointer()) + y * sourceRow, row);

            GlImage texture(cut->descriptor(), 0, cut->rawPointer());
            ASSERT_TRUE(texture.isValid());
            const auto rgba = downloadAsRgba(texture);
            ASSERT_NE(rgba, nullptr);
            const ImageDescriptor d = rgba->descriptor();
            EXPECT_EQ(d.width, c.width);
            EXPECT_EQ(d.height, c.height);
            EXPECT_EQ(d.slices, 1);
            EXPECT_EQ(d.channels, 4);
            EXPECT_EQ(d.pixelType, PixelType::UByte);

            const std::vector<uint8_t> expected = readBackRgba(texture);
            const auto* got = static_cast<const uint8_t*>(rgba->rawPointer());
            ASSERT_EQ(std::vector<uint8_t>(got, got + expected.size()), expected);
            // And the read-back is the picture itself, alpha 255 added to RGB.
            const auto* source = static_cast<const uint8_t*>(cut->rawPointer());
            for (size_t i = 0; i < static_cast<size_t>(c.width) * c.height; ++i)
            {
                ASSERT_EQ(expected[i * 4], source[i * c.channels]) << i;
                ASSERT_EQ(expected[i * 4 + 1], source[i * c.channels + 1]) << i;
                ASSERT_EQ(expected[i * 4 + 2], source[i * c.channels + 2]) << i;
                ASSERT_EQ(expected[i * 4 + 3], c.channels == 4 ? source[i * 4 + 3] : 255) << i;
            }
        }

        // What is not an 8-bit texture gives nothing.
        const auto memory = Testing::makeFrame(256, 64, 4, 1);
        EXPECT_EQ(downloadAsRgba(*memory), nullptr);
        GlImage wide(ImageDescriptor(PixelType::UShort, 16, 16, 1, 4));
        ASSERT_TRUE(wide.isValid());
        EXPECT_EQ(downloadAsRgba(wide), nullptr);
    }
} // namespace Veltrano
