// PolyDataStreamDisplayOptions: the two lists and their record form.
#include "Stream/gui/PolyDataStreamDisplayOptions.h"

#include "Host/config/Properties.h"

namespace Veltrano
{
    PolyDataStreamDisplayOptions::PolyDataStreamDisplayOptions() = default;

    // Each list is copied entry by entry through the entries' own copy constructors, so the new
    // component owns separate parameters and later edits to one side do not reach the other.
    PolyDataStreamDisplayOptions::PolyDataStreamDisplayOptions(const PolyDataStreamDisplayOptions& other)
        : DataComponent<PolyDataStreamDisplayOptions>(other), meshOptions(other.meshOptions),
          pointCloudOptions(other.pointCloudOptions)
    {
    }

    // Goes through assign() so that the copy rules live in one place. Its result can be dropped
    // because the argument already has the right type and the cast there cannot fail.
    PolyDataStreamDisplayOptions& PolyDataStreamDisplayOptions::operator=(const PolyDataStreamDisplayOptions& other)
    {
        assign(other);
        return *this;
    }

    PolyDataStreamDisplayOptions::~PolyDataStreamDisplayOptions() = default;

    void PolyDataStreamDisplayOptions::configure(const Properties* record)
    {
        if (!record)
            return;
        // A record that gives the options of one kind of shape replaces those; the other kind keeps its own.
        if (!record->subPropertiesAll("PolyDataStreamMeshDisplayOptions").empty())
            meshOptions.clear();
        // Both clears have to come before the loop, which only appends. With three old mesh
        // entries and two in the record, a missing clear would leave five, and the restored ones
        // would sit at positions 3 and 4 instead of 0 and 1.
        if (!record->subPropertiesAll("PolyDataStreamPointCloudDisplayOptions").empty())
            pointCloudOptions.clear();
        for (const Properties* sub : record->subProperties())
        {
            if (sub->name() == "PolyDataStreamMeshDisplayOptions")
            {
                // Appended first and configured in place. Entry i is thus the i-th sub-record of
                // its own kind, even when the two kinds are interleaved; sub-records with other
                // names are skipped.
                meshOptions.emplace_back();
                meshOptions.back().configure(sub);
            }
            else if (sub->name() == "PolyDataStreamPointCloudDisplayOptions")
            {
                pointCloudOptions.emplace_back();
                pointCloudOptions.back().configure(sub);
            }
        }
    }

    void PolyDataStreamDisplayOptions::configuration(Properties* record) const
    {
        if (!record)
            return;
        // One sub-record per entry, in list order, since position is what ties an entry to its
        // mesh. An empty list writes nothing, so configure() on such a record leaves the reader's
        // list of that kind as it was.
        for (const auto& options : meshOptions)
            options.configuration(record->addSubProperties("PolyDataStreamMeshDisplayOptions"));
        for (const auto& options : pointCloudOptions)
            options.configuration(record->addSubProperties("PolyDataStreamPointCloudDisplayOptions"));
    }

    bool PolyDataStreamDisplayOptions::assign(const DataComponentBase& other)
    {
        auto* o = dynamic_cast<const PolyDataStreamDisplayOptions*>(&other);
        // A component of another type is refused before anything has been changed.
        if (!o)
            return false;
        Configurable::operator=(*o);
        if (o != this)
        {
            meshOptions = o->meshOptions;
            pointCloudOptions = o->pointCloudOptions;
        }
        return true;
    }

    bool PolyDataStreamDisplayOptions::equals(const DataComponentBase& other) const
    {
        auto* o = dynamic_cast<const PolyDataStreamDisplayOptions*>(&other);
        // The lengths are compared first because the loops below index both lists with the same i.
        // Order counts too: the same entries in a different order are unequal.
        if (!o || o->meshOptions.size() != meshOptions.size() ||
            o->pointCloudOptions.size() != pointCloudOptions.size())
            return false;
        for (size_t i = 0; i < meshOptions.size(); ++i)
            if (!meshOptions[i].equals(o->meshOptions[i]))
                return false;
        for (size_t i = 0; i < pointCloudOptions.size(); ++i)
            if (!pointCloudOptions[i].equals(o->pointCloudOptions[i]))
                return false;
        return true;
    }
}
