// A chunked body as the server sends it, read through a socket pair to its end or its
// first failure.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "http/http_body.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return 0;
    int buffer = 1 << 20;
    ::setsockopt(ends[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    ::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    for (std::size_t sent = 0; sent < size;) {
        const ssize_t n = ::send(ends[1], data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(ends[1], SHUT_WR);
    {
        CCommandConnection connection;
        CHttpBodyReader reader(connection, ends[0], EHttpBodyKind::Chunked, 0, 1000);
        std::vector<char> out(4096);
        std::uint64_t total = 0;
        for (;;) {
            const long n = reader.Read(out.data(), out.size());
            if (n <= 0)
                break;
            total += static_cast<std::uint64_t>(n);
            if (total > size)
                __builtin_trap();   // a body is never longer than what was sent
        }
        connection.m_socket = INVALID_SOCKET;
    }
    ::close(ends[0]);
    ::close(ends[1]);
    return 0;
}
