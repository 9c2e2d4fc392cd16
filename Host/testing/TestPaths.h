// Where a test program finds the files of the source tree and of the build tree it was built from.
// The two roots live in one generated source file instead of compile definitions: a definition naming the
// checkout's folder puts that folder on a compile line, and every file compiled with it then misses the
// compiler cache in any other checkout. Paths of installed programs (python3, node) may stay definitions.
#pragma once

#include <string>

namespace Veltrano::Testing
{
    // `<source tree>/<relative>`, e.g. sourcePath("tests/network/peers"). The result is absolute.
    std::string sourcePath(const std::string& relative);

    // `<build tree>/<relative>`, e.g. buildPath("lib/libVeltranoStream.so"). The result is absolute.
    std::string buildPath(const std::string& relative);
}
