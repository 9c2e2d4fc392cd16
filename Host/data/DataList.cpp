// DataList: the typed lookups that need the image and tracking classes.
#include "Host/data/DataList.h"

#include "Host/image/SharedImageSet.h"
#include "Host/mesh/Mesh.h"
#include "Host/mesh/PointCloud.h"
#include "Host/tracking/TrackingSequence.h"

namespace Veltrano
{
    // A null entry is passed over even for KIND_ANY, so a null result means that no item matched.
    Data* DataList::getFirst(Data::Kind kind) const
    {
        for (Data* item : m_items)
            if (item && (kind == Data::KIND_ANY || item->kind() == kind))
                return item;
        return nullptr;
    }

    SharedImageSet* DataList::getImage(Data::Kind kind, Data::Modality modality) const
    {
        // getAll() has already dropped null items, other types and other kinds, so only the
        // modality is left to test. It collects every match first, even though the first fitting
        // one ends the search.
        for (SharedImageSet* set : getAll<SharedImageSet>(kind))
            if (modality == Data::MODALITY_NONE || set->modality() == modality)
                return set;
        return nullptr;
    }

    std::vector<TrackingSequence*> DataList::getTrackingSequences() const
    {
        // The dynamic_cast inside getAll() needs the complete class, which the header only
        // forward-declares.
        return getAll<TrackingSequence>();
    }

    std::vector<Mesh*> DataList::getSurfaces() const
    {
        return getAll<Mesh>();
    }

    std::vector<PointCloud*> DataList::getPointClouds() const
    {
        return getAll<PointCloud>();
    }
}
