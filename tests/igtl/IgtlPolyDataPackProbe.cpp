// Packs one coloured mesh of 100 000 vertices: run under valgrind's memcheck, which must find no invalid read
// (the library's own RGBA packing reads 20 bytes an element past the colour buffer).
#include "Stream/igtl/DataConversion.h"

#include "Host/mesh/Mesh.h"

#include <cstdio>

int main()
{
    Veltrano::Mesh mesh("Probe");
    constexpr int vertices = 100000;
    for (int i = 0; i < vertices; ++i)
    {
        mesh.addVertex(Eigen::Vector3d(i, i % 7, 0));
        mesh.setVertexColor(i, Eigen::Vector4f(0.5f, 0.25f, 1.0f, 1.0f));
    }
    for (int i = 0; i + 2 < vertices; i += 3)
        mesh.addFace(Eigen::Vector3i(i, i + 1, i + 2));
    igtl::PolyDataMessage::Pointer message = Veltrano::IGTL::meshToIgtl(mesh, "Probe", "");
    message->Pack();
    std::printf("packed %d bytes\n", static_cast<int>(message->GetPackBodySize()));
    return message->GetPackBodySize() > 0 ? 0 : 1;
}
