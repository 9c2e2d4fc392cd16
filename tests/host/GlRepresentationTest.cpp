// Tests of SharedImage's OpenGL representation (location 2) on real EGL: which representations exist and what
// they hold after each sync operation, from every starting state; soft failure for images without a texture
// format; and release of the texture on a thread without a context. Each case runs on a thread with its own
// context and on one without (which goes through helper contexts).
#include "Host/gl/GlImage.h"

#include "GlImageTestHelpers.h"
#include "GlTestHelpers.h"
#include "Host/core/LogCapture.h"
#include "Host/gl/Context.h"
#include "Host/gl/ContextManager.h"
#include "Host/gl/GlFunctions.h"
#include "Host/image/SharedImage.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace Veltrano;
using namespace Veltrano::GlTest;
using GL::ContextManager;

namespace
{
    enum class ThreadMode
    {
        OwnContext,
        NoContext,
    };

    std::string modeName(const ::testing::TestParamInfo<ThreadMode>& info)
    {
        return info.param == ThreadMode::OwnContext ? "OwnContext" : "NoContext";
    }

    class GlRepresentation : public ::testing::TestWithParam<ThreadMode>
    {
    protected:
        void run(const std::function<void()>& body)
        {
            const ThreadMode mode = GetParam();
            auto done = std::async(std::launch::async, [&] {
                std::unique_ptr<GL::Context> context;
                if (mode == ThreadMode::OwnContext)
                {
                    context = ContextManager::get().createContext();
                    ASSERT_TRUE(context);
                }
                body();
                if (mode == ThreadMode::NoContext)
                {
                    EXPECT_FALSE(ContextManager::get().hasCurrent());
                }
            });
            ASSERT_TRUE(ready(done));
            done.get();
        }

        const ImageDescriptor m_descriptor{PixelType::UShort, 6, 5, 2, 3};
    };

    std::shared_ptr<GlImage> texture(const SharedImage& image)
    {
        return std::dynamic_pointer_cast<GlImage>(image.representation(typeid(GlImage)));
    }

    // The texture's content, read straight from OpenGL, not through the SharedImage.
    std::unique_ptr<MemImage> textureContent(const SharedImage& image)
    {
        auto gl = texture(image);
        if (!gl)
            return nullptr;
        auto memory = MemImage::create(gl->descriptor());
        return gl->download(*memory) ? std::move(memory) : nullptr;
    }

    // The memory representation as stored, without syncing it.
    std::shared_ptr<MemImage> memoryContent(const SharedImage& image)
    {
        return std::dynamic_pointer_cast<MemImage>(image.representation(typeid(MemImage)));
    }
}

// Rows are the four states an image can be in; columns the sync operations callers use. In every cell the
// newest content (P) must survive, the stale side must be refreshed when read, and exactly the expected
// representations must remain.
TEST_P(GlRepresentation, SyncTable)
{
    enum class Start
    {
        MemoryOnly,
        GlOnly,
        BothMemoryNewer,
        BothGlNewer,
    };
    enum class Apply
    {
        SharedMem,
        DirtyMemThenGlAccess,
        ExclusiveMemory,
        ExclusiveGl,
    };
    const std::pair<Start, const char*> starts[] = {{Start::MemoryOnly, "memory only"},
                                                    {Start::GlOnly, "OpenGL only"},
                                                    {Start::BothMemoryNewer, "both, memory newer"},
                                                    {Start::BothGlNewer, "both, OpenGL newer"}};
    const std::pair<Apply, const char*> applies[] = {{Apply::SharedMem, "sharedMem"},
                                                     {Apply::DirtyMemThenGlAccess, "setDirtyMem then OpenGL"},
                                                     {Apply::ExclusiveMemory, "makeExclusive(1)"},
                                                     {Apply::ExclusiveGl, "makeExclusive(2)"}};

    run([&] {
        LogCapture capture(3);
        const auto stale = filled(m_descriptor, 1);
        const auto newest = filled(m_descriptor, 2);
        const auto written = filled(m_descriptor, 3);

        for (const auto& [start, startName] : starts)
            for (const auto& [apply, applyName] : applies)
            {
                SCOPED_TRACE(std::string(startName) + " / " + applyName);
                std::unique_ptr<SharedImage> image;
                switch (start)
                {
                case Start::MemoryOnly:
                    image = std::make_unique<SharedImage>(m_descriptor);
                    fill(*image->sharedMem(), 2);
                    image->setDirtyMem();
                    break;
                case Start::GlOnly:
                    image = std::make_unique<SharedImage>(
                        std::make_unique<GlImage>(m_descriptor, 0, newest->rawPointer()));
                    break;
                case Start::BothMemoryNewer:
                    image = std::make_unique<SharedImage>(m_descriptor);
                    fill(*image->sharedMem(), 1);
                    image->setDirtyMem();
                    ASSERT_TRUE(image->sync(typeid(GlImage)));
                    fill(*image->sharedMem(), 2);
                    image->setDirtyMem();
                    break;
                case Start::BothGlNewer:
                    image = std::make_unique<SharedImage>(m_descriptor);
                    fill(*image->sharedMem(), 1);
                    image->setDirtyMem();
                    ASSERT_TRUE(image->sync(typeid(GlImage)));
                    ASSERT_TRUE(texture(*image)->upload(*newest));
                    image->setDirty(typeid(GlImage));
                    break;
                }
                // The starting state is what the row says, before anything syncs.
                ASSERT_EQ(image->hasMem(), start != Start::GlOnly);
                ASSERT_EQ(image->hasGl(), start != Start::MemoryOnly);
                if (start == Start::BothMemoryNewer)
                {
                    ASSERT_TRUE(sameElements(*textureContent(*image), *stale));
                }
                if (start == Start::BothGlNewer)
                {
                    ASSERT_TRUE(sameElements(*memoryContent(*image), *stale));
                }

                bool expectMemory = true, expectGl = true;
                const MemImage* expected = newest.get();
                // Syncing is lazy: reading memory leaves a stale texture stale until OpenGL reads it.
                const MemImage* expectedGl = newest.get();
                switch (apply)
                {
                case Apply::SharedMem:
                {
                    auto memory = image->sharedMem();
                    ASSERT_TRUE(memory);
                    EXPECT_TRUE(sameElements(*memory, *newest));
                    expectGl = start != Start::MemoryOnly;
                    if (start == Start::BothMemoryNewer)
                        expectedGl = stale.get();
                    break;
                }
                case Apply::DirtyMemThenGlAccess:
                {
                    auto memory = image->sharedMem();
                    ASSERT_TRUE(memory);
                    std::memcpy(memory->rawPointer(), written->rawPointer(), written->storageSize());
                    image->setDirtyMem();
                    ASSERT_TRUE(image->sync(typeid(GlImage)));
                    expected = written.get();
                    expectedGl = written.get();
                    break;
                }
                case Apply::ExclusiveMemory:
                    EXPECT_TRUE(image->makeExclusive(Image::MEMORY));
                    expectGl = false;
                    break;
                case Apply::ExclusiveGl:
                    EXPECT_TRUE(image->makeExclusive(Image::OPENGL));
                    expectMemory = false;
                    break;
                }
                EXPECT_EQ(image->hasMem(), expectMemory);
                EXPECT_EQ(image->hasGl(), expectGl);
                EXPECT_EQ(image->numRepresentations(), size_t(expectMemory) + size_t(expectGl));
                if (expectGl)
                {
                    EXPECT_EQ(image->isCurrent(typeid(GlImage)), expectedGl == expected);
                    auto content = textureContent(*image);
                    ASSERT_TRUE(content);
                    EXPECT_TRUE(sameElements(*content, *expectedGl));
                }
                if (expectMemory)
                {
                    EXPECT_TRUE(image->isCurrent(typeid(MemImage)));
                    EXPECT_TRUE(sameElements(*memoryContent(*image), *expected));
                }
                EXPECT_EQ(image->descriptor(), m_descriptor);
            }
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
        EXPECT_TRUE(capture.records().empty());
    });
}

// A double image and a five-channel image have no OpenGL representation: the attempt fails with one log line
// and the image keeps its memory representation untouched.
TEST_P(GlRepresentation, ImagesWithoutTextureFormatStayInMemory)
{
    run([] {
        for (const ImageDescriptor& descriptor :
             {ImageDescriptor(PixelType::Double, 4, 3, 1, 1), ImageDescriptor(PixelType::Float, 4, 3, 1, 5)})
        {
            SCOPED_TRACE(descriptor.channels);
            SharedImage image(descriptor);
            fill(*image.sharedMem(), 4);
            const auto before = filled(descriptor, 4);
            {
                LogCapture capture;
                EXPECT_FALSE(image.sync(typeid(GlImage)));
                EXPECT_EQ(capture.records().size(), 1u);
            }
            {
                LogCapture capture;
                EXPECT_FALSE(image.makeExclusive(Image::OPENGL));
                EXPECT_EQ(capture.records().size(), 1u);
            }
            EXPECT_FALSE(image.hasGl());
            EXPECT_TRUE(image.hasMem());
            EXPECT_TRUE(sameElements(*image.sharedMem(), *before));
        }
    });
}

// The release that frames rely on: the last holder of an OpenGL-backed image keeps only main memory, on a
// thread with or without a context; the texture is gone from the shared group and no error is left.
TEST_P(GlRepresentation, MakeExclusiveMemoryReleasesTheTexture)
{
    auto content = filled(m_descriptor, 6);
    std::unique_ptr<SharedImage> image;
    GLuint name = 0;
    auto made = std::async(std::launch::async, [&] {
        auto context = ContextManager::get().createContext();
        image = std::make_unique<SharedImage>(std::make_unique<GlImage>(m_descriptor, 0, content->rawPointer()));
        name = texture(*image)->texture();
        GL::flush();
    });
    ASSERT_TRUE(ready(made));
    ASSERT_TRUE(image->hasGl());

    run([&] {
        EXPECT_TRUE(image->makeExclusive(Image::MEMORY));
        EXPECT_FALSE(image->hasGl());
        EXPECT_TRUE(sameElements(*image->sharedMem(), *content));
        ContextManager::get().runWithOpenGL(
            [&] {
                EXPECT_FALSE(glIsTexture(name));
                EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
            },
            false);
    });
}

INSTANTIATE_TEST_SUITE_P(ThreadModes, GlRepresentation,
                         ::testing::Values(ThreadMode::OwnContext, ThreadMode::NoContext), modeName);
