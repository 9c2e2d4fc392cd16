/*
 * Reads the shell's merged output through a pipe to its end, then collects the exit status.
 */
#include "Host/testing/RunCommand.h"

#include <sys/wait.h>

#include <cstdio>

namespace Veltrano::Testing
{
    std::pair<int, std::string> runCommand(const std::string& command)
    {
        std::string output;
        FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
        if (!pipe)
            return {-1, output};
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, pipe))
            output += buffer;
        // Closing before end of file could kill a still-writing command with SIGPIPE.
        const int status = ::pclose(pipe);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
    }
}
