/*
 * Plays the peer side of a Gnutella connection for tests. A FakeTcpServer accepts connections and
 * hands each socket to a fresh PeerSession, which runs the script. The session reads our CONNECT
 * up to its blank line, then reads framed messages by taking the 23-byte header and the
 * little-endian payload length in it. It writes replies either raw or through one zlib stream that
 * lasts the whole session. Message and HitPayload build the byte strings the script sends, and
 * every read stops at a deadline instead of blocking.
 */
#include "scripted_peer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>

namespace testpeer {

// There is one z_stream per session, so compression state carries over from one Send to the next.
// That makes the output a single continuous deflate stream, which the receiver has to inflate in
// order.
struct PeerSession::Deflater {
    z_stream stream{};
    Deflater() { deflateInit(&stream, Z_DEFAULT_COMPRESSION); }
    ~Deflater() { deflateEnd(&stream); }
};

// Compression is fixed when the session is built; without a Deflater, Send passes bytes through
// unchanged.
PeerSession::PeerSession(int fd, bool deflate) : m_fd(fd)
{
    if (deflate)
        m_deflater = std::make_unique<Deflater>();
}

// Defined here, where Deflater is a complete type, because unique_ptr needs the complete type to
// destroy it.
PeerSession::~PeerSession() = default;

// One deadline covers the whole call, so the total wait stays within timeoutMs, and each poll gets
// only the milliseconds left. The recv size is capped at the bytes still wanted, so the call never
// takes bytes past n and the next message stays queued in the socket. Timeout, poll failure, close
// (recv returns 0) and errors all end the loop and return what was read so far.
std::string PeerSession::ReadBytes(std::size_t n, int timeoutMs)
{
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (data.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd entry{m_fd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buffer[65536];
        const ssize_t got = ::recv(m_fd, buffer, std::min(sizeof buffer, n - data.size()), 0);
        if (got <= 0)
            break;
        data.append(buffer, static_cast<std::size_t>(got));
    }
    return data;
}

// Reads one byte at a time, so nothing after the blank line is taken from the socket. Each byte
// gets its own full timeout, so a slow trickle can take longer than timeoutMs in total. On a stall
// or close the partial text comes back.
std::string PeerSession::ReadRequest(int timeoutMs)
{
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
        std::string byte = ReadBytes(1, timeoutMs);
        if (byte.empty())
            break;
        request += byte;
    }
    return request;
}

// Header bytes 19 to 22 hold the payload length, least significant byte first. The loop starts at
// the top byte, so bytes 10 01 00 00 give 0x0110 = 272. A length of 0 reads nothing and succeeds.
bool PeerSession::ReadMessage(Received& message, int timeoutMs)
{
    message.header = ReadBytes(23, timeoutMs);
    if (message.header.size() != 23)
        return false;
    std::uint32_t length = 0;
    for (int i = 3; i >= 0; --i)
        length = length << 8 | static_cast<std::uint8_t>(message.header[19 + static_cast<std::size_t>(i)]);
    message.payload = ReadBytes(length, timeoutMs);
    return message.payload.size() == length;
}

// Messages of other types are read and dropped. Each read restarts the timeout, so a steady stream
// of other types can keep this going past timeoutMs.
bool PeerSession::ReadMessageOfType(std::uint8_t type, Received& message, int timeoutMs)
{
    while (ReadMessage(message, timeoutMs))
        if (message.Type() == type)
            return true;
    return false;
}

bool PeerSession::SendPlain(const std::string& bytes) { return testsupport::SendAll(m_fd, bytes); }

// Z_SYNC_FLUSH forces all the input out on a byte boundary, so the client can decode it now
// without waiting for more data. The loop runs again while deflate filled the whole buffer,
// because more output may still be pending.
bool PeerSession::Send(const std::string& bytes)
{
    if (!m_deflater)
        return SendPlain(bytes);
    std::string out;
    z_stream& stream = m_deflater->stream;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    do {
        char buffer[16384];
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        deflate(&stream, Z_SYNC_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0);
    return SendPlain(out);
}

// Incoming data is read and thrown away until recv returns 0 or an error, which both count as
// closed. It gives false if the deadline passes or poll fails while the connection still looks
// open.
bool PeerSession::WaitClosed(int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd entry{m_fd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char buffer[4096];
        const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return true;
    }
}

// The id is cut to its first 16 bytes, and a shorter id gives a short header. The length is
// written least significant byte first, so a 3-byte payload adds 03 00 00 00.
std::string Message(std::uint8_t type, std::uint8_t ttl, std::uint8_t hops, const std::string& payload,
                    const std::string& id)
{
    std::string out = id.substr(0, 16);
    out += static_cast<char>(type);
    out += static_cast<char>(ttl);
    out += static_cast<char>(hops);
    const auto length = static_cast<std::uint32_t>(payload.size());
    for (int shift = 0; shift < 32; shift += 8)
        out += static_cast<char>((length >> shift) & 0xFF);
    return out + payload;
}

// The record count takes one byte, so more than 255 records wrap around. The port is stored least
// significant byte first, so 6346 becomes CA 18. inet_pton writes the address in network order,
// and an address it cannot parse leaves the zero-initialised 0.0.0.0. Four fixed bytes follow, so
// the first record always starts at offset 11.
std::string HitPayload(const std::string& address, std::uint16_t port, const std::vector<HitRecord>& records)
{
    std::string out;
    out += static_cast<char>(records.size());
    out += static_cast<char>(port & 0xFF);
    out += static_cast<char>(port >> 8);
    in_addr parsed{};
    ::inet_pton(AF_INET, address.c_str(), &parsed);
    out.append(reinterpret_cast<const char*>(&parsed.s_addr), 4);
    out.append("\x10\x00\x00\x00", 4);
    for (const HitRecord& record : records) {
        // Index and size go in least significant byte first, then the name and the extension, each
        // ending with a zero byte.
        for (int shift = 0; shift < 32; shift += 8)
            out += static_cast<char>((record.index >> shift) & 0xFF);
        for (int shift = 0; shift < 32; shift += 8)
            out += static_cast<char>((record.size >> shift) & 0xFF);
        out += record.name;
        out += '\0';
        out += record.extension;
        out += '\0';
    }
    // Trailer: vendor code, open data, then the servent's id.
    out += "LIME";
    out.append("\x02\x00\x00", 3);
    out += std::string(16, '\x42');
    return out;
}

// The script is moved into the handler, and each accepted socket gets its own PeerSession, so
// deflate state never leaks between connections.
ScriptedPeer::ScriptedPeer(Script script, bool deflate, int maxConnections)
{
    m_server = std::make_unique<testsupport::FakeTcpServer>(
        [script = std::move(script), deflate](int fd) {
            PeerSession session(fd, deflate);
            script(session);
        },
        maxConnections);
}

}  // namespace testpeer
