// Contract checks: a violated precondition is reported to the handler with the failed condition as text.
// The handler logs the violation (level 4, category "Assert") and returns; the caller decides how to go on
// without the state the contract promised.
#pragma once

#include <string>

namespace Veltrano::Assert
{
    void contractAssertionHandler(const std::string& condition);
}
