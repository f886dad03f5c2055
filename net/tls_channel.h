#pragma once
// The client side of a TLS channel over a connected socket (OpenSSL 3).
//
// Certificates are checked against the system's trusted authorities (plus any added
// with CTlsSettings::AddCaFile) and the host name the user gave. A certificate that
// fails is accepted only when its SHA-256 fingerprint is in the trust store, or, for an
// interactive connection, when the certificate question answers "once" or "always"
// ("always" stores the fingerprint). The first failing check is kept as the channel's
// last error even when the certificate was accepted; 0 means every check passed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// What the user is shown when a certificate fails its checks.
struct CCertificateInfo {
    std::string csHost;          // the name the connection was made to
    std::string csSubject;       // one-line subject
    std::string csIssuer;
    std::string csNotBefore;     // as OpenSSL prints it
    std::string csNotAfter;
    std::string csFingerprint;   // SHA-256, lower-case hex pairs joined by ':'
    std::uint32_t dwError = 0;   // the first failing check (X509_V_ERR_*)
    std::string csError;         // its text
    // An SSH server's host key put to the user the same way: no owner, issuer or dates,
    // the key's type and its "SHA256:..." fingerprint instead.
    bool bSshHostKey = false;
    std::string csKeyType;       // "ssh-ed25519", ...
    // The SSH host key differs from the one known_hosts holds: a warning only, the
    // connection is refused whatever the answer.
    bool bHostKeyChanged = false;
};

enum class ETrustAnswer { Refuse, TrustOnce, TrustAlways };

// Asked on the connection's own thread; a user interface marshals it to its thread.
using CertificateQuestion = std::function<ETrustAnswer(const CCertificateInfo&)>;

// Process-wide TLS settings. Set them up before connections are made.
class CTlsSettings {
public:
    // The file of user-accepted fingerprints (one "fingerprint host" a line); empty: none kept.
    static void SetTrustStorePath(const std::string& path);
    static std::string TrustStorePath();
    // Trusts the certificate authorities of a PEM file for this run, beside the system's.
    static bool AddCaFile(const std::string& path);
    // nullptr: interactive connections are refused like unattended ones.
    static void SetCertificateQuestion(CertificateQuestion question);
    // Asks the installed question (Refuse without one): other protocols put their own
    // trust questions (an SSH host key) to the user the same way.
    static ETrustAnswer AskCertificateQuestion(const CCertificateInfo& info);
    // A certificate the user trusted once (host as the question named it): every later
    // connection of this run to that host with that certificate takes it too, also those
    // that may not ask (the transfers a pane starts). Nothing is stored.
    static void TrustForThisRun(const std::string& fingerprint, const std::string& host);
};

// A TLS session that a second connection to the same server may resume (FTP data
// connections must resume their control connection's session on most servers).
class CTlsSession;

class CTlsChannel {
public:
    static constexpr std::uint32_t HANDSHAKE_OVERALL_WAITS = 3;

    CTlsChannel();
    ~CTlsChannel();
    CTlsChannel(const CTlsChannel&) = delete;
    CTlsChannel& operator=(const CTlsChannel&) = delete;

    // Runs the handshake on a connected socket (blocking or not). While the channel is
    // open the socket is non-blocking and only the channel reads it (records are read
    // ahead); Shutdown makes it blocking again.
    // Each handshake read waits at most readTimeoutMs, the whole handshake at most
    // HANDSHAKE_OVERALL_WAITS times that. host: the name the user gave, for
    // the name check. resume: a session to resume, or nullptr. interactive: may ask the
    // certificate question. False when the set-up failed: Error() tells why, LastError()
    // holds the failing code. No client certificate is sent: a server that only asks for
    // one goes on without it, one that requires it fails the set-up or, under TLS 1.3,
    // the first read, with an error that says so.
    bool Handshake(int socket, const std::string& host, bool interactive,
                   const std::shared_ptr<CTlsSession>& resume = nullptr, std::uint32_t readTimeoutMs = 5000);
    // Offers at most TLS 1.2 in the next handshakes. A resumed handshake always keeps the
    // version of the session it resumes.
    void LimitToTls12(bool limit) { m_bTls12Only = limit; }
    // Asked every 100 ms while the handshake waits: true ends it at once as stopped.
    void SetStopCheck(std::function<bool()> stop) { m_stopRequested = std::move(stop); }
    // From the next handshake on, only the certificate with this SHA-256 fingerprint is
    // taken, whatever the authorities, the trust store or the question would say: a
    // further connection to a server takes exactly what its first connection accepted.
    // Empty: the usual checks.
    void RequireCertificate(std::string fingerprint) { m_csRequiredFingerprint = std::move(fingerprint); }
    // The SHA-256 fingerprint of the server's certificate; empty without an open channel.
    std::string PeerFingerprint() const;

    // Encrypts and sends the whole buffer; the count sent, or -1 on failure (a full socket
    // is waited on as long as its SO_SNDTIMEO, without limit when it has none).
    long Send(const void* data, std::size_t length);
    // Up to length decrypted bytes; 0 when the peer closed the connection, -1 on a failure
    // (a record that fails its check, an alert, a time-out), with Error() telling why.
    // Serves from bytes already decrypted or read ahead before it touches the socket, and
    // gives as many of those records at once as fit. A read that finds nothing waits as
    // long as the socket's SO_RCVTIMEO (no limit without one). A close without the
    // server's close-notify also gives 0; ClosedCleanly() tells the two apart.
    long Recv(void* data, std::size_t length);
    // Whether the end of the data was the server's close-notify, not a bare close.
    bool ClosedCleanly() const;
    // True when a Recv answers without the socket: bytes wait in the channel, decrypted or
    // read ahead, or the end of the data came in behind the last bytes read (the socket
    // may show nothing to read).
    bool HasPendingData() const;
    // Waits at most timeoutMs (0xFFFFFFFF: no limit) until a Recv will not block: decrypted
    // bytes wait, or data, the close-notify or a failure has arrived. Records without data
    // (TLS 1.3 session tickets, key updates) make the socket readable, but Recv would then
    // block for the next record; they are taken in here without ending the wait.
    bool WaitReadable(std::uint32_t timeoutMs);
    // Sends the close-notify and releases the channel.
    void Shutdown();

    bool IsOpen() const;
    // The first failing certificate check, or the failing handshake code; 0 when none.
    std::uint32_t LastError() const { return m_dwLastError; }
    const std::string& Error() const { return m_csError; }
    // A session for another connection to resume; nullptr while the server has sent
    // none (under TLS 1.3 tickets arrive with the first reply). Each TLS 1.3 ticket is
    // handed out once while unused ones are left, then the newest again. Sessions issued
    // on a connection that resumed one are that connection's own: servers that insist on
    // resumption want the control connection's session, not a data connection's.
    std::shared_ptr<CTlsSession> Session() const;
    // Whether the handshake resumed the session it was given.
    bool SessionReused() const;

private:
    // Keeps why a read failed; a close without close-notify is kept apart from the others.
    void RecordFailure(int sslError, int savedErrno);

    struct Impl;
    std::unique_ptr<Impl> m_impl;
    std::uint32_t m_dwLastError = 0;
    std::string m_csError;
    bool m_bTls12Only = false;
    std::function<bool()> m_stopRequested;
    std::string m_csRequiredFingerprint;
};
