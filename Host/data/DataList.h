// A non-owning, ordered list of data items (the selection an algorithm runs on, the parts of a group). It may
// hold null entries; the lookups skip them. The items must outlive every use of the list.
#pragma once

#include "Host/data/Data.h"

#include <initializer_list>
#include <vector>

namespace Veltrano
{
    class Mesh;
    class PointCloud;
    class SharedImageSet;
    class TrackingSequence;

    class DataList
    {
    public:
        DataList() = default;
        DataList(std::initializer_list<Data*> items) : m_items(items) {}
        explicit DataList(std::vector<Data*> items) : m_items(std::move(items)) {}

        void add(Data* item) { m_items.push_back(item); }
        size_t size() const { return m_items.size(); }
        bool empty() const { return m_items.empty(); }
        Data* operator[](size_t i) const { return m_items.at(i); }
        std::vector<Data*>::const_iterator begin() const { return m_items.begin(); }
        std::vector<Data*>::const_iterator end() const { return m_items.end(); }
        const std::vector<Data*>& items() const { return m_items; }

        // The items of dynamic type T, in list order. With a kind other than KIND_ANY only items reporting that
        // kind are considered. Null entries are skipped for every kind.
        template <typename T>
        std::vector<T*> getAll(Data::Kind kind = Data::KIND_ANY) const
        {
            std::vector<T*> out;
            for (Data* item : m_items)
            {
                if (!item)
                    continue;
                if (kind != Data::KIND_ANY && item->kind() != kind)
                    continue;
                if (T* t = dynamic_cast<T*>(item))
                    out.push_back(t);
            }
            return out;
        }

        // The first non-null item of that kind (any kind for KIND_ANY); null when there is none.
        Data* getFirst(Data::Kind kind = Data::KIND_ANY) const;
        // The first image set of that kind and modality (KIND_ANY and MODALITY_NONE match any); null when
        // there is none.
        SharedImageSet* getImage(Data::Kind kind = Data::KIND_ANY, Data::Modality modality = Data::MODALITY_NONE) const;
        std::vector<TrackingSequence*> getTrackingSequences() const;
        // The meshes, and the point clouds, in list order. Callers must accept null entries (the host's lists
        // may hold surfaces it cannot hand out as meshes); this stand-in skips null items and never yields one.
        std::vector<Mesh*> getSurfaces() const;
        std::vector<PointCloud*> getPointClouds() const;

    private:
        std::vector<Data*> m_items;
    };
}
