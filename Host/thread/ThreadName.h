// Names of threads. Linux keeps only 15 bytes of a thread's OS name (what debuggers and top show); the full
// name stays readable inside the process through currentThreadName(). Both act on the calling thread.
#pragma once

#include <string>

namespace Veltrano::Threading
{
    // Sets the calling thread's name: the OS name gets the first 15 bytes, currentThreadName() the whole.
    void setCurrentThreadName(const std::string& name);
    // The full name set by setCurrentThreadName on this thread; else the OS name.
    std::string currentThreadName();
}
