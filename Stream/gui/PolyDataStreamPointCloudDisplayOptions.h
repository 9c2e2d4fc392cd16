// PolyDataStreamPointCloudDisplayOptions: how one point cloud of a poly-data stream's frames is drawn (entry i
// of PolyDataStreamDisplayOptions belongs to point cloud i). A data component; GUI thread.
#pragma once

#include "Host/config/Parameter.h"
#include "Host/data/DataComponent.h"

#include <Eigen/Core>

namespace Veltrano
{
    class PolyDataStreamPointCloudDisplayOptions : public DataComponent<PolyDataStreamPointCloudDisplayOptions>
    {
    public:
        PolyDataStreamPointCloudDisplayOptions();
        PolyDataStreamPointCloudDisplayOptions(const PolyDataStreamPointCloudDisplayOptions& other);
        PolyDataStreamPointCloudDisplayOptions& operator=(const PolyDataStreamPointCloudDisplayOptions& other);
        ~PolyDataStreamPointCloudDisplayOptions() override;

        std::string id() const override { return "PolyDataStreamPointCloudDisplayOptions"; }
        // Compares "Color", "pointSize" and "visible" exactly.
        bool equals(const DataComponentBase& other) const override;
        bool operator==(const PolyDataStreamPointCloudDisplayOptions& other) const { return equals(other); }

        // Drawn point size in pixels, from a tenth to ten.
        Parameter<double> pointSize{"pointSize", 1.0, this};
        Parameter<bool> visible{"visible", true, this};
        // Red, green and blue, each 0 to 255.
        Parameter<Eigen::Vector3d> color{"Color", Eigen::Vector3d(255, 0, 0), this};
    };
}
