// PolyDataStreamData: the poly-data frame, a name with meshes and point clouds shared read-only. Copies (the copy
// constructor and clone()) deep-copy every mesh and point cloud and keep only the producing stream: the name,
// the timestamps and the components are not carried over. Filled by its source before emission, read-only
// afterwards; no operation takes a lock.
#pragma once

#include "Host/mesh/Mesh.h"
#include "Host/mesh/PointCloud.h"
#include "Stream/core/StreamData.h"

#include <memory>
#include <string>
#include <vector>

namespace Veltrano
{
    class PolyDataStream;

    class PolyDataStreamData : public StreamData
    {
    public:
        using Meshes = std::vector<std::shared_ptr<const Mesh>>;
        using PointClouds = std::vector<std::shared_ptr<const PointCloud>>;

        // Empty name, no meshes or point clouds, both timestamps 0, no components. `stream` may be null.
        explicit PolyDataStreamData(Stream* stream);
        // Deep copies of the other's meshes and point clouds, with its stream; see the note above.
        PolyDataStreamData(const PolyDataStreamData& other);
        PolyDataStreamData& operator=(const PolyDataStreamData&) = delete;
        ~PolyDataStreamData() override;

        // A frame made by the copy constructor.
        std::unique_ptr<StreamData> clone() const override;

        virtual std::string name() const;
        // Copies of the lists; the meshes and point clouds themselves are shared.
        virtual Meshes meshes() const;
        virtual PointClouds pointClouds() const;
        virtual void setName(const std::string& name);
        // Replace the previous lists.
        virtual void setMeshes(Meshes meshes);
        virtual void setPointClouds(PointClouds pointClouds);

        // The producing stream as a PolyDataStream; null without a stream or for a stream of another type.
        PolyDataStream* polyDataStream() const;

    private:
        std::string m_name;
        Meshes m_meshes;
        PointClouds m_pointClouds;
    };
} // namespace Veltrano
