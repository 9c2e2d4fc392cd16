// Runs a shell command line for a test and collects what it prints, standard error included, so that an
// independent checker's complaint shows in the test's failure message.
#pragma once

#include <string>
#include <utility>

namespace Veltrano::Testing
{
    // The command's exit code (-1 when it could not run or did not exit) and its output.
    std::pair<int, std::string> runCommand(const std::string& command);
}
