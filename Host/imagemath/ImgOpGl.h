// Bases of the operator tags of expression nodes: small stateless objects that write the operator's GLSL text
// from the texts of its operands. The engine derives its tags (add, minus, ..., pow2) from them; the host's
// binary and reduction mirrors call them.
#pragma once

#include <string>

namespace Veltrano::ImageMath::ImgOps
{
    class BinaryImgOpGl
    {
    public:
        virtual ~BinaryImgOpGl();
        // The GLSL text of `a op b`; a and b are used as they are.
        virtual std::string evalString(const std::string& a, const std::string& b) const = 0;
    };

    class UnaryImgOpGl
    {
    public:
        virtual ~UnaryImgOpGl();
        virtual std::string evalString(const std::string& a) const = 0;
    };
}
