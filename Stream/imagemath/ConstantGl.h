// The naming, declaration and upload state that the mirrors of constant leaves share: each constant leaf
// becomes one uniform, named in the tagging pass after the address of the leaf's own value, so no two leaves
// of a tree share one, even when they hold equal values.
#pragma once

#include "Host/imagemath/GlExprInterface.h"

#include <string>
#include <typeindex>

namespace Veltrano::ImageMath::internal
{
    class ConstantGl : public GlExprInterface
    {
    public:
        ConstantGl() = default;
        ConstantGl(const ConstantGl&) = default;
        ConstantGl& operator=(const ConstantGl&) = delete;
        ~ConstantGl() override;

        // With root true, names the leaf first (it is its own tree); then its name.
        std::string evalString(bool root) const override;
        // "uniform <type> <name>;\n" when this leaf declares its name; nothing otherwise.
        void getUniformDefinitionList(std::string& out, std::vector<int>& ints,
                                      const std::string& prefix) const override;
        void getVariableDefinitionList(std::string& out, std::vector<int>& ints,
                                       const std::string& prefix) const override;
        std::vector<GlExprInterface*> children() override { return {}; }
        std::vector<const GlExprInterface*> children() const override { return {}; }

        const std::string& glslName() const { return m_name; }
        const std::string& glslPrefix() const { return m_prefix; }
        bool isDeclaring() const { return m_declaring; }

        // The element type's run-time name with white space removed ("d" for double).
        static std::string typeWord(const std::type_info& type);

    protected:
        // The naming step: the key is the address of the leaf's value; an unseen key makes this leaf the
        // declaring one, named prefix + kind + type word + the kind's counter.
        void tag(NameMap& names, CounterMap& counters, const std::string& prefix, const void* valueAddress,
                 std::type_index counterKey, const char* kindWord, const std::string& typeWordText) const;
        // The name to upload under `prefix`: the prefix the leaf was tagged with is taken off the front once
        // and `prefix` put in its place. (Replacing every occurrence would also rewrite the rest of the name:
        // "sscalard0" tagged under "s" would be uploaded as "qqcalard0" under "q" and miss its uniform.)
        std::string uniformName(const std::string& prefix) const;
        virtual std::string uniformType() const = 0;

    private:
        mutable std::string m_name = "uninitialized";
        mutable std::string m_prefix;
        mutable bool m_declaring = false;
    };
}
