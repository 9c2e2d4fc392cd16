// The GLSL texts of the operator tags. Each is built in one string reserved to its final size.
#include "Stream/imagemath/ImgOps.h"

namespace Veltrano::ImageMath::ImgOps
{
    namespace
    {
        // Each operand gets its own parentheses, so the operator applies to whole operand texts:
        // "x+y" and "z" with "*" give "(x+y)*(z)". The result as a whole is not enclosed, so text
        // put around it must add its own parentheses, as the functions here do for their operands.
        std::string arithmetic(const std::string& a, const char* op, const std::string& b)
        {
            std::string text;
            // The 5 extra characters are two pairs of parentheses and a one-character operator.
            text.reserve(a.size() + b.size() + 5);
            text += "(";
            text += a;
            text += ")";
            text += op;
            text += "(";
            text += b;
            text += ")";
            return text;
        }

        std::string comparison(const char* function, const std::string& a, const std::string& b)
        {
            std::string text;
            // The fixed characters number 8, and "greaterThan" adds 11, so 100 leaves ample room
            // for the function name.
            text.reserve(a.size() + b.size() + 100);
            text += function;
            text += "((";
            text += a;
            text += "), (";
            text += b;
            text += "))";
            return text;
        }
    }

    std::string add::evalString(const std::string& a, const std::string& b) const
    {
        return arithmetic(a, "+", b);
    }

    std::string minus::evalString(const std::string& a, const std::string& b) const
    {
        return arithmetic(a, "-", b);
    }

    std::string mult::evalString(const std::string& a, const std::string& b) const
    {
        return arithmetic(a, "*", b);
    }

    std::string divide::evalString(const std::string& a, const std::string& b) const
    {
        return arithmetic(a, "/", b);
    }

    std::string greater::evalString(const std::string& a, const std::string& b) const
    {
        return comparison("greaterThan", a, b);
    }

    std::string less::evalString(const std::string& a, const std::string& b) const
    {
        return comparison("lessThan", a, b);
    }

    std::string pow2::evalString(const std::string& a) const
    {
        // The operand's text appears twice, so nested squares double it each time: the square of
        // the square of x names x four times.
        return arithmetic(a, "*", a);
    }
}
