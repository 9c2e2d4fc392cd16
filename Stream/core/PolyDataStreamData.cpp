// PolyDataStreamData: the deep copy and the accessors.
#include "Stream/core/PolyDataStreamData.h"

#include "Stream/core/PolyDataStream.h"

namespace Veltrano
{
    PolyDataStreamData::PolyDataStreamData(Stream* stream) : StreamData(stream)
    {
    }

    // The base is built from the stream alone instead of being copied, which is why timestamps and
    // components start afresh. The lists are read through the virtual accessors, so a subclass
    // that overrides them decides what is copied.
    PolyDataStreamData::PolyDataStreamData(const PolyDataStreamData& other) : StreamData(other.stream())
    {
        // A null entry (a source may set one) stays null rather than being dereferenced.
        for (const auto& mesh : other.meshes())
            m_meshes.push_back(mesh ? std::make_shared<const Mesh>(*mesh) : nullptr);
        // Null entries are kept here too, so every index matches the source list.
        for (const auto& cloud : other.pointClouds())
            m_pointClouds.push_back(cloud ? std::make_shared<const PointCloud>(*cloud) : nullptr);
    }

    PolyDataStreamData::~PolyDataStreamData() = default;

    std::unique_ptr<StreamData> PolyDataStreamData::clone() const
    {
        // Always builds this class: a subclass that does not override clone() gets a plain
        // PolyDataStreamData.
        return std::make_unique<PolyDataStreamData>(*this);
    }

    std::string PolyDataStreamData::name() const
    {
        return m_name;
    }

    PolyDataStreamData::Meshes PolyDataStreamData::meshes() const
    {
        return m_meshes;
    }

    PolyDataStreamData::PointClouds PolyDataStreamData::pointClouds() const
    {
        return m_pointClouds;
    }

    void PolyDataStreamData::setName(const std::string& name)
    {
        m_name = name;
    }

    void PolyDataStreamData::setMeshes(Meshes meshes)
    {
        // The parameter is already the caller's copy or a moved-in temporary, so moving it avoids
        // a second copy of the list.
        m_meshes = std::move(meshes);
    }

    void PolyDataStreamData::setPointClouds(PointClouds pointClouds)
    {
        m_pointClouds = std::move(pointClouds);
    }

    PolyDataStream* PolyDataStreamData::polyDataStream() const
    {
        // The cast needs the complete PolyDataStream type, hence the include above; a null stream
        // gives null.
        return dynamic_cast<PolyDataStream*>(stream());
    }
} // namespace Veltrano
