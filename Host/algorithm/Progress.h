// Where a long computation reports how far it got: the host's progress display implements it.
#pragma once

#include <string>

namespace Veltrano
{
    class Progress
    {
    public:
        virtual ~Progress() = default;
        // Starts a task of `steps` steps under a title.
        virtual void startTask(const std::string& title, int steps) = 0;
        // The number of steps done.
        virtual void updateTask(int done) = 0;
        virtual void endTask() = 0;
    };
}
