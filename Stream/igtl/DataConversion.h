// Conversions between OpenIGTLink messages and the host's data: pixel types, 4x4 poses, images, tracked
// instruments, meshes and point clouds. Stateless; any thread. Messages are read, never changed (the library's getters are not const,
// so the functions cast the const away only to read). Every function is offered in Veltrano::IGTL and, with the
// same signature, in Veltrano.
// Includes OpenIGTLink headers: include it only where the library is used.
#pragma once

#include "Host/image/ImageDescriptor.h"
#include "Host/tracking/TrackingInstrument.h"

#include <igtlImageMessage.h>
#include <igtlPolyDataMessage.h>
#include <igtlTrackingDataMessage.h>
#include <igtlTransformMessage.h>
#include <igtlTypes.h>

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Veltrano
{
    class MemImage;
    class Mesh;
    class PointCloud;
}

namespace Veltrano::IGTL
{
    // The longest device or element name a message holds; longer names are cut to it.
    constexpr size_t kMaxNameLength = 20;

    // The OpenIGTLink scalar type of a host pixel type; 0 when it has none.
    uint32_t typeConvertToIGTLink(uint32_t pixelType);
    // The host pixel type of an OpenIGTLink scalar type; empty when it has none.
    std::optional<PixelType> typeConvertToVeltrano(uint32_t igtlType);

    // A filled, unpacked IMAGE message whose pixel bytes are the image's, in the host's (little-endian) order and
    // labelled so. Null for an image a message cannot describe: a pixel type without a scalar type, a size above
    // 65535, more than 254 channels (the library refuses 255), or more pixel bytes than a receiver accepts.
    igtl::ImageMessage::Pointer imageToIgtl(const MemImage& image, const std::string& deviceName,
                                            const Eigen::Matrix4d& pose, uint64_t timestampMs);
    // A new image holding a copy of the message's pixels and its spacing, without a pose. Empty for a scalar
    // type without a host pixel type, a dimension below 1, a sub-volume that is not the whole image, or a pixel
    // buffer smaller than the image.
    std::shared_ptr<MemImage> msgToMemImageMap(const igtl::ImageMessage& message);
    // The same image laid over the message's own pixels, holding a reference to the message so that its buffer
    // lives as long as the image: nothing is copied (only pixels not aligned for their element type are). The
    // message must not be changed while the image lives.
    std::shared_ptr<MemImage> msgToSharedImage(igtl::ImageMessage& message);

    Eigen::Matrix4d igtlToMatrix(const igtl::TransformMessage& message);
    Eigen::Matrix4d igtlMatrixToMat4(const igtl::Matrix4x4& matrix);
    void mat4ToIgtlMatrix(const Eigen::Matrix4d& matrix, igtl::Matrix4x4& out);

    // One active instrument per element, in element order: ID "igtl-<index>", the element's name and pose,
    // quality 1, the message time to the nearest millisecond.
    std::vector<TrackingInstrument> igtlToInstruments(const igtl::TrackingDataMessage& message);

    // A POLYDATA message of the mesh, stamped with the current time: the vertices as points, the attribute
    // "normals" (point normals) when the mesh has them, the triangles as polygons, "vertex colors" (point RGBA)
    // when it has colours, and for a non-empty tag an empty point-scalar attribute named after it. The colours
    // are packed in the layout library-based peers read (9 floats an element, the RGBA first, then zeros),
    // without reading past their buffer.
    igtl::PolyDataMessage::Pointer meshToIgtl(const Mesh& mesh, const std::string& deviceName,
                                              const std::string& tag);
    // The same for a point cloud: points, "vertex normals", "vertex colors" (RGB with alpha 1) and the tag.
    igtl::PolyDataMessage::Pointer pointCloudToIgtl(const PointCloud& pointCloud, const std::string& deviceName,
                                                    const std::string& tag);
    // Adds the message's points as vertices and one face per polygon (its first three indices; cells with fewer
    // indices or an index beyond the points are skipped) to `mesh`, with the first point-normal or else
    // cell-normal attribute and the first point-RGBA or else cell-RGBA attribute, then recomputes the vertex
    // normals. False, with the mesh untouched, when the message has no polygons.
    bool igtlToMesh(const igtl::PolyDataMessage& message, Mesh* mesh);
    // A new mesh filled as above; null without polygons.
    std::unique_ptr<Mesh> igtlToMesh(const igtl::PolyDataMessage& message);
    // Replaces the cloud's points, and its normals and colours (alpha dropped) when the message carries them for
    // every point. False, with the cloud untouched, when the message has no points.
    bool igtlToPointCloud(const igtl::PolyDataMessage& message, PointCloud* pointCloud);
    // A new point cloud filled as above; null without points.
    std::unique_ptr<PointCloud> igtlToPointCloud(const igtl::PolyDataMessage& message);
}

// The same functions under the plug-in's namespace, as callers outside OpenIGTLink code name them.
namespace Veltrano
{
    using IGTL::igtlMatrixToMat4;
    using IGTL::igtlToInstruments;
    using IGTL::igtlToMatrix;
    using IGTL::igtlToMesh;
    using IGTL::igtlToPointCloud;
    using IGTL::imageToIgtl;
    using IGTL::mat4ToIgtlMatrix;
    using IGTL::meshToIgtl;
    using IGTL::msgToMemImageMap;
    using IGTL::msgToSharedImage;
    using IGTL::pointCloudToIgtl;
    using IGTL::typeConvertToIGTLink;
    using IGTL::typeConvertToVeltrano;
}
