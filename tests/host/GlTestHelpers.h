// Raw OpenGL helpers for the host OpenGL tests: small RGBA8 textures made, filled and read back without the
// classes under test, and a bounded wait on futures. Call them with a current context.
#pragma once

#include "Host/gl/OpenGl_p.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <vector>

namespace Veltrano::GlTest
{
    // A hang guard, not a speed: a sanitized build on two busy cores has taken over 10 s for one test's
    // uploads and read-backs on llvmpipe.
    constexpr auto kWait = std::chrono::seconds(60);

    // Pixels of a w×h RGBA8 texture whose every byte depends on its index and the seed.
    inline std::vector<std::uint8_t> pattern(int w, int h, int seed)
    {
        std::vector<std::uint8_t> bytes(static_cast<size_t>(w) * h * 4);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(i * 7 + seed * 13 + 1);
        return bytes;
    }

    inline GLuint makeTexture(int w, int h, const std::vector<std::uint8_t>& bytes)
    {
        GLuint texture = 0;
        glCreateTextures(GL_TEXTURE_2D, 1, &texture);
        glTextureStorage2D(texture, 1, GL_RGBA8, w, h);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTextureSubImage2D(texture, 0, 0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, bytes.data());
        return texture;
    }

    inline void upload(GLuint texture, int w, int h, const std::vector<std::uint8_t>& bytes)
    {
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTextureSubImage2D(texture, 0, 0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, bytes.data());
    }

    inline std::vector<std::uint8_t> readBack(GLuint texture, int w, int h)
    {
        std::vector<std::uint8_t> bytes(static_cast<size_t>(w) * h * 4);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glGetTextureImage(texture, 0, GL_RGBA, GL_UNSIGNED_BYTE, static_cast<GLsizei>(bytes.size()), bytes.data());
        return bytes;
    }

    template <typename T>
    bool ready(const std::future<T>& future)
    {
        return future.wait_for(kWait) == std::future_status::ready;
    }
}
