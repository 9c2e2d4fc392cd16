// TrackerID: parsing of the "ID|model|name" text.
#include "Host/tracking/TrackerID.h"


namespace Veltrano
{
    // Splits at the first two bars only, so the name keeps later ones: "A|B|C|D" gives ID "A",
    // model "B" and name "C|D", while "A" alone gives just the ID.
    TrackerID TrackerID::fromIDModelNameString(const std::string& text)
    {
        const size_t first = text.find('|');
        if (first == std::string::npos)
            return TrackerID(text, "", "");
        const size_t second = text.find('|', first + 1);
        if (second == std::string::npos)
            return TrackerID(text.substr(0, first), text.substr(first + 1), "");
        return TrackerID(text.substr(0, first), text.substr(first + 1, second - first - 1), text.substr(second + 1));
    }
}
