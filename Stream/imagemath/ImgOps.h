// The operator tags of expression nodes: what an operator computes per element on the CPU (in double,
// comparisons giving 1 or 0) and its GLSL text. Tags carry no data; nodes hold them by value.
#pragma once

#include "Host/imagemath/ImgOpGl.h"

#include <string>

namespace Veltrano::ImageMath::ImgOps
{
    struct add : BinaryImgOpGl
    {
        static constexpr bool isComparison = false;
        static double apply(double l, double r) { return l + r; }
        std::string evalString(const std::string& a, const std::string& b) const override;
    };

    struct minus : BinaryImgOpGl
    {
        static constexpr bool isComparison = false;
        static double apply(double l, double r) { return l - r; }
        std::string evalString(const std::string& a, const std::string& b) const override;
    };

    struct mult : BinaryImgOpGl
    {
        static constexpr bool isComparison = false;
        static double apply(double l, double r) { return l * r; }
        std::string evalString(const std::string& a, const std::string& b) const override;
    };

    struct divide : BinaryImgOpGl
    {
        static constexpr bool isComparison = false;
        static double apply(double l, double r) { return l / r; }
        std::string evalString(const std::string& a, const std::string& b) const override;
    };

    // 1 when l > r strictly; 0 otherwise, also when either side is NaN.
    struct greater : BinaryImgOpGl
    {
        static constexpr bool isComparison = true;
        static unsigned char apply(double l, double r) { return l > r ? 1 : 0; }
        std::string evalString(const std::string& a, const std::string& b) const override;
    };

    // 1 when l < r strictly; 0 otherwise, also when either side is NaN.
    struct less : BinaryImgOpGl
    {
        static constexpr bool isComparison = true;
        static unsigned char apply(double l, double r) { return l < r ? 1 : 0; }
        std::string evalString(const std::string& a, const std::string& b) const override;
    };

    struct pow2 : UnaryImgOpGl
    {
        static double apply(double v) { return v * v; }
        std::string evalString(const std::string& a) const override;
    };
}
