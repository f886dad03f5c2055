// The compressed side of a peer connection: the input is what the peer sends after the
// handshake (a zlib stream, possibly damaged or followed by more bytes), read as messages
// are: a header, then the payload it announces.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "gnutella/gnutella_message.h"
#include "gnutella/peer_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0)
        return 0;
    // The whole input waits in the socket, then the peer's side closes.
    const int buffer = 1 << 20;
    ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(ends[0], data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    ::close(ends[0]);
    {
        CPeerStream stream;
        stream.Reset(static_cast<SOCKET>(ends[1]), true);
        for (int messages = 0; messages < 10000; ++messages) {
            if (stream.WaitReadable(0) <= 0)
                break;
            std::uint8_t header[GNUTELLA_HEADER_SIZE];
            if (!stream.ReadExact(header, sizeof header, 10))
                break;
            const CMessageHeader parsed = ParseHeader(header);
            if (parsed.dwLength > GNUTELLA_MAX_PAYLOAD) {
                stream.DropAvailable(GNUTELLA_MAX_PAYLOAD + 1);
                break;
            }
            std::string payload(parsed.dwLength, '\0');
            if (parsed.dwLength > 0 && !stream.ReadExact(payload.data(), payload.size(), 10))
                break;
        }
        if (!stream.Error().empty() && stream.Error().size() > 200)
            __builtin_trap();
    }
    ::close(ends[1]);
    return 0;
}
