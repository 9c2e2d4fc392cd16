// The GL face of an expression node ("mirror"): turns the node into GLSL text, names its leaves, declares
// their uniforms and uploads their values into a compiled program. Every node type derives from exactly one
// mirror class, so a mirror and its node are one object: exprInterface() leads back to the node.
//
// A tree is tagged by evalString(true) on its root (which calls tagAndAssignNamesHelper with fresh maps) before
// declarations or uploads are asked for. Tagging writes mutable naming state through const operations: a tree
// must not be tagged, declared or uploaded from two threads at once.
#pragma once

#include "Host/imagemath/ImageMathTypes.h"
#include "Host/imagemath/TaggingIndex.h"

#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace Veltrano::GL
{
    class Program;
}

namespace Veltrano::ImageMath
{
    class ExprInterface;
}

namespace Veltrano::ImageMath::internal
{
    class GlExprInterface
    {
    public:
        // Leaf key -> the address of the name string of the leaf that declared it.
        using NameMap = std::unordered_map<TaggingIndex, const void*>;
        // Leaf kind -> the next number of that kind.
        using CounterMap = std::unordered_map<std::type_index, int>;

        virtual ~GlExprInterface();

        // The node's GLSL expression. With root true the tree below is named first (empty prefix).
        virtual std::string evalString(bool root) const = 0;
        // Names the leaves below this node under `prefix`; see tagAndAssignNamesHelper.
        virtual void tagAndAssignNames(NameMap& names, CounterMap& counters, const std::string& prefix) const = 0;
        // Appends the uniform declarations of the leaves below (one per declaring leaf). `ints` is the host's
        // per-pass integer list (the evaluator keeps its next free texture unit in entry 0).
        virtual void getUniformDefinitionList(std::string& out, std::vector<int>& ints,
                                              const std::string& prefix) const = 0;
        // Appends local variable definitions, innermost first, for the start of main().
        virtual void getVariableDefinitionList(std::string& out, std::vector<int>& ints,
                                               const std::string& prefix) const = 0;
        // Uploads the values of the declaring leaves below under `prefix`; the result of a leaf tells whether it
        // uploaded, of an inner node whether any leaf below did.
        virtual bool setArguments(GL::Program& program, std::vector<int>& ints, const std::string& prefix) const = 0;
        virtual std::vector<GlExprInterface*> children() = 0;
        virtual std::vector<const GlExprInterface*> children() const = 0;
        // Sampling of image operands; true when the stored setting changed. The defaults change nothing.
        virtual bool setMagFilter(MagFilter filter);
        virtual bool setWrap(Wrap wrap);

        // The node this mirror belongs to.
        const ExprInterface& exprInterface() const;
    };

    // Names every leaf of the tree below `root` once under `prefix`, with a fresh name map and counter map, so
    // that each pass numbers from 0 again.
    void tagAndAssignNamesHelper(const GlExprInterface* root, const std::string& prefix);

    // The GLSL type of a value of n channels: "float", "vec2", "vec3", "vec4".
    std::string glslFloatType(int channels);
}
