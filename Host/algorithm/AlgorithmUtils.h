// Helpers of the host's algorithm model that work on registered names.
#pragma once

#include <string>

namespace Veltrano::AlgorithmUtils
{
    // The short name of a menu name: the text after the last ";" (the whole text when there is none), with
    // blanks and tabs trimmed at both ends. "Stream; Stream Controls " gives "Stream Controls".
    std::string parseAlgorithmName(const std::string& name);
} // namespace Veltrano::AlgorithmUtils
