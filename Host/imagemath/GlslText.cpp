// GLSL text helpers; see GlslText.h.
#include "Host/imagemath/GlslText.h"

#include "Host/core/String.h"
#include "Host/imagemath/GlExprInterface.h"

#include <cmath>

namespace Veltrano::ImageMath::internal::glsl
{
    std::string literal(double v)
    {
        if (std::isnan(v))
            return "(0.0/0.0)";
        if (std::isinf(v))
            return v > 0 ? "(1.0/0.0)" : "(-1.0/0.0)";
        // Nine digits read back as the same float; the C spelling, whatever the locale (GLSL takes no "0,5").
        std::string s = String::significant(v, 9);
        if (s.find_first_of(".en") == std::string::npos)
            s += ".0";
        return s;
    }

    std::string widen(const std::string& text, int from, int to)
    {
        if (from == to)
            return text;
        return glslFloatType(to) + "(" + text + ")";
    }

    std::string firstComponents(const std::string& text, int available, int n)
    {
        if (available == n)
            return text;
        static const char letters[] = "xyzw";
        return "(" + text + ")." + std::string(letters, letters + n);
    }
}
