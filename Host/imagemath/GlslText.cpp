// GLSL text helpers; see GlslText.h.
#include "Host/imagemath/GlslText.h"

#include "Host/imagemath/GlExprInterface.h"

#include <cmath>
#include <cstdio>

namespace Veltrano::ImageMath::internal::glsl
{
    std::string literal(double v)
    {
        if (std::isnan(v))
            return "(0.0/0.0)";
        if (std::isinf(v))
            return v > 0 ? "(1.0/0.0)" : "(-1.0/0.0)";
        char text[40];
        std::snprintf(text, sizeof(text), "%.9g", v);
        std::string s(text);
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
