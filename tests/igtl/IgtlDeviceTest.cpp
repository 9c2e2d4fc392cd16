// Devices, their binding to a connection and the device factory; device lifetimes against live dispatch.
#include "Stream/igtl/Device.h"

#include "IgtlTestSupport.h"
#include "Stream/igtl/DataDevice.h"
#include "Stream/igtl/DeviceFactory.h"
#include "Stream/igtl/SupportedDeviceTypes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace Veltrano;
using namespace Veltrano::Testing;
using IGTL::Connection;
using IGTL::Device;

namespace
{
    // An input device that counts the messages of its name; its handler touches its own members, so a handler
    // that outlives the device is a use after free.
    class CountingDevice : public Device
    {
    public:
        // The name goes both to the Device part and to m_name. Of the two listed types only
        // TRANSFORM is also the device's own type; TRACKING_VLO is merely accepted as compatible.
        CountingDevice(Connection* connection, const std::string& deviceName)
            : Device(connection, deviceName, "TRANSFORM", {"TRANSFORM", "TRACKING_VLO"}), m_name(deviceName)
        {
            // Without a binding there is nothing to attach to. The lambda captures this, so it
            // must be removed before the object's own members are destroyed.
            if (m_impl)
                m_impl->addCallback([this](const IGTL::ParsedMessage& message) { return handle(message); });
        }
        // The copied binding carries the other device's handler; this device installs its own in its place.
        CountingDevice(const CountingDevice& other) : Device(other), m_name(other.m_name)
        {
            if (m_impl)
                addCallbackAgain();
        }
        // The binding has to go here, not in the base destructor: m_count and m_name are destroyed
        // before the Device part, and a handler running in between would touch dead members.
        ~CountingDevice() override { resetConnection(); }

        // Matches on the device name alone, so a message of any type counts if the name fits. A
        // message for another name returns false and leaves the count unchanged.
        bool handle(const IGTL::ParsedMessage& message)
        {
            if (message.deviceName != m_name)
                return false;
            ++m_count;
            return true;
        }
        // Installs the same handler as the constructor. It does not check m_impl, so the caller
        // must make sure the device has a binding.
        bool addCallbackAgain()
        {
            return m_impl->addCallback([this](const IGTL::ParsedMessage& message) { return handle(message); });
        }
        // Without a binding this gives false before sendMessage is reached.
        bool send(igtl::MessageBase& message) { return m_impl && m_impl->sendMessage(message); }
        int count() const { return m_count.load(); }

    private:
        // Apart from the Device part, which a test moves away.
        const std::string m_name;
        // Atomic because the handler raises it during dispatch while the test thread reads it
        // through count().
        std::atomic<int> m_count{0};
    };

    // The parameters are captured by value because the lambdas are kept by the factory and called
    // long after this function has returned.
    IGTL::DeviceBlueprint blueprint(const std::string& name, Device::IO io, std::vector<std::string> types)
    {
        IGTL::DeviceBlueprint blueprint;
        blueprint.name = name;
        blueprint.deviceCreationProperties = [](const std::string& kind) { return Properties(kind); };
        // Ignores the kind and the properties and never returns null, so a null result from the
        // factory's createDevice comes from the factory's own checks.
        blueprint.createDevice = [](Connection* connection, const std::string&, const std::string& deviceName,
                                    const Properties&) -> std::unique_ptr<Device> {
            return std::make_unique<CountingDevice>(connection, deviceName);
        };
        blueprint.supportedIgtlTypes = [types] { return types; };
        blueprint.ioConfiguration = [io] { return io; };
        blueprint.isCompatible = [](Data* data) { return data != nullptr; };
        return blueprint;
    }

    // A client connection to a raw server, reopened on demand.
    struct Link
    {
        // Relies on the member order: the server must exist before its port is read, and the
        // connection before the collector attaches to it.
        Link() : connection("Devices", "127.0.0.1", server.port(), false, true, false), collector(connection) {}
        // Waits for the close to finish while all members are still alive; they are then destroyed
        // in reverse order, the server last.
        ~Link() { resolved(connection.closeAsync()); }
        // Can be called again after a close. Each call replaces the peer with the newly accepted
        // one, so a peer from before a reopen must not be used any longer.
        bool open()
        {
            if (!resolved(connection.openAsync()))
                return false;
            peer = server.accept();
            return peer && connection.isConnected();
        }

        RawServer server;
        Connection connection;
        Collector collector;
        std::optional<RawPeer> peer;
    };
}

TEST(IgtlDeviceFactory, Table)
{
    IGTL::DeviceFactory& factory = IGTL::DeviceFactory::getInstance();
    // The factory is a shared instance that may already hold blueprints, so later checks compare
    // against this size and look only at the last three names.
    const size_t before = factory.supportedIgtlDevices().size();
    EXPECT_FALSE(factory.registerBlueprint(blueprint("Test Input", Device::Input, {"TRANSFORM"})));
    EXPECT_FALSE(factory.registerBlueprint(blueprint("Test Output", Device::Output, {"IMAGE"})));
    // The same name again: listed twice, the later blueprint kept.
    EXPECT_TRUE(factory.registerBlueprint(blueprint("Test Input", Device::Input, {"TRANSFORM", "TDATA"})));
    const std::vector<std::string> names = factory.supportedIgtlDevices();
    ASSERT_EQ(names.size(), before + 3);
    EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
              (std::vector<std::string>{"Test Input", "Test Output", "Test Input"}));
    EXPECT_EQ(IGTL::SupportedDeviceTypes::listSupported(), names);
    EXPECT_EQ(factory.supportedIgtlTypes("Test Input"), (std::vector<std::string>{"TRANSFORM", "TDATA"}));
    const std::vector<std::string> inputs = factory.supportedIgtlDevices(Device::Input);
    EXPECT_EQ(std::count(inputs.begin(), inputs.end(), "Test Input"), 2);
    EXPECT_EQ(std::count(inputs.begin(), inputs.end(), "Test Output"), 0);

    EXPECT_EQ(factory.ioConfiguration("Test Output"), Device::Output);
    EXPECT_EQ(factory.ioConfiguration("No Such Kind"), 3);
    EXPECT_TRUE(factory.supportedIgtlTypes("No Such Kind").empty());
    EXPECT_FALSE(factory.deviceCreationProperties("No Such Kind"));
    EXPECT_FALSE(factory.isCompatible("No Such Kind", nullptr));
    ASSERT_TRUE(factory.deviceCreationProperties("Test Output"));
    EXPECT_EQ(factory.deviceCreationProperties("Test Output")->name(), "Test Output");

    // A never-opened connection: devices bind to it all the same.
    Connection connection("Never", "127.0.0.1", 1, false, true, false);
    // Refused by type: the blueprint lists only IMAGE for this kind, not POLYDATA.
    EXPECT_FALSE(factory.createDevice("Test Output", &connection, "POLYDATA", "Dev", Properties()));
    EXPECT_FALSE(factory.createDevice("No Such Kind", &connection, "TRANSFORM", "Dev", Properties()));
    // TDATA appears only in the second "Test Input" blueprint, so success here shows that the
    // later one is used.
    std::unique_ptr<Device> device = factory.createDevice("Test Input", &connection, "TDATA", "Dev", Properties());
    ASSERT_TRUE(device);
    EXPECT_TRUE(device->isConnected());
    // Answered from the types CountingDevice passes to its base, not from the blueprint, which
    // does not list TRACKING_VLO.
    EXPECT_TRUE(device->isCompatible("TRACKING_VLO"));
    EXPECT_FALSE(device->isCompatible("IMAGE"));
    EXPECT_EQ(connection.filters().size(), 1u);
    device->resetConnection();
    EXPECT_FALSE(device->isConnected());
    EXPECT_TRUE(connection.filters().empty());
}

TEST(IgtlDevice, ANeverOpenedConnectionsDestructionUnbindsItsDevices)
{
    auto connection = std::make_unique<Connection>("Never", "127.0.0.1", 1, false, true, false);
    CountingDevice device(connection.get(), "Dev");
    CountingDevice copy(device);
    EXPECT_TRUE(copy.isConnected());
    // The copy has a binding of its own, hence one filter for each device.
    EXPECT_EQ(connection->filters().size(), 2u);
    // The connection goes first on purpose; both devices outlive it and still run resetConnection
    // in their destructors afterwards.
    connection.reset();
    EXPECT_FALSE(device.isConnected());
    EXPECT_FALSE(copy.isConnected());
    igtl::TransformMessage::Pointer message = igtl::TransformMessage::New();
    EXPECT_FALSE(device.send(*message));
}

TEST(IgtlDevice, AClosedConnectionStopsSendingButStillDeliversAfterReopening)
{
    Link link;
    ASSERT_TRUE(link.open());
    CountingDevice device(&link.connection, "Probe");
    igtl::TransformMessage::Pointer message = igtl::TransformMessage::New();
    message->SetDeviceName("Probe");
    EXPECT_TRUE(device.send(*message));
    EXPECT_TRUE(link.peer->readFrame());

    ASSERT_TRUE(resolved(link.connection.closeAsync()));
    EXPECT_FALSE(device.isConnected());
    EXPECT_FALSE(device.send(*message));
    ASSERT_TRUE(link.open());
    Collector after(link.connection);  // its slot runs after the device's
    ASSERT_TRUE(link.peer->write(transformFrame("Probe", 1.0f)));
    ASSERT_TRUE(after.waitForCount(1));
    EXPECT_EQ(device.count(), 1);
    // Reopening restores delivery but not sending: the same device has just counted a message, yet
    // still refuses to send.
    EXPECT_FALSE(device.send(*message));
}

// A device destroyed after its connection's stream closed leaves no slot behind for the reopened connection.
TEST(IgtlDevice, DestroyedAfterCloseNoSlotRunsOnReopen)
{
    Link link;
    ASSERT_TRUE(link.open());
    auto device = std::make_unique<CountingDevice>(&link.connection, "Probe");
    ASSERT_TRUE(resolved(link.connection.closeAsync()));
    device.reset();
    ASSERT_TRUE(link.open());
    ASSERT_TRUE(link.peer->write(transformFrame("Probe", 1.0f)));
    ASSERT_TRUE(link.collector.waitForCount(1));
    // Only the collector's slot is still connected.
    EXPECT_EQ(link.connection.signalMessageReceived.disconnect(static_cast<const SignalReceiver*>(nullptr)), 1);
}

TEST(IgtlDevice, ACallbackAddedTwiceRunsOncePerMessage)
{
    Link link;
    ASSERT_TRUE(link.open());
    CountingDevice device(&link.connection, "Probe");
    // The constructor has already installed this handler. If the second call added another, the
    // two messages below would give a count of 4 instead of 2.
    ASSERT_TRUE(device.addCallbackAgain());
    Collector after(link.connection);
    ASSERT_TRUE(link.peer->write(concat({transformFrame("Probe", 1.0f), transformFrame("Probe", 2.0f)})));
    ASSERT_TRUE(after.waitForCount(2));
    EXPECT_EQ(device.count(), 2);
}

TEST(IgtlDevice, CopiesAndMovesKeepOneWorkingBindingEach)
{
    Link link;
    ASSERT_TRUE(link.open());
    CountingDevice original(&link.connection, "Probe");
    CountingDevice copy(original);
    // The cast moves the Device part only. The handler still points at copy, whose m_name and
    // m_count stay intact, so copy must outlive moved; declaring moved later ensures that, as
    // locals are destroyed in reverse order.
    Device moved(std::move(static_cast<Device&>(copy)));
    EXPECT_FALSE(copy.isConnected());
    EXPECT_TRUE(moved.isConnected());
    // Attached after the devices, so once it has seen the message their handlers have already run
    // and the counts can be read.
    Collector after(link.connection);
    ASSERT_TRUE(link.peer->write(transformFrame("Probe", 1.0f)));
    ASSERT_TRUE(after.waitForCount(1));
    // The copy's handler (bound to `copy`, moved into `moved`) and the original's each ran once.
    EXPECT_EQ(original.count(), 1);
    EXPECT_EQ(copy.count(), 1);
    ASSERT_TRUE(resolved(link.connection.closeAsync()));
    EXPECT_FALSE(moved.isConnected());
    EXPECT_FALSE(original.isConnected());
}

// Devices come and go on another thread while the receiver dispatches about a thousand messages a second.
TEST(IgtlDevice, DevicesDestroyedOnAnotherThreadDuringDispatch)
{
    Link link;
    ASSERT_TRUE(link.open());
    std::atomic<bool> sending{true};
    auto peer = std::async(std::launch::async, [&] {
        int sent = 0;
        const Bytes frame = transformFrame("Probe", 1.0f);
        // A failed write ends the loop early. The flag is cleared either way, so the main loop
        // cannot spin forever, and the short count then fails the check on 1000.
        for (; sent < 1000 && link.peer->write(frame); ++sent)
            // Pacing, not synchronisation: about a thousand messages a second.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sending = false;
        return sent;
    });
    int cycles = 0;
    while (sending.load())
    {
        // Made here, copied, and destroyed on a thread of its own while the receiver may be in its handler.
        auto device = std::make_unique<CountingDevice>(&link.connection, "Probe");
        // Lives until the end of the iteration and is destroyed on this thread, so one binding
        // stays active while the other is torn down elsewhere.
        CountingDevice other(*device);
        // Joined at once, so the references captured by the lambda stay valid and each cycle ends
        // with both devices gone.
        std::thread([&] { device.reset(); }).join();
        ++cycles;
    }
    EXPECT_EQ(peer.get(), 1000);
    ASSERT_TRUE(link.collector.waitForCount(1000));
    // Guards against an empty pass, where sending finished before any device was made.
    EXPECT_GT(cycles, 0);
    EXPECT_EQ(link.connection.signalMessageReceived.disconnect(static_cast<const SignalReceiver*>(nullptr)), 1);
    EXPECT_TRUE(link.connection.filters().empty());
}

TEST(IgtlDataDevice, KeepsItsFlagAndForwardsToTheBinding)
{
    // Gives sendData a trivial body so that the class can be instantiated, and exposes m_flag for
    // the check below.
    class Sink : public IGTL::DataDevice
    {
    public:
        explicit Sink(Connection& connection) : DataDevice(connection, "Data", "IMAGE", {"IMAGE"}, false) {}
        ~Sink() override { resetConnection(); }
        bool sendData(Data*) override { return false; }
        bool flag() const { return m_flag; }
    };
    Connection connection("Never", "127.0.0.1", 1, false, true, false);
    Sink sink(connection);
    EXPECT_FALSE(sink.flag());
    EXPECT_TRUE(sink.isConnected());
    EXPECT_EQ(sink.signalDataReceived.numEntries(), 0u);
}
