/*
 * Turns a host text into the form that is stored and checks its shape. set() sends the loopback
 * name through resolveHostname, tests the outcome with isValid and stores it whatever the test
 * says. The two helpers keep no state, so m_address changes only in set().
 */
#include "Stream/network/IPAddress.h"

#include "Host/core/Log.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

namespace Veltrano::Network
{
    namespace
    {
        const char* const loopbackName = "localhost";

        struct AddrInfoDeleter
        {
            // One call releases the whole chain of results, and unique_ptr skips it for a null
            // pointer.
            void operator()(addrinfo* list) const { freeaddrinfo(list); }
        };
    }

    IPAddress::IPAddress(const std::string& text) { set(text); }

    void IPAddress::set(const std::string& text)
    {
        std::string address = text;
        if (address == loopbackName)
            address = resolveHostname(address);
        // The check follows the substitution, so a failed lookup, which hands the name back, is
        // logged here a second time.
        if (!isValid(address))
            VELTRANO_LOG(4, "", "Invalid IP address");
        m_address = std::move(address);
    }

    std::string IPAddress::resolveHostname(const std::string& name)
    {
        addrinfo hints{};
        // Asking for IPv4 only is what makes the sockaddr_in cast below valid; naming one socket
        // type avoids the same address being listed once per type.
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = 0;

        addrinfo* raw = nullptr;
        const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &raw);
        // Owning the list from here on frees it on every return below.
        std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
        if (rc != 0)
        {
            // getaddrinfo reports through its own return codes, which gai_strerror translates.
            VELTRANO_LOG(4, "", "getaddrinfo error: " << gai_strerror(rc));
            return name;
        }
        if (!list || list->ai_family != AF_INET || !list->ai_addr)
        {
            VELTRANO_LOG(4, "", "Invalid address info received");
            return name;
        }
        const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(list->ai_addr);
        // INET_ADDRSTRLEN has room for the longest dotted address and its terminating null.
        char text[INET_ADDRSTRLEN] = {};
        if (!inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof(text)))
        {
            VELTRANO_LOG(4, "", "Error converting address to string");
            return name;
        }
        return text;
    }

    // The whole text matched against (\d{1,3}\.){3}\d{1,3}, written out by hand: std::regex costs far more
    // for four digit groups, and its instantiation trips a false uninitialised-use warning in sanitizer builds.
    bool IPAddress::isValid(const std::string& text)
    {
        size_t at = 0;
        for (int group = 0; group < 4; ++group)
        {
            if (group > 0)
            {
                if (at >= text.size() || text[at] != '.')
                    return false;
                ++at;
            }
            size_t digits = 0;
            // Stops after three digits. In "1234.1.1.1" the 4 is left over, and the next group
            // fails because it expects a dot there.
            while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 3)
            {
                ++at;
                ++digits;
            }
            if (digits == 0)
                return false;
        }
        // Leftover characters refuse the text: "1.2.3.4.5" stops at the fourth dot.
        return at == text.size();
    }
}
