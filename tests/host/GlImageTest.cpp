// Tests of GlImage on real EGL (Mesa llvmpipe): texture formats, upload and read-back of every pixel type with
// a texture format, soft failures, and release of the texture on threads with and without a context.
#include "Host/gl/GlImage.h"

#include "GlImageTestHelpers.h"
#include "GlTestHelpers.h"
#include "Host/core/LogCapture.h"
#include "Host/gl/Context.h"
#include "Host/gl/ContextManager.h"
#include "Host/gl/GlFunctions.h"

#include <gtest/gtest.h>

#include <string>

using namespace Veltrano;
using namespace Veltrano::GlTest;
using GL::ContextManager;

namespace
{
    // The context is a local of the task, so it outlives body and is destroyed on the same thread.
    // The helper returns only after the task has ended, so tests may pass lambdas that capture
    // their locals by reference.
    template <typename F>
    void onThreadWithContext(F body)
    {
        auto done = std::async(std::launch::async, [&] {
            auto context = ContextManager::get().createContext();
            ASSERT_TRUE(context);
            body();
        });
        ASSERT_TRUE(ready(done));
        done.get();
    }

    template <typename F>
    void onThreadWithoutContext(F body)
    {
        auto done = std::async(std::launch::async, [&] {
            // Without this check, a context left current on the thread would let body pass without
            // taking the path in which GlImage has to obtain one itself.
            ASSERT_FALSE(ContextManager::get().hasCurrent());
            body();
        });
        ASSERT_TRUE(ready(done));
        done.get();
    }

    GLint queriedInternalFormat(const GlImage& image)
    {
        GLint format = 0;
        glGetTextureLevelParameteriv(image.texture(), 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
        return format;
    }
}

// Every pixel type that has a texture format, with 1 to 4 channels, as a 2D and a 3D texture. The sizes are
// odd, so rows are not 4-byte aligned; the values include each type's extremes (-128 for signed 8-bit, which
// a signed normalised format would read back as -127), and the expected format is asked of OpenGL itself.
TEST(GlImage, UploadAndReadBackEveryFormat)
{
    struct TypeRow
    {
        const char* name;
        PixelType type;
        GLenum formats[4];
    };
    // The formats are indexed by channels - 1. Unsigned 8 and 16-bit types use normalised formats;
    // the other integer types use integer formats, which hand values back unconverted.
    const TypeRow types[] = {
        {"uint8", PixelType::UByte, {GL_R8, GL_RG8, GL_RGB8, GL_RGBA8}},
        {"uint16", PixelType::UShort, {GL_R16, GL_RG16, GL_RGB16, GL_RGBA16}},
        {"int8", PixelType::Byte, {GL_R8I, GL_RG8I, GL_RGB8I, GL_RGBA8I}},
        {"int16", PixelType::Short, {GL_R16I, GL_RG16I, GL_RGB16I, GL_RGBA16I}},
        {"int32", PixelType::Int, {GL_R32I, GL_RG32I, GL_RGB32I, GL_RGBA32I}},
        {"uint32", PixelType::UInt, {GL_R32UI, GL_RG32UI, GL_RGB32UI, GL_RGBA32UI}},
        {"half", PixelType::HalfFloat, {GL_R16F, GL_RG16F, GL_RGB16F, GL_RGBA16F}},
        {"float", PixelType::Float, {GL_R32F, GL_RG32F, GL_RGB32F, GL_RGBA32F}},
    };
    onThreadWithContext([&] {
        LogCapture capture(3);
        // Incremented before each of the 8 x 4 x 2 = 64 cases, so neighbouring cases hold
        // different values and leftovers of the previous one would not pass as this one's content.
        int seed = 0;
        for (const auto& row : types)
            for (int channels = 1; channels <= 4; ++channels)
                for (int slices : {1, 3})
                {
                    SCOPED_TRACE(std::string(row.name) + " channels " + std::to_string(channels) + " slices " +
                                 std::to_string(slices));
                    // One uint8 channel gives rows of 7 bytes. With OpenGL's default alignment of
                    // 4, each row would be taken as 8 bytes long and the values after the first
                    // row would shift.
                    const ImageDescriptor descriptor(row.type, 7, 5, slices, channels);
                    auto source = filled(descriptor, ++seed);
                    GlImage image(descriptor);
                    ASSERT_TRUE(image.isValid());
                    EXPECT_EQ(image.target(), GLenum(slices > 1 ? GL_TEXTURE_3D : GL_TEXTURE_2D));
                    EXPECT_EQ(image.internalFormat(), row.formats[channels - 1]);
                    EXPECT_EQ(queriedInternalFormat(image), GLint(row.formats[channels - 1]));
                    EXPECT_EQ(GlImage::internalFormatFor(descriptor), row.formats[channels - 1]);
                    EXPECT_EQ(image.location(), Image::OPENGL);

                    ASSERT_TRUE(image.upload(*source));
                    auto back = MemImage::create(descriptor);
                    ASSERT_TRUE(image.download(*back));
                    EXPECT_TRUE(sameElements(*source, *back));
                    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
                }
        EXPECT_TRUE(capture.records().empty());
    });
}

TEST(GlImage, InitialDataIsUploadedAndDescriptorKept)
{
    onThreadWithoutContext([] {
        // A row is 9 x 3 x 2 = 54 bytes, again no multiple of 4, and the two slices make this a 3D
        // upload through the constructor.
        ImageDescriptor descriptor(PixelType::Short, 9, 4, 2, 3);
        // OpenGL stores none of these four values with a texture, so the image has to carry them
        // itself.
        descriptor.spacing = Eigen::Vector3d(0.5, 0.25, 2.0);
        descriptor.isMetric = true;
        descriptor.shift = 3.0;
        descriptor.scale = 0.5;
        auto source = filled(descriptor, 5);
        GlImage image(descriptor, 0, source->rawPointer());
        ASSERT_TRUE(image.isValid());
        EXPECT_EQ(image.descriptor(), descriptor);
        auto back = MemImage::create(descriptor);
        ASSERT_TRUE(image.download(*back));
        EXPECT_TRUE(sameElements(*source, *back));
        // Construction and read-back needed a context; neither may leave one current on the
        // caller's thread.
        EXPECT_FALSE(ContextManager::get().hasCurrent());
    });
}

// Descriptors without a texture: each fails softly with exactly one log line and an invalid image.
TEST(GlImage, ImagesWithoutTextureFormatAreInvalid)
{
    struct Row
    {
        const char* name;
        ImageDescriptor descriptor;
        unsigned int internalFormat;
        const char* message;
    };
    // The last row's pixel type and channel count do have a format, GL_R8I; what is refused there
    // is the caller's explicit choice. The other rows pass 0, which leaves the choice to the
    // image.
    const Row rows[] = {
        {"double", ImageDescriptor(PixelType::Double, 4, 4, 1, 1), 0,
         "GlImage: no OpenGL texture format for a 4x4x1 image of pixel type 0x140a with 1 channel(s)"},
        {"five channels", ImageDescriptor(PixelType::UByte, 4, 4, 1, 5), 0,
         "GlImage: no OpenGL texture format for a 4x4x1 image of pixel type 0x1401 with 5 channel(s)"},
        {"zero width", ImageDescriptor(PixelType::Float, 0, 4, 1, 1), 0,
         "GlImage: no OpenGL texture format for a 0x4x1 image of pixel type 0x1406 with 1 channel(s)"},
        {"foreign internal format", ImageDescriptor(PixelType::Byte, 4, 4, 1, 1), GL_R8_SNORM,
         "GlImage: internal format 0x8f94 is not offered for a 4x4x1 image of pixel type 0x1400 with 1 "
         "channel(s); pass 0"},
    };
    onThreadWithContext([&] {
        for (const auto& row : rows)
        {
            SCOPED_TRACE(row.name);
            LogCapture capture;
            GlImage image(row.descriptor, row.internalFormat);
            EXPECT_FALSE(image.isValid());
            EXPECT_EQ(image.texture(), 0u);
            ASSERT_EQ(capture.records().size(), 1u);
            EXPECT_EQ(capture.count(3, "GL", row.message), 1);
        }
        EXPECT_EQ(GlImage::internalFormatFor(ImageDescriptor(PixelType::Double, 4, 4)), 0u);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    });
}

TEST(GlImage, AllocationRefusedByOpenGlIsReported)
{
    onThreadWithContext([] {
        GLint maxSize = 0;
        glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
        LogCapture capture;
        // One texel past the limit in width but a single row high: with a limit of 16384 that is
        // 16385 texels, so the refusal comes from the size limit and not from a lack of memory.
        GlImage image(ImageDescriptor(PixelType::UByte, maxSize + 1, 1));
        EXPECT_FALSE(image.isValid());
        ASSERT_EQ(capture.records().size(), 1u);
        EXPECT_EQ(capture.records()[0].level, 4);
        // 0x501 is GL_INVALID_VALUE, the error OpenGL defines for a width above the limit.
        EXPECT_NE(capture.records()[0].message.find("failed with OpenGL error 0x501"), std::string::npos);
        // glGetError clears the flag it returns, so no error here means that GlImage has already
        // fetched its own and leaves none to the caller.
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    });
}

TEST(GlImage, TransfersOfAnotherShapeAreRefused)
{
    onThreadWithContext([] {
        GlImage image(ImageDescriptor(PixelType::UByte, 4, 4, 1, 2));
        ASSERT_TRUE(image.isValid());
        struct Row
        {
            const char* name;
            ImageDescriptor memory;
        };
        // Each row differs from the image in one property. Byte and UByte both take 4 x 4 x 2 = 32
        // bytes, so a comparison of sizes alone would let the first row through.
        const Row rows[] = {
            {"pixel type", ImageDescriptor(PixelType::Byte, 4, 4, 1, 2)},
            {"width", ImageDescriptor(PixelType::UByte, 5, 4, 1, 2)},
            {"slices", ImageDescriptor(PixelType::UByte, 4, 4, 2, 2)},
            {"channels", ImageDescriptor(PixelType::UByte, 4, 4, 1, 1)},
        };
        for (const auto& row : rows)
        {
            SCOPED_TRACE(row.name);
            LogCapture capture;
            auto memory = filled(row.memory, 1);
            EXPECT_FALSE(image.upload(*memory));
            EXPECT_FALSE(image.download(*memory));
            EXPECT_EQ(capture.records().size(), 2u);
        }
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    });
}

// The texture is released on whichever thread drops the image: made on a thread with a context, destroyed on
// one without; another context then no longer knows the name.
TEST(GlImage, DestructorOnThreadWithoutContextDeletesTheTexture)
{
    std::unique_ptr<GlImage> image;
    onThreadWithContext([&] {
        image = std::make_unique<GlImage>(ImageDescriptor(PixelType::Float, 16, 16, 4, 1));
        // This thread's context is destroyed right after the lambda; flushing first submits the
        // creation of the texture, which other contexts are about to use.
        GL::flush();
    });
    // A fatal failure on the helper's thread does not end this test, so image can still be null
    // here.
    ASSERT_TRUE(image && image->isValid());
    const GLuint texture = image->texture();

    onThreadWithoutContext([&] {
        GlImage moved(std::move(*image));
        EXPECT_FALSE(image->isValid());
        EXPECT_EQ(moved.texture(), texture);
        image.reset();    // the moved-from image owns nothing and deletes nothing
        // glIsTexture needs a context and this thread has none, so the check borrows one. It has
        // to run before the lambda ends, while `moved` still holds the texture.
        ContextManager::get().runWithOpenGL([&] { EXPECT_TRUE(glIsTexture(texture)); }, false);
    });    // `moved` is destroyed here, without a context

    onThreadWithContext([&] {
        // The previous task has ended, so the deletion has been issued, and this test creates no
        // texture in between that could be given the same name.
        EXPECT_FALSE(glIsTexture(texture));
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    });
}
