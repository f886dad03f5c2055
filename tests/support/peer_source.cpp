/*
 * Serves one generated file over HTTP on a loopback port the kernel picks, for download tests. The
 * constructor hashes the file, opens the listener and starts AcceptLoop, which gives each
 * connection a thread running Serve. Serve records each request head with its arrival time and
 * passes it to Answer, which checks Host, the busy count, the target and the Range; SendBody then
 * writes Fill's bytes, paced, cut or held as the options say. m_mutex guards the listener, the
 * records, the session threads and the release flag.
 */
#include "support/peer_source.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>

#include "http/peer_transfer.h"
#include "support/fake_tcp_server.h"

namespace testsupport {

namespace {

constexpr std::size_t PATTERN_SIZE = 65521;   // a prime: no alignment with block sizes
constexpr std::size_t SEND_CHUNK = 256 * 1024;

// Built once, on first use; each byte is the high bits of a state advanced by a fixed
// multiply-and-add, so every run yields the same pattern.
const std::vector<char>& Pattern()
{
    static const std::vector<char> pattern = [] {
        std::vector<char> bytes(PATTERN_SIZE);
        std::uint32_t state = 12345;
        for (char& c : bytes) {
            state = state * 1103515245u + 12345u;
            c = static_cast<char>(state >> 23);
        }
        return bytes;
    }();
    return pattern;
}

std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Only a '%' followed by two hex digits is decoded; any other '%' and every '+' stay as they are.
std::string Unescape(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The value of a header field (name in lower case), or nothing.
bool Field(const std::string& request, const std::string& name, std::string& value)
{
    // Finds the name in a lower-cased copy, so any letter case matches, but cuts the value from
    // the original, whose offsets are the same. The leading CRLF keeps the request line from
    // matching; start skips CRLF, name and colon, and a value of only spaces becomes empty.
    const std::string lower = Lower(request);
    const std::size_t at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos)
        return false;
    const std::size_t start = at + 3 + name.size();
    const std::size_t end = request.find("\r\n", start);
    value = request.substr(start, end - start);
    value.erase(0, value.find_first_not_of(' '));
    return true;
}

}  // namespace

// The start is (offset + seed × 7919) mod 65521, and copies wrap to the pattern's start: seed 1 at
// offset 0 starts at 7919, takes up to 57602 bytes, then goes on from 0.
void PeerSource::Fill(unsigned seed, std::uint64_t offset, char* buffer, std::size_t size)
{
    const std::vector<char>& pattern = Pattern();
    std::size_t at = static_cast<std::size_t>((offset + seed * 7919ull) % PATTERN_SIZE);
    while (size > 0) {
        const std::size_t n = std::min(size, PATTERN_SIZE - at);
        std::memcpy(buffer, pattern.data() + at, n);
        buffer += n;
        size -= n;
        at = 0;
    }
}

// Hashes 1 MiB at a time through Fill, so a file of any size is hashed without being held in
// memory.
std::string PeerSource::Sha1Of(unsigned seed, std::uint64_t size)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr);
    std::vector<char> buffer(1024 * 1024);
    for (std::uint64_t offset = 0; offset < size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
        Fill(seed, offset, buffer.data(), n);
        EVP_DigestUpdate(context.get(), buffer.data(), n);
        offset += n;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    return Base32(digest, length);
}

PeerSource::PeerSource(PeerSourceOptions options) : m_options(std::move(options))
{
    m_csUrn = Urn();
    m_busyLeft = m_options.nBusyAnswers;
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Port 0 from the value-initialised address lets the kernel choose; getsockname reads the
    // choice back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(m_listener, 16);
    socklen_t length = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { AcceptLoop(); });
}

// m_stop and Release wake held answers. The accept thread is joined before the session list is
// taken, so no thread is added later. Sessions are joined outside m_mutex because they may still
// need it.
PeerSource::~PeerSource()
{
    m_stop = true;
    Release();
    if (m_thread.joinable())
        m_thread.join();
    std::vector<std::thread> sessions;
    {
        std::lock_guard lock(m_mutex);
        sessions.swap(m_sessions);
    }
    for (std::thread& session : sessions)
        session.join();
    Close();
}

void PeerSource::Close()
{
    std::lock_guard lock(m_mutex);
    if (m_listener >= 0) {
        ::shutdown(m_listener, SHUT_RDWR);
        ::close(m_listener);
        m_listener = -1;
    }
}

void PeerSource::Release()
{
    std::lock_guard lock(m_mutex);
    m_bReleased = true;
    m_released.notify_all();
}

std::vector<std::string> PeerSource::Requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::vector<std::chrono::steady_clock::time_point> PeerSource::RequestTimes() const
{
    std::lock_guard lock(m_mutex);
    return m_times;
}

// The 50 ms poll limit bounds how late m_stop or a closed listener is noticed. Each socket is
// closed by its own session thread.
void PeerSource::AcceptLoop()
{
    while (!m_stop) {
        int listener = -1;
        {
            std::lock_guard lock(m_mutex);
            listener = m_listener;
        }
        if (listener < 0)
            return;
        pollfd wait{listener, POLLIN, 0};
        if (::poll(&wait, 1, 50) <= 0)
            continue;
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        ++m_connections;
        std::lock_guard lock(m_mutex);
        m_sessions.emplace_back([this, client] {
            Serve(client);
            ::close(client);
        });
    }
}

// first is true only for a connection's first request, the one qwFirstRangeCap limits. Every 400,
// 404, 416 and 503 leaves keepOpen false, so the connection ends after it.
void PeerSource::Serve(int client)
{
    bool first = true;
    while (!m_stop) {
        const std::string request = ReceiveUntil(client, "\r\n\r\n", 10000);
        if (request.find("\r\n\r\n") == std::string::npos)
            return;
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(request);
            m_times.push_back(std::chrono::steady_clock::now());
        }
        bool keepOpen = false;
        if (!Answer(client, request, first, keepOpen) || !keepOpen)
            return;
        first = false;
    }
}

// Host is checked first. Then each of the first nBusyAnswers requests gets 503 whatever it asks
// for; only later ones reach the target and Range checks.
bool PeerSource::Answer(int client, const std::string& request, bool firstOfConnection, bool& keepOpen)
{
    auto reply = [&](const std::string& status, const std::string& fields = {}) {
        return SendAll(client, "HTTP/1.1 " + status + "\r\nServer: scripted-servent\r\n" + fields +
                                   "Content-Length: 0\r\n\r\n");
    };
    std::string host;
    if (!Field(request, "host", host))
        return reply("400 Missing Host Header");
    if (m_busyLeft > 0) {
        --m_busyLeft;
        const std::string retry =
            m_options.qwRetryAfter ? "Retry-After: " + std::to_string(m_options.qwRetryAfter) + "\r\n" : std::string();
        return reply("503 Queued (slot 1, ETA 30)", retry + "X-Queued: position=1,length=1\r\n");
    }
    const std::size_t space = request.find(' ');
    const std::size_t version = request.rfind(" HTTP/1.", request.find("\r\n"));
    if (space == std::string::npos || version == std::string::npos || version <= space)
        return reply("400 Bad Request");
    const std::string target = request.substr(space + 1, version - space - 1);
    const std::string byIndex = "/get/" + std::to_string(m_options.nIndex) + "/";
    // The name is compared after %-decoding, so both the plain and the escaped form match; the N2R
    // target must match exactly.
    const bool named = target.rfind(byIndex, 0) == 0 && Unescape(target.substr(byIndex.size())) == m_options.csName;
    const bool byUrn = target == "/uri-res/N2R?" + m_csUrn;
    if (!named && !byUrn)
        return reply("404 File index/name mismatch");

    std::uint64_t start = 0;
    std::uint64_t last = m_options.qwSize - 1;
    std::string range;
    // For qwSize 1048576, "bytes=1000000-" and "bytes=1000000-2000000" both give bytes
    // 1000000-1048575, a Content-Length of 48576; without a Range the whole file is sent.
    if (Field(request, "range", range) && range.rfind("bytes=", 0) == 0) {
        start = std::stoull(range.substr(6));
        const std::size_t dash = range.find('-');
        if (dash != std::string::npos && dash + 1 < range.size())
            last = std::min<std::uint64_t>(last, std::stoull(range.substr(dash + 1)));
    }
    // With qwSize 0, last wraps to the largest value, but start 0 fails the first test, so any
    // request reaching here gets 416.
    if (start >= m_options.qwSize || last < start)
        return reply("416 Requested Range Not Satisfiable");
    if (firstOfConnection && m_options.qwFirstRangeCap)
        last = std::min(last, start + m_options.qwFirstRangeCap - 1);
    if (m_options.qwEveryRangeCap)
        last = std::min(last, start + m_options.qwEveryRangeCap - 1);
    // Held answers wait after their request is recorded and before the header is sent. m_bReleased
    // stays true, so after Release no answer waits.
    if (m_options.bHold) {
        std::unique_lock lock(m_mutex);
        m_released.wait(lock, [&] { return m_bReleased || m_stop.load(); });
    }
    const std::string header = "HTTP/1.1 206 Partial Content\r\nServer: scripted-servent\r\nContent-Range: bytes " +
                               std::to_string(start) + "-" + std::to_string(last) + "/" +
                               std::to_string(m_options.qwSize) + "\r\nContent-Length: " +
                               std::to_string(last - start + 1) + "\r\nX-Gnutella-Content-URN: " + m_csUrn + "\r\n\r\n";
    if (!SendAll(client, header) || !SendBody(client, start, last))
        return false;
    keepOpen = true;
    return true;
}

bool PeerSource::SendBody(int client, std::uint64_t first, std::uint64_t last)
{
    // Paced in pieces of at most a tenth of a second at the set rate, over all the answers
    // of a connection (each connection has a thread of its own).
    const std::size_t chunk = m_options.qwBytesPerSecond
                                  ? static_cast<std::size_t>(std::clamp<std::uint64_t>(m_options.qwBytesPerSecond / 10, 1024, SEND_CHUNK))
                                  : SEND_CHUNK;
    // Pieces are a tenth of the rate, kept within 1024 bytes and 256 KiB: 10000 bytes at 100000
    // bytes a second. Being thread_local, the schedule spans all answers of a connection; after
    // 30000 bytes at that rate, the next piece goes 300 ms after paceStart.
    thread_local std::chrono::steady_clock::time_point paceStart{};
    thread_local std::uint64_t paced = 0;
    if (paceStart == std::chrono::steady_clock::time_point{})
        paceStart = std::chrono::steady_clock::now();
    std::vector<char> buffer(SEND_CHUNK);
    for (std::uint64_t offset = first; offset <= last && !m_stop;) {
        if (m_options.qwBytesPerSecond)
            std::this_thread::sleep_until(paceStart + std::chrono::microseconds(paced * 1000000 / m_options.qwBytesPerSecond));
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, last - offset + 1));
        // A piece that reaches qwCutAt is shortened so the body stops just before that offset;
        // m_cutDone then keeps later pieces and connections from cutting. The hold below does the
        // same at qwHoldAt but resumes after Release.
        const bool cut = m_options.qwCutAt && !m_cutDone && offset < m_options.qwCutAt && offset + n >= m_options.qwCutAt;
        if (cut)
            n = static_cast<std::size_t>(m_options.qwCutAt - offset);
        const bool hold =
            m_options.qwHoldAt && !m_holdDone && offset < m_options.qwHoldAt && offset + n >= m_options.qwHoldAt;
        if (hold)
            n = static_cast<std::size_t>(m_options.qwHoldAt - offset);
        // nWrongSeed changes only the body bytes; the header still carries nSeed's URN.
        Fill(m_options.nWrongSeed ? m_options.nWrongSeed : m_options.nSeed, offset, buffer.data(), n);
        for (std::size_t sent = 0; sent < n;) {
            const ssize_t part = ::send(client, buffer.data() + sent, n - sent, MSG_NOSIGNAL);
            if (part <= 0)
                return false;
            sent += static_cast<std::size_t>(part);
            m_sent += static_cast<std::uint64_t>(part);
        }
        paced += n;
        offset += n;
        if (hold) {
            m_holdDone = true;
            std::unique_lock lock(m_mutex);
            m_released.wait(lock, [&] { return m_bReleased || m_stop.load(); });
        }
        // bRefuseAfterCut closes the listener before the socket is shut, so reconnects are
        // refused.
        if (cut) {
            m_cutDone = true;
            if (m_options.bRefuseAfterCut)
                Close();
            ::shutdown(client, SHUT_RDWR);
            return false;
        }
    }
    return !m_stop;
}

}  // namespace testsupport
