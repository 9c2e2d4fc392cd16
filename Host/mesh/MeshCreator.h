// Simple meshes built from parameters.
#pragma once

#include "Host/mesh/Mesh.h"

#include <memory>

namespace Veltrano::MeshCreator
{
    // A UV sphere of that radius around the origin: `resolution` segments around the z axis and `resolution`
    // / 2 rings from pole to pole (at least 3 and 2), one vertex per pole, faces wound outwards, no normals
    // or colours. `withTextureCoordinates` is accepted for the callers' sake; this mesh type keeps none.
    std::unique_ptr<Mesh> createSphere(double radius, int resolution, bool withTextureCoordinates);
}
