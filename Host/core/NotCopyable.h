// Base class that forbids copy and assignment of its derived class.
#pragma once

namespace Veltrano::Utils
{
    class NotCopyable
    {
    protected:
        NotCopyable() = default;
        ~NotCopyable() = default;

    public:
        NotCopyable(const NotCopyable&) = delete;
        NotCopyable& operator=(const NotCopyable&) = delete;
    };
}
