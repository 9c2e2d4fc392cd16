// OwningDataList: ownership transfer and destruction in list order.
#include "Host/data/OwningDataList.h"

#include "Host/image/SharedImageSet.h"

namespace Veltrano
{
    OwningDataList& OwningDataList::operator=(OwningDataList&& other) noexcept
    {
        // Without this test, moving a list onto itself would destroy its own items.
        if (this != &other)
        {
            // The old items are destroyed explicitly, to keep the front-to-back order that a plain
            // vector assignment does not promise.
            destroyAll();
            m_items = std::move(other.m_items);
            other.m_items.clear();
        }
        return *this;
    }

    OwningDataList::~OwningDataList()
    {
        destroyAll();
    }

    // Slots are emptied one by one while the vector keeps its length, so code run by a deletion
    // finds null where items are already gone. It must not add or remove entries, as that would
    // invalidate the running loop.
    void OwningDataList::destroyAll()
    {
        // Front to back: a deletion slot may look at the items that are still to go.
        for (auto& item : m_items)
            item.reset();
        m_items.clear();
    }

    void OwningDataList::add(std::unique_ptr<Data> item)
    {
        if (item)
            m_items.push_back(std::move(item));
    }

    void OwningDataList::add(OwningDataList&& other)
    {
        // Appending a list to itself would grow the vector while it is being iterated.
        if (&other == this)
            return;
        for (auto& item : other.m_items)
            m_items.push_back(std::move(item));
        // The moved-from entries are null by now; clearing them keeps the other list free of null
        // entries.
        other.m_items.clear();
    }

    std::unique_ptr<Data> OwningDataList::extractFirst(Data::Kind kind)
    {
        for (auto it = m_items.begin(); it != m_items.end(); ++it)
        {
            // The item is dereferenced without a null test, which relies on add() never storing
            // null.
            if (kind == Data::KIND_ANY || (*it)->kind() == kind)
            {
                // Ownership has to leave the slot before the erase, which would otherwise destroy
                // the item.
                std::unique_ptr<Data> item = std::move(*it);
                m_items.erase(it);
                return item;
            }
        }
        return nullptr;
    }

    // Items are compared by address, not by content.
    int OwningDataList::indexOf(const Data* item) const
    {
        for (size_t i = 0; i < m_items.size(); ++i)
            if (m_items[i].get() == item)
                return static_cast<int>(i);
        return -1;
    }

    std::unique_ptr<Data> OwningDataList::extractItem(int index)
    {
        if (index < 0 || static_cast<size_t>(index) >= m_items.size())
            return nullptr;
        std::unique_ptr<Data> item = std::move(m_items[static_cast<size_t>(index)]);
        m_items.erase(m_items.begin() + index);
        return item;
    }

    std::vector<std::unique_ptr<SharedImageSet>> OwningDataList::extractAllImages(Data::Kind kind,
                                                                                  Data::Modality modality)
    {
        std::vector<std::unique_ptr<SharedImageSet>> out;
        // Items that stay are packed to the front in one pass, with keep as the next free slot.
        // For image, mesh A, image, mesh B: A moves to slot 0, B to slot 1, and slots 2 and 3 are
        // erased.
        auto keep = m_items.begin();
        for (auto it = m_items.begin(); it != m_items.end(); ++it)
        {
            auto* set = dynamic_cast<SharedImageSet*>(it->get());
            if (set && (kind == Data::KIND_ANY || set->kind() == kind) &&
                (modality == Data::MODALITY_NONE || set->modality() == modality))
            {
                // The slot gives up ownership first, so that the item never has two owners.
                it->release();
                out.emplace_back(set);
                continue;
            }
            if (keep != it)
                *keep = std::move(*it);
            ++keep;
        }
        // The tail holds only emptied pointers, so this destroys no item.
        m_items.erase(keep, m_items.end());
        return out;
    }

    DataList OwningDataList::dataListView() const
    {
        // The view is a snapshot of the pointers: items added later do not appear in it, and
        // extracted ones stay listed.
        DataList view;
        for (const auto& item : m_items)
            view.add(item.get());
        return view;
    }
}
