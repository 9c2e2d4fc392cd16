// The device blueprint table, the connection IO algorithm, the device creation algorithms and their controller,
// with the plug-in's init having registered everything, over raw peers on 127.0.0.1. The controller runs
// offscreen with a real StreamForwarder.
#include "Stream/igtl/ConnectionIoAlgorithm.h"
#include "Stream/igtl/CreateDataIoAlgorithm.h"
#include "Stream/igtl/CreateDeviceController.h"
#include "Stream/igtl/DeviceBlueprints.h"
#include "Stream/igtl/DeviceFactory.h"

#include "Host/config/GlobalSettings.h"
#include "Host/gui/app/DataModel.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Host/gui/controller/AlgorithmControllerFactory.h"
#include "Host/gui/controller/DefaultAlgorithmController.h"
#include "Host/image/SharedImage.h"
#include "Host/image/SharedImageSet.h"
#include "Host/image/TypedImage.h"
#include "Host/mesh/Mesh.h"
#include "Host/registry/FactoryRegistry.h"
#include "IgtlGuiTestSupport.h"
#include "IgtlTestSupport.h"
#include "Stream/core/ImageStream.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/igtl/DataConversion.h"
#include "Stream/igtl/IgtlImageOutStream.h"
#include "Stream/igtl/IgtlImageStream.h"
#include "Stream/igtl/IgtlTrackingStream.h"
#include "Stream/igtl/ImageData.h"
#include "Stream/igtl/Names.h"
#include "Stream/plugin/StreamPlugin.h"
#include "Stream/processing/StreamForwarder.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Veltrano;
using namespace Veltrano::Testing;
using IGTL::CreateDataIoAlgorithm;
using IGTL::CreateDeviceAlgorithm;

namespace
{
    // The order matters. The blueprint test compares entry i with entry 2i of the factory's list,
    // and the controller test expects the chooser to show the same sequence.
    const std::vector<std::string> kInputKinds = {
        IGTL::DeviceInputImageStream,    IGTL::DeviceInputImageData, IGTL::DeviceInputTrackingStream,
        IGTL::DeviceInputPolyDataStream, IGTL::DeviceInputMeshData,  IGTL::DeviceInputPointCloudData};
    // Entry i is the output counterpart of input entry i, so the two lists have to be extended
    // together and in the same order.
    const std::vector<std::string> kOutputKinds = {
        IGTL::DeviceOutputImageStream,    IGTL::DeviceOutputImageData, IGTL::DeviceOutputTrackingStream,
        IGTL::DeviceOutputPolyDataStream, IGTL::DeviceOutputMeshData,  IGTL::DeviceOutputPointCloudData};

    // A packed 2 by 2 image as a peer would send it, with pixels first to first + 3, so that a
    // frame can be recognised by its first pixel.
    Bytes imageFrame(const std::string& name, unsigned short first)
    {
        TypedImage<unsigned short> image(2, 2);
        for (int i = 0; i < 4; ++i)
            image.pointer()[i] = static_cast<unsigned short>(first + i);
        return packed(*IGTL::imageToIgtl(image, name, Eigen::Matrix4d::Identity(), 0));
    }

    // The same pixel pattern as imageFrame, but as a host object for the sets and streams that act
    // as senders.
    std::shared_ptr<SharedImage> sharedImage(unsigned short first)
    {
        auto image = std::make_unique<TypedImage<unsigned short>>(2, 2);
        for (int i = 0; i < 4; ++i)
            image->pointer()[i] = static_cast<unsigned short>(first + i);
        return std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(image)));
    }

    // An image stream whose frames the test emits.
    class SourceStream : public ImageStream
    {
    public:
        SourceStream() : ImageStream("Source") {}
        // Closing is waited for here because the base destructor could no longer reach the
        // overrides of this class.
        ~SourceStream() override { closeAsync().get(); }
        // Emits directly and asks for no stream state, so a test may push without opening or
        // starting the source.
        void push(unsigned short first)
        {
            signalStreamData.emitSignal(std::make_shared<const ImageStreamData>(this, sharedImage(first)));
        }

    protected:
        bool openImpl() override { return true; }
        bool closeImpl() override { return true; }
        bool startImpl() override { return true; }
        bool stopImpl() override { return true; }
        // The stream produces nothing on its own and asks for no further call; frames come from
        // push().
        NextCall doWork() override { return std::nullopt; }
    };

    // Gives 0 when the frame cannot be unpacked, so senders checked with it need a first pixel
    // other than 0, such as 7 or 42 below.
    unsigned short firstPixel(const Bytes& frame)
    {
        igtl::ImageMessage::Pointer message = unpackedAs<igtl::ImageMessage>(frame);
        return message ? static_cast<const unsigned short*>(message->GetScalarPointer())[0] : 0;
    }

    // Compares addresses and never dereferences the argument. The tests depend on this, as they
    // keep asking about an algorithm the window may already have deleted.
    bool owns(MainWindowBase& window, const Algorithm* algorithm)
    {
        for (const auto& owned : window.algorithms())
            if (owned.get() == algorithm)
                return true;
        return false;
    }

    // A main window with a creation algorithm and its controller from the plug-in's factories, init done.
    struct Panel
    {
        // Builds the list the way a selection would arrive, the connection and at most one more
        // object. A null input leaves the connection alone, which makes the algorithm offer input
        // kinds.
        Panel(IGTL::Connection& connection, Data* input, const std::string& kind, const std::string& type,
              const std::string& name)
        {
            Algorithm* created = nullptr;
            DataList data{&connection};
            if (input)
                data.add(input);
            EXPECT_TRUE(CreateDataIoAlgorithm::createCompatible(data, &created));
            // The window takes ownership. The raw pointer kept here is good for calls until the
            // window removes the algorithm, and after that for comparing addresses in owns().
            algorithm = static_cast<CreateDataIoAlgorithm*>(window.addAlgorithm(std::unique_ptr<Algorithm>(created)));
            // The parameters are set before the controller is initialised, so the form starts out
            // with these values; the chooser test relies on that for its device name.
            algorithm->p_streamType.setValue(kind);
            algorithm->p_type.setValue(type);
            algorithm->p_deviceName.setValue(name);
            // A factory's controller belongs to its caller: one of another kind is deleted, not dropped.
            for (AlgorithmControllerFactory* factory : FactoryRegistry::get().getAlgorithmControllerFactories())
                if (!controller)
                {
                    // The unique_ptr deletes a controller of another kind at the end of the block.
                    // It lets go just when the cast succeeds, and a factory that returned null
                    // simply leaves the cast null.
                    std::unique_ptr<AlgorithmController> made(factory->create(algorithm));
                    if ((controller = dynamic_cast<IGTL::CreateDeviceController*>(made.get())))
                        made.release();
                }
            EXPECT_TRUE(controller);
            if (controller)
            {
                // From here the window owns the controller, and the member is a plain reference to
                // it.
                window.addController(std::unique_ptr<AlgorithmController>(controller));
                controller->init();
            }
        }
        // Looks the button up by object name, so renaming it in the form breaks these tests. The
        // controller must exist, which is why the tests assert or rely on it first.
        QPushButton* compute() { return controller->findChild<QPushButton*>("computeButton"); }
        QStringList items(const char* chooser)
        {
            QStringList list;
            auto* box = controller->findChild<QComboBox*>(chooser);
            // The box is tested within the loop condition, so a chooser that is not found gives an
            // empty list and a failed comparison in place of a crash.
            for (int i = 0; box && i < box->count(); ++i)
                list << box->itemText(i);
            return list;
        }

        // Owns what the two pointers below refer to. A Panel has to be declared after the link and
        // the input it uses, so that the window is gone before them.
        MainWindowBase window;
        CreateDataIoAlgorithm* algorithm = nullptr;
        IGTL::CreateDeviceController* controller = nullptr;
    };
}

TEST(IgtlDeviceBlueprints, TheTwelveKindsAfterInit)
{
    IGTL::DeviceFactory& factory = IGTL::DeviceFactory::getInstance();
    const std::vector<std::string> all = factory.supportedIgtlDevices();
    ASSERT_EQ(all.size(), 12u);
    // Input and output alternate in the full list: entries 0 and 1 are the two image stream kinds,
    // and entries 10 and 11 the two point cloud kinds.
    for (size_t i = 0; i < 6; ++i)
    {
        EXPECT_EQ(all[2 * i], kInputKinds[i]);
        EXPECT_EQ(all[2 * i + 1], kOutputKinds[i]);
    }
    // Filtering by direction must keep the relative order, since whole vectors are compared.
    EXPECT_EQ(factory.supportedIgtlDevices(IGTL::Device::Input), kInputKinds);
    EXPECT_EQ(factory.supportedIgtlDevices(IGTL::Device::Output), kOutputKinds);
    // The three tables together must account for the registered twelve: a row added to one of them
    // makes the sum 13 and fails here.
    EXPECT_EQ(IGTL::imageStreamBlueprints().size() + IGTL::trackingStreamBlueprints().size() +
                  IGTL::polyDataBlueprints().size(),
              12u);
    // The result is dereferenced, so each kind has to return a properties object even though it
    // has no entries.
    for (const std::string& kind : all)
        EXPECT_TRUE(factory.deviceCreationProperties(kind)->isEmpty()) << kind;
    // The order is part of the check, because the type chooser of the form lists the types in the
    // same sequence.
    EXPECT_EQ(factory.supportedIgtlTypes(IGTL::DeviceInputTrackingStream),
              (std::vector<std::string>{"TRACKING_VLO", "TDATA", "TRANSFORM"}));
    EXPECT_EQ(factory.supportedIgtlTypes(IGTL::DeviceOutputMeshData), std::vector<std::string>{"POLYDATA"});

    SharedImageSet set;
    SharedImage single(std::shared_ptr<Image>(std::make_unique<TypedImage<unsigned char>>(1, 1)));
    // A mesh fits the mesh output and is refused by the image output, which shows that the kind of
    // data decides and not merely its presence.
    Mesh mesh;
    SourceStream stream;
    LogWaiter log;
    EXPECT_TRUE(factory.isCompatible(IGTL::DeviceOutputImageData, &set));
    EXPECT_TRUE(factory.isCompatible(IGTL::DeviceOutputImageData, &single));
    EXPECT_FALSE(factory.isCompatible(IGTL::DeviceOutputImageData, &mesh));
    EXPECT_TRUE(factory.isCompatible(IGTL::DeviceOutputMeshData, &mesh));
    // Null is a permitted argument and simply not compatible.
    EXPECT_FALSE(factory.isCompatible(IGTL::DeviceOutputMeshData, nullptr));
    EXPECT_TRUE(factory.isCompatible(IGTL::DeviceOutputImageStream, &stream));
    // The accepted stream check just above must leave exactly one such line.
    EXPECT_EQ(log.count(2, "", "IgtlImageStreamOut is compatible"), 1u);
    // Input kinds take their data from the connection, so each of the six must refuse each of the
    // four host objects.
    for (const std::string& kind : kInputKinds)
        for (Data* data : std::vector<Data*>{&set, &single, &mesh, &stream})
            EXPECT_FALSE(factory.isCompatible(kind, data)) << kind;

    Link link;
    ASSERT_TRUE(link.ready());
    // TDATA is the second of the three tracking types, so a factory that took the first one
    // regardless would fail the igtlType check below.
    std::unique_ptr<IGTL::Device> tdata =
        factory.createDevice(IGTL::DeviceInputTrackingStream, &link.connection, "TDATA", "Tracker", Properties());
    ASSERT_TRUE(dynamic_cast<IGTL::IgtlTrackingStream*>(tdata.get()));
    EXPECT_EQ(tdata->igtlType(), "TDATA");
    // IMAGE is a valid type for other kinds but not for a tracking stream, so the pair is refused
    // and no device is made.
    EXPECT_FALSE(factory.createDevice(IGTL::DeviceInputTrackingStream, &link.connection, "IMAGE", "T", Properties()));
    // Here kind and type match; the missing connection alone has to stop the creation.
    EXPECT_FALSE(factory.createDevice(IGTL::DeviceInputImageStream, nullptr, "IMAGE", "T", Properties()));
}

TEST(IgtlConnectionIoAlgorithm, ParametersComputeAndOutput)
{
    IGTL::ConnectionIoAlgorithm algorithm;
    std::vector<std::string> keys;
    for (ParameterBase* parameter : algorithm.parameters())
        keys.push_back(parameter->name());
    // Names and order are both fixed by this comparison, including the lower-case spelling of the
    // last one.
    EXPECT_EQ(keys, (std::vector<std::string>{"Connection Name", "Host Name", "Port", "Is Server", "Crc Check",
                                              "reconnect"}));
    EXPECT_EQ(algorithm.p_connectionName.value(), "IGTLink Connection");
    EXPECT_EQ(algorithm.p_port.value(), 18944);
    EXPECT_TRUE(algorithm.p_isServer.value() && algorithm.p_crcCheck.value() && algorithm.p_reconnect.value());
    EXPECT_EQ(algorithm.ioMode(), 0);
    EXPECT_EQ(algorithm.ioFlags(), 8);

    Algorithm* created = nullptr;
    SharedImageSet set;
    // A connection needs no input, so a list with anything in it is refused. The out pointer must
    // stay null, as the next line checks.
    EXPECT_FALSE(IGTL::ConnectionIoAlgorithm::createCompatible(DataList{&set}, &created));
    EXPECT_EQ(created, nullptr);
    EXPECT_TRUE(IGTL::ConnectionIoAlgorithm::createCompatible(DataList{}, &created));
    // The algorithm is handed out as a raw pointer that belongs to the caller, so it is put under
    // a unique_ptr at once.
    std::unique_ptr<Algorithm> owned(created);
    EXPECT_TRUE(dynamic_cast<IGTL::ConnectionIoAlgorithm*>(created));

    // A server, then a second compute on the same port at once: the first is closed before the second listens.
    const int port = freePort();
    // One fixed port for both computes below, so the second can listen only if the first
    // connection has given the port up.
    algorithm.p_port.setValue(port);
    algorithm.p_connectionName.setValue("Server");
    algorithm.compute();
    EXPECT_EQ(algorithm.status(), 0);
    ASSERT_TRUE(waitForListen(port));
    // Nothing was taken out in between, so the algorithm still holds the first connection and has
    // to replace it.
    algorithm.compute();
    ASSERT_TRUE(waitForListen(port));
    OwningDataList output = algorithm.takeOutput();
    // Two computes but one output: the connection of the first run must not be handed over as
    // well.
    ASSERT_EQ(output.size(), 1u);
    auto* server = dynamic_cast<IGTL::Connection*>(output[0]);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->name(), "Server");
    // A server counts as a success as soon as it listens; no client has to connect for status 0.
    EXPECT_EQ(server->state(), IGTL::Connection::WaitingForClient);
    // Taking the output moves it to the caller, so a second call finds nothing.
    EXPECT_EQ(algorithm.takeOutput().size(), 0u);

    // A client to a port nobody serves: the compute fails, and the connection is handed over, not connected.
    IGTL::ConnectionIoAlgorithm client;
    client.p_isServer.setValue(false);
    client.p_port.setValue(freePort());
    client.compute();
    EXPECT_EQ(client.status(), Algorithm::Error);
    OwningDataList clientOutput = client.takeOutput();
    // An output can accompany an error, so a caller has to look at the status and not judge by
    // whether something was handed over.
    ASSERT_EQ(clientOutput.size(), 1u);
    EXPECT_EQ(static_cast<IGTL::Connection*>(clientOutput[0])->state(), IGTL::Connection::Disconnected);
}

TEST(IgtlCreateDataIoAlgorithm, CompatibilityAndConfiguration)
{
    // No call in this test opens the connection. The checks need it as an object to be found in a
    // list and compared by address.
    IGTL::Connection connection("C", "127.0.0.1", 1, false, true, false);
    SharedImageSet set;
    Mesh mesh;
    struct Case
    {
        const char* what;
        DataList data;
        bool compatible;
        Data* input;
    };
    // Accepted is one connection with at most one other object, in either order. Three objects are
    // refused even with a connection among them, and the last column is the object that must end
    // up as the input.
    const Case cases[] = {
        {"empty", DataList{}, false, nullptr},
        {"three", DataList{&connection, &set, &mesh}, false, nullptr},
        {"no connection", DataList{&set, &mesh}, false, nullptr},
        {"connection", DataList{&connection}, true, nullptr},
        {"connection, set", DataList{&connection, &set}, true, &set},
        {"set, connection", DataList{&set, &connection}, true, &set},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Algorithm* out = nullptr;
        EXPECT_EQ(CreateDataIoAlgorithm::createCompatible(c.data, &out), c.compatible);
        // Takes what createCompatible made, or null for a refused list, and frees it at the end of
        // each round.
        std::unique_ptr<Algorithm> owned(out);
        EXPECT_EQ(out != nullptr, c.compatible);
        if (auto* algorithm = dynamic_cast<CreateDataIoAlgorithm*>(out))
        {
            EXPECT_EQ(algorithm->connection(), &connection);
            EXPECT_EQ(algorithm->inputData(), c.input);
            // A new algorithm starts with status 1, which is also what a failed compute leaves
            // behind, so 1 alone does not tell whether compute has run.
            EXPECT_EQ(algorithm->status(), 1);
        }
        // The base class must refuse the same lists its subclass accepts, so it never competes for
        // a selection. As it makes nothing, a null out pointer is enough.
        EXPECT_FALSE(CreateDeviceAlgorithm::createCompatible(c.data, nullptr));
    }

    CreateDataIoAlgorithm algorithm(&connection, nullptr);
    algorithm.p_streamType.setValue(IGTL::DeviceInputImageData);
    algorithm.p_type.setValue("IMAGE");
    algorithm.p_deviceName.setValue("Img");
    algorithm.p_start.setValue(false);
    Properties saved;
    Properties stream("ignored");
    stream.setParam("x", 3);
    Properties withSub;
    withSub.addSubProperties("Stream Properties")->setParam("x", 3);
    // The properties hold just the sub-block and no parameter values, so the parameters set above
    // must keep theirs; the name Img and the cleared start flag are found again in the restored
    // copy.
    algorithm.configure(&withSub);
    algorithm.configuration(&saved);
    CreateDataIoAlgorithm restored(&connection, nullptr);
    restored.configure(&saved);
    Properties again;
    restored.configuration(&again);
    // Saving, loading into a fresh algorithm and saving again has to give equal properties, so a
    // value written but not read back, or the reverse, is noticed.
    EXPECT_EQ(again, saved);
    EXPECT_EQ(restored.p_deviceName.value(), "Img");
    EXPECT_FALSE(restored.p_start.value());
    ASSERT_TRUE(saved.subProperties("Stream Properties"));
    // Starts at 0 so that the 3 below can only have come from the saved block.
    int x = 0;
    EXPECT_TRUE(saved.subProperties("Stream Properties")->param("x", x));
    EXPECT_EQ(x, 3);

    // A copy has the stream properties and fresh parameters.
    CreateDataIoAlgorithm copy(static_cast<const CreateDeviceAlgorithm&>(algorithm));
    // The cast to the base class selects the constructor that takes a CreateDeviceAlgorithm and
    // not the copy constructor. That one leaves the parameters at their defaults, so the name is
    // empty although the source has Img.
    EXPECT_EQ(copy.p_deviceName.value(), "");
    Properties copied;
    copy.configuration(&copied);
    EXPECT_TRUE(copied.subProperties("Stream Properties")->param("x", x));
}

TEST(IgtlCreateDataIoAlgorithm, TheRoadsOfCompute)
{
    Link link;
    ASSERT_TRUE(link.ready());
    // One log serves the whole test, so the counts run on: two failures in the first block, and
    // the third in the second block makes 3.
    LogWaiter log;
    {
        SCOPED_TRACE("an unknown kind, and IMAGE for a tracking kind");
        CreateDataIoAlgorithm algorithm(&link.connection, nullptr);
        algorithm.p_streamType.setValue("No such kind");
        algorithm.p_type.setValue("IMAGE");
        algorithm.compute();
        EXPECT_EQ(algorithm.status(), 1);
        algorithm.p_streamType.setValue(IGTL::DeviceInputTrackingStream);
        // The type is still IMAGE from above. The kind is known this time, and the pair is what
        // gets refused.
        algorithm.compute();
        EXPECT_EQ(algorithm.status(), 1);
        EXPECT_EQ(algorithm.takeOutput().size(), 0u);
        EXPECT_EQ(log.count(4, "IgtLinkCreateStreamAlgorithm", "Could not create igtlink stream"), 2u);
    }
    {
        SCOPED_TRACE("no connection: no device");
        // An algorithm may be built without a connection; the lack of one shows only at compute,
        // with the same status and log line as a wrong kind.
        CreateDataIoAlgorithm algorithm(nullptr, nullptr);
        algorithm.p_streamType.setValue(IGTL::DeviceInputImageStream);
        algorithm.p_type.setValue("IMAGE");
        algorithm.compute();
        EXPECT_EQ(algorithm.status(), 1);
        EXPECT_EQ(algorithm.takeOutput().size(), 0u);
        EXPECT_EQ(log.count(4, "IgtLinkCreateStreamAlgorithm", "Could not create igtlink stream"), 3u);
    }
    {
        SCOPED_TRACE("an input image stream: started and handed out once");
        CreateDataIoAlgorithm algorithm(&link.connection, nullptr);
        algorithm.p_streamType.setValue(IGTL::DeviceInputImageStream);
        algorithm.p_type.setValue("IMAGE");
        algorithm.p_deviceName.setValue("Img");
        // Without an input object the algorithm offers the input kinds, in the factory's order.
        EXPECT_EQ(algorithm.getSupportedIgtlDevices(), kInputKinds);
        algorithm.compute();
        EXPECT_EQ(algorithm.status(), 0);
        OwningDataList output = algorithm.takeOutput();
        ASSERT_EQ(output.size(), 1u);
        auto* stream = dynamic_cast<IGTL::IgtlImageStream*>(output[0]);
        ASSERT_TRUE(stream);
        // The start parameter was left alone, so compute must return with the stream already
        // running, not merely created.
        EXPECT_EQ(stream->currentState(), Stream::Running);
        EXPECT_EQ(algorithm.takeOutput().size(), 0u);
    }
    {
        SCOPED_TRACE("an output image data kind with an image set: sent, nothing handed out");
        SharedImageSet set;
        set.add(sharedImage(7));
        CreateDataIoAlgorithm algorithm(&link.connection, &set);
        // With an input object the choice narrows to the kinds that accept it, and an image set
        // fits one.
        EXPECT_EQ(algorithm.getSupportedIgtlDevices(),
                  (std::vector<std::string>{IGTL::DeviceOutputImageData}));
        algorithm.p_streamType.setValue(IGTL::DeviceOutputImageData);
        algorithm.p_type.setValue("IMAGE");
        algorithm.p_deviceName.setValue("Sent");
        algorithm.compute();
        EXPECT_EQ(algorithm.status(), 0);
        // The image set already belongs to the host and the device has done its work by sending,
        // so there is nothing to add to the data model.
        EXPECT_EQ(algorithm.takeOutput().size(), 0u);
        std::optional<Bytes> frame = link.peer->readFrame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(headerName(*frame), "Sent");
        // Seven is the first pixel put into the set. It cannot be mistaken for the 0 that
        // firstPixel gives on a bad frame.
        EXPECT_EQ(firstPixel(*frame), 7);
    }
    {
        SCOPED_TRACE("an input data kind: waits until a real message, then hands out once");
        CreateDataIoAlgorithm algorithm(&link.connection, nullptr);
        algorithm.p_streamType.setValue(IGTL::DeviceInputImageData);
        algorithm.p_type.setValue("IMAGE");
        algorithm.p_deviceName.setValue("Img");
        int ready = 0;
        auto slot = algorithm.signalOutputReady.connect([&] { ++ready; });
        algorithm.compute();
        // A state of its own, neither success nor error. A caller must keep the algorithm alive in
        // it, because the output does not exist yet.
        EXPECT_EQ(algorithm.status(), CreateDeviceAlgorithm::WaitingForData);
        EXPECT_EQ(algorithm.takeOutput().size(), 0u);
        ASSERT_TRUE(link.peer->write(imageFrame("Img", 1)));
        // The second frame must reach the data object without announcing the output again.
        ASSERT_TRUE(link.peer->write(imageFrame("Img", 2)));
        ASSERT_TRUE(spinUntil([&] { return ready == 1; }));
        ASSERT_TRUE(drainGuiThread());
        EXPECT_EQ(algorithm.status(), 0);
        OwningDataList output = algorithm.takeOutput();
        ASSERT_EQ(output.size(), 1u);
        auto* data = dynamic_cast<IGTL::ImageData*>(output[0]);
        ASSERT_TRUE(data);
        // The object handed out goes on filling from the connection: two images have arrived,
        // while the ready count below is still 1.
        ASSERT_TRUE(spinUntil([&] { return data->size() == 2; }));
        EXPECT_EQ(ready, 1);
        // The slot writes to the local counter, which is destroyed before the algorithm, so the
        // link between them is cut first.
        slot->disconnect();
    }
    {
        SCOPED_TRACE("the names seen on the connection, by type");
        CreateDataIoAlgorithm algorithm(&link.connection, nullptr);
        EXPECT_EQ(algorithm.getConnectedDevices("TRANSFORM"), std::vector<std::string>{});
        // Created before the write, so that the message cannot be handled before anyone counts it.
        Handled handled(link.connection);
        ASSERT_TRUE(link.peer->write(transformFrame("Img", 1.0f)));
        ASSERT_TRUE(handled.event.waitForCount(1));
        EXPECT_EQ(algorithm.getConnectedDevices("TRANSFORM"), std::vector<std::string>{"Img"});
        // Names are kept per message type. Img was known as an IMAGE from the block above while
        // the TRANSFORM list was still empty, and the transform must not disturb the older entry.
        EXPECT_EQ(algorithm.getConnectedDevices("IMAGE"), std::vector<std::string>{"Img"});
    }
}

TEST(IgtlCreateDeviceController, FormAndChoosers)
{
    Link link;
    ASSERT_TRUE(link.ready());
    link.connection.setName("My Connection");
    Handled handled(link.connection);
    ASSERT_TRUE(link.peer->write(imageFrame("Seen", 1)));
    // The name chooser is filled from the devices already seen, so the frame has to be handled
    // before the panel is built.
    ASSERT_TRUE(handled.event.waitForCount(1));

    Panel panel(link.connection, nullptr, IGTL::DeviceInputImageStream, "IMAGE", "Never seen");
    ASSERT_TRUE(panel.controller);
    QWidget* form = panel.controller;
    EXPECT_EQ(form->windowTitle(), "Form");
    EXPECT_EQ(form->size(), QSize(400, 300));
    EXPECT_EQ(form->findChild<QLabel*>("connectionNameLabel")->text(), "My Connection");
    EXPECT_EQ(form->findChild<QLabel*>("label")->text(), "Igtl Data Type");
    EXPECT_EQ(panel.compute()->text(), "Compute");
    QStringList inputs;
    for (const std::string& kind : kInputKinds)
        inputs << QString::fromStdString(kind);
    EXPECT_EQ(panel.items("deviceTypeComboBox"), inputs);
    EXPECT_EQ(panel.items("IgtlDataTypeComboBox"), QStringList{"IMAGE"});
    // The algorithm's own device name is kept although no message carried it: it is added after
    // the seen names and is the one selected.
    EXPECT_EQ(panel.items("deviceNameComboBox"), (QStringList{"Seen", "Never seen"}));
    EXPECT_EQ(form->findChild<QComboBox*>("deviceNameComboBox")->currentText(), "Never seen");

    // Choosing a kind refills the types.
    form->findChild<QComboBox*>("deviceTypeComboBox")->setCurrentText(QString::fromStdString(IGTL::DeviceInputTrackingStream));
    // The box is not editable, so setCurrentText picks the matching entry, and that change has to
    // replace IMAGE with the three tracking types.
    EXPECT_EQ(panel.items("IgtlDataTypeComboBox"), (QStringList{"TRACKING_VLO", "TDATA", "TRANSFORM"}));
}

TEST(IgtlCreateDeviceController, ComputeRoads)
{
    Link link;
    ASSERT_TRUE(link.ready());
    LogWaiter log;
    {
        SCOPED_TRACE("an input stream enters the data model and the algorithm is removed");
        Panel panel(link.connection, nullptr, IGTL::DeviceInputImageStream, "IMAGE", "Img");
        panel.compute()->click();
        // The removal may come after the click has returned, hence the wait. From here on
        // panel.algorithm may point to a deleted object and is used for its address alone.
        ASSERT_TRUE(spinUntil([&] { return !owns(panel.window, panel.algorithm); }));
        ASSERT_EQ(panel.window.dataModel().items().size(), 1u);
        // The stream now belongs to the data model and must outlive the algorithm that made it.
        EXPECT_TRUE(dynamic_cast<IGTL::IgtlImageStream*>(panel.window.dataModel().items()[0]));
        EXPECT_TRUE(panel.window.algorithms().empty());
    }
    {
        SCOPED_TRACE("an unknown combination: the error line and the removal, nothing added");
        Panel panel(link.connection, nullptr, IGTL::DeviceInputImageStream, "IMAGE", "Img");
        // A box that is not editable ignores text that is not among its entries. Making it
        // editable is what lets TDATA through to an image stream kind.
        panel.controller->findChild<QComboBox*>("IgtlDataTypeComboBox")->setEditable(true);
        panel.controller->findChild<QComboBox*>("IgtlDataTypeComboBox")->setCurrentText("TDATA");
        panel.compute()->click();
        // A failed compute ends in the same removal as a successful one, so the algorithm does not
        // stay behind in the window.
        ASSERT_TRUE(spinUntil([&] { return !owns(panel.window, panel.algorithm); }));
        EXPECT_EQ(log.count(4, "", "Failed to compute algorithm: IGTLinkCreateDeviceAlgorithm"), 1u);
        EXPECT_TRUE(panel.window.dataModel().items().empty());
    }
    {
        SCOPED_TRACE("an out-stream fed from the selected stream through a forwarder the window owns");
        // Declared before the panel, so it is destroyed after the window and the forwarder that
        // listens to it.
        SourceStream source;
        Panel panel(link.connection, &source, IGTL::DeviceOutputImageStream, "IMAGE", "Out");
        EXPECT_EQ(panel.items("deviceTypeComboBox"), QStringList{QString::fromStdString(IGTL::DeviceOutputImageStream)});
        panel.compute()->click();
        ASSERT_TRUE(spinUntil([&] { return !owns(panel.window, panel.algorithm); }));
        // Just the new out-stream: the source was never added to the model, and compute must not
        // add it.
        ASSERT_EQ(panel.window.dataModel().items().size(), 1u);
        EXPECT_TRUE(dynamic_cast<IGTL::IgtlImageOutStream*>(panel.window.dataModel().items()[0]));
        // The creation algorithm is gone and the forwarder has taken its place as the window's one
        // algorithm.
        ASSERT_EQ(panel.window.algorithms().size(), 1u);
        auto* forwarder = dynamic_cast<StreamForwarder*>(panel.window.algorithms()[0].get());
        ASSERT_TRUE(forwarder);
        EXPECT_TRUE(forwarder->isAttached());
        // The value travels from the source through the forwarder into the out-stream and over the
        // link, so 42 at the peer proves the whole chain.
        source.push(42);
        std::optional<Bytes> frame = link.peer->readFrame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(headerName(*frame), "Out");
        EXPECT_EQ(firstPixel(*frame), 42);
        // The forwarder goes before the streams it joins.
        panel.window.closeAlgorithm(forwarder, true, true, true);
        ASSERT_TRUE(spinUntil([&] { return panel.window.algorithms().empty(); }));
    }
    {
        SCOPED_TRACE("an input data kind hides the form until the first message, removed only afterwards");
        Panel panel(link.connection, nullptr, IGTL::DeviceInputImageData, "IMAGE", "Img");
        // The form must be visible first, or the check that the click hides it would pass without
        // proving anything.
        panel.controller->show();
        panel.compute()->click();
        // Checked straight after the click with no waiting: the form is hidden within the click
        // itself.
        EXPECT_FALSE(panel.controller->isVisible());
        EXPECT_EQ(panel.algorithm->status(), CreateDeviceAlgorithm::WaitingForData);
        ASSERT_TRUE(drainGuiThread());
        // After the pending events have run the algorithm must still be there, since removing it
        // now would lose the data that is yet to arrive.
        EXPECT_TRUE(owns(panel.window, panel.algorithm));
        ASSERT_TRUE(link.peer->write(imageFrame("Img", 5)));
        // The first message completes the wait: the image data enters the model and the algorithm
        // is removed.
        ASSERT_TRUE(spinUntil([&] { return !owns(panel.window, panel.algorithm); }));
        ASSERT_EQ(panel.window.dataModel().items().size(), 1u);
        EXPECT_TRUE(dynamic_cast<IGTL::ImageData*>(panel.window.dataModel().items()[0]));
        EXPECT_EQ(log.count(2, "", "data received even from slot"), 1u);
    }
}

TEST(IgtlCreateDeviceController, RegisteredIdsAndControllerRows)
{
    IGTL::Connection connection("C", "127.0.0.1", 1, false, true, false);
    // The lookup goes by the exact id text, and the list must suit the algorithm: this one needs a
    // connection, while the other below takes an empty list.
    std::unique_ptr<Algorithm> create =
        FactoryRegistry::get().instantiateAlgorithm("Stream.IgtlCreateDataIo", DataList{&connection});
    ASSERT_TRUE(dynamic_cast<CreateDataIoAlgorithm*>(create.get()));
    std::unique_ptr<Algorithm> io = FactoryRegistry::get().instantiateAlgorithm("Stream.IgtlConnectionIo", DataList{});
    ASSERT_TRUE(dynamic_cast<IGTL::ConnectionIoAlgorithm*>(io.get()));
    // Declared after the two algorithms, so the controllers are destroyed while the algorithms
    // they were made for still exist.
    std::unique_ptr<AlgorithmController> forCreate;
    std::unique_ptr<AlgorithmController> forIo;
    for (AlgorithmControllerFactory* factory : FactoryRegistry::get().getAlgorithmControllerFactories())
    {
        // The first factory that answers with a controller wins and the later ones are not asked,
        // so the order of registration decides which controller an algorithm gets.
        if (!forCreate)
            forCreate.reset(factory->create(create.get()));
        if (!forIo)
            forIo.reset(factory->create(io.get()));
    }
    EXPECT_TRUE(dynamic_cast<IGTL::CreateDeviceController*>(forCreate.get()));
    // The connection algorithm has no form of its own and must end up with the default controller.
    EXPECT_TRUE(dynamic_cast<DefaultAlgorithmController*>(forIo.get()));
}

int main(int argc, char** argv)
{
    // Has to exist before the first widget is made, and it takes Qt's own options out of the
    // arguments before the test library reads them.
    QApplication app(argc, argv);
    QTemporaryDir settings;
    // Settings go to a temporary directory before the plug-in starts, so a run neither reads nor
    // changes the user's own.
    GlobalSettings::setLocation(settings.path().toStdString());
    StreamPlugin plugin;
    // Registers the device kinds, algorithms and controller factories that the tests look up, so
    // it has to run before them.
    plugin.init();
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    GlobalSettings::setLocation("");
    return result;
}
