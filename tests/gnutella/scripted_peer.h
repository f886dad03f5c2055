#pragma once
// A scripted Gnutella peer on 127.0.0.1 for tests: it accepts connections and runs a
// script on each, with helpers that speak the framing (optionally compressing what the
// peer sends, as a current ultrapeer does). Everything gives up after a bounded time.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_tcp_server.h"

namespace testpeer {

inline const std::string OK_REPLY = "GNUTELLA/0.6 200 OK\r\nX-Ultrapeer: True\r\n\r\n";
inline const std::string DEFLATE_REPLY =
    "GNUTELLA/0.6 200 OK\r\nX-Ultrapeer: True\r\nContent-Encoding: deflate\r\n\r\n";

struct Received {
    std::string header;    // 23 bytes
    std::string payload;
    std::uint8_t Type() const { return static_cast<std::uint8_t>(header[16]); }
    std::uint8_t Ttl() const { return static_cast<std::uint8_t>(header[17]); }
    std::uint8_t Hops() const { return static_cast<std::uint8_t>(header[18]); }
    std::string Id() const { return header.substr(0, 16); }
};

// One accepted connection.
class PeerSession {
public:
    PeerSession(int fd, bool deflate);
    ~PeerSession();
    // Our CONNECT, read up to its blank line.
    std::string ReadRequest(int timeoutMs = 5000);
    // Reads exactly n bytes; shorter when the other side closed or time ran out.
    std::string ReadBytes(std::size_t n, int timeoutMs = 5000);
    bool ReadMessage(Received& message, int timeoutMs = 5000);
    // Reads messages until one of the type arrives.
    bool ReadMessageOfType(std::uint8_t type, Received& message, int timeoutMs = 5000);
    // Sends bytes of the message stream (compressed when the session deflates).
    bool Send(const std::string& bytes);
    bool SendPlain(const std::string& bytes);
    // True once the other side has closed (within the time).
    bool WaitClosed(int timeoutMs = 5000);
    int Fd() const { return m_fd; }

private:
    struct Deflater;
    int m_fd;
    std::unique_ptr<Deflater> m_deflater;
};

std::string Message(std::uint8_t type, std::uint8_t ttl, std::uint8_t hops, const std::string& payload,
                    const std::string& id = std::string(16, '\x11'));

struct HitRecord {
    std::uint32_t index = 1;
    std::uint32_t size = 1000;
    std::string name;
    std::string extension;   // without the closing zero byte
};
// A query-hit payload from the address and port with the records and a trailer.
std::string HitPayload(const std::string& address, std::uint16_t port, const std::vector<HitRecord>& records);

// A peer that runs script on each of up to maxConnections connections, one at a time.
class ScriptedPeer {
public:
    using Script = std::function<void(PeerSession&)>;
    ScriptedPeer(Script script, bool deflate = false, int maxConnections = 1);
    int Port() const { return m_server->Port(); }
    int Accepted() const { return m_server->Accepted(); }
    std::string HostText() const { return "127.0.0.1:" + std::to_string(Port()); }

private:
    std::unique_ptr<testsupport::FakeTcpServer> m_server;
};

}  // namespace testpeer
