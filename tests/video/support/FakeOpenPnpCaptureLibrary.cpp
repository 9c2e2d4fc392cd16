// A stand-in for the openpnp-capture shared library, built as a loadable module of its own and found by the
// plug-in through the same loader path as the real one. It exports exactly the eleven calls (without
// Cap_captureFrame when built with FAKE_OPENPNP_WITHOUT_CAPTURE) and nothing else; built with
// FAKE_OPENPNP_WITH_LOG it also has the library's two log calls, and then every new context logs "context
// created" at level 6 (info) through the installed function when the set level lets it (8 at first).
//
// What a context offers is read from $VELTRANO_FAKE_OPENPNP when the context is created:
//   unset or "two"  two cameras, "Fake Camera A" (unique id "fake-a", formats in library order 320x240@30 YUYV,
//                   640x480@30 MJPG, 160x120@0 RGB3, 640x480@60 YUYV) and "Fake Camera B" ("fake-b",
//                   64x48@25 RGB3, 128x96@50 RGB3)
//   "one"           one camera "Fake Camera" ("fake-one") with one format, 64x48@30 RGB3
//   "stall"         as "two", but every stream has no new frame after its third capture
//   "pause"         as "two", but every stream has no new frame for 3 s after its 3rd and after its 28th
//                   capture (two stalls that end); frames that fall due in a pause are skipped
//   "fail"          as "two", but the fourth capture of every stream fails
//   "nullnames"     one camera whose name and unique id are null, one format 64x48@30 RGB3
//   "bench"         one camera "Fake Bench Camera" ("fake-bench"), 1920x1080@0 RGB3, a new frame at every poll
// Frames of a format with a rate fall due at that rate from the open (the first at once); a rate of 0 means
// one every 10 ms, except in "bench". Frame number n (counted from 1) fills its buffer with n as a
// little-endian 32-bit number in the first four bytes and n % 256 in every other byte.
// Every call may come from any thread; each context has its own lock.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#define FAKE_EXPORT __attribute__((visibility("default")))

namespace
{
    constexpr uint32_t kOk = 0;
    constexpr uint32_t kError = 1;
    constexpr uint32_t kDeviceNotFound = 2;
    constexpr uint32_t kFormatNotSupported = 3;

    struct Format
    {
        uint32_t width, height, fps;
        const char* fourcc;
    };

    struct Camera
    {
        const char* name;
        const char* uniqueId;
        std::vector<Format> formats;
    };

    enum class Frames
    {
        Scheduled,
        Stalling,
        Pausing,
        Failing,
        Always,
    };

    struct OpenStream
    {
        Format format;
        std::chrono::steady_clock::time_point openedAt;
        uint64_t lastCaptured = 0;
        uint64_t captures = 0;
        std::chrono::steady_clock::time_point pausedUntil{};
    };

    struct Context
    {
        std::mutex mutex;
        std::vector<Camera> cameras;
        Frames frames = Frames::Scheduled;
        std::map<int32_t, OpenStream> streams;
        int32_t nextStream = 0;
    };

    uint32_t fourcc(const char* code)
    {
        return uint32_t(uint8_t(code[0])) | uint32_t(uint8_t(code[1])) << 8 | uint32_t(uint8_t(code[2])) << 16 |
               uint32_t(uint8_t(code[3])) << 24;
    }

    Context* fromHandle(void* handle)
    {
        return static_cast<Context*>(handle);
    }

    // The newest frame number available now; expects the context locked.
    uint64_t newest(const Context& context, const OpenStream& stream)
    {
        if (context.frames == Frames::Always)
            return stream.lastCaptured + 1;
        if (context.frames == Frames::Stalling && stream.captures >= 3)
            return stream.lastCaptured;
        const auto now = std::chrono::steady_clock::now();
        if (now < stream.pausedUntil)
            return stream.lastCaptured;
        const double elapsed = std::chrono::duration<double>(now - stream.openedAt).count();
        const double rate = stream.format.fps > 0 ? double(stream.format.fps) : 100.0;
        return uint64_t(elapsed * rate) + 1;
    }
} // namespace

#ifdef FAKE_OPENPNP_WITH_LOG
namespace
{
    std::mutex g_logMutex;
    void (*g_log)(uint32_t, const char*) = nullptr;
    uint32_t g_logLevel = 8;
} // namespace
#endif

extern "C"
{
#ifdef FAKE_OPENPNP_WITH_LOG
    FAKE_EXPORT void Cap_installCustomLogFunction(void (*log)(uint32_t, const char*))
    {
        std::lock_guard<std::mutex> lock(g_logMutex);
        g_log = log;
    }

    FAKE_EXPORT void Cap_setLogLevel(uint32_t level)
    {
        std::lock_guard<std::mutex> lock(g_logMutex);
        g_logLevel = level;
    }
#endif

    struct CapFormatInfo
    {
        uint32_t width;
        uint32_t height;
        uint32_t fourcc;
        uint32_t fps;
        uint32_t bpp;
    };

    FAKE_EXPORT void* Cap_createContext(void)
    {
        auto* context = new Context;
#ifdef FAKE_OPENPNP_WITH_LOG
        {
            std::lock_guard<std::mutex> lock(g_logMutex);
            if (g_log && g_logLevel >= 6)
                g_log(6, "context created\n");
        }
#endif
        const char* mode = std::getenv("VELTRANO_FAKE_OPENPNP");
        const std::string chosen = mode ? mode : "two";
        const std::vector<Camera> two = {
            {"Fake Camera A", "fake-a",
             {{320, 240, 30, "YUYV"}, {640, 480, 30, "MJPG"}, {160, 120, 0, "RGB3"}, {640, 480, 60, "YUYV"}}},
            {"Fake Camera B", "fake-b", {{64, 48, 25, "RGB3"}, {128, 96, 50, "RGB3"}}}};
        if (chosen == "one")
            context->cameras = {{"Fake Camera", "fake-one", {{64, 48, 30, "RGB3"}}}};
        else if (chosen == "nullnames")
            context->cameras = {{nullptr, nullptr, {{64, 48, 30, "RGB3"}}}};
        else if (chosen == "bench")
        {
            context->cameras = {{"Fake Bench Camera", "fake-bench", {{1920, 1080, 0, "RGB3"}}}};
            context->frames = Frames::Always;
        }
        else
        {
            context->cameras = two;
            if (chosen == "stall")
                context->frames = Frames::Stalling;
            else if (chosen == "pause")
                context->frames = Frames::Pausing;
            else if (chosen == "fail")
                context->frames = Frames::Failing;
        }
        return context;
    }

    FAKE_EXPORT uint32_t Cap_releaseContext(void* handle)
    {
        delete fromHandle(handle);
        return kOk;
    }

    FAKE_EXPORT uint32_t Cap_getDeviceCount(void* handle)
    {
        Context* context = fromHandle(handle);
        std::lock_guard<std::mutex> lock(context->mutex);
        return uint32_t(context->cameras.size());
    }

    FAKE_EXPORT const char* Cap_getDeviceName(void* handle, uint32_t device)
    {
        Context* context = fromHandle(handle);
        std::lock_guard<std::mutex> lock(context->mutex);
        return device < context->cameras.size() ? context->cameras[device].name : nullptr;
    }

    FAKE_EXPORT const char* Cap_getDeviceUniqueID(void* handle, uint32_t device)
    {
        Context* context = fromHandle(handle);
        std::lock_guard<std::mutex> lock(context->mutex);
        return device < context->cameras.size() ? context->cameras[device].uniqueId : nullptr;
    }

    FAKE_EXPORT int32_t Cap_getNumFormats(void* handle, uint32_t device)
    {
        Context* context = fromHandle(handle);
        std::lock_guard<std::mutex> lock(context->mutex);
        return device < context->cameras.size() ? int32_t(context->cameras[device].formats.size()) : -1;
    }

    FAKE_EXPORT uint32_t Cap_getFormatInfo(void* handle, uint32_t device, uint32_t format, CapFormatInfo* info)
    {
        Context* context = fromHandle(handle);
        std::lock_guard<std::mutex> lock(context->mutex);
        if (device >= context->cameras.size())
            return kDeviceNotFound;
        const std::vector<Format>& formats = context->cameras[device].formats;
        if (format >= formats.size() || !info)
            return kFormatNotSupported;
        const Format& f = formats[format];
        *info = CapFormatInfo{f.width, f.height, fourcc(f.fourcc), f.fps, 24};
        return kOk;
    }

    FAKE_EXPORT int32_t Cap_openStream(void* handle, uint32_t device, uint32_t format)
    {
        Context* context = fromHandle(handle);
        std::lock_guard<std::mutex> lock(context->mutex);
        if (device >= context->cameras.size() || format >= context->cameras[device].formats.size())
            return -1;
        const int32_t id = context->nextStream++;
        context->streams[id] = OpenStream{context->cameras[device].formats[format], std::chrono::steady_clock::now()};
        return id;
    }

    FAKE_EXPORT uint32_t Cap_closeStream(void* handle, int32_t stream)
    {
        Context* context = fromHandle(handle);
        std::lock_guard<std::mutex> lock(context->mutex);
        return context->streams.erase(stream) ? kOk : kError;
    }

    FAKE_EXPORT uint32_t Cap_hasNewFrame(void* handle, int32_t stream)
    {
        Context* context = fromHandle(handle);
        std::lock_guard<std::mutex> lock(context->mutex);
        auto found = context->streams.find(stream);
        if (found == context->streams.end())
            return 0;
        return newest(*context, found->second) > found->second.lastCaptured ? 1 : 0;
    }

#ifndef FAKE_OPENPNP_WITHOUT_CAPTURE
    FAKE_EXPORT uint32_t Cap_captureFrame(void* handle, int32_t stream, void* buffer, uint32_t bytes)
    {
        Context* context = fromHandle(handle);
        std::lock_guard<std::mutex> lock(context->mutex);
        auto found = context->streams.find(stream);
        if (found == context->streams.end() || !buffer)
            return kError;
        OpenStream& open = found->second;
        if (uint64_t(bytes) != uint64_t(open.format.width) * open.format.height * 3 || bytes < 4)
            return kError;
        if (context->frames == Frames::Failing && open.captures >= 3)
            return kError;
        const uint64_t frame = newest(*context, open);
        open.lastCaptured = frame;
        ++open.captures;
        if (context->frames == Frames::Pausing)
        {
            constexpr std::chrono::seconds kPause{3};
            constexpr uint64_t kPauseAfter[] = {3, 28};
            for (uint64_t after : kPauseAfter)
                if (open.captures == after)
                    open.pausedUntil = std::chrono::steady_clock::now() + kPause;
        }
        auto* bytesOut = static_cast<uint8_t*>(buffer);
        std::memset(bytesOut, int(frame & 0xFF), bytes);
        const uint32_t counter = uint32_t(frame);
        for (int i = 0; i < 4; ++i)
            bytesOut[i] = uint8_t(counter >> (8 * i));
        return kOk;
    }
#endif
}
