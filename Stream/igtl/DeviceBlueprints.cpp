// The device blueprint table.
#include "Stream/igtl/DeviceBlueprints.h"

#include "Host/core/Log.h"
#include "Host/image/SharedImage.h"
#include "Host/image/SharedImageSet.h"
#include "Host/mesh/Mesh.h"
#include "Host/mesh/PointCloud.h"
#include "Stream/core/ImageStream.h"
#include "Stream/core/PolyDataStream.h"
#include "Stream/core/TrackingStream.h"
#include "Stream/igtl/Connection.h"
#include "Stream/igtl/IgtlImageOutStream.h"
#include "Stream/igtl/IgtlImageStream.h"
#include "Stream/igtl/IgtlPolyDataOutStream.h"
#include "Stream/igtl/IgtlPolyDataStream.h"
#include "Stream/igtl/IgtlTrackingOutStream.h"
#include "Stream/igtl/IgtlTrackingStream.h"
#include "Stream/igtl/ImageData.h"
#include "Stream/igtl/MeshData.h"
#include "Stream/igtl/Names.h"
#include "Stream/igtl/PointCloudData.h"

#include <functional>

namespace Veltrano::IGTL
{
    namespace
    {
        // A kind whose created object is configured with the properties given at creation.
        template <typename T>
        std::unique_ptr<Device> configured(std::unique_ptr<T> device, const Properties& properties)
        {
            // This has to happen while the pointer still has type T, because Device declares no
            // configure. The return then converts it to a Device pointer that owns the same
            // object.
            device->configure(&properties);
            return device;
        }

        // Builds one table record from plain values. The fixed answers (message types, direction)
        // are wrapped in lambdas that own copies of them, so the record stays valid after the
        // arguments are gone and can be copied freely. `create` takes the connection by reference,
        // and the wrapper made here turns the record's pointer into that reference.
        DeviceBlueprint blueprint(const std::string& name, Device::IO io, std::vector<std::string> types,
                                  std::function<bool(Data*)> isCompatible,
                                  std::function<std::unique_ptr<Device>(Connection&, const std::string&,
                                                                        const std::string&, const Properties&)>
                                      create)
        {
            DeviceBlueprint result;
            result.name = name;
            // No kind built here offers properties to fill in: the name is ignored and each call
            // returns a default-constructed set.
            result.deviceCreationProperties = [](const std::string&) { return Properties(); };
            // The connection must not be null: no device is made without one.
            result.createDevice = [create = std::move(create)](Connection* connection, const std::string& igtlType,
                                                               const std::string& deviceName,
                                                               const Properties& properties) -> std::unique_ptr<Device> {
                // Tested before the pointer is dereferenced, so `create` is not run for a null
                // connection and the caller gets a null device.
                if (!connection)
                    return nullptr;
                return create(*connection, igtlType, deviceName, properties);
            };
            // The lambda keeps the list and returns a fresh copy on each call, so a caller may
            // change what it receives.
            result.supportedIgtlTypes = [types = std::move(types)] { return types; };
            result.ioConfiguration = [io] { return io; };
            result.isCompatible = std::move(isCompatible);
            return result;
        }

        // The compatibility answer of the input kinds, which have no data to send: false for every
        // object, null included.
        bool never(Data*) { return false; }

        template <typename T>
        bool isA(Data* data)
        {
            // The cast tests the object's run-time type, so an object of a class derived from T
            // passes too, while null or an unrelated type gives false. Data must stay polymorphic
            // for this to compile.
            return data && dynamic_cast<T*>(data);
        }
    }

    // Lists the image kinds, the streams before the data objects and input before output in each
    // pair. The list is built anew on each call and belongs to the caller.
    std::vector<DeviceBlueprint> imageStreamBlueprints()
    {
        std::vector<DeviceBlueprint> list;
        // The type list comes from IgtlImageOutStream, as it does for the stream output and image
        // data output kinds below, so a change to that list reaches all three.
        list.push_back(blueprint(DeviceInputImageStream, Device::Input, IgtlImageOutStream::supportedIgtlTypes(), never,
                                 [](Connection& c, const std::string&, const std::string& name, const Properties& p) {
                                     // The requested message type is left unnamed and unused; the
                                     // stream gets only the connection and the device name.
                                     return configured(std::make_unique<IgtlImageStream>(&c, name), p);
                                 }));
        list.push_back(blueprint(
            DeviceOutputImageStream, Device::Output, IgtlImageOutStream::supportedIgtlTypes(),
            [](Data* data) {
                if (!isA<ImageStream>(data))
                    return false;
                // Reached only on a match, so a refused or null object leaves no log message.
                VELTRANO_LOG(2, "", "IgtlImageStreamOut is compatible");
                return true;
            },
            [](Connection& c, const std::string&, const std::string& name, const Properties& p) {
                return configured(std::make_unique<IgtlImageOutStream>(c, name), p);
            }));
        // One creator serves both image data kinds. Direction is therefore known only to the
        // blueprint, not passed to the object, and the properties given at creation are ignored.
        const auto imageData = [](Connection& c, const std::string&, const std::string& name,
                                  const Properties&) -> std::unique_ptr<Device> {
            return std::make_unique<ImageData>(c, name, false);
        };
        list.push_back(
            blueprint(DeviceInputImageData, Device::Input, ImageData::supportedIgtlTypes(), never, imageData));
        // Either a set or a single image is accepted. For a SharedImage that is not also a
        // SharedImageSet, the first test fails and the second gives true.
        list.push_back(blueprint(DeviceOutputImageData, Device::Output, IgtlImageOutStream::supportedIgtlTypes(),
                                 [](Data* data) { return isA<SharedImageSet>(data) || isA<SharedImage>(data); },
                                 imageData));
        return list;
    }

    // Unlike the image kinds, both tracking kinds pass the requested message type on to the object
    // they create, so the caller's choice among the supported types matters here.
    std::vector<DeviceBlueprint> trackingStreamBlueprints()
    {
        std::vector<DeviceBlueprint> list;
        list.push_back(blueprint(DeviceInputTrackingStream, Device::Input, IgtlTrackingStream::supportedIgtlTypes(),
                                 never,
                                 [](Connection& c, const std::string& type, const std::string& name, const Properties& p) {
                                     return configured(std::make_unique<IgtlTrackingStream>(&c, name, type), p);
                                 }));
        // The instantiated isA is itself the compatibility test, so an object qualifies only if it
        // is a TrackingStream or derives from it.
        list.push_back(blueprint(DeviceOutputTrackingStream, Device::Output,
                                 IgtlTrackingOutStream::supportedIgtlTypes(), isA<TrackingStream>,
                                 [](Connection& c, const std::string& type, const std::string& name, const Properties& p) {
                                     return configured(std::make_unique<IgtlTrackingOutStream>(c, name, type), p);
                                 }));
        return list;
    }

    // Lists the kinds that carry geometry: poly data streams first, then meshes, then point
    // clouds. The streams are configured with the given properties, while the mesh and point cloud
    // creators ignore them.
    std::vector<DeviceBlueprint> polyDataBlueprints()
    {
        std::vector<DeviceBlueprint> list;
        list.push_back(blueprint(DeviceInputPolyDataStream, Device::Input, IgtlPolyDataStream::supportedIgtlTypes(),
                                 never,
                                 [](Connection& c, const std::string&, const std::string& name, const Properties& p) {
                                     return configured(std::make_unique<IgtlPolyDataStream>(&c, name), p);
                                 }));
        // Uses the input stream's type list, so both directions of this kind handle the same
        // message types.
        list.push_back(blueprint(DeviceOutputPolyDataStream, Device::Output, IgtlPolyDataStream::supportedIgtlTypes(),
                                 isA<PolyDataStream>,
                                 [](Connection& c, const std::string&, const std::string& name, const Properties& p) {
                                     return configured(
                                         std::make_unique<IgtlPolyDataOutStream>(static_cast<OutputConnection&>(c), name), p);
                                 }));
        // Shared by the mesh input and output kinds, which differ only in name, direction and
        // compatibility test. The lambda is copied into each blueprint, so it may go out of scope
        // when this function returns.
        const auto meshData = [](Connection& c, const std::string&, const std::string& name,
                                 const Properties&) -> std::unique_ptr<Device> {
            return std::make_unique<MeshData>(c, name);
        };
        const auto cloudData = [](Connection& c, const std::string&, const std::string& name,
                                  const Properties&) -> std::unique_ptr<Device> {
            return std::make_unique<PointCloudData>(c, name);
        };
        list.push_back(blueprint(DeviceInputMeshData, Device::Input, MeshData::supportedIgtlTypes(), never, meshData));
        list.push_back(
            blueprint(DeviceOutputMeshData, Device::Output, MeshData::supportedIgtlTypes(), isA<Mesh>, meshData));
        // Input and output again share one creator and one type list; only the output kind accepts
        // data to send, and then only a PointCloud.
        list.push_back(blueprint(DeviceInputPointCloudData, Device::Input, PointCloudData::supportedIgtlTypes(), never,
                                 cloudData));
        list.push_back(blueprint(DeviceOutputPointCloudData, Device::Output, PointCloudData::supportedIgtlTypes(),
                                 isA<PointCloud>, cloudData));
        return list;
    }
}
