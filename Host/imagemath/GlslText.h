// Internal to Host/imagemath: small GLSL text helpers shared by the host mirrors.
#pragma once

#include <string>

namespace Veltrano::ImageMath::internal::glsl
{
    // A float literal that reads back as the nearest float to v ("1.0", "0.25", "1e+30").
    std::string literal(double v);
    // The text widened from `from` channels to a float vector of `to` channels ("vec4(x)"); unchanged when equal.
    std::string widen(const std::string& text, int from, int to);
    // The first n components of a vector text: "(t).xyz"; the text itself when it already has n.
    std::string firstComponents(const std::string& text, int available, int n);
}
