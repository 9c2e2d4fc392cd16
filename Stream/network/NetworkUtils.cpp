/*
 * Answers questions about IPv4 addresses: whether one lies in a subnet, which local address the
 * system uses towards a target, and which addresses the interfaces carry. Nothing is kept between
 * calls. The subnet test and the listing catch exceptions and log them, whereas
 * getPrimaryIPAddress() lets those of localAddressTowards() reach its caller.
 */
#include "Stream/network/NetworkUtils.h"
#include "Stream/network/NetworkUtils_p.h"

#include "Host/core/Log.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <exception>

namespace Veltrano::Network
{
    namespace asio = boost::asio;

    namespace
    {
        // A well-known public name server; any routable public address picks the same route.
        const char* const publicTarget = "8.8.8.8";
        const unsigned short dnsPort = 53;

        struct IfAddrsDeleter
        {
            // Frees every entry of the list at once, so single entries must not be released.
            void operator()(ifaddrs* list) const { freeifaddrs(list); }
        };
    }

    bool isAddressInSubnet(const std::string& address, const std::string& subnet)
    {
        try
        {
            const asio::ip::address_v4 parsedAddress = asio::ip::make_address_v4(address);
            const asio::ip::network_v4 network = asio::ip::make_network_v4(subnet);
            const unsigned short prefix = network.prefix_length();
            // A /0 network contains every IPv4 address. Returning here also avoids a shift by 32,
            // which is undefined for a 32-bit integer.
            if (prefix == 0)
                return true;
            // Only the prefix counts: the host bits of either side are shifted out.
            const unsigned int shift = 32u - prefix;
            return (parsedAddress.to_uint() >> shift) == (network.address().to_uint() >> shift);
        }
        catch (const std::exception& e)
        {
            VELTRANO_LOG(4, "Network.isAddressInSubnet", "Error parsing address or subnet: " << e.what());
            return false;
        }
    }

    std::string Detail::localAddressTowards(const std::string& target, unsigned short port)
    {
        asio::io_context context;
        asio::ip::udp::socket socket(context);
        // Connecting a UDP socket sends no packet. It makes the system pick a route and bind the
        // matching local address, which is read back below; without a route it throws.
        socket.connect(asio::ip::udp::endpoint(asio::ip::make_address(target), port));
        return socket.local_endpoint().address().to_string();
    }

    std::string getPrimaryIPAddress() { return Detail::localAddressTowards(publicTarget, dnsPort); }

    std::vector<std::string> getHostIPAddresses(bool includeLoopback)
    {
        std::vector<std::string> result;
        try
        {
            // Added here because the loop at the end drops 127.x.x.x addresses. It therefore comes
            // first, and is returned even if the interfaces cannot be listed.
            if (includeLoopback)
                result.push_back(asio::ip::address_v4::loopback().to_string());

            ifaddrs* raw = nullptr;
            if (getifaddrs(&raw) == -1)
            {
                std::perror("getifaddrs");
                return result;
            }
            std::vector<std::string> numeric;
            {
                // The inner scope frees the list as soon as the texts have been copied out of it.
                std::unique_ptr<ifaddrs, IfAddrsDeleter> list(raw);
                for (const ifaddrs* entry = list.get(); entry; entry = entry->ifa_next)
                {
                    // An interface can be listed without an address, so the pointer is tested
                    // before the family is read.
                    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
                        continue;
                    char host[NI_MAXHOST] = {};
                    // NI_NUMERICHOST gives the digits without a reverse name lookup. The
                    // sockaddr_in size is right because only AF_INET entries get here.
                    if (getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof(host), nullptr, 0,
                                    NI_NUMERICHOST) != 0)
                        continue;
                    numeric.emplace_back(host);
                }
            }
            for (const std::string& text : numeric)
            {
                const asio::ip::address parsed = asio::ip::make_address(text);
                if (parsed.is_v4() && parsed.to_v4().to_bytes()[0] != 127)
                    result.push_back(parsed.to_v4().to_string());
            }
        }
        catch (const std::exception& e)
        {
            VELTRANO_LOG(4, "Network.getHostIPAddresses", "Error retrieving IP addresses: " << e.what());
        }
        // After an exception this still returns the addresses gathered up to that point.
        return result;
    }
}
