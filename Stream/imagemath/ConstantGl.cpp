// ConstantGl: see the header.
#include "Stream/imagemath/ConstantGl.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace Veltrano::ImageMath::internal
{
    // Names a constant leaf, emits its uniform declaration and supplies the upload name. Tagging
    // must come first, because the declaration and the name both read what tag() stored. That
    // state is mutable, so these const calls change the leaf, and tagging it again overwrites the
    // earlier result.
    ConstantGl::~ConstantGl() = default;

    std::string ConstantGl::evalString(bool root) const
    {
        if (root)
            tagAndAssignNamesHelper(this, "");
        return m_name;
    }

    void ConstantGl::getUniformDefinitionList(std::string& out, std::vector<int>&, const std::string&) const
    {
        if (!m_declaring)
            return;
        std::ostringstream declaration;
        declaration << "uniform " << uniformType() << " " << m_name << ";\n";
        out += declaration.str();
    }

    void ConstantGl::getVariableDefinitionList(std::string&, std::vector<int>&, const std::string&) const {}

    std::string ConstantGl::typeWord(const std::type_info& type)
    {
        std::string word = type.name();
        word.erase(std::remove_if(word.begin(), word.end(), [](unsigned char ch) { return std::isspace(ch); }),
                   word.end());
        return word;
    }

    void ConstantGl::tag(NameMap& names, CounterMap& counters, const std::string& prefix, const void* valueAddress,
                         std::type_index counterKey, const char* kindWord, const std::string& typeWordText) const
    {
        const TaggingIndex key{valueAddress, std::nullopt};
        m_prefix = prefix;
        auto found = names.find(key);
        if (found != names.end())
        {
            // Another entry already owns this value's name, so it is reused without declaring the
            // uniform twice.
            m_name = *static_cast<const std::string*>(found->second);
            m_declaring = false;
            return;
        }
        m_declaring = true;
        int& counter = counters[counterKey];
        m_name = prefix + kindWord + typeWordText + std::to_string(counter);
        ++counter;
        // The map holds a pointer to this leaf's own string, so the leaf must outlive the map's
        // use and stay in place.
        names.emplace(key, &m_name);
    }

    std::string ConstantGl::uniformName(const std::string& prefix) const
    {
        if (m_prefix.empty())
            return prefix + m_name;
        // A name taken over from another entry may start with a different prefix; it is then kept
        // whole.
        const bool prefixed = m_name.compare(0, m_prefix.size(), m_prefix) == 0;
        return prefix + (prefixed ? m_name.substr(m_prefix.size()) : m_name);
    }
}
