// Loading and unloading the plug-in library the way the host does, by path: the load-time guard makes the
// plug-in id known before any entry point is called, and unloading the library ends the registration. This
// program does not link the plug-in library, so that loading it really loads it.
#include "Host/plugin/PluginBase.h"
#include "Host/plugin/PluginManager.h"
#include "Host/testing/TestPaths.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace Veltrano
{
    namespace
    {
        const char* const kId = "Veltrano.Stream";

        std::string streamLibrary()
        {
            return Testing::buildPath(VELTRANO_STREAM_LIBRARY);
        }

        // In the child process: exits 0 when the id is known after the load and gone after the unload, and
        // with a code naming the failed step otherwise.
        [[noreturn]] void loadAndUnload()
        {
            void* handle = dlopen(streamLibrary().c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!handle)
            {
                std::fprintf(stderr, "dlopen: %s\n", dlerror());
                std::_Exit(2);
            }
            if (!PluginManager::get().isRegistered(kId))
                std::_Exit(3);
            if (dlclose(handle) != 0)
                std::_Exit(4);
            // A library that stayed mapped (unique symbols, a dependant) would keep its guard alive.
            if (void* still = dlopen(streamLibrary().c_str(), RTLD_NOW | RTLD_NOLOAD))
            {
                dlclose(still);
                std::_Exit(5);
            }
            std::_Exit(PluginManager::get().isRegistered(kId) ? 6 : 0);
        }
    } // namespace

    TEST(PluginLoadTest, TheIdIsKnownAfterTheLoadBeforeAnyEntryPoint)
    {
        ASSERT_FALSE(PluginManager::get().isRegistered(kId));
        void* handle = dlopen(streamLibrary().c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        EXPECT_TRUE(PluginManager::get().isRegistered(kId));
        EXPECT_EQ(PluginManager::get().pluginInstance(kId), nullptr) << "no plug-in object exists yet";

        using Create = PluginBase* (*)();
        auto create = reinterpret_cast<Create>(dlsym(handle, "veltranoCreatePlugin"));
        ASSERT_NE(create, nullptr);
        std::unique_ptr<PluginBase> plugin(create());
        ASSERT_NE(plugin, nullptr);
        EXPECT_FALSE(plugin->description().empty());
        // The library stays loaded: this process goes on with it as the host would.
    }

    TEST(PluginLoadDeathTest, UnloadingTheLibraryEndsTheRegistration)
    {
        // A fresh process: the library must not be loaded yet when the child starts.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_EXIT(loadAndUnload(), ::testing::ExitedWithCode(0), "");
    }
} // namespace Veltrano
