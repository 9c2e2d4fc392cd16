// An ordered list that owns its data items: what an algorithm hands over to the data model. Items left in the
// list are destroyed with it, in list order. Movable, not copyable; not synchronised.
#pragma once

#include "Host/data/Data.h"
#include "Host/data/DataList.h"

#include <memory>
#include <vector>

namespace Veltrano
{
    class SharedImageSet;

    class OwningDataList
    {
    public:
        OwningDataList() = default;
        OwningDataList(OwningDataList&&) noexcept = default;
        OwningDataList& operator=(OwningDataList&& other) noexcept;
        OwningDataList(const OwningDataList&) = delete;
        OwningDataList& operator=(const OwningDataList&) = delete;
        ~OwningDataList();

        // Takes ownership; a null item is ignored.
        void add(std::unique_ptr<Data> item);
        // Moves every item of the other list to the back of this one.
        void add(OwningDataList&& other);

        // Takes the first item of that kind (any for KIND_ANY) out of the list; null when there is none.
        std::unique_ptr<Data> extractFirst(Data::Kind kind = Data::KIND_ANY);
        // The index of the item; -1 when the list does not hold it.
        int indexOf(const Data* item) const;
        // Takes the item at the index out of the list; null for an index outside it.
        std::unique_ptr<Data> extractItem(int index);
        // Takes every image set (tracked ones included) of that kind and modality out of the list, in list
        // order; KIND_ANY and MODALITY_NONE match any. The other items stay.
        std::vector<std::unique_ptr<SharedImageSet>> extractAllImages(Data::Kind kind = Data::KIND_ANY,
                                                                      Data::Modality modality = Data::MODALITY_NONE);

        // Takes every item of dynamic type T out of the list, in list order.
        template <typename T>
        std::vector<std::unique_ptr<T>> extractAll()
        {
            std::vector<std::unique_ptr<T>> out;
            for (auto it = m_items.begin(); it != m_items.end();)
            {
                if (T* item = dynamic_cast<T*>(it->get()))
                {
                    it->release();
                    out.emplace_back(item);
                    it = m_items.erase(it);
                }
                else
                    ++it;
            }
            return out;
        }

        size_t size() const { return m_items.size(); }
        bool empty() const { return m_items.empty(); }
        Data* operator[](size_t i) const { return m_items.at(i).get(); }
        // A non-owning view of the items, valid while they stay in this list.
        DataList dataListView() const;

    private:
        void destroyAll();

        std::vector<std::unique_ptr<Data>> m_items;
    };
}
