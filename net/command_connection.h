#pragma once
// The socket operations of every protocol worker: connecting with a time-out, reading an
// exact number of bytes or up to a terminator, sending, closing; each optionally through
// TLS. One object may serve several sockets: every operation makes the socket it is given
// the current one. The TLS channel belongs to the object, so a TLS data connection uses
// an object of its own.
//
// Failures return false (or -1) and leave a text in m_csError.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/base_connection.h"
#include "net/socket_registry.h"
#include "net/tls_channel.h"

// Error texts of the connection layer.
inline constexpr const char* MSG_REMOTE_CLOSED = "Remote host has closed the connection";
inline constexpr const char* MSG_RESOLVE_FAILED = "Error in Connect1: gethostbyname - failed";
inline constexpr const char* MSG_ADDRESS_FAILED = "Error in Connect1: inet_addr - failed";
inline constexpr const char* MSG_SOCKET_FAILED = "Error in Connect1: Could not create socket";
inline constexpr const char* MSG_NOT_INITIALIZED = "Error in ReadRowData: WSAStartup not initialized";
inline constexpr const char* MSG_INVALID_SOCKET_READ = "Error: Invalid socket in ReadRowData";
inline constexpr const char* MSG_INVALID_SOCKET_SEND = "Error: Invalid socket in SendAndWait";
inline constexpr const char* MSG_INVALID_SOCKET_STRING = "Error: Invalid socket in ReadString";
inline constexpr const char* MSG_TIMED_OUT = "Timed out";
inline constexpr const char* MSG_STOPPED = "Stopped before the peer answered";

// "Timed out: nothing received for 30 s" (whole seconds, at least 1).
std::string FormatTimeOut(std::uint32_t timeoutMs);
// "Timed out: the whole answer did not come within 15 s".
std::string FormatOverallTimeOut(std::uint32_t overallMs);
// How many single waits a whole ReadString may take at most, unless told otherwise.
inline constexpr std::uint32_t READ_STRING_OVERALL_WAITS = 3;
// True for an m_csError that FormatTimeOut or FormatOverallTimeOut made.
bool IsTimeOutError(const std::string& error);

// "%s\r\nID: %i\r\n"
std::string FormatErrorWithId(const char* message, int code);

class CCommandConnection : public CBaseConnectionClass {
public:
    CCommandConnection();
    ~CCommandConnection() override;

    // Count read, 0 when the peer closed, -1 on error (ReadError() tells why).
    virtual long Recv(void* buffer, std::size_t length, int flags = 0);
    // Why the last Recv gave -1: the TLS channel's reason, or the system's.
    std::string ReadError() const;
    // True when a TLS connection ended with a bare close instead of the server's
    // close-notify: what came may be cut short.
    bool EndedWithoutCloseNotify() const;
    // Count sent (all of it unless the connection failed), or -1.
    virtual long Send(const void* buffer, std::size_t length, int flags = 0);
    virtual void Disconnect(bool graceful);
    // Resolves host (names and IPv4 or IPv6 literals), connects within timeoutMs and,
    // with tls, sets up the TLS channel on the given port. On success socket holds the
    // connected socket (blocking); on failure it is INVALID_SOCKET.
    virtual bool Connect1(const std::string& host, int port, SOCKET& socket, std::uint32_t timeoutMs, bool tls);

    // Sets up TLS on a connected socket, which stays current. The certificate is checked
    // against m_csHost; m_pResumeSession, when set, is offered for resumption.
    bool StartTls(SOCKET socket);

    // True when at least one byte arrived; length then holds the count. Returns early with
    // fewer bytes when the peer closes or the time-out passes after the first byte. When
    // nothing arrives in time m_csError says so (FormatTimeOut) and the socket is closed.
    bool ReadRowData(SOCKET socket, void* buffer, std::size_t& length, std::uint32_t timeoutMs, int flags = 0);
    // Sends the whole buffer; length then holds the count sent.
    bool SendAndWait(SOCKET socket, const void* buffer, std::size_t& length);
    // Reads up to and including the terminator (at most 10000 bytes); nothing after it is
    // taken from the socket. timeoutMs bounds each wait for more bytes, overallMs the whole
    // read (0: READ_STRING_OVERALL_WAITS waits), so a peer sending a byte now and then
    // cannot hold it; when either passes, m_csError says so (it begins as FormatTimeOut's
    // text) and the socket stays open.
    bool ReadString(SOCKET socket, std::string& text, const std::string& terminator, std::uint32_t timeoutMs,
                    std::uint32_t overallMs = 0);

    bool IsSocketValid(SOCKET socket);
    bool WaitReadable(SOCKET socket, std::uint32_t timeoutMs);
    bool GetLocalAddress(SOCKET socket, std::string& address);
    static void FormatIPv4(const unsigned char bytes[4], std::string& text);

    // Hands the connected socket with its TLS state to another object, which then reads
    // and writes it (on another thread); this object is left without a connection.
    void MoveConnectionTo(CCommandConnection& other);

    // The newest TLS session of this object's channel, for a data connection to resume.
    std::shared_ptr<CTlsSession> TlsSession() const;
    bool TlsSessionReused() const;
    // The SHA-256 fingerprint of the server's certificate on this TLS connection; empty without one.
    std::string TlsPeerFingerprint() const;

    SOCKET m_socket = INVALID_SOCKET;
    bool m_bWinsockReady = true;
    bool m_bTls = false;
    bool m_bConnected = false;
    bool m_bInteractive = false;   // may ask the user about a certificate that fails its checks
    std::string m_csPort;
    std::string m_csIPAddress;
    std::string m_csHost;
    std::string m_csError;
    std::uint32_t m_dwLastError = 0;
    std::shared_ptr<CTlsSession> m_pResumeSession;
    // When set, the next TLS set-up takes only the certificate of this fingerprint
    // (CTlsChannel::RequireCertificate).
    std::string m_csRequiredCertificate;
    // Offer at most TLS 1.2 (see CTlsChannel::LimitToTls12).
    bool m_bTls12Only = false;
    // Asked, on the thread that waits, every STOP_CHECK_MS while connecting, in a TLS
    // handshake and while ReadString waits: true ends the wait at once with MSG_STOPPED in
    // m_csError, so a connection can be stopped before its peer answers.
    std::function<bool()> m_stopRequested;
    static constexpr std::uint32_t STOP_CHECK_MS = 100;

private:
    bool RunTlsSetUp();
    // Waits for the current socket to become readable; decrypted bytes count as readable.
    // -1 on an error condition, 0 on time-out, 1 when readable.
    int PollReadable(SOCKET socket, std::uint32_t timeoutMs);
    // PollReadable in steps that ask m_stopRequested: -2 when it said stop.
    int PollReadableUnlessStopped(SOCKET socket, std::uint32_t timeoutMs);
    long Peek(void* buffer, std::size_t length);

    std::unique_ptr<CTlsChannel> m_tls;
    int m_nReadErrno = 0;
};
