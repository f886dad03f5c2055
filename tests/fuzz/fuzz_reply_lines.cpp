// Replies of the control connection, multi-line ones included, read from a real socket
// the fuzzer's bytes are written into (the peer then closes).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "ftp/ftp_protocol.h"

namespace {

class CQuietFtp : public CFtpProtocol {
protected:
    void Log(const std::string&) override {}
};

int Listener(int& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(fd, 16);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static int port = 0;
    static const int listener = Listener(port);
    if (size > 200000)
        return 0;
    SetFtpTimeOuts({200, 200});
    CQuietFtp ftp;
    SOCKET socket = INVALID_SOCKET;
    if (!ftp.m_control.Connect1("127.0.0.1", port, socket, 1000, false))
        return 0;
    const int peer = ::accept(listener, nullptr, nullptr);
    // Small inputs fit the socket buffers; larger ones are cut there, which is fine.
    const ssize_t written = ::send(peer, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)written;
    ::shutdown(peer, SHUT_WR);
    ftp.m_control.m_socket = socket;
    for (int i = 0; i < 50; ++i) {
        std::string reply;
        if (!ftp.ReadReply(socket, reply, "NOOP"))
            break;
        if (reply.size() > FTP_MAX_REPLY_BYTES + 10000)
            __builtin_trap();
    }
    ftp.m_control.m_socket = socket;
    ftp.m_control.Disconnect(true);
    ::close(peer);
    return 0;
}
