// CoordinatesGl: see the header.
#include "Host/imagemath/CoordinatesGl.h"

#include "Host/imagemath/CoordinatesImpl.h"
#include "Host/imagemath/ExprInterface.h"
#include "Host/imagemath/GlslText.h"

#include <stdexcept>

namespace Veltrano::ImageMath::internal
{
    namespace
    {
        std::string vec3(double a, double b, double c)
        {
            return "vec3(" + glsl::literal(a) + ", " + glsl::literal(b) + ", " + glsl::literal(c) + ")";
        }
    }

    // Builds the coordinates as one inline expression with the leaf's data as literals, so the
    // leaf needs no declaration and sets no uniform. The flag is tested before the kind and
    // overrides it.
    std::string CoordinatesGl::evalString(bool root) const
    {
        if (root)
            tagAndAssignNamesHelper(this, "");
        // The coordinate data is another base of the same node object, so a cross cast finds it.
        // The pointer form allows an error that says what is wrong.
        const auto* data = dynamic_cast<const CoordinatesImpl*>(&exprInterface());
        if (!data)
            throw std::logic_error("CoordinatesGl: the node holds no coordinate data");
        const ImageDescriptor& d = data->descriptors.front();
        const int channels = std::max(d.channels, 1);
        // gl_FragCoord lies at pixel centres, such as 2.5 for the third column, so floor gives the
        // zero-based index 2.
        const std::string index = "vec3(floor(gl_FragCoord.xy), float(layer))";
        if (data->flag)
        {
            const Eigen::Vector4d& r = data->rows.front();
            const std::string v = "dot(vec4(" + glsl::literal(r[0]) + ", " + glsl::literal(r[1]) + ", " +
                                  glsl::literal(r[2]) + ", " + glsl::literal(r[3]) + "), vec4(" + index + ", 1.0))";
            // The projection is a single number, and each channel gets the same value.
            return glsl::widen(v, 1, channels);
        }
        // Measures from the middle of the image to pixel centres, in units of the spacing: with
        // width 4 and spacing 1, indices 0 to 3 give -1.5, -0.5, 0.5 and 1.5.
        const std::string centred = "(" + vec3(d.spacing[0], d.spacing[1], d.spacing[2]) + " * ((" + index + " - " +
                                    vec3(d.width * 0.5, d.height * 0.5, d.slices * 0.5) + ") + 0.5))";
        std::string base;
        switch (data->kind)
        {
        case PixelCoordinates: base = index; break;
        case TextureCoordinates:
        {
            const std::string f = vec3(data->axisFactors[0], data->axisFactors[1], data->axisFactors[2]);
            // Pixel centres scaled by 1 / size: with 4 columns the factor is 0.25, so index 0
            // gives 0.125 and index 3 gives 0.875.
            base = "(" + f + " * " + index + " + " + f + " * 0.5)";
            break;
        }
        case CenteredCoordinates: base = centred; break;
        // World coordinates, and any kind not listed above: the centred position taken through the
        // world matrix, or the identity when none is given.
        default:
        {
            const Eigen::Matrix4d m = data->matrices.empty() ? Eigen::Matrix4d::Identity() : data->matrices.front();
            std::string matrix = "mat4(";
            // GLSL's mat4 constructor takes its values column by column, so the column loop must
            // be the outer one; swapping the loops would transpose the matrix.
            for (int column = 0; column < 4; ++column)
                for (int row = 0; row < 4; ++row)
                    matrix += glsl::literal(m(row, column)) + (column == 3 && row == 3 ? ")" : ", ");
            // The fourth component of 1.0 lets the matrix's translation take effect; .xyz then
            // drops w without dividing by it.
            base = "(" + matrix + " * vec4(" + centred + ", 1.0)).xyz";
            break;
        }
        }
        // The base always has three components, so smaller channel counts are cut from it and a
        // larger count is filled up with 1.0.
        if (channels <= 3)
            return glsl::firstComponents(base, 3, channels);
        return "vec4(" + base + ", 1.0)";
    }

    void CoordinatesGl::tagAndAssignNames(NameMap& names, CounterMap& counters, const std::string& prefix) const
    {
        // The key contains this leaf's address, so two leaves with equal data still get separate
        // entries. The map stores a pointer to m_name, so the leaf must outlive the naming pass.
        const TaggingIndex key{this, std::type_index(typeid(CoordinatesGl))};
        int& counter = counters[std::type_index(typeid(CoordinatesGl))];
        m_name = prefix + "coordinates" + std::to_string(counter++);
        m_declaring = true;
        names.emplace(key, &m_name);
    }

    void CoordinatesGl::getUniformDefinitionList(std::string&, std::vector<int>&, const std::string&) const {}

    void CoordinatesGl::getVariableDefinitionList(std::string&, std::vector<int>&, const std::string&) const {}

    bool CoordinatesGl::setArguments(GL::Program&, std::vector<int>&, const std::string&) const
    {
        return false;
    }
}
