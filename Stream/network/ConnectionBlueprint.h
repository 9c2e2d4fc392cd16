// One entry of the connection factory: a protocol name, the settings of that protocol with their defaults,
// and a creator that makes and starts a connection from such settings. Each transport hands out its own
// entry through its static blueprint(); other plug-ins may build entries of their own.
// A creator runs on its caller's thread and may block for up to its connection time-out; a transport
// constructor's exception passes out of it unchanged. A creator answers null for settings it refuses.
#pragma once

#include "Stream/network/TypedConnectionBase.h"

#include "Host/config/Properties.h"

#include <functional>
#include <memory>
#include <string>

namespace Veltrano::Network
{
    template <typename T>
    struct ConnectionBlueprint
    {
        using Creator = std::function<std::unique_ptr<TypedConnectionBase<T>>(const Properties&)>;

        // The name the factory lists it under ("TCP Socket Client", ...).
        std::string name;
        // The settings and their defaults, as a user would fill them in.
        std::function<Properties()> connectionProperties;
        // Makes the connection from a record shaped like connectionProperties(); the caller owns it.
        Creator createConnection;
    };
}
