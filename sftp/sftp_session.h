#pragma once
// One SSH connection with its SFTP channel (libssh), used from one thread: the host key
// check against known_hosts, the login (agent keys, ~/.ssh/id_* keys, password,
// keyboard-interactive, in that order), folder operations, and pipelined file transfers
// between a remote file and a local file descriptor. Every operation and its status go
// to the log callback the way FTP commands and replies do; secrets never do.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

inline constexpr std::uint16_t SFTP_DEFAULT_PORT = 22;
// How long a server may stay silent: while the connection is made (banner, key exchange),
// and while an operation waits for its reply (a transfer for its next data). A silent
// server's connection is closed and the operation fails with a time-out.
struct CSftpTimeOuts {
    std::uint32_t connectMs = 10000;
    std::uint32_t replyMs = 60000;
};
CSftpTimeOuts SftpTimeOuts();
void SetSftpTimeOuts(const CSftpTimeOuts& timeOuts);
// Bytes asked for by one read request and sent by one write: OpenSSH's server answers
// reads of up to 255 KiB.
inline constexpr std::uint32_t SFTP_REQUEST_SIZE = 255 * 1024;
// Read requests in flight at once.
inline constexpr int SFTP_READS_IN_FLIGHT = 64;
// Write requests in flight at once (the server's channel window holds a few of them; the
// rest wait in the sending).
inline constexpr std::size_t SFTP_WRITES_IN_FLIGHT = 16;
// A folder listing longer than this is refused (a server that never ends one).
inline constexpr std::size_t SFTP_MAX_LISTING = 1000000;

struct CSftpEntry {
    std::string csName;
    std::uint64_t qwSize = 0;
    bool bFolder = false;
    bool bLink = false;
    std::string csLinkTarget;
    std::uint32_t nPermissions = 0;
    std::int64_t nModified = 0;   // seconds since 1970
    std::string csOwner;
    std::string csGroup;
};

enum class EHostKeyAnswer { Refuse, Once, Always };

struct CHostKeyQuestion {
    std::string csHost;          // "host" or "[host]:port", as known_hosts names it
    std::string csKeyType;       // "ssh-ed25519", ...
    std::string csFingerprint;   // "SHA256:..."
};

struct CSftpCallbacks {
    // An unknown host key: trust it once, always (written to known_hosts) or refuse.
    // Without this callback unknown keys are refused.
    std::function<EHostKeyAnswer(const CHostKeyQuestion&)> askHostKey;
    // A host key other than the one known_hosts holds: the connection is refused; this
    // shows the warning (the same text as the error).
    std::function<void(const CHostKeyQuestion&, const std::string& warning)> warnHostKeyChanged;
    // A secret the login needs (a key's passphrase, a password, a keyboard-interactive
    // answer); prompt says which. False: none is given.
    std::function<bool(const std::string& prompt, bool echo, std::string& answer)> askSecret;
    // One line of the log window: an operation ("> ...") or its status ("< ...").
    std::function<void(const std::string& line)> log;
};

// Where the login and host keys are looked up: ~/.ssh by default ($HOME).
struct CSshPaths {
    std::string csSshFolder;       // holds known_hosts, config and id_* keys
    std::string csGlobalConfig = "/etc/ssh/ssh_config";
    std::string csGlobalKnownHosts = "/etc/ssh/ssh_known_hosts";
    bool bUseAgent = true;
    static CSshPaths ForUser();
};

// A name as shown in texts: control characters become \xNN; the real bytes go on the wire.
std::string EscapedName(const std::string& name);

// Why a remote name must not become a local file name ("" when it may): empty, "." or
// "..", holding "/" or NUL.
std::string UnsafeNameReason(const std::string& name);

class CSftpSession {
public:
    enum class EEnd { Done, Stopped, Failed, LocalFailed };
    // Called with the bytes done so far; returning false stops the transfer.
    using Progress = std::function<bool(std::uint64_t done)>;

    CSftpSession();
    ~CSftpSession();
    CSftpSession(const CSftpSession&) = delete;
    CSftpSession& operator=(const CSftpSession&) = delete;

    // Connects, checks the host key and logs in. error tells why it failed; a refused login
    // sets LoginRefused().
    bool Open(const std::string& host, int port, const std::string& user, const std::string& password,
              const CSftpCallbacks& callbacks, std::string& error, const CSshPaths& paths = CSshPaths::ForUser());
    void Close();
    bool IsOpen() const;
    // False once the connection has gone (the server closed it, a read failed).
    bool IsConnected() const;
    bool LoginRefused() const { return m_bLoginRefused; }
    // The password that logged in ("" when a key did).
    const std::string& Password() const { return m_csPassword; }
    const std::string& User() const { return m_csUser; }
    // The SHA-256 fingerprint of the host key the connection was opened with.
    const std::string& HostKeyFingerprint() const { return m_csHostKey; }

    // The entries of a folder without "." and "..".
    bool List(const std::string& path, std::vector<CSftpEntry>& entries, std::string& error);
    // What path names (links followed when follow).
    bool Stat(const std::string& path, CSftpEntry& entry, std::string& error, bool follow = true);
    // The absolute form of path ("." is the login folder).
    bool RealPath(const std::string& path, std::string& absolute, std::string& error);
    bool MakeFolder(const std::string& path, std::string& error);
    bool Rename(const std::string& from, const std::string& to, std::string& error);
    bool RemoveFile(const std::string& path, std::string& error);
    bool RemoveFolder(const std::string& path, std::string& error);
    // Removes a folder and everything below it (links removed, never followed).
    bool RemoveTree(const std::string& path, std::string& error);

    // Appends the remote file from offset on to fd (written at offset); done counts from 0.
    // With until, only the range from offset to until() (which may move while it is read).
    EEnd Download(const std::string& remote, int fd, std::uint64_t offset, const Progress& progress,
                  std::uint64_t& done, std::string& error, const std::function<std::uint64_t()>& until = {});
    // Writes fd from offset to its end into the remote file at offset (made or cut to
    // offset when offset is 0).
    EEnd Upload(int fd, std::uint64_t offset, const std::string& remote, const Progress& progress,
                std::uint64_t& done, std::string& error);

private:
    struct CState;
    void Log(const std::string& line) const;
    std::string SftpError(const std::string& operation, const std::string& path) const;
    // While a guard lives, a server silent for longer than the reply time-out has its
    // connection shut down, so the libssh call waiting for it returns; Heard() restarts
    // the time-out after each reply.
    class CSilenceGuard {
    public:
        explicit CSilenceGuard(const CSftpSession& session);
        ~CSilenceGuard();
        CSilenceGuard(const CSilenceGuard&) = delete;
        CSilenceGuard& operator=(const CSilenceGuard&) = delete;
        void Heard();

    private:
        CState& m_state;
    };
    bool TimedOut() const;
    bool CheckHostKey(const CSftpCallbacks& callbacks, const CSshPaths& paths, std::string& error);
    bool Authenticate(const std::string& password, const CSftpCallbacks& callbacks, const CSshPaths& paths,
                      std::string& error);

    std::unique_ptr<CState> m_state;
    std::function<void(const std::string&)> m_log;
    std::string m_csUser;
    std::string m_csPassword;
    std::string m_csHost;
    std::string m_csHostKey;
    bool m_bLoginRefused = false;
};
