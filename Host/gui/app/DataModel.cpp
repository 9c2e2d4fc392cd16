/*
 * Holds the items in one vector of owning pointers and announces changes through signals. The list
 * form of add goes through the single-item add, and clear and the destructor go through remove, so
 * bulk changes send the same signals as single ones. Directly connected slots run inside these
 * calls and may change the list.
 */
#include "Host/gui/app/DataModel.h"

#include "Host/data/Data.h"

#include <algorithm>

namespace Veltrano
{
    DataModel::DataModel(QObject* parent) : QObject(parent)
    {
    }

    DataModel::~DataModel()
    {
        // Done in the body, while m_items and the signals still work.
        clear();
    }

    Data* DataModel::add(std::unique_ptr<Data> data, const std::string& name)
    {
        if (!data)
            return nullptr;
        if (!name.empty())
            data->setName(name);
        Data* item = data.get();
        m_items.push_back(std::move(data));
        emit dataAdded(item);
        return item;
    }

    std::vector<Data*> DataModel::add(OwningDataList&& list)
    {
        std::vector<Data*> added;
        // Each item is announced before the next is extracted: with three items, the first
        // dataAdded finds only one of them added.
        while (std::unique_ptr<Data> item = list.extractFirst())
            added.push_back(add(std::move(item)));
        return added;
    }

    std::unique_ptr<Data> DataModel::remove(Data* data)
    {
        auto it = std::find_if(m_items.begin(), m_items.end(), [&](const auto& item) { return item.get() == data; });
        if (it == m_items.end())
            return nullptr;
        emit dataAboutToBeRemoved(data);
        // A slot may have removed the item meanwhile; then it is gone and nothing more is announced.
        if (contains(data))
            emit dataRemovalAnnounced(data);
        // A slot may have changed the list; look again.
        it = std::find_if(m_items.begin(), m_items.end(), [&](const auto& item) { return item.get() == data; });
        // A slot took the item during the signals, so there is no ownership left to hand back.
        if (it == m_items.end())
            return nullptr;
        std::unique_ptr<Data> out = std::move(*it);
        m_items.erase(it);
        return out;
    }

    void DataModel::clear()
    {
        // The last item is read afresh on each pass, since slots may have shortened the list.
        while (!m_items.empty())
        {
            std::unique_ptr<Data> doomed = remove(m_items.back().get());
            doomed.reset();
        }
    }

    std::vector<Data*> DataModel::items() const
    {
        std::vector<Data*> out;
        for (const auto& item : m_items)
            out.push_back(item.get());
        return out;
    }

    bool DataModel::contains(const Data* data) const
    {
        return std::any_of(m_items.begin(), m_items.end(), [&](const auto& item) { return item.get() == data; });
    }
} // namespace Veltrano
