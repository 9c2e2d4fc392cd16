#include "Host/algorithm/Algorithm.h"

#include <algorithm>

namespace Veltrano
{
    Algorithm::~Algorithm() = default;

    OwningDataList Algorithm::takeOutput()
    {
        return {};
    }

    bool Algorithm::survivesDataDeletion(const Data*)
    {
        return false;
    }

    void Algorithm::registerAction(const std::string& id, const std::string& name, bool flag,
                                   std::function<int()> callable)
    {
        auto existing = std::find_if(m_actions.begin(), m_actions.end(), [&](const Action& a) { return a.id == id; });
        Action action{id, name, flag, std::move(callable)};
        if (existing != m_actions.end())
            *existing = std::move(action);
        else
            m_actions.push_back(std::move(action));
    }

    int Algorithm::runAction(const std::string& id)
    {
        auto action = std::find_if(m_actions.begin(), m_actions.end(), [&](const Action& a) { return a.id == id; });
        if (action == m_actions.end() || !action->callable)
            return Error;
        // A copy: the action may register actions itself.
        std::function<int()> callable = action->callable;
        return callable();
    }
} // namespace Veltrano
