// PolyDataStreamMeshDisplayOptions: how one mesh of a poly-data stream's frames is drawn (entry i of
// PolyDataStreamDisplayOptions belongs to mesh i). A data component; not synchronised: the display handler and
// the options panel use it on the GUI thread.
#pragma once

#include "Host/config/Parameter.h"
#include "Host/data/DataComponent.h"
#include "Host/gui/view/GlMesh.h"

#include <Eigen/Core>

namespace Veltrano
{
    class PolyDataStreamMeshDisplayOptions : public DataComponent<PolyDataStreamMeshDisplayOptions>
    {
    public:
        PolyDataStreamMeshDisplayOptions();
        PolyDataStreamMeshDisplayOptions(const PolyDataStreamMeshDisplayOptions& other);
        PolyDataStreamMeshDisplayOptions& operator=(const PolyDataStreamMeshDisplayOptions& other);
        ~PolyDataStreamMeshDisplayOptions() override;

        std::string id() const override { return "PolyDataStreamMeshDisplayOptions"; }
        // Compares "Color", "applyLighting", "renderMode" and "visible" exactly; "applyNormals" is left out.
        bool equals(const DataComponentBase& other) const override;
        bool operator==(const PolyDataStreamMeshDisplayOptions& other) const { return equals(other); }

        // Stored and copied; not read by the display.
        Parameter<bool> applyNormals{"applyNormals", true, this};
        // 0 surface, 1 surface and wireframe, 2 wireframe, 3 intersection.
        Parameter<GlMesh::RenderMode3d> renderMode{"renderMode", GlMesh::SURFACE, this};
        Parameter<bool> applyLighting{"applyLighting", true, this};
        Parameter<bool> visible{"visible", true, this};
        // Red, green and blue, each 0 to 255.
        Parameter<Eigen::Vector3d> color{"Color", Eigen::Vector3d(255, 0, 0), this};

    private:
        void describeParameters();
    };
}
