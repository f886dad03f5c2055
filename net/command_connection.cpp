/*
 * Implements the connection layer on POSIX sockets. Connect1 resolves a name and tries each
 * address with a non-blocking connect bounded by one shared deadline. It then restores blocking
 * mode and, when asked, runs the TLS handshake through RunTlsSetUp; StartTls does the same on a
 * socket that is already connected. Reads go through PollReadable, which asks the TLS channel
 * first so that decrypted bytes count, and then Recv; ReadString peeks on plain sockets so that it
 * takes bytes only up to the terminator. Most operations first make the given socket m_socket, and
 * failures leave a text in m_csError.
 */
#include "net/command_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

// Bounds both a line read by ReadString and the stack buffer it reads into.
constexpr std::size_t READ_STRING_LIMIT = 10000;

using Clock = std::chrono::steady_clock;

bool SetBlocking(int fd, bool blocking)
{
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

// INFINITE becomes poll's -1 (wait without end); other values are capped at INT_MAX so the cast
// cannot turn negative.
int PollTimeout(std::uint32_t timeoutMs)
{
    return timeoutMs == platform::INFINITE ? -1 : static_cast<int>(std::min<std::uint32_t>(timeoutMs, 0x7FFFFFFF));
}

std::string NumericAddress(const sockaddr* address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    else if (address->sa_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
    return text;
}

// Connects a non-blocking socket within the deadline; true when the connection stands,
// otherwise why holds the reason.
bool ConnectBefore(int fd, const addrinfo& address, Clock::time_point deadline, const std::function<bool()>& stop,
                   std::string& why)
{
    // A non-blocking connect may finish at once; EINPROGRESS means it goes on and is awaited
    // below.
    if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0)
        return true;
    if (errno != EINPROGRESS) {
        why = std::strerror(errno);
        return false;
    }
    for (;;) {
        // With a stop check, each poll lasts at most STOP_CHECK_MS and a quiet poll before the
        // deadline loops; without one, a single poll spans what is left. With 350 ms left and a
        // check: polls of 100, 100, 100 and 50 ms, then the time-out is reported.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (stop && left > 0) {
            if (stop()) {
                why = MSG_STOPPED;
                return false;
            }
            left = std::min<long long>(left, CCommandConnection::STOP_CHECK_MS);
        }
        pollfd entry{fd, POLLOUT, 0};
        int ready = left <= 0 ? 0 : ::poll(&entry, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0 && stop && Clock::now() < deadline)
            continue;
        if (ready <= 0) {
            why = ready == 0 ? "no answer within the connect time-out" : std::strerror(errno);
            return false;
        }
        // Writability only says the connect finished; SO_ERROR tells whether it succeeded.
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
            error = errno;
        if (error != 0)
            why = std::strerror(error);
        return error == 0;
    }
}

}  // namespace

std::string FormatErrorWithId(const char* message, int code)
{
    return std::string(message) + "\r\nID: " + std::to_string(code) + "\r\n";
}

std::string FormatTimeOut(std::uint32_t timeoutMs)
{
    // Rounded to the nearest second with a floor of 1: 1499 ms gives 1 s, 1500 ms gives 2 s, 200
    // ms gives 1 s.
    const std::uint32_t seconds = std::max<std::uint32_t>(1, (timeoutMs + 500) / 1000);
    return std::string(MSG_TIMED_OUT) + ": nothing received for " + std::to_string(seconds) + " s\r\n";
}

std::string FormatOverallTimeOut(std::uint32_t overallMs)
{
    const std::uint32_t seconds = std::max<std::uint32_t>(1, (overallMs + 500) / 1000);
    return std::string(MSG_TIMED_OUT) + ": the whole answer did not come within " + std::to_string(seconds) + " s\r\n";
}

bool IsTimeOutError(const std::string& error) { return error.rfind(MSG_TIMED_OUT, 0) == 0; }

CCommandConnection::CCommandConnection() = default;

CCommandConnection::~CCommandConnection() { Disconnect(true); }

long CCommandConnection::Recv(void* buffer, std::size_t length, int flags)
{
    // Through TLS, flags are not passed on, and a missing channel or a dropped connection reads as
    // 0, the same as a closed peer.
    if (m_bTls)
        return m_tls && m_bConnected ? m_tls->Recv(buffer, length) : 0;
    for (;;) {
        ssize_t n = ::recv(SocketFd(m_socket), buffer, length, flags);
        if (n < 0 && errno == EINTR)
            continue;
        // errno is kept for ReadError, which is asked later, when other calls may have changed it.
        if (n < 0)
            m_nReadErrno = errno;
        return static_cast<long>(n);
    }
}

std::string CCommandConnection::ReadError() const
{
    if (m_bTls && m_tls && !m_tls->Error().empty())
        return m_tls->Error();
    return std::strerror(m_nReadErrno);
}

bool CCommandConnection::EndedWithoutCloseNotify() const
{
    return m_bTls && (!m_tls || !m_tls->ClosedCleanly());
}

long CCommandConnection::Send(const void* buffer, std::size_t length, int flags)
{
    if (m_bTls)
        return m_tls && m_bConnected ? m_tls->Send(buffer, length) : 0;
    const char* data = static_cast<const char*>(buffer);
    std::size_t sent = 0;
    while (sent < length) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a signal;
        // short writes go on from where they stopped.
        ssize_t n = ::send(SocketFd(m_socket), data + sent, length - sent, flags | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // A failure after a partial write still returns -1, so the bytes already sent are not
        // counted.
        if (n < 0)
            return -1;
        sent += static_cast<std::size_t>(n);
    }
    return static_cast<long>(sent);
}

void CCommandConnection::Disconnect(bool graceful)
{
    if (m_tls)
        m_tls->Shutdown();
    if (m_socket != INVALID_SOCKET) {
        if (graceful)
            ShutdownSocket(m_socket, SD_BOTH);
        CloseSocket(m_socket);
    }
    m_socket = INVALID_SOCKET;
    m_bConnected = false;
    m_dwLastError = 0;
    m_tls.reset();
}

bool CCommandConnection::Connect1(const std::string& host, int port, SOCKET& socket, std::uint32_t timeoutMs,
                                  bool tls)
{
    m_bTls = tls;
    socket = INVALID_SOCKET;
    if (!m_bWinsockReady)
        return false;
    m_csPort = std::to_string(port);
    m_csHost = host;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    int resolved = ::getaddrinfo(host.c_str(), m_csPort.c_str(), &hints, &addresses);
    if (resolved != 0 || !addresses) {
        // An empty host gets the address message instead of the name one; the getaddrinfo code
        // becomes the ID.
        m_csError = FormatErrorWithId(host.empty() ? MSG_ADDRESS_FAILED : MSG_RESOLVE_FAILED, resolved);
        return false;
    }

    // m_socket is restored on every exit; the new socket goes out through socket, and m_socket
    // holds it only during the TLS set-up, which reads it.
    const SOCKET saved = m_socket;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool connected = false;
    // Every address of the name is tried in turn within the one time-out.
    for (const addrinfo* address = addresses; address && !connected; address = address->ai_next) {
        SOCKET candidate = CreateSocket(address->ai_family, SOCK_STREAM, 0);
        if (candidate == INVALID_SOCKET) {
            m_csError = FormatErrorWithId(MSG_SOCKET_FAILED, errno);
            continue;
        }
        m_csIPAddress = NumericAddress(address->ai_addr);
        const int fd = SocketFd(candidate);
        std::string why = "the socket cannot be set up";
        // Blocking mode comes back only after the connect, so later reads and sends block under
        // poll's time-outs; a failing SetBlocking leaves the default reason.
        connected = SetBlocking(fd, false) && ConnectBefore(fd, *address, deadline, m_stopRequested, why) &&
                    SetBlocking(fd, true);
        if (!connected)
            m_csError = m_csIPAddress + ": " + why + "\r\n";
        if (connected) {
            socket = candidate;
        } else {
            ShutdownSocket(candidate, SD_BOTH);
            CloseSocket(candidate);
        }
        // An address that uses up the whole time-out leaves none for the next: with 10 s and a
        // first address that never answers, no other is tried.
        if (Clock::now() >= deadline)
            break;
    }
    ::freeaddrinfo(addresses);
    m_bConnected = connected;
    if (!connected) {
        m_socket = saved;
        return false;
    }

    // TCP_NODELAY sends short command lines at once instead of holding them back to merge with
    // later data.
    int noDelay = 1;
    ::setsockopt(SocketFd(socket), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    m_socket = socket;
    if (!tls || RunTlsSetUp()) {
        m_socket = saved;
        return true;
    }
    // Disconnect clears m_dwLastError, so the handshake's code is saved across it.
    const std::uint32_t failure = m_dwLastError;
    Disconnect(true);
    m_dwLastError = failure;   // the caller reads why the set-up failed
    socket = INVALID_SOCKET;
    m_socket = saved;
    return false;
}

bool CCommandConnection::StartTls(SOCKET socket)
{
    // Unlike Connect1, the socket stays current after a successful set-up; a failed one closes it.
    m_socket = socket;
    m_bConnected = true;
    m_bTls = true;
    if (RunTlsSetUp())
        return true;
    const std::uint32_t failure = m_dwLastError;
    Disconnect(true);
    m_dwLastError = failure;
    return false;
}

bool CCommandConnection::RunTlsSetUp()
{
    // Each set-up makes a new channel and copies the settings into it, so m_bTls12Only,
    // m_stopRequested, m_csRequiredCertificate, m_csHost, m_bInteractive and m_pResumeSession must
    // be set before Connect1 or StartTls.
    m_tls = std::make_unique<CTlsChannel>();
    m_tls->LimitToTls12(m_bTls12Only);
    m_tls->SetStopCheck(m_stopRequested);
    m_tls->RequireCertificate(m_csRequiredCertificate);
    bool ok = m_tls->Handshake(SocketFd(m_socket), m_csHost, m_bInteractive, m_pResumeSession);
    m_dwLastError = m_tls->LastError();
    if (!ok) {
        m_csError = m_tls->Error();
        // The channel's text gets a closing CRLF when it lacks one, like the layer's other
        // messages.
        if (m_csError.size() < 2 || m_csError.compare(m_csError.size() - 2, 2, "\r\n") != 0)
            m_csError += "\r\n";
        const std::uint32_t failure = m_dwLastError;
        m_tls.reset();
        m_dwLastError = failure;
    }
    m_bConnected = ok;
    return ok;
}

int CCommandConnection::PollReadable(SOCKET socket, std::uint32_t timeoutMs)
{
    // Decrypted bytes wait inside the channel, where a poll on the descriptor cannot see them, so
    // the channel is asked first; after its time-out, a poll that does not wait only tells an
    // error condition (-1) from a plain time-out (0).
    if (m_bTls && m_tls) {
        // The channel looks through records that carry no data (session tickets).
        if (m_tls->WaitReadable(timeoutMs))
            return 1;
        pollfd entry{SocketFd(socket), POLLIN, 0};
        return ::poll(&entry, 1, 0) >= 0 && !(entry.revents & (POLLERR | POLLNVAL)) ? 0 : -1;
    }
    pollfd entry{SocketFd(socket), POLLIN, 0};
    for (;;) {
        int ready = ::poll(&entry, 1, PollTimeout(timeoutMs));
        if (ready < 0 && errno == EINTR)
            continue;
        // POLLHUP is not treated as an error: a closed peer reads as readable, and the following
        // recv gives 0.
        if (ready < 0 || (entry.revents & (POLLERR | POLLNVAL)))
            return -1;
        return ready > 0 ? 1 : 0;
    }
}

int CCommandConnection::PollReadableUnlessStopped(SOCKET socket, std::uint32_t timeoutMs)
{
    if (!m_stopRequested)
        return PollReadable(socket, timeoutMs);
    // Waits in steps of at most STOP_CHECK_MS and asks the stop check before each: a 250 ms
    // time-out gives steps of 100, 100 and 50 ms, then 0. With INFINITE the deadline is unused.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs == platform::INFINITE ? 0 : timeoutMs);
    for (;;) {
        if (m_stopRequested())
            return -2;
        std::uint32_t stepMs = STOP_CHECK_MS;
        if (timeoutMs != platform::INFINITE) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            stepMs = static_cast<std::uint32_t>(std::clamp<long long>(left, 0, STOP_CHECK_MS));
        }
        const int readable = PollReadable(socket, stepMs);
        if (readable != 0 || (timeoutMs != platform::INFINITE && Clock::now() >= deadline))
            return readable;
    }
}

bool CCommandConnection::ReadRowData(SOCKET socket, void* buffer, std::size_t& length, std::uint32_t timeoutMs,
                                     int flags)
{
    // The socket becomes current first, so the Disconnect on failure below closes this one.
    m_socket = socket;
    if (!m_bWinsockReady) {
        Disconnect(true);
        m_csError = FormatErrorWithId(MSG_NOT_INITIALIZED, 0);
        return false;
    }
    if (socket == INVALID_SOCKET) {
        m_csError = FormatErrorWithId(MSG_INVALID_SOCKET_READ, EBADF);
        return false;
    }
    char* data = static_cast<char*>(buffer);
    std::size_t done = 0;
    for (;;) {
        // Each round waits timeoutMs afresh. Asked for 8 bytes, when 5 arrive and then nothing,
        // the next wait times out with n 0 and done 5, and the call returns true with length 5.
        int readable = PollReadable(socket, timeoutMs);
        long n = 0;
        if (readable > 0)
            n = Recv(data + done, length - done, flags);
        if (readable < 0 || n < 0) {
            m_csError = n < 0 && m_bTls ? ReadError() + "\r\n" : "ERROR ID=" + std::to_string(errno);
            Disconnect(true);
            return false;
        }
        // Nothing read at all: readable 0 means the wait timed out, and readable 1 with a zero
        // recv means the peer closed; the socket is closed either way.
        if (n == 0 && done == 0) {
            Disconnect(true);
            m_csError = readable == 0 ? FormatTimeOut(timeoutMs) : std::string(MSG_REMOTE_CLOSED) + "\r\n";
            return false;
        }
        done += static_cast<std::size_t>(n);
        if (done >= length || n == 0) {
            length = done;
            return true;
        }
    }
}

bool CCommandConnection::SendAndWait(SOCKET socket, const void* buffer, std::size_t& length)
{
    m_socket = socket;
    if (!m_bWinsockReady) {
        Disconnect(true);
        return false;
    }
    if (socket == INVALID_SOCKET) {
        m_csError = FormatErrorWithId(MSG_INVALID_SOCKET_SEND, EBADF);
        return false;
    }
    long sent = Send(buffer, length, 0);
    // A partial failure reports length 0, since Send returns -1 then.
    if (sent >= 0 && static_cast<std::size_t>(sent) == length)
        return true;
    m_csError = "Error ID=" + std::to_string(errno) + "\r\n";
    length = sent < 0 ? 0 : static_cast<std::size_t>(sent);
    Disconnect(true);
    return false;
}

long CCommandConnection::Peek(void* buffer, std::size_t length)
{
    for (;;) {
        ssize_t n = ::recv(SocketFd(m_socket), buffer, length, MSG_PEEK);
        if (n < 0 && errno == EINTR)
            continue;
        return static_cast<long>(n);
    }
}

bool CCommandConnection::ReadString(SOCKET socket, std::string& text, const std::string& terminator,
                                    std::uint32_t timeoutMs, std::uint32_t overallMs)
{
    // The default whole limit is three single waits, held below INFINITE so that it is not read as
    // unbounded: a 5000 ms wait gives 15000 ms.
    if (overallMs == 0)
        overallMs = timeoutMs == platform::INFINITE
                        ? platform::INFINITE
                        : static_cast<std::uint32_t>(std::min<std::uint64_t>(
                              std::uint64_t{timeoutMs} * READ_STRING_OVERALL_WAITS, platform::INFINITE - 1));
    const auto deadline = Clock::now() + std::chrono::milliseconds(overallMs == platform::INFINITE ? 0 : overallMs);
    // The next wait: the single one, or what is left of the whole when that is shorter.
    auto nextWait = [&](bool& lastOne) {
        lastOne = false;
        if (overallMs == platform::INFINITE)
            return timeoutMs;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const std::uint32_t leftMs = static_cast<std::uint32_t>(std::max<long long>(left, 0));
        lastOne = leftMs < timeoutMs;
        return std::min(timeoutMs, leftMs);
    };
    if (!IsSocketValid(socket)) {
        m_csError = FormatErrorWithId(MSG_INVALID_SOCKET_STRING, EBADF);
        return false;
    }
    m_socket = socket;
    text.clear();
    // An empty terminator returns false without setting m_csError.
    if (terminator.empty())
        return false;
    char chunk[READ_STRING_LIMIT];
    while (text.size() < READ_STRING_LIMIT) {
        // A terminator may begin in what was taken before and end in what comes now.
        const std::size_t from = text.size() >= terminator.size() ? text.size() - terminator.size() + 1 : 0;
        std::size_t wanted = 1;   // through TLS: decrypted bytes are served from memory
        bool lastWait = false;
        const std::uint32_t waitMs = nextWait(lastWait);
        const int readable = PollReadableUnlessStopped(socket, waitMs);
        if (readable == -2) {
            m_csError = std::string(MSG_STOPPED) + "\r\n";
            return false;
        }
        if (readable == 0) {
            m_csError = lastWait ? FormatOverallTimeOut(overallMs) : FormatTimeOut(timeoutMs);
            return false;
        }
        if (!m_bTls) {
            // Look at what has arrived without taking it, then take exactly up to the
            // terminator, so the bytes after it stay for whoever reads the socket next.
            const long seen = readable > 0 ? Peek(chunk, READ_STRING_LIMIT - text.size()) : -1;
            if (seen <= 0) {
                m_csError = seen == 0 ? std::string(MSG_REMOTE_CLOSED) + "\r\n" : "ERROR ID=" + std::to_string(errno);
                Disconnect(true);
                return false;
            }
            const std::size_t before = text.size();
            text.append(chunk, static_cast<std::size_t>(seen));
            const std::size_t found = text.find(terminator, from);
            // wanted counts from the first new byte to the terminator's end: with 3 bytes held, 10
            // peeked and a 2-byte terminator at index 7, wanted is 7 + 2 - 3 = 6.
            wanted = found == std::string::npos ? static_cast<std::size_t>(seen) : found + terminator.size() - before;
            text.resize(before);
            // Without m_bWinsockReady the plain path falls through to ReadRowData, which fails
            // with MSG_NOT_INITIALIZED.
            if (m_bWinsockReady) {
                // The bytes were seen waiting: take them without polling once more.
                const long taken = Recv(chunk, wanted, 0);
                if (taken <= 0) {
                    m_csError = taken == 0 ? std::string(MSG_REMOTE_CLOSED) + "\r\n" : "ERROR ID=" + std::to_string(errno);
                    Disconnect(true);
                    return false;
                }
                text.append(chunk, static_cast<std::size_t>(taken));
                if (text.find(terminator, from) != std::string::npos)
                    return true;
                continue;
            }
        }
        std::size_t got = wanted;
        // Here wanted is 1 through TLS; ReadRowData sets its own m_csError and closes the socket
        // when it fails.
        if (!ReadRowData(socket, chunk, got, waitMs))
            return false;
        text.append(chunk, got);
        if (text.find(terminator, from) != std::string::npos)
            return true;
    }
    // Reached when the line fills READ_STRING_LIMIT bytes without a terminator.
    m_csError = "A line longer than " + std::to_string(READ_STRING_LIMIT) + " bytes\r\n";
    return false;
}

bool CCommandConnection::IsSocketValid(SOCKET socket)
{
    if (socket == INVALID_SOCKET)
        return false;
    // A key of the registry that it no longer knows was closed: its descriptor may
    // belong to another connection by now.
    if ((socket >> 32) != 0 && !IsRegisteredSocket(socket))
        return false;
    // A poll that asks for no events reports only error conditions, such as POLLNVAL for a closed
    // descriptor.
    pollfd entry{SocketFd(socket), 0, 0};
    return ::poll(&entry, 1, 0) >= 0 && !(entry.revents & (POLLERR | POLLNVAL));
}

bool CCommandConnection::WaitReadable(SOCKET socket, std::uint32_t timeoutMs)
{
    return PollReadable(socket, timeoutMs) > 0;
}

bool CCommandConnection::GetLocalAddress(SOCKET socket, std::string& address)
{
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    if (::getsockname(SocketFd(socket), reinterpret_cast<sockaddr*>(&local), &size) != 0)
        return false;
    address = NumericAddress(reinterpret_cast<sockaddr*>(&local));
    return !address.empty();
}

void CCommandConnection::FormatIPv4(const unsigned char bytes[4], std::string& text)
{
    text = std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
           std::to_string(bytes[3]);
}

void CCommandConnection::MoveConnectionTo(CCommandConnection& other)
{
    if (&other == this)
        return;
    // The receiver's own connection is dropped first, without a graceful shutdown; afterwards this
    // object keeps its host strings but has no socket and no channel.
    other.Disconnect(false);
    other.m_tls = std::move(m_tls);
    other.m_socket = m_socket;
    other.m_bTls = m_bTls;
    other.m_bConnected = m_bConnected;
    other.m_csHost = m_csHost;
    other.m_csPort = m_csPort;
    other.m_csIPAddress = m_csIPAddress;
    m_socket = INVALID_SOCKET;
    m_bConnected = false;
}

std::shared_ptr<CTlsSession> CCommandConnection::TlsSession() const { return m_tls ? m_tls->Session() : nullptr; }

bool CCommandConnection::TlsSessionReused() const { return m_tls && m_tls->SessionReused(); }

std::string CCommandConnection::TlsPeerFingerprint() const { return m_tls ? m_tls->PeerFingerprint() : std::string(); }
