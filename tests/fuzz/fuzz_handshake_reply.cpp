// The peer's reply to our CONNECT: status, compression, ban time and the X-Try hosts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "gnutella/handshake.h"
#include "gnutella/host_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string reply(reinterpret_cast<const char*>(data), size);
    const CHandshakeReply parsed = ParseHandshakeReply(reply);
    if (parsed.banFor.count() < 0 || parsed.nStatus < 0 || parsed.nStatus > 999 ||
        parsed.csStatusLine.find("\r\n") != std::string::npos)
        __builtin_trap();
    for (const std::string& host : HarvestTryHosts(reply))
        if (!IsValidPeerHost(host) || host.size() > 23)
            __builtin_trap();   // "255.255.255.255:65535:1" is the longest
    return 0;
}
