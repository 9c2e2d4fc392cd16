// The device creation algorithms.
#include "Stream/igtl/CreateDeviceAlgorithm.h"

#include "Host/config/ValueCheck.h"
#include "Host/core/Log.h"
#include "Stream/igtl/Connection.h"
#include "Stream/igtl/DeviceFactory.h"

namespace Veltrano::IGTL
{
    namespace
    {
        const char* const kStreamProperties = "Stream Properties";

        // A kind for which the factory has no creation properties yields an empty set instead of
        // an error.
        Properties creationProperties(const std::string& kind)
        {
            std::optional<Properties> properties = DeviceFactory::getInstance().deviceCreationProperties(kind);
            return properties ? *properties : Properties();
        }
    }

    // The stream properties start from those of the stream type set at construction. Status 1
    // holds until a derived compute reports something better.
    CreateDeviceAlgorithm::CreateDeviceAlgorithm(Connection* connection, Data* inputData)
        : m_streamProperties(creationProperties(p_streamType.value())), m_connection(connection), m_inputData(inputData)
    {
        setStatus(1);
    }

    // The stream properties, connection and input data come from `other`. Parameter values, a
    // created device and its watching slot do not: the copy starts with default parameters and no
    // device.
    CreateDeviceAlgorithm::CreateDeviceAlgorithm(const CreateDeviceAlgorithm& other)
        : Algorithm(), m_streamProperties(other.m_streamProperties), m_connection(other.m_connection),
          m_inputData(other.m_inputData)
    {
        setStatus(1);
    }

    CreateDeviceAlgorithm& CreateDeviceAlgorithm::operator=(const CreateDeviceAlgorithm& other)
    {
        // Without this check a self-assignment would reset the object's own parameters.
        if (this == &other)
            return *this;
        // The parameters go back to their defaults; the values set in `other` are not taken over.
        for (ParameterBase* parameter : parameters())
            parameter->setToDefault();
        m_connection = other.m_connection;
        m_inputData = other.m_inputData;
        m_streamProperties = other.m_streamProperties;
        return *this;
    }

    // A device that `other` created changes hands, which leaves `other` without one; the
    // parameters start at their defaults.
    CreateDeviceAlgorithm::CreateDeviceAlgorithm(CreateDeviceAlgorithm&& other) noexcept
        : Algorithm(), m_device(std::move(other.m_device)), m_connection(other.m_connection),
          m_inputData(other.m_inputData)
    {
        setStatus(1);
    }

    CreateDeviceAlgorithm& CreateDeviceAlgorithm::operator=(CreateDeviceAlgorithm&& other) noexcept
    {
        if (this == &other)
            return *this;
        for (ParameterBase* parameter : parameters())
            parameter->setToDefault();
        m_connection = other.m_connection;
        m_inputData = other.m_inputData;
        // A device held here before is destroyed by this assignment.
        m_device = std::move(other.m_device);
        return *this;
    }

    // Runs before the members are destroyed, so the slot is cut while the device still exists.
    // After a CreateDataIoAlgorithm the handle is already empty.
    CreateDeviceAlgorithm::~CreateDeviceAlgorithm()
    {
        if (m_dataConnection)
            m_dataConnection->disconnect();
    }

    void CreateDeviceAlgorithm::configure(const Properties* record)
    {
        Algorithm::configure(record);
        if (!record)
            return;
        // The stream's settings change where the record gives them; those it does not give stay.
        if (const Properties* sub = record->subProperties(kStreamProperties))
            m_streamProperties.copyFrom(*sub);
    }

    void CreateDeviceAlgorithm::configuration(Properties* record) const
    {
        if (!record)
            return;
        Algorithm::configuration(record);
        // Works on a copy because the method is const and the record needs the sub-record's name,
        // the one configure looks it up by.
        Properties sub = m_streamProperties;
        sub.setName(kStreamProperties);
        record->addSubProperties(sub);
    }

    void CreateDeviceAlgorithm::declaration(Properties* schema) const
    {
        if (!schema)
            return;
        Algorithm::declaration(schema);
        // Which keys belong here depends on the stream type, so the sub-record is marked as having
        // unchecked keys instead of listing them.
        if (Properties* sub = schema->subProperties(kStreamProperties, true))
            sub->setAttribute(ValueCheck::kUncheckedKeys, "true");
    }

    // Makes the device and stops there: the status stays 1 even on success, and the derived
    // compute decides what happens to the device and sets the final status.
    void CreateDeviceAlgorithm::compute()
    {
        setStatus(1);
        // A device waiting from an earlier run is replaced: its handler goes first.
        if (m_dataConnection)
        {
            m_dataConnection->disconnect();
            m_dataConnection.reset();
        }
        // The new device is created before the assignment destroys the earlier one, so both exist
        // for a moment. On failure m_device is empty and the earlier device is gone as well.
        m_device = DeviceFactory::getInstance().createDevice(p_streamType.value(), m_connection, p_type.value(),
                                                             p_deviceName.value(), m_streamProperties);
        if (!m_device)
            VELTRANO_LOG(4, "IgtLinkCreateStreamAlgorithm", "Could not create igtlink stream");
    }

    // The base keeps its device; CreateDataIoAlgorithm overrides this to hand it out.
    OwningDataList CreateDeviceAlgorithm::takeOutput() { return OwningDataList(); }

    // Refuses every list and leaves the slot untouched, so this class is not offered by itself.
    bool CreateDeviceAlgorithm::createCompatible(const DataList&, Algorithm**) { return false; }

    std::vector<std::string> CreateDeviceAlgorithm::getSupportedIgtlTypes(const std::string& kind)
    {
        return DeviceFactory::getInstance().supportedIgtlTypes(kind);
    }

    // Without input data the answer is the kinds that receive; with it, those sending kinds that
    // the factory finds compatible with that data.
    std::vector<std::string> CreateDeviceAlgorithm::getSupportedIgtlDevices() const
    {
        const DeviceFactory& factory = DeviceFactory::getInstance();
        if (!m_inputData)
            return factory.supportedIgtlDevices(Device::Input);
        std::vector<std::string> result;
        for (const std::string& kind : factory.supportedIgtlDevices(Device::Output))
            if (factory.isCompatible(kind, m_inputData))
                result.push_back(kind);
        return result;
    }

    std::vector<std::string> CreateDeviceAlgorithm::getSupportedIglDevices() const { return getSupportedIgtlDevices(); }

    // Works on the copy that the connection returns, so messages arriving meanwhile do not disturb
    // the loop. The pairs come from a set, so the names are sorted and free of duplicates: (IMAGE,
    // A), (IMAGE, B) and (STATUS, A) give A and B for IMAGE. Without a connection the list is
    // empty.
    std::vector<std::string> CreateDeviceAlgorithm::getConnectedDevices(const std::string& igtlType) const
    {
        std::vector<std::string> names;
        if (!m_connection)
            return names;
        for (const auto& [type, name] : m_connection->getConnectedDevices())
            if (type == igtlType)
                names.push_back(name);
        return names;
    }
}
