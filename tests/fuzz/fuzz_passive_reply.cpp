// PASV and EPSV replies.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ftp/ftp_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string reply(reinterpret_cast<const char*>(data), size);
    std::string address;
    // Each bound is checked only when its parser reports success, so a rejected reply may leave
    // address or port as it is.
    if (ParsePassiveReply(reply, address) && address.size() > 23)
        __builtin_trap();   // "255.255.255.255:65535:1" is the longest
    int port = 0;
    // An accepted EPSV port must lie in 1 to 65535, so both zero and an overflowing number fail
    // here.
    if (ParseExtendedPassiveReply(reply, port) && (port <= 0 || port > 65535))
        __builtin_trap();
    // Both results are dropped; these calls run only so the sanitizers watch them read the reply.
    ReplyCode(reply);
    IsMultiLineStart(reply);
    return 0;
}
