// The six registered message classes.
#include "Stream/igtl/TypeFactory.h"

#include "Host/core/Log.h"
#include "Stream/igtl/Names.h"
#include "Stream/igtl/ReceivedPolyDataMessage.h"
#include "Stream/igtl/TrackingMessage.h"

#include <igtlImageMessage.h>
#include <igtlObjectFactoryBase.h>
#include <igtlSensorMessage.h>
#include <igtlTrackingDataMessage.h>
#include <igtlTransformMessage.h>

namespace Veltrano::IGTL
{
    namespace
    {
        // Every New of the library consults its object-factory registry, which the library builds on first use
        // without a lock: two threads creating their first messages together each build one, and one is lost
        // (or the list is corrupted). Building it while the library loads, before any of our threads exists,
        // leaves only reads for later.
        [[maybe_unused]] const bool kObjectFactoryBuilt = (igtl::ObjectFactoryBase::CreateInstance(""), true);
    }

    TypeFactory& TypeFactory::getInstance()
    {
        static TypeFactory instance;
        return instance;
    }

    TypeFactory::TypeFactory()
    {
        registerIgtlType<igtl::SensorMessage, true>(TypeSensor);
        registerIgtlType<igtl::ImageMessage, true>(TypeImage);
        registerIgtlType<TrackingMessage, true>(TypeTrackingVlo);
        registerIgtlType<igtl::TransformMessage, true>(TypeTransform);
        registerIgtlType<igtl::TrackingDataMessage, true>(TypeTrackingData);
        registerIgtlType<ReceivedPolyDataMessage, true>(TypePolyData);
    }

    void TypeFactory::addCreator(const std::string& typeName, Creator creator)
    {
        if (m_creators.count(typeName))
        {
            VELTRANO_LOG(4, "", "The selected IGTLINK type was already registered");
            return;
        }
        m_creators.emplace(typeName, std::move(creator));
        m_typeNames.push_back(typeName);
    }

    const TypeFactory::Creator* TypeFactory::creator(const std::string& typeName) const
    {
        const auto found = m_creators.find(typeName);
        return found == m_creators.end() ? nullptr : &found->second;
    }

    igtl::MessageBase::Pointer TypeFactory::create(const std::string& typeName) const
    {
        const Creator* make = creator(typeName);
        return make ? (*make)() : igtl::MessageBase::Pointer();
    }

    std::vector<std::string> TypeFactory::supportedIgtlTypes() const
    {
        return m_typeNames;
    }
}
