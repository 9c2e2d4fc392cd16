// PolyDataStreamDisplayOptions: the display options of a poly-data stream, one entry per mesh and one per point
// cloud of its frames, matched by position. The component does not size its lists: the display handler fits
// them to every frame it draws (new entries take the defaults, surplus ones are dropped), and a restored
// record may bring any number. Stored as one sub-record per entry. No lock: the handler and the options panel
// use it on the GUI thread.
#pragma once

#include "Stream/gui/PolyDataStreamMeshDisplayOptions.h"
#include "Stream/gui/PolyDataStreamPointCloudDisplayOptions.h"

#include "Host/data/DataComponent.h"

#include <vector>

namespace Veltrano
{
    class PolyDataStreamDisplayOptions : public DataComponent<PolyDataStreamDisplayOptions>
    {
    public:
        PolyDataStreamDisplayOptions();
        PolyDataStreamDisplayOptions(const PolyDataStreamDisplayOptions& other);
        PolyDataStreamDisplayOptions& operator=(const PolyDataStreamDisplayOptions& other);
        ~PolyDataStreamDisplayOptions() override;

        std::string id() const override { return "PolyDataStreamDisplayOptions"; }

        // Null changes nothing; otherwise both lists are rebuilt from the sub-records named
        // "PolyDataStreamMeshDisplayOptions" and "PolyDataStreamPointCloudDisplayOptions", in stored order.
        void configure(const Properties* record) override;
        void configuration(Properties* record) const override;
        bool assign(const DataComponentBase& other) override;
        // Same lengths and equal entries at every position.
        bool equals(const DataComponentBase& other) const override;
        bool operator==(const PolyDataStreamDisplayOptions& other) const { return equals(other); }

        std::vector<PolyDataStreamMeshDisplayOptions> meshOptions;
        std::vector<PolyDataStreamPointCloudDisplayOptions> pointCloudOptions;
    };
}
