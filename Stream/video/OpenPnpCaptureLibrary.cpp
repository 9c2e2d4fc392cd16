/*
 * Loads a camera capture library at run time and serves the OpenPnpCapture interface from it.
 * open() loads the file, looks up each required call and hands back either a ready object or the
 * reason there is none; only then can the member functions run, since they go through the table of
 * function pointers it filled. Most add a check in front of the library's call, such as refusing a
 * null context. Opening a stream records its frame size in a map under a mutex; capturing checks
 * the buffer against that record, and closing the stream or releasing its context removes it.
 */
#include "Stream/video/OpenPnpCaptureLibrary.h"

#include "Host/core/Log.h"

#include <dlfcn.h>

#include <cstdint>
#include <limits>
#include <type_traits>

// The C interface of openpnp-capture (0.0.28), as its public header declares it. No header of the library is
// needed to build: the calls are looked up by these names in the loaded file.
extern "C"
{
    typedef void* CapContext;
    typedef int32_t CapStream;
    typedef uint32_t CapResult;
    typedef uint32_t CapDeviceID;
    typedef uint32_t CapFormatID;

    // The library writes through a pointer to this struct, so field order and widths must stay
    // exactly as they are; a changed field would shift the others.
    struct CapFormatInfo
    {
        uint32_t width;
        uint32_t height;
        uint32_t fourcc;
        uint32_t fps;
        uint32_t bpp;
    };

    typedef void (*CapCustomLogFunc)(uint32_t level, const char* message);
}

namespace Veltrano
{
    namespace
    {
        constexpr CapResult kCapOk = 0;
        constexpr CapResult kCapError = 1;

        // The library numbers its log levels as syslog does: 0 emergency ... 3 error, 4 warning, 5 notice,
        // 6 info, 7 debug, 8 verbose.
        int ourLevel(uint32_t libraryLevel)
        {
            // The two scales run in opposite directions: a low number is severe in the library,
            // while ours goes from 1 for debug up to 4 for errors.
            if (libraryLevel <= 3)
                return 4;
            if (libraryLevel == 4)
                return 3;
            if (libraryLevel <= 6)
                return 2;
            return 1;
        }

        // Roughly the reverse of ourLevel(), giving the least severe library level still wanted.
        // With our level at 2 the library is set to 6, and its info messages come back through
        // ourLevel(6) as 2.
        uint32_t libraryLevel(int ourLevel)
        {
            if (ourLevel <= 1)
                return 7;
            if (ourLevel == 2)
                return 6;
            if (ourLevel == 3)
                return 4;
            return 3;
        }

        // Runs on whichever thread the library logs from.
        void routeLibraryMessage(uint32_t level, const char* message)
        {
            // Building a std::string from a null pointer is undefined, so null becomes an empty
            // text. Trailing line ends go in a loop because a message may end in more than one, as
            // "\r\n" does.
            std::string text = message ? message : "";
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                text.pop_back();
            VELTRANO_LOG(ourLevel(level), "openpnp-capture", text);
        }

        std::string text(const char* value)
        {
            return value ? std::string(value) : std::string();
        }
    } // namespace

    // dlsym returns untyped addresses, so nothing checks these signatures against the library: a
    // wrong one compiles and fails only when called.
    struct OpenPnpCaptureLibrary::Calls
    {
        CapContext (*createContext)();
        CapResult (*releaseContext)(CapContext);
        uint32_t (*getDeviceCount)(CapContext);
        const char* (*getDeviceName)(CapContext, CapDeviceID);
        const char* (*getDeviceUniqueID)(CapContext, CapDeviceID);
        int32_t (*getNumFormats)(CapContext, CapDeviceID);
        CapResult (*getFormatInfo)(CapContext, CapDeviceID, CapFormatID, CapFormatInfo*);
        CapStream (*openStream)(CapContext, CapDeviceID, CapFormatID);
        CapResult (*closeStream)(CapContext, CapStream);
        uint32_t (*hasNewFrame)(CapContext, CapStream);
        CapResult (*captureFrame)(CapContext, CapStream, void*, uint32_t);
    };

    OpenPnpCaptureLibrary::Outcome OpenPnpCaptureLibrary::open(const std::string& path)
    {
        Outcome outcome;
        // Clears an error left by an earlier loader call, so that the text read below belongs to
        // this dlopen.
        dlerror();
        // RTLD_NOW resolves the file's function references here, so an incomplete library fails
        // now and not at its first call. RTLD_LOCAL keeps its symbols from satisfying those of
        // libraries loaded later.
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle)
        {
            const char* reason = dlerror();
            outcome.failure = Failure::NotLoaded;
            outcome.detail = reason ? reason : "the loader gave no reason";
            return outcome;
        }

        auto calls = std::make_unique<Calls>();
        const char* missing = nullptr;
        // Casts each symbol to the type of the field it fills. After the first missing name the
        // remaining lookups do nothing, so that name is the one reported.
        auto take = [&](auto& call, const char* name) {
            if (missing)
                return;
            void* symbol = dlsym(handle, name);
            if (!symbol)
                missing = name;
            else
                call = reinterpret_cast<std::remove_reference_t<decltype(call)>>(symbol);
        };
        take(calls->createContext, "Cap_createContext");
        take(calls->releaseContext, "Cap_releaseContext");
        take(calls->getDeviceCount, "Cap_getDeviceCount");
        take(calls->getDeviceName, "Cap_getDeviceName");
        take(calls->getDeviceUniqueID, "Cap_getDeviceUniqueID");
        take(calls->getNumFormats, "Cap_getNumFormats");
        take(calls->getFormatInfo, "Cap_getFormatInfo");
        take(calls->openStream, "Cap_openStream");
        take(calls->closeStream, "Cap_closeStream");
        take(calls->hasNewFrame, "Cap_hasNewFrame");
        take(calls->captureFrame, "Cap_captureFrame");
        if (missing)
        {
            dlclose(handle);
            outcome.failure = Failure::MissingCall;
            outcome.detail = missing;
            return outcome;
        }

        // Optional: older builds log to stdout only. The level is set first so that the library does not
        // build messages our log would drop.
        if (auto setLevel = reinterpret_cast<void (*)(uint32_t)>(dlsym(handle, "Cap_setLogLevel")))
            setLevel(libraryLevel(Log::g_globalLevel.load()));
        // The hook has no user-data argument, so it must be a free function and cannot reach this
        // object.
        if (auto install = reinterpret_cast<void (*)(CapCustomLogFunc)>(dlsym(handle, "Cap_installCustomLogFunction")))
            install(&routeLibraryMessage);

        // The constructor is private, which rules out std::make_unique. From here the object owns
        // the handle and closes it in its destructor.
        outcome.library.reset(new OpenPnpCaptureLibrary(path, handle, std::move(calls)));
        return outcome;
    }

    // Despite the name it also words the success case, which the caller logs the same way.
    std::string OpenPnpCaptureLibrary::describeFailure(const std::string& path, const Outcome& outcome)
    {
        const char* const consequence = "; the OpenPNP back end lists no cameras";
        switch (outcome.failure)
        {
        case Failure::None:
            return "openpnp-capture " + path + " loaded";
        case Failure::NotLoaded:
            return "openpnp-capture " + path + " does not load (" + outcome.detail + ")" + consequence;
        case Failure::MissingCall:
            return "openpnp-capture " + path + " lacks the call " + outcome.detail + consequence;
        }
        return std::string();
    }

    OpenPnpCaptureLibrary::OpenPnpCaptureLibrary(std::string path, void* handle, std::unique_ptr<Calls> calls)
        : m_path(std::move(path)), m_handle(handle), m_calls(std::move(calls))
    {
    }

    OpenPnpCaptureLibrary::~OpenPnpCaptureLibrary()
    {
        // Every stream holds this object while it has a context, so no call into the file is left. Unloading
        // also drops our log hook with the library, so no message can reach us after our own code is gone.
        dlclose(m_handle);
    }

    OpenPnpCapture::Context OpenPnpCaptureLibrary::createContext()
    {
        return m_calls->createContext();
    }

    void OpenPnpCaptureLibrary::releaseContext(Context context)
    {
        if (!context)
            return;
        {
            // The library closes the context's streams with it; a later context may get the same address.
            std::lock_guard<std::mutex> lock(m_streamsMutex);
            // Keys sort by context first, then by stream, so these bounds enclose every stream of
            // this context and no other. This must precede the library's release: afterwards
            // another thread could be given the same address and lose its new entries here.
            m_frameBytes.erase(m_frameBytes.lower_bound({context, std::numeric_limits<int32_t>::min()}),
                               m_frameBytes.upper_bound({context, std::numeric_limits<int32_t>::max()}));
        }
        m_calls->releaseContext(context);
    }

    uint32_t OpenPnpCaptureLibrary::deviceCount(Context context)
    {
        return context ? m_calls->getDeviceCount(context) : 0;
    }

    std::string OpenPnpCaptureLibrary::deviceName(Context context, uint32_t device)
    {
        return context ? text(m_calls->getDeviceName(context, device)) : std::string();
    }

    std::string OpenPnpCaptureLibrary::deviceUniqueId(Context context, uint32_t device)
    {
        return context ? text(m_calls->getDeviceUniqueID(context, device)) : std::string();
    }

    int32_t OpenPnpCaptureLibrary::formatCount(Context context, uint32_t device)
    {
        return context ? m_calls->getNumFormats(context, device) : -1;
    }

    bool OpenPnpCaptureLibrary::formatInfo(Context context, uint32_t device, uint32_t format, FormatInfo& info)
    {
        if (!context)
            return false;
        // Filled separately so that the caller's info stays untouched when the library reports
        // failure.
        CapFormatInfo library{};
        if (m_calls->getFormatInfo(context, device, format, &library) != kCapOk)
            return false;
        info.width = library.width;
        info.height = library.height;
        info.fourcc = library.fourcc;
        info.fps = library.fps;
        info.bpp = library.bpp;
        return true;
    }

    int32_t OpenPnpCaptureLibrary::openStream(Context context, uint32_t device, uint32_t format)
    {
        FormatInfo info;
        // The frame size must be known before the stream exists. This also turns away a null
        // context, which formatInfo() answers with false.
        if (!formatInfo(context, device, format, info))
            return -1;
        const CapStream stream = m_calls->openStream(context, device, format);
        if (stream >= 0)
        {
            // Widened before multiplying, as 40000 x 40000 x 3 = 4,800,000,000 would wrap in 32
            // bits. For 1920 x 1080 the result is 6,220,800.
            const uint64_t bytes = uint64_t(info.width) * info.height * 3;
            std::lock_guard<std::mutex> lock(m_streamsMutex);
            m_frameBytes[{context, stream}] = bytes;
        }
        return stream;
    }

    bool OpenPnpCaptureLibrary::closeStream(Context context, int32_t stream)
    {
        {
            std::lock_guard<std::mutex> lock(m_streamsMutex);
            // Removing the entry decides who closes: a second or concurrent close of the same
            // stream finds nothing and returns without calling the library. The entry stays gone
            // even if the library then reports failure.
            if (m_frameBytes.erase({context, stream}) == 0)
                return false;
        }
        return m_calls->closeStream(context, stream) == kCapOk;
    }

    uint32_t OpenPnpCaptureLibrary::hasNewFrame(Context context, int32_t stream)
    {
        return (context && stream >= 0) ? m_calls->hasNewFrame(context, stream) : 0;
    }

    int32_t OpenPnpCaptureLibrary::captureFrame(Context context, int32_t stream, void* buffer, uint32_t bytes)
    {
        if (!buffer)
            return static_cast<int32_t>(kCapError);
        {
            std::lock_guard<std::mutex> lock(m_streamsMutex);
            auto found = m_frameBytes.find({context, stream});
            // The size must match exactly: a 640 x 480 stream takes 921,600 bytes, and a
            // four-byte-per-pixel buffer of 1,228,800 is refused like one that is too small.
            if (found == m_frameBytes.end() || found->second != bytes)
                return static_cast<int32_t>(kCapError);
        }
        // Called after the lock is released, so a slow capture does not hold up other streams.
        return static_cast<int32_t>(m_calls->captureFrame(context, stream, buffer, bytes));
    }
} // namespace Veltrano
