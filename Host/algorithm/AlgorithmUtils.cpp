/*
 * Reduces a menu path to its last segment, trimmed.
 */
#include "Host/algorithm/AlgorithmUtils.h"

namespace Veltrano::AlgorithmUtils
{
    std::string parseAlgorithmName(const std::string& name)
    {
        const size_t separator = name.rfind(';');
        std::string shortName = separator == std::string::npos ? name : name.substr(separator + 1);
        const char* blanks = " \t";
        const size_t first = shortName.find_first_not_of(blanks);
        // A blank segment, as in "Stream; ", ends here; otherwise substr would get npos as its
        // start and throw.
        if (first == std::string::npos)
            return std::string();
        const size_t last = shortName.find_last_not_of(blanks);
        return shortName.substr(first, last - first + 1);
    }
} // namespace Veltrano::AlgorithmUtils
