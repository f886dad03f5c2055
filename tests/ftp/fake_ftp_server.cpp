/*
 * Runs a scripted fake FTP server for tests, serving each accepted control connection on its own
 * thread. Every command line is recorded, then answered by the script's handler, its fixed
 * replies, an optional in-memory folder and file tree, or built-in defaults, in that order. PASV
 * opens a one-shot data listener whose accepted socket reaches the next LIST, RETR or STOR through
 * a promise and future. Tests read the recorded commands and the last stored upload afterwards
 * under the same lock that sessions write under.
 */
#include "ftp/fake_ftp_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <future>

namespace testsupport {

namespace {

// An absolute path with "." and ".." steps resolved, without a trailing "/".
std::string Resolved(const std::string& current, const std::string& path)
{
    // Example: current "/a/b" and path "../c/./d" give "/a/b/../c/./d", so parts go a, b, then b
    // is popped, then c, d, giving "/a/c/d". Empty parts from "//" or a trailing "/" are skipped,
    // and ".." at the root stays at the root.
    std::vector<std::string> parts;
    const std::string whole = path.rfind('/', 0) == 0 ? path : current + "/" + path;
    std::size_t start = 0;
    while (start <= whole.size()) {
        std::size_t end = whole.find('/', start);
        if (end == std::string::npos)
            end = whole.size();
        const std::string part = whole.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string joined;
    for (const std::string& part : parts)
        joined += "/" + part;
    return joined.empty() ? "/" : joined;
}

// An absent key yields an empty string, so LIST of an unknown folder or RETR of an unknown file
// sends no bytes.
std::string Found(const std::map<std::string, std::string>& map, const std::string& key)
{
    auto found = map.find(key);
    return found == map.end() ? std::string() : found->second;
}

}  // namespace

FakeFtpServer::FakeFtpServer(FakeFtpScript script, int connections) : m_script(std::move(script))
{
    // Each connection is served on a thread of its own, as several workers may log in at once.
    m_control = std::make_unique<FakeTcpServer>(
        [this](int client) {
            // The duplicate is owned by the session thread, which closes it when the session ends.
            const int own = ::dup(client);
            std::lock_guard lock(m_lock);
            m_sessions.emplace_back([this, own] {
                Session(own);
                ::close(own);
            });
        },
        connections);
}

FakeFtpServer::~FakeFtpServer()
{
    // The control listener goes first. The threads are then swapped out under the lock and joined
    // outside it, because each session takes that lock to record commands.
    m_control.reset();
    std::vector<std::thread> sessions;
    {
        std::lock_guard lock(m_lock);
        sessions.swap(m_sessions);
    }
    for (std::thread& session : sessions)
        session.join();
}

std::vector<std::string> FakeFtpServer::Commands() const
{
    std::lock_guard lock(m_lock);
    return m_commands;
}

std::string FakeFtpServer::Stored() const
{
    std::lock_guard lock(m_lock);
    return m_stored;
}

int FakeFtpServer::IndexOf(const std::string& prefix) const
{
    // Searches a snapshot copy and returns the first raw line starting with the prefix. The match
    // is case-sensitive, and the result is -1 if none matches.
    std::vector<std::string> commands = Commands();
    for (std::size_t i = 0; i < commands.size(); ++i)
        if (commands[i].rfind(prefix, 0) == 0)
            return static_cast<int>(i);
    return -1;
}

void FakeFtpServer::Session(int client)
{
    SendAll(client, m_script.greeting);
    std::unique_ptr<FakeTcpServer> data;
    std::promise<int> accepted;
    std::future<int> dataSocket;
    std::uint64_t offset = 0;
    std::string cwd = "/";
    const bool tree = !m_script.folders.empty();
    for (;;) {
        // An empty result, from a closed connection or no line within the wait, ends the session.
        std::string line = ReceiveLine(client, 10000);
        if (line.empty())
            break;
        {
            std::lock_guard lock(m_lock);
            m_commands.push_back(line.substr(0, line.find("\r\n")));
        }
        // The verb runs to the first space or CR and is uppercased, so "retr a.txt\r\n" gives
        // "RETR".
        std::string verb = line.substr(0, line.find_first_of(" \r"));
        std::transform(verb.begin(), verb.end(), verb.begin(), [](unsigned char c) { return std::toupper(c); });
        // Unanswered verbs are still recorded but get no reply at all.
        if (m_script.unanswered.count(verb) != 0)
            continue;
        std::string reply = m_script.handler ? m_script.handler(line) : "";
        if (reply.empty()) {
            auto scripted = m_script.replies.find(verb);
            if (scripted != m_script.replies.end())
                reply = scripted->second;
        }
        // Example: "CWD docs\r\n" has a verb of length 3, so substr(4, 8 - 4) gives "docs".
        const std::string argument = line.size() > verb.size() + 1 ? line.substr(verb.size() + 1, line.find("\r\n") - verb.size() - 1) : "";
        if (tree && reply.empty()) {
            // CDUP is treated as resolving "..".
            const std::string target = Resolved(cwd, verb == "CDUP" ? ".." : argument);
            if (verb == "CWD" || verb == "CDUP") {
                const bool exists = m_script.folders.count(target) != 0;
                if (exists)
                    cwd = target;
                reply = exists ? "250 Directory successfully changed.\r\n" : "550 Failed to change directory.\r\n";
            } else if (verb == "PWD") {
                reply = "257 \"" + cwd + "\" is the current directory\r\n";
            } else if (verb == "SIZE") {
                auto file = m_script.files.find(target);
                reply = file == m_script.files.end() ? "550 Could not get file size.\r\n"
                                                     : "213 " + std::to_string(file->second.size()) + "\r\n";
            } else if (verb == "RETR" && m_script.files.count(target) == 0) {
                reply = "550 Failed to open file.\r\n";
            }
        }
        if (verb == "PASV" && reply.empty()) {
            data.reset();
            accepted = std::promise<int>();
            dataSocket = accepted.get_future();
            // The pointer refers to the session's local promise. The previous data listener is
            // reset before that promise is replaced.
            auto* promise = &accepted;
            // The data session hands its socket over and waits until the control side is done.
            data = std::make_unique<FakeTcpServer>(
                [promise](int socket) {
                    int copy = ::dup(socket);
                    promise->set_value(copy);
                },
                1);
            const int port = data->Port();
            // Example: port 50123 is sent as 195,203, since 195 * 256 + 203 = 50123.
            std::string numbers = m_script.pasvAddress + "," + std::to_string(port / 256) + "," +
                                  std::to_string(port % 256);
            reply = m_script.pasvParentheses ? "227 Entering Passive Mode (" + numbers + ").\r\n"
                                             : "227 Entering Passive Mode " + numbers + "\r\n";
        }
        if (verb == "REST" && reply.empty()) {
            // Skips "REST " and keeps the offset for the next RETR only; every transfer resets it
            // to zero.
            offset = std::stoull(line.substr(5));
            reply = "350 Restarting\r\n";
        }
        const bool transfer = verb == "LIST" || verb == "RETR" || verb == "STOR";
        // Without an earlier PASV the future is invalid, so these verbs reach the defaults and get
        // "500 Unknown command".
        if (transfer && reply.empty() && dataSocket.valid()) {
            // If the client never connects, the reply is 425 and the future stays valid for a
            // later attempt.
            if (dataSocket.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
                SendAll(client, "425 No data connection\r\n");
                continue;
            }
            int socket = dataSocket.get();
            SendAll(client, m_script.preliminary);
            if (verb == "LIST") {
                SendAll(socket, tree ? Found(m_script.folders, cwd) : m_script.listing);
            } else if (verb == "RETR") {
                const std::string content = tree ? Found(m_script.files, Resolved(cwd, argument)) : m_script.fileData;
                // An offset past the end is clamped, so nothing is sent.
                SendAll(socket, content.substr(std::min<std::size_t>(offset, content.size())));
                if (m_script.holdDataMs > 0)
                    ReceiveUntilClosed(socket, m_script.holdDataMs);
            } else {
                // STOR stores whatever arrives until the client closes; each upload replaces the
                // previous one.
                std::string got = ReceiveUntilClosed(socket, 10000);
                std::lock_guard lock(m_lock);
                m_stored = got;
            }
            offset = 0;
            if (verb == "LIST" && m_script.closingAfterClientClosesData) {
                ::shutdown(socket, SHUT_WR);
                ReceiveUntilClosed(socket, 60000);
            }
            ::shutdown(socket, SHUT_RDWR);
            ::close(socket);
            // get() has consumed the future, so another transfer needs a fresh PASV.
            data.reset();
            // silentAfterData leaves out the closing reply after a transfer.
            if (!m_script.silentAfterData)
                SendAll(client, m_script.closing);
            continue;
        }
        if (reply.empty()) {
            static const std::map<std::string, std::string> defaults = {
                {"USER", "331 Password required\r\n"}, {"PASS", "230 Logged in\r\n"},
                {"TYPE", "200 Type set\r\n"},          {"PWD", "257 \"/\" is the current directory\r\n"},
                {"CWD", "250 OK\r\n"},                 {"CDUP", "250 OK\r\n"},
                {"MKD", "257 Created\r\n"},            {"DELE", "250 Deleted\r\n"},
                {"RMD", "250 Removed\r\n"},            {"PBSZ", "200 PBSZ=0\r\n"},
                {"PROT", "200 Protection set\r\n"},    {"QUIT", "221 Goodbye\r\n"},
            };
            auto known = defaults.find(verb);
            reply = known != defaults.end() ? known->second : "500 Unknown command\r\n";
        }
        SendAll(client, reply);
        // QUIT or any reply starting with 421 ends the session after the reply is sent.
        if (verb == "QUIT" || reply.rfind("421", 0) == 0)
            break;
    }
    data.reset();
}

}  // namespace testsupport
