// Questions about the local machine's IPv4 addresses, offered to other plug-ins. All are reentrant, keep no
// state and may be called from any thread.
#pragma once

#include <string>
#include <vector>

namespace Veltrano::Network
{
    // Whether `address` (dotted IPv4) lies in `subnet` ("a.b.c.d/prefix", prefix 0 to 32): the first
    // prefix bits of both agree; prefix 0 matches every address. A text either parser rejects logs the
    // parse error (level 4, "Network.isAddressInSubnet") and answers false.
    bool isAddressInSubnet(const std::string& address, const std::string& subnet);

    // The local address the system would use for traffic to the public internet. Sends nothing: a UDP
    // connect only picks the route. Raises the I/O library's system error when there is no route; logs
    // nothing.
    std::string getPrimaryIPAddress();

    // The IPv4 addresses of the machine's interfaces in enumeration order, duplicates kept, no 127.x; with
    // `includeLoopback` the loopback address text comes first. On a failure on the way the list so far is
    // answered: an interface enumeration failure is printed to stderr, any other error logged (level 4,
    // "Network.getHostIPAddresses").
    std::vector<std::string> getHostIPAddresses(bool includeLoopback);
}
