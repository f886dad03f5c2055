/*
 * Implements CSftpSession on top of libssh. Open builds an SSH session with fixed ciphers and no
 * config processing, connects, starts a watcher thread on the socket, checks the host key, logs
 * in, and only then starts SFTP. Each remote operation keeps a CSilenceGuard alive while it waits;
 * the watcher shuts the socket down once an armed deadline passes, and SftpError then reports a
 * time-out rather than the libssh status. Transfers hand the channel and file handle to the read
 * or write pipeline and map its outcome onto EEnd. The time-outs are process-wide values that Open
 * reads once per connection.
 */
#include "sftp/sftp_session.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/printable_text.h"
#include "sftp/known_hosts.h"
#include "sftp/sftp_read_pipeline.h"
#include "sftp/sftp_write_pipeline.h"

// The libssh handles together with the watchdog state that the watcher thread and the guards
// share.
struct CSftpSession::CState {
    ssh_session ssh = nullptr;
    sftp_session sftp = nullptr;

    // The silence watchdog: while a guard is armed and the deadline passes, the socket is
    // shut down, which ends every libssh call waiting on it.
    std::mutex mutex;
    std::condition_variable wake;
    std::thread watcher;
    // Only meaningful while nArmed is above zero: the first guard sets it and Heard moves it
    // forward.
    std::chrono::steady_clock::time_point deadline;
    // The reply time-out given to StartWatcher; it stays zero until a connection exists.
    std::chrono::milliseconds silence{0};
    // The number of living guards; only the guard that raises it from zero sets a fresh deadline.
    int nArmed = 0;
    bool bQuit = false;
    // Set before the socket is shut down, so SftpError can name the time-out; it is cleared only
    // by StartWatcher, so later calls on the same session still report it.
    bool bTimedOut = false;
    int nSocket = -1;

    // StopWatcher runs before the lock is taken, because joining while holding the mutex would
    // block a watcher that needs it to see bQuit. Resetting the flags under the lock before the
    // thread starts means the new watcher never sees the previous connection's quit or time-out.
    void StartWatcher(int socket, std::uint32_t silenceMs)
    {
        StopWatcher();
        std::lock_guard lock(mutex);
        nSocket = socket;
        silence = std::chrono::milliseconds(silenceMs);
        bQuit = false;
        bTimedOut = false;
        watcher = std::thread([this] { Watch(); });
    }
    // bQuit is set under the lock and the notify comes after it, so a watcher waiting with or
    // without a deadline wakes and leaves its loop. With no thread running, only bQuit is set.
    void StopWatcher()
    {
        {
            std::lock_guard lock(mutex);
            bQuit = true;
        }
        wake.notify_all();
        if (watcher.joinable())
            watcher.join();
    }
    // With no guard armed, or after a time-out, it sleeps with no limit; otherwise it waits until
    // the deadline and checks the clock again, since a wake-up may be early. Heard does not
    // notify: with a 60 s silence and Heard at 50 s, the watcher wakes at 60 s, finds the deadline
    // moved to 110 s, and waits again.
    void Watch()
    {
        std::unique_lock lock(mutex);
        while (!bQuit) {
            if (nArmed == 0 || bTimedOut) {
                wake.wait(lock);
            } else if (std::chrono::steady_clock::now() >= deadline) {
                // Shutting down both directions makes any libssh call blocked on this socket
                // return with an error instead of waiting forever.
                bTimedOut = true;
                ::shutdown(nSocket, SHUT_RDWR);
            } else {
                wake.wait_until(lock, deadline);
            }
        }
    }
};

namespace {

// Adds a slash only when folder lacks one: "/" and "a" give "/a", "dir" and "a" give "dir/a", and
// an empty folder gives "/a".
std::string Joined(const std::string& folder, const std::string& name)
{
    if (!folder.empty() && folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

// Words for SFTP status codes; a code not listed reads as "status " followed by its number.
std::string StatusText(int code)
{
    switch (code) {
    case SSH_FX_OK: return "OK";
    case SSH_FX_EOF: return "end of file";
    case SSH_FX_NO_SUCH_FILE: return "no such file";
    case SSH_FX_PERMISSION_DENIED: return "permission denied";
    case SSH_FX_FAILURE: return "failure";
    case SSH_FX_BAD_MESSAGE: return "bad message";
    case SSH_FX_NO_CONNECTION: return "no connection";
    case SSH_FX_CONNECTION_LOST: return "connection lost";
    case SSH_FX_OP_UNSUPPORTED: return "operation unsupported";
    case SSH_FX_INVALID_HANDLE: return "invalid handle";
    case SSH_FX_NO_SUCH_PATH: return "no such path";
    case SSH_FX_FILE_ALREADY_EXISTS: return "file already exists";
    case SSH_FX_WRITE_PROTECT: return "write protected";
    case SSH_FX_NO_MEDIA: return "no media";
    default: return "status " + std::to_string(code);
    }
}

// Prefers the 64-bit modification time when it is non-zero, and falls back to numeric uid and gid
// when the server sends no owner or group name. The caller still owns and frees attributes.
CSftpEntry EntryOf(sftp_attributes attributes)
{
    CSftpEntry entry;
    entry.csName = attributes->name ? attributes->name : "";
    entry.qwSize = attributes->size;
    entry.bFolder = attributes->type == SSH_FILEXFER_TYPE_DIRECTORY;
    entry.bLink = attributes->type == SSH_FILEXFER_TYPE_SYMLINK;
    entry.nPermissions = attributes->permissions;
    entry.nModified = static_cast<std::int64_t>(attributes->mtime64 ? attributes->mtime64 : attributes->mtime);
    entry.csOwner = attributes->owner ? attributes->owner : std::to_string(attributes->uid);
    entry.csGroup = attributes->group ? attributes->group : std::to_string(attributes->gid);
    return entry;
}

}  // namespace

// An unset or empty HOME falls back to /root.
CSshPaths CSshPaths::ForUser()
{
    CSshPaths paths;
    const char* home = std::getenv("HOME");
    paths.csSshFolder = std::string(home && *home ? home : "/root") + "/.ssh";
    return paths;
}

std::string EscapedName(const std::string& name) { return PrintableText(name); }

// An empty result means the name may be used. "." and ".." are quoted raw, since they hold nothing
// to escape; a std::string can hold NUL bytes, so the NUL check finds them.
std::string UnsafeNameReason(const std::string& name)
{
    if (name.empty())
        return "an empty name";
    if (name == "." || name == "..")
        return "the name \"" + name + "\" leads out of the folder";
    if (name.find('/') != std::string::npos)
        return "the name \"" + EscapedName(name) + "\" holds \"/\"";
    if (name.find('\0') != std::string::npos)
        return "the name \"" + EscapedName(name) + "\" holds a NUL byte";
    return "";
}

namespace {

// Atomics, so any thread may set the time-outs; Open reads them once, so a change reaches only
// sessions opened afterwards.
std::atomic<std::uint32_t> g_connectTimeOutMs{CSftpTimeOuts{}.connectMs};
std::atomic<std::uint32_t> g_replyTimeOutMs{CSftpTimeOuts{}.replyMs};

}  // namespace

CSftpTimeOuts SftpTimeOuts() { return {g_connectTimeOutMs.load(), g_replyTimeOutMs.load()}; }

void SetSftpTimeOuts(const CSftpTimeOuts& timeOuts)
{
    g_connectTimeOutMs = timeOuts.connectMs;
    g_replyTimeOutMs = timeOuts.replyMs;
}

// The notify wakes a watcher sleeping with no limit, so it starts timing the new deadline. A
// second guard arming while one already lives keeps the earlier deadline.
CSftpSession::CSilenceGuard::CSilenceGuard(const CSftpSession& session) : m_state(*session.m_state)
{
    {
        std::lock_guard lock(m_state.mutex);
        if (m_state.nArmed++ == 0)
            m_state.deadline = std::chrono::steady_clock::now() + m_state.silence;
    }
    m_state.wake.notify_all();
}

// No notify is needed: a watcher waiting on the deadline wakes when it passes, sees nArmed at zero
// and goes back to an untimed sleep. bTimedOut is not cleared here.
CSftpSession::CSilenceGuard::~CSilenceGuard()
{
    std::lock_guard lock(m_state.mutex);
    --m_state.nArmed;
}

// Restarts the full silence interval from now. The watcher picks up the later deadline when its
// current wait ends.
void CSftpSession::CSilenceGuard::Heard()
{
    std::lock_guard lock(m_state.mutex);
    m_state.deadline = std::chrono::steady_clock::now() + m_state.silence;
}

bool CSftpSession::TimedOut() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->bTimedOut;
}

CSftpSession::CSftpSession() : m_state(std::make_unique<CState>()) {}

CSftpSession::~CSftpSession() { Close(); }

// True from a successful SFTP init until Close; it does not probe whether the server is still
// there.
bool CSftpSession::IsOpen() const { return m_state->sftp != nullptr; }

// The connection counts only while the SSH session is connected without a closed-error status, and
// the SFTP channel is open and has not seen EOF.
bool CSftpSession::IsConnected() const
{
    if (!m_state->ssh || !ssh_is_connected(m_state->ssh) || (ssh_get_status(m_state->ssh) & SSH_CLOSED_ERROR))
        return false;
    ssh_channel channel = m_state->sftp ? m_state->sftp->channel : nullptr;
    return channel && ssh_channel_is_open(channel) && !ssh_channel_is_eof(channel);
}

void CSftpSession::Log(const std::string& line) const
{
    if (m_log)
        m_log(line);
}

// Picks the reason in order: a time-out, then a lost connection, then the SFTP status. The seconds
// round to the nearest second with at least 1: 60000 ms gives 60, 400 ms gives 1. For OK and the
// connection codes, libssh's own text replaces the status word; for a generic failure it is
// appended. With no SFTP session the reason stays empty. The text is logged as well as returned.
std::string CSftpSession::SftpError(const std::string& operation, const std::string& path) const
{
    std::string why;
    if (TimedOut()) {
        why = "no reply from the server for " +
              std::to_string(std::max<std::int64_t>(1, (m_state->silence.count() + 500) / 1000)) +
              " s (time-out); the connection was closed";
    } else if (m_state->sftp && !IsConnected()) {
        why = "the server closed the connection";
    } else if (m_state->sftp) {
        const int code = sftp_get_error(m_state->sftp);
        why = StatusText(code);
        const char* text = ssh_get_error(m_state->ssh);
        if (text && *text) {
            if (code == SSH_FX_OK || code == SSH_FX_NO_CONNECTION || code == SSH_FX_CONNECTION_LOST)
                why = text;
            else if (code == SSH_FX_FAILURE)   // libssh's own reason, e.g. a reply it could not read
                why += std::string(" (") + text + ")";
        }
    }
    const std::string text = operation + " " + EscapedName(path) + ": " + why;
    Log("< " + text);
    return text;
}

// The watcher is stopped first, so it cannot shut down nSocket after ssh_free has closed that
// descriptor. The SFTP session is freed before the SSH session it runs on. Calling Close on a
// closed session does nothing more.
void CSftpSession::Close()
{
    m_state->StopWatcher();
    if (m_state->sftp) {
        sftp_free(m_state->sftp);
        m_state->sftp = nullptr;
    }
    if (m_state->ssh) {
        if (ssh_is_connected(m_state->ssh))
            ssh_disconnect(m_state->ssh);
        ssh_free(m_state->ssh);
        m_state->ssh = nullptr;
    }
}

// Starts with Close, so an object can be reopened. The password is cleared here and set again only
// after a login that used one.
bool CSftpSession::Open(const std::string& host, int port, const std::string& user, const std::string& password,
                        const CSftpCallbacks& callbacks, std::string& error, const CSshPaths& paths)
{
    Close();
    m_log = callbacks.log;
    m_bLoginRefused = false;
    m_csUser = user;
    m_csPassword.clear();
    m_csHost = host;
    m_csHostKey.clear();
    ssh_session ssh = ssh_new();
    if (!ssh) {
        error = "libssh could not make a session";
        return false;
    }
    m_state->ssh = ssh;
    std::string bareHost = host;
    // Brackets around an address are removed for libssh: "[::1]" becomes "::1". A bare "[]" is
    // left as it is.
    if (bareHost.size() > 2 && bareHost.front() == '[' && bareHost.back() == ']')
        bareHost = bareHost.substr(1, bareHost.size() - 2);
    // Stops libssh from reading ssh config files on connect, so only the options set below apply.
    const bool noConfig = false;
    const CSftpTimeOuts timeOuts = SftpTimeOuts();
    // The connect time-out in whole seconds, rounded up with at least 1: 10000 ms gives 10, 1500
    // ms gives 2, and 0 gives 1.
    long timeout = std::max<long>(1, static_cast<long>((timeOuts.connectMs + 999) / 1000));
    const std::string knownHosts = paths.csSshFolder + "/known_hosts";
    ssh_options_set(ssh, SSH_OPTIONS_PROCESS_CONFIG, &noConfig);
    // AES-GCM first: processors with AES instructions run it faster than ChaCha20.
    const char* ciphers = "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,"
                          "aes128-ctr,aes192-ctr,aes256-ctr";
    ssh_options_set(ssh, SSH_OPTIONS_CIPHERS_C_S, ciphers);
    ssh_options_set(ssh, SSH_OPTIONS_CIPHERS_S_C, ciphers);
    ssh_options_set(ssh, SSH_OPTIONS_HOST, bareHost.c_str());
    ssh_options_set(ssh, SSH_OPTIONS_PORT, &port);
    ssh_options_set(ssh, SSH_OPTIONS_TIMEOUT, &timeout);
    ssh_options_set(ssh, SSH_OPTIONS_SSH_DIR, paths.csSshFolder.c_str());
    ssh_options_set(ssh, SSH_OPTIONS_KNOWNHOSTS, knownHosts.c_str());
    ssh_options_set(ssh, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, paths.csGlobalKnownHosts.c_str());
    if (!user.empty())
        ssh_options_set(ssh, SSH_OPTIONS_USER, user.c_str());
    // Reads back the user libssh will log in as, either the one given or libssh's default, so logs
    // and prompts name the real login.
    char* loginUser = nullptr;
    if (ssh_options_get(ssh, SSH_OPTIONS_USER, &loginUser) == SSH_OK && loginUser) {
        m_csUser = loginUser;
        ssh_string_free_char(loginUser);
    }

    Log("> CONNECT " + bareHost + " port " + std::to_string(port));
    if (ssh_connect(ssh) != SSH_OK) {
        error = "Cannot connect to " + host + " port " + std::to_string(port) + ": " + ssh_get_error(ssh);
        Log("< " + error);
        Close();
        return false;
    }
    // The watcher can start only once the socket exists. No guard is armed before SFTP INIT, so
    // host-key questions and login prompts that wait on the user are never cut off by the reply
    // time-out.
    m_state->StartWatcher(ssh_get_fd(ssh), timeOuts.replyMs);
    if (const char* banner = ssh_get_serverbanner(ssh))
        Log("< " + std::string(banner));
    // Short-circuit: a login is attempted only after the host key has been accepted.
    if (!CheckHostKey(callbacks, paths, error) || !Authenticate(password, callbacks, paths, error)) {
        Log("< " + error);
        Close();
        return false;
    }
    Log("> SFTP INIT");
    // The guard covers sftp_new and sftp_init and lives until Open returns.
    CSilenceGuard guard(*this);
    m_state->sftp = sftp_new(ssh);
    if (!m_state->sftp || sftp_init(m_state->sftp) != SSH_OK) {
        error = TimedOut() ? SftpError("SFTP INIT", "")
                           : std::string("The server offers no SFTP: ") + ssh_get_error(ssh);
        Log("< " + error);
        Close();
        return false;
    }
    Log("< SFTP version " + std::to_string(sftp_server_version(m_state->sftp)));
    return true;
}

// The SHA-256 fingerprint is stored before the known_hosts verdict, so HostKeyFingerprint holds it
// even when the key is refused. The host's name is the first field of the entry libssh would
// write, in the form known_hosts uses.
bool CSftpSession::CheckHostKey(const CSftpCallbacks& callbacks, const CSshPaths& paths, std::string& error)
{
    ssh_session ssh = m_state->ssh;
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(ssh, &key) != SSH_OK) {
        error = "The server sent no host key";
        return false;
    }
    CHostKeyQuestion question;
    question.csKeyType = ssh_key_type_to_char(ssh_key_type(key));
    unsigned char* hash = nullptr;
    std::size_t hashLength = 0;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hashLength) == SSH_OK) {
        char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hashLength);
        question.csFingerprint = text ? text : "";
        ssh_string_free_char(text);
        ssh_clean_pubkey_hash(&hash);
    }
    ssh_key_free(key);
    m_csHostKey = question.csFingerprint;
    char* line = nullptr;
    if (ssh_session_export_known_hosts_entry(ssh, &line) == SSH_OK && line) {
        const std::string exported = line;
        question.csHost = exported.substr(0, exported.find(' '));
        ssh_string_free_char(line);
    }

    const ssh_known_hosts_e state = ssh_session_is_known_server(ssh);
    const std::string knownHosts = paths.csSshFolder + "/known_hosts";
    // A matching key passes; a changed key, or a known key of another type, is refused with a
    // warning; an unknown host or a missing file leads to the question; any other state is an
    // error.
    switch (state) {
    case SSH_KNOWN_HOSTS_OK:
        Log("< Host key " + question.csKeyType + " " + question.csFingerprint + " is known");
        return true;
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
        error = "WARNING: the host key of " + question.csHost + " has CHANGED (now " + question.csKeyType + " " +
                question.csFingerprint + ", " + knownHosts +
                " holds another). Someone may be listening in, or the server's key was replaced; the connection "
                "was refused. Remove the old key from " + knownHosts + " only if you know the new one is right.";
        if (callbacks.warnHostKeyChanged)
            callbacks.warnHostKeyChanged(question, error);
        return false;
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
        break;
    default:
        error = "The host key could not be checked: " + std::string(ssh_get_error(ssh));
        return false;
    }
    Log("< Unknown host key " + question.csKeyType + " " + question.csFingerprint);
    // With no askHostKey callback the answer is Refuse.
    const EHostKeyAnswer answer = callbacks.askHostKey ? callbacks.askHostKey(question) : EHostKeyAnswer::Refuse;
    if (answer == EHostKeyAnswer::Refuse) {
        error = "The host key of " + question.csHost + " (" + question.csKeyType + " " + question.csFingerprint +
                ") is not known and was not trusted";
        return false;
    }
    // Only Always writes the key; Once accepts it for this connection alone. Whether the entry is
    // hashed follows what HashKnownHostsSetting reads from the user's and the global config.
    if (answer == EHostKeyAnswer::Always) {
        char* entry = nullptr;
        std::string written;
        const bool hashed = HashKnownHostsSetting(paths.csSshFolder + "/config", paths.csGlobalConfig);
        if (ssh_session_export_known_hosts_entry(ssh, &entry) != SSH_OK || !entry ||
            !AppendKnownHost(knownHosts, entry, hashed, written)) {
            if (entry)
                ssh_string_free_char(entry);
            // Reports the text AppendKnownHost left in written, or "no key line" when it left
            // none.
            error = "The host key could not be kept: " + (written.empty() ? std::string("no key line") : written);
            return false;
        }
        ssh_string_free_char(entry);
        Log("< Host key added to " + knownHosts);
    }
    return true;
}

// Tries none, the agent, key files, password and keyboard-interactive, in that order, and returns
// on the first success. A libssh error on "none" stops at once; a refusal goes on to the methods
// the server lists.
bool CSftpSession::Authenticate(const std::string& password, const CSftpCallbacks& callbacks, const CSshPaths& paths,
                                std::string& error)
{
    ssh_session ssh = m_state->ssh;
    Log("> USERAUTH none " + m_csUser);
    int result = ssh_userauth_none(ssh, nullptr);
    if (result == SSH_AUTH_SUCCESS)
        return true;
    if (result == SSH_AUTH_ERROR) {
        error = std::string("The login failed: ") + ssh_get_error(ssh);
        return false;
    }
    const int methods = ssh_userauth_list(ssh, nullptr);
    if (methods & SSH_AUTH_METHOD_PUBLICKEY) {
        // The agent is used only when allowed by paths and when SSH_AUTH_SOCK is set.
        if (paths.bUseAgent && std::getenv("SSH_AUTH_SOCK")) {
            Log("> USERAUTH publickey (agent)");
            result = ssh_userauth_agent(ssh, nullptr);
            if (result == SSH_AUTH_SUCCESS) {
                Log("< Logged in with a key of the agent");
                return true;
            }
            // An agent error is only logged; the key files are still tried.
            if (result == SSH_AUTH_ERROR)
                Log("< The agent's keys could not be offered: " + std::string(ssh_get_error(ssh)));
        }
        // Key files are tried in this order; a file that cannot be read is skipped.
        for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"}) {
            const std::string file = paths.csSshFolder + "/" + name;
            if (::access(file.c_str(), R_OK) != 0)
                continue;
            ssh_key publicKey = nullptr;
            // When a .pub file exists, the public key is offered first, so a key the server
            // refuses is never decrypted and asks for no passphrase. Without a .pub file the
            // private key is tried directly.
            if (ssh_pki_import_pubkey_file((file + ".pub").c_str(), &publicKey) == SSH_OK) {
                Log("> USERAUTH publickey " + file + ".pub");
                const int offered = ssh_userauth_try_publickey(ssh, nullptr, publicKey);
                ssh_key_free(publicKey);
                if (offered != SSH_AUTH_SUCCESS) {
                    Log("< Key refused");
                    continue;
                }
            }
            ssh_key privateKey = nullptr;
            // Tries without a passphrase first; if askSecret is missing, gives none or the
            // passphrase is wrong, it moves on to the next key.
            if (ssh_pki_import_privkey_file(file.c_str(), nullptr, nullptr, nullptr, &privateKey) != SSH_OK) {
                std::string passphrase;
                if (!callbacks.askSecret || !callbacks.askSecret("Passphrase for " + file + ": ", false, passphrase))
                    continue;
                if (ssh_pki_import_privkey_file(file.c_str(), passphrase.c_str(), nullptr, nullptr, &privateKey) !=
                    SSH_OK) {
                    Log("< The key " + file + " could not be opened (wrong passphrase?)");
                    continue;
                }
            }
            Log("> USERAUTH publickey " + file);
            result = ssh_userauth_publickey(ssh, nullptr, privateKey);
            ssh_key_free(privateKey);
            if (result == SSH_AUTH_SUCCESS) {
                Log("< Logged in with " + file);
                return true;
            }
            Log("< Key refused");
        }
    }
    // The given password, asked for only when it is empty, askSecret exists and the server lists
    // the password method.
    std::string secret = password;
    const std::string prompt = m_csUser + "@" + m_csHost + "'s password: ";
    const bool mayAsk = static_cast<bool>(callbacks.askSecret);
    if (methods & SSH_AUTH_METHOD_PASSWORD) {
        if (secret.empty() && mayAsk)
            callbacks.askSecret(prompt, false, secret);
        if (!secret.empty()) {
            Log("> USERAUTH password " + m_csUser + " [hidden]");
            result = ssh_userauth_password(ssh, nullptr, secret.c_str());
            if (result == SSH_AUTH_SUCCESS) {
                Log("< Logged in");
                m_csPassword = secret;
                return true;
            }
            Log("< Password refused");
        }
    }
    // The first hidden prompt is answered with secret once; every other prompt goes to askSecret.
    // A prompt left unanswered ends the for loop, and the rest of that round goes back to the
    // server without answers.
    if (methods & SSH_AUTH_METHOD_INTERACTIVE) {
        Log("> USERAUTH keyboard-interactive " + m_csUser);
        bool passwordUsed = false;
        result = ssh_userauth_kbdint(ssh, nullptr, nullptr);
        // SSH_AUTH_INFO means the server sent another round of prompts.
        while (result == SSH_AUTH_INFO) {
            const int prompts = ssh_userauth_kbdint_getnprompts(ssh);
            for (int i = 0; i < prompts; ++i) {
                char echo = 0;
                const char* text = ssh_userauth_kbdint_getprompt(ssh, static_cast<unsigned>(i), &echo);
                std::string answer;
                if (!echo && !passwordUsed && !secret.empty()) {
                    answer = secret;
                    passwordUsed = true;
                } else if (!mayAsk || !callbacks.askSecret(text ? text : "", echo != 0, answer)) {
                    break;
                }
                ssh_userauth_kbdint_setanswer(ssh, static_cast<unsigned>(i), answer.c_str());
            }
            result = ssh_userauth_kbdint(ssh, nullptr, nullptr);
        }
        if (result == SSH_AUTH_SUCCESS) {
            Log("< Logged in");
            // Keeps whatever the password step left in secret as the password.
            m_csPassword = secret;
            return true;
        }
        Log("< Keyboard-interactive login refused");
    }
    // A refusal, as opposed to a libssh error, sets LoginRefused. For example, a server that lists
    // only publickey and refuses every key leaves result at SSH_AUTH_DENIED, so LoginRefused is
    // true.
    m_bLoginRefused = result != SSH_AUTH_ERROR;
    error = "The login to " + m_csHost + " as " + m_csUser + " was refused";
    if (result == SSH_AUTH_ERROR)
        error += std::string(": ") + ssh_get_error(ssh);
    return false;
}

// One guard covers the whole listing, and each entry counts as heard, so a long listing fails only
// when the server is silent between entries. Unsafe names are logged and skipped.
bool CSftpSession::List(const std::string& path, std::vector<CSftpEntry>& entries, std::string& error)
{
    CSilenceGuard guard(*this);
    entries.clear();
    Log("> OPENDIR " + EscapedName(path));
    sftp_dir dir = sftp_opendir(m_state->sftp, path.c_str());
    if (!dir) {
        error = SftpError("OPENDIR", path);
        return false;
    }
    while (sftp_attributes attributes = sftp_readdir(m_state->sftp, dir)) {
        guard.Heard();
        CSftpEntry entry = EntryOf(attributes);
        sftp_attributes_free(attributes);
        if (entry.csName == "." || entry.csName == "..")
            continue;
        if (const std::string why = UnsafeNameReason(entry.csName); !why.empty()) {
            Log("< Entry skipped: " + why);
            continue;
        }
        // A link takes its target and, through STAT, the target's kind; a link to a folder gets
        // bFolder while bLink stays true. A link to a file takes the target's size. If either call
        // fails, the values from the listing remain.
        if (entry.bLink) {
            const std::string full = Joined(path, entry.csName);
            if (char* target = sftp_readlink(m_state->sftp, full.c_str())) {
                entry.csLinkTarget = target;
                ssh_string_free_char(target);
            }
            if (sftp_attributes to = sftp_stat(m_state->sftp, full.c_str())) {
                entry.bFolder = to->type == SSH_FILEXFER_TYPE_DIRECTORY;
                if (!entry.bFolder)
                    entry.qwSize = to->size;
                sftp_attributes_free(to);
            }
        }
        entries.push_back(std::move(entry));
        // The check follows push_back, so the listing fails on entry 1,000,001, and the entries
        // read so far stay in entries.
        if (entries.size() > SFTP_MAX_LISTING) {
            sftp_closedir(dir);
            error = "The listing of " + EscapedName(path) + " has more than " + std::to_string(SFTP_MAX_LISTING) +
                    " entries";
            Log("< " + error);
            return false;
        }
    }
    // sftp_readdir returns null both at the end and on an error; only dir_eof tells a complete
    // listing from a broken one.
    const bool whole = sftp_dir_eof(dir) != 0;
    sftp_closedir(dir);
    if (!whole) {
        error = SftpError("READDIR", path);
        return false;
    }
    Log("< " + std::to_string(entries.size()) + " entries");
    return true;
}

bool CSftpSession::Stat(const std::string& path, CSftpEntry& entry, std::string& error, bool follow)
{
    CSilenceGuard guard(*this);
    Log(std::string(follow ? "> STAT " : "> LSTAT ") + EscapedName(path));
    sftp_attributes attributes =
        follow ? sftp_stat(m_state->sftp, path.c_str()) : sftp_lstat(m_state->sftp, path.c_str());
    if (!attributes) {
        error = SftpError(follow ? "STAT" : "LSTAT", path);
        return false;
    }
    entry = EntryOf(attributes);
    sftp_attributes_free(attributes);
    // The attributes carry no name, so it is the path's last component: "/home/u/f.txt" gives
    // "f.txt", and a path with no slash is used whole.
    const std::size_t slash = path.find_last_of('/');
    entry.csName = slash == std::string::npos ? path : path.substr(slash + 1);
    Log("< " + std::string(entry.bFolder ? "folder" : "size " + std::to_string(entry.qwSize)));
    return true;
}

bool CSftpSession::RealPath(const std::string& path, std::string& absolute, std::string& error)
{
    CSilenceGuard guard(*this);
    Log("> REALPATH " + EscapedName(path));
    char* resolved = sftp_canonicalize_path(m_state->sftp, path.c_str());
    if (!resolved) {
        error = SftpError("REALPATH", path);
        return false;
    }
    absolute = resolved;
    ssh_string_free_char(resolved);
    Log("< " + EscapedName(absolute));
    return true;
}

bool CSftpSession::MakeFolder(const std::string& path, std::string& error)
{
    CSilenceGuard guard(*this);
    Log("> MKDIR " + EscapedName(path));
    if (sftp_mkdir(m_state->sftp, path.c_str(), 0755) != 0) {
        error = SftpError("MKDIR", path);
        return false;
    }
    Log("< OK");
    return true;
}

bool CSftpSession::Rename(const std::string& from, const std::string& to, std::string& error)
{
    CSilenceGuard guard(*this);
    Log("> RENAME " + EscapedName(from) + " " + EscapedName(to));
    if (sftp_rename(m_state->sftp, from.c_str(), to.c_str()) != 0) {
        error = SftpError("RENAME", from);
        return false;
    }
    Log("< OK");
    return true;
}

bool CSftpSession::RemoveFile(const std::string& path, std::string& error)
{
    CSilenceGuard guard(*this);
    Log("> REMOVE " + EscapedName(path));
    if (sftp_unlink(m_state->sftp, path.c_str()) != 0) {
        error = SftpError("REMOVE", path);
        return false;
    }
    Log("< OK");
    return true;
}

bool CSftpSession::RemoveFolder(const std::string& path, std::string& error)
{
    CSilenceGuard guard(*this);
    Log("> RMDIR " + EscapedName(path));
    if (sftp_rmdir(m_state->sftp, path.c_str()) != 0) {
        error = SftpError("RMDIR", path);
        return false;
    }
    Log("< OK");
    return true;
}

// Removes depth first and stops at the first failure, leaving the rest in place. A link is removed
// as a file even when it points to a folder, since bLink excludes it from recursion.
bool CSftpSession::RemoveTree(const std::string& path, std::string& error)
{
    std::vector<CSftpEntry> entries;
    if (!List(path, entries, error))
        return false;
    for (const CSftpEntry& entry : entries) {
        const std::string child = Joined(path, entry.csName);
        const bool ok = entry.bFolder && !entry.bLink ? RemoveTree(child, error) : RemoveFile(child, error);
        if (!ok)
            return false;
    }
    return RemoveFolder(path, error);
}

// One guard covers the open and the whole pipeline, and each piece counts as heard. The size comes
// from FSTAT on the open handle; when FSTAT fails, request.size is not set here.
CSftpSession::EEnd CSftpSession::Download(const std::string& remote, int fd, std::uint64_t offset,
                                          const Progress& progress, std::uint64_t& done, std::string& error,
                                          const std::function<std::uint64_t()>& until)
{
    CSilenceGuard guard(*this);
    done = 0;
    sftp_session sftp = m_state->sftp;
    Log("> OPEN " + EscapedName(remote) + " read" + (offset ? " from " + std::to_string(offset) : std::string()) +
        (until ? " to " + std::to_string(until()) : std::string()));
    sftp_file file = sftp_open(sftp, remote.c_str(), O_RDONLY, 0);
    if (!file) {
        error = SftpError("OPEN", remote);
        return EEnd::Failed;
    }
    CSftpReadRequest request;
    request.channel = sftp->channel;
    request.handle = file->handle;
    request.fd = fd;
    request.offset = offset;
    request.until = until;
    if (sftp_attributes attributes = sftp_fstat(file)) {
        request.size = attributes->size;
        sftp_attributes_free(attributes);
    }
    const CSftpReadOutcome outcome = ReadPipelined(request, progress, [&guard] { guard.Heard(); });
    done = outcome.done;
    EEnd end = EEnd::Done;
    // A local failure keeps the pipeline's text unprefixed. A server status gets a READ prefix. A
    // channel failure goes through SftpError, so a time-out or a closed connection is named as
    // such.
    switch (outcome.end) {
    case CSftpReadOutcome::EEnd::Done:
        break;
    case CSftpReadOutcome::EEnd::Stopped:
        end = EEnd::Stopped;
        break;
    case CSftpReadOutcome::EEnd::LocalFailed:
        error = outcome.error;
        end = EEnd::LocalFailed;
        break;
    case CSftpReadOutcome::EEnd::ServerFailed:
        error = "READ " + EscapedName(remote) + ": " + outcome.error;
        Log("< " + error);
        end = EEnd::Failed;
        break;
    case CSftpReadOutcome::EEnd::BadReply:
        // The replies can no longer be told apart: the connection is given up.
        ::shutdown(ssh_get_fd(m_state->ssh), SHUT_RDWR);
        error = "READ " + EscapedName(remote) + ": " + outcome.error;
        Log("< " + error);
        end = EEnd::Failed;
        break;
    case CSftpReadOutcome::EEnd::ChannelFailed:
        error = SftpError("READ", remote);
        end = EEnd::Failed;
        break;
    }
    // An answer of no bytes before the file's known end is the end only while the server
    // is still there (the file shrank); a closed channel answers nothing too.
    const std::uint64_t expected = until ? std::min(until(), request.size) : request.size;
    if (end == EEnd::Done && offset + done < expected && !IsConnected()) {
        error = "READ " + EscapedName(remote) + ": the server closed the connection after " +
                std::to_string(offset + done) + " of " + std::to_string(expected) + " bytes";
        Log("< " + error);
        end = EEnd::Failed;
    }
    // The result of closing the handle does not change a download's end.
    sftp_close(file);
    if (end == EEnd::Done)
        Log("< " + std::to_string(done) + " bytes received");
    return end;
}

CSftpSession::EEnd CSftpSession::Upload(int fd, std::uint64_t offset, const std::string& remote,
                                        const Progress& progress, std::uint64_t& done, std::string& error)
{
    CSilenceGuard guard(*this);
    done = 0;
    Log("> OPEN " + EscapedName(remote) + " write" + (offset ? " from " + std::to_string(offset) : std::string()));
    // O_TRUNC only at offset 0, so a resumed upload keeps the bytes already on the server before
    // offset.
    const int flags = O_WRONLY | O_CREAT | (offset == 0 ? O_TRUNC : 0);
    sftp_file file = sftp_open(m_state->sftp, remote.c_str(), flags, 0644);
    if (!file) {
        error = SftpError("OPEN", remote);
        return EEnd::Failed;
    }
    CSftpWriteRequest request;
    request.channel = m_state->sftp->channel;
    request.handle = file->handle;
    request.fd = fd;
    request.offset = offset;
    const CSftpWriteOutcome outcome = WritePipelined(request, progress, [&guard] { guard.Heard(); });
    done = outcome.done;
    EEnd end = EEnd::Done;
    switch (outcome.end) {
    case CSftpWriteOutcome::EEnd::Done:
        break;
    case CSftpWriteOutcome::EEnd::Stopped:
        end = EEnd::Stopped;
        break;
    case CSftpWriteOutcome::EEnd::LocalFailed:
        error = outcome.error;
        end = EEnd::LocalFailed;
        break;
    case CSftpWriteOutcome::EEnd::ServerFailed:
        error = "WRITE " + EscapedName(remote) + ": " + outcome.error;
        Log("< " + error);
        end = EEnd::Failed;
        break;
    case CSftpWriteOutcome::EEnd::BadReply:
        // The replies can no longer be told apart: the connection is given up.
        ::shutdown(ssh_get_fd(m_state->ssh), SHUT_RDWR);
        error = "WRITE " + EscapedName(remote) + ": " + outcome.error;
        Log("< " + error);
        end = EEnd::Failed;
        break;
    case CSftpWriteOutcome::EEnd::ChannelFailed:
        error = SftpError("WRITE", remote);
        end = EEnd::Failed;
        break;
    }
    // A failed CLOSE turns only a Done into Failed; an earlier failure keeps its own error.
    if (sftp_close(file) != SSH_NO_ERROR && end == EEnd::Done) {
        error = SftpError("CLOSE", remote);
        end = EEnd::Failed;
    }
    if (end == EEnd::Done)
        Log("< " + std::to_string(done) + " bytes sent");
    return end;
}
