// The host text of a TCP client or server: the loopback host name becomes the IPv4 loopback address, and a
// text that is not shaped like a dotted IPv4 address is logged when it is set, then kept as it is (a host
// name still works where the text is resolved later). Copyable; the static helpers are reentrant and may be
// called from any thread; resolveHostname blocks on the system resolver.
#pragma once

#include <string>

namespace Veltrano::Network
{
    class IPAddress
    {
    public:
        // Starts empty and then sets `text` (see set).
        explicit IPAddress(const std::string& text = std::string());

        // Exactly "localhost" (case included) is replaced by its IPv4 address; a result that is not a
        // dotted quad logs "Invalid IP address" (level 4) and is stored anyway.
        void set(const std::string& text);
        const std::string& get() const { return m_address; }

        // The first IPv4 address the system resolver gives for `name`, as dotted text. On any failure the
        // failure is logged (level 4) and `name` itself is answered.
        static std::string resolveHostname(const std::string& name);

        // Whether the whole text is four dot-separated groups of one to three digits. Only the shape
        // counts: "999.1.1.1" passes.
        static bool isValid(const std::string& text);

    private:
        std::string m_address;
    };
}
