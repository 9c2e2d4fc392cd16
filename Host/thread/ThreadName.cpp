// Thread names through pthread_setname_np, with the full name kept per thread.
#include "Host/thread/ThreadName.h"

#include <pthread.h>

namespace Veltrano::Threading
{
    namespace
    {
        // Keeps the full name per thread beside the shortened one given to the system, and reads
        // back the system's name when none was set here.
        thread_local std::string t_name;
        thread_local bool t_named = false;
        constexpr size_t osNameLimit = 15;
    }

    void setCurrentThreadName(const std::string& name)
    {
        t_name = name;
        t_named = true;
        // Linux refuses a longer name with ERANGE instead of shortening it.
        const std::string osName = name.substr(0, osNameLimit);
        pthread_setname_np(pthread_self(), osName.c_str());
    }

    std::string currentThreadName()
    {
        if (t_named)
            return t_name;
        char buf[64] = {};
        if (pthread_getname_np(pthread_self(), buf, sizeof(buf)) != 0)
            return {};
        return buf;
    }
}
