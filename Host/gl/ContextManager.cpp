// EGL surfaceless display, the root context and the helper contexts of runWithOpenGL; see ContextManager.h.
#include "Host/gl/ContextManager.h"

#include "Host/core/Log.h"
#include "Host/core/ScopeGuard.h"
#include "Host/gl/Context.h"
#include "Host/gl/Egl_p.h"

#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

namespace Veltrano::GL
{
    namespace
    {
        const char* const kCategory = "GL";

        // Why the display could not be used; each reason has one text, logged once by the constructor.
        enum class Unavailable
        {
            NoDisplay,
            InitializeFailed,
            MissingExtension,
            NoOpenGlApi,
            NoRootContext,
        };

        const char* describe(Unavailable reason)
        {
            switch (reason)
            {
            case Unavailable::NoDisplay:
                return "no EGL display on the surfaceless platform";
            case Unavailable::InitializeFailed:
                return "eglInitialize failed on the surfaceless display";
            case Unavailable::MissingExtension:
                return "the EGL display lacks EGL_KHR_surfaceless_context or EGL_KHR_no_config_context";
            case Unavailable::NoOpenGlApi:
                return "the EGL display does not offer desktop OpenGL";
            case Unavailable::NoRootContext:
                return "no OpenGL 4.5 core context could be created";
            }
            return "unknown reason";
        }

        bool hasExtension(const char* extensions, const std::string& name)
        {
            std::istringstream words(extensions ? extensions : "");
            std::string word;
            while (words >> word)
                if (word == name)
                    return true;
            return false;
        }

        const EGLint kContextAttributes[] = {
            EGL_CONTEXT_MAJOR_VERSION, 4,
            EGL_CONTEXT_MINOR_VERSION, 5,
            EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
            EGL_NONE,
        };

        // The context that ensureLocalContext made for this thread; destroyed (and released) when the thread ends.
        thread_local std::unique_ptr<Context> t_localContext;
    }

    struct ContextManager::Impl
    {
        // Set by the constructor and never changed afterwards, so they are read without the lock.
        EGLDisplay display = EGL_NO_DISPLAY;
        EGLContext root = EGL_NO_CONTEXT;
        bool available = false;

        // Protects idleHelpers. Context creation is also serialised under it: it is rare, and it keeps Mesa
        // from joining two new contexts to the root's shared state at the same instant.
        std::mutex mutex;
        // Helper contexts of runWithOpenGL that no thread has current; one is taken per call and given back.
        std::vector<std::unique_ptr<Context>> idleHelpers;

        // A new context of the shared group, current nowhere; null (logged) when EGL refuses.
        std::unique_ptr<Context> newContext()
        {
            detail::bindOpenGlApi();
            EGLContext context;
            {
                std::lock_guard<std::mutex> lock(mutex);
                context = eglCreateContext(display, EGL_NO_CONFIG_KHR, root, kContextAttributes);
            }
            if (context == EGL_NO_CONTEXT)
            {
                VELTRANO_LOG(4, kCategory,
                             "eglCreateContext failed with EGL error 0x" << std::hex << eglGetError());
                return nullptr;
            }
            return std::unique_ptr<Context>(new Context(display, context));
        }

        // Opens the display and makes the root context; sets `available` on success. On failure returns the
        // reason, with the EGL error in eglError when EGL gave one.
        std::optional<Unavailable> open(EGLint& eglError)
        {
            auto failed = [&eglError](Unavailable reason) {
                eglError = eglGetError();
                return reason;
            };
            display = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
            if (display == EGL_NO_DISPLAY)
                return failed(Unavailable::NoDisplay);
            EGLint major = 0, minor = 0;
            if (!eglInitialize(display, &major, &minor))
                return failed(Unavailable::InitializeFailed);
            const char* extensions = eglQueryString(display, EGL_EXTENSIONS);
            if (!hasExtension(extensions, "EGL_KHR_surfaceless_context") ||
                !hasExtension(extensions, "EGL_KHR_no_config_context"))
                return Unavailable::MissingExtension;
            if (!eglBindAPI(EGL_OPENGL_API))
                return failed(Unavailable::NoOpenGlApi);
            root = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, kContextAttributes);
            if (root == EGL_NO_CONTEXT)
                return failed(Unavailable::NoRootContext);
            available = true;
            return std::nullopt;
        }

        std::unique_ptr<Context> takeHelper()
        {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (!idleHelpers.empty())
                {
                    std::unique_ptr<Context> helper = std::move(idleHelpers.back());
                    idleHelpers.pop_back();
                    return helper;
                }
            }
            return newContext();
        }

        void giveBack(std::unique_ptr<Context> helper)
        {
            std::lock_guard<std::mutex> lock(mutex);
            idleHelpers.push_back(std::move(helper));
        }
    };

    ContextManager& ContextManager::get()
    {
        static ContextManager* manager = new ContextManager;
        return *manager;
    }

    ContextManager::ContextManager()
        : m_impl(std::make_unique<Impl>())
    {
        EGLint eglError = EGL_SUCCESS;
        const std::optional<Unavailable> reason = m_impl->open(eglError);
        if (!reason)
            return;
        std::ostringstream text;
        text << "OpenGL is unavailable: " << describe(*reason);
        if (eglError != EGL_SUCCESS)
            text << " (EGL error 0x" << std::hex << eglError << ")";
        VELTRANO_LOG(4, kCategory, text.str());
    }

    ContextManager::~ContextManager() = default;

    std::unique_ptr<Context> ContextManager::createContext()
    {
        if (!m_impl->available)
            return nullptr;
        std::unique_ptr<Context> context = m_impl->newContext();
        if (!context || !context->makeCurrent())
            return nullptr;
        return context;
    }

    bool ContextManager::hasCurrent() const
    {
        return m_impl->available && detail::currentContext() != EGL_NO_CONTEXT;
    }

    bool ContextManager::runWithOpenGL(const std::function<void()>& function, bool)
    {
        if (hasCurrent())
        {
            function();
            return true;
        }
        if (!m_impl->available)
        {
            VELTRANO_LOG(3, kCategory, "runWithOpenGL: OpenGL is unavailable, the function was not run");
            return false;
        }
        std::unique_ptr<Context> helper = m_impl->takeHelper();
        if (!helper || !helper->makeCurrent())
        {
            VELTRANO_LOG(3, kCategory, "runWithOpenGL: no helper context could be made current, the function was "
                                       "not run");
            if (helper)
                m_impl->giveBack(std::move(helper));
            return false;
        }
        Utils::ScopeGuard release([&] {
            // Releasing flushes the helper, so what the function did is submitted before another thread's
            // context can look at the shared objects.
            helper->doneCurrent();
            m_impl->giveBack(std::move(helper));
        });
        function();
        return true;
    }

    bool ContextManager::ensureLocalContext()
    {
        if (hasCurrent())
            return true;
        if (!m_impl->available)
        {
            VELTRANO_LOG(3, kCategory, "ensureLocalContext: OpenGL is unavailable, the thread has no context");
            return false;
        }
        if (!t_localContext)
            t_localContext = m_impl->newContext();
        return t_localContext && t_localContext->makeCurrent();
    }
}
