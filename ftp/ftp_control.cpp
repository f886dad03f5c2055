/*
 * Runs the control-connection half of an FTP session: sending commands, reading replies, AUTH TLS,
 * login, TYPE/PROT settings, moving between folders, creating and deleting folders and files, and
 * QUIT. Every command passes through SendCommand. It writes the command through m_control, reads
 * the reply (a multi-line reply is read whole), and hands the reply back in the same string. A
 * send or read failure leaves that string empty, and m_control.m_csError then names the verb.
 * Timeouts are process-wide atomics, read afresh on each read. Login stores the user and password,
 * and ChangeDirectory reuses them to log in again once after a 530.
 */
#include <algorithm>
#include <atomic>
#include <cctype>

#include "base/host_address.h"
#include "base/printable_text.h"
#include "engine/connection_refusal.h"
#include "engine/file_list_format.h"
#include "ftp/ftp_protocol.h"
#include "net/data_pump.h"
#include "net/messages.h"

namespace {

// rfind from position 0 only looks at the start, so "2301" begins with "230" but "1230" does not.
bool BeginsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Atomic so another thread can change the timeouts while a session is reading; each read takes the
// value current at that moment.
std::atomic<std::uint32_t> g_replyTimeOutMs = FTP_REPLY_TIMEOUT_MS;
std::atomic<std::uint32_t> g_dataTimeOutMs = FTP_DATA_TIMEOUT_MS;

}  // namespace

CFtpTimeOuts FtpTimeOuts() { return {g_replyTimeOutMs.load(), g_dataTimeOutMs.load()}; }

void SetFtpTimeOuts(const CFtpTimeOuts& timeOuts)
{
    g_replyTimeOutMs = timeOuts.replyMs;
    g_dataTimeOutMs = timeOuts.dataMs;
    // The data-connection read timeout used elsewhere follows the same value.
    SetDataReadTimeOut(timeOuts.dataMs);
}

// Text up to the first blank, CR or LF, e.g. "PASS secret\r\n" gives "PASS"; text with none of
// them comes back whole.
std::string CommandVerb(const std::string& command)
{
    return command.substr(0, command.find_first_of(" \r\n"));
}

// CRs are dropped and each LF becomes at most one blank, never a leading one, with trailing blanks
// trimmed, e.g. "530-A\r\n530 B\r\n" gives "530-A 530 B".
std::string OneLine(const std::string& text)
{
    std::string line;
    for (char c : text) {
        if (c == '\r')
            continue;
        if (c == '\n') {
            if (!line.empty() && line.back() != ' ')
                line += ' ';
            continue;
        }
        line += c;
    }
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    return line;
}

std::string ReplyTimeOutText()
{
    // Whole seconds with a floor of one: 500 ms shows as "1 s", 30000 ms as "30 s".
    return "no reply from the server for " + std::to_string(std::max<std::uint32_t>(1, FtpTimeOuts().replyMs / 1000)) +
           " s (control connection timed out)";
}

bool EndsInParentStep(const std::string& path)
{
    // Trailing slashes are dropped, though a lone "/" is kept, and the last component is compared
    // with "..". So "a/b/../" is true, while "/" and "a/..x" are false.
    std::string_view rest(path);
    while (rest.size() > 1 && rest.back() == '/')
        rest.remove_suffix(1);
    const std::size_t slash = rest.rfind('/');
    return rest.substr(slash == std::string_view::npos ? 0 : slash + 1) == "..";
}

bool IsMultiLineStart(const std::string& line)
{
    // A first line such as "230-Welcome" starts a reply that continues until a line beginning "230
    // ".
    return line.size() >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) &&
           std::isdigit(static_cast<unsigned char>(line[1])) && std::isdigit(static_cast<unsigned char>(line[2])) &&
           line[3] == '-';
}

int ReplyCode(const std::string& reply)
{
    // An empty reply, which is what a failed send leaves, yields 0, so range checks on the code
    // treat it as no reply.
    if (reply.size() < 3)
        return 0;
    return DecimalValue(std::string_view(reply).substr(0, 3));
}

CFtpProtocol::CFtpProtocol() = default;

CFtpProtocol::~CFtpProtocol() { CloseDataSocket(); }

// Names in commands and replies may hold any byte: the log shows them escaped, the wire
// carries them as they are.
void CFtpProtocol::Log(const std::string& text) { LogLine(PrintableLines(text)); }

// Safe to call repeatedly: after the first call the socket is INVALID_SOCKET and later calls
// return at once.
void CFtpProtocol::CloseDataSocket()
{
    if (m_nDataSocket == INVALID_SOCKET)
        return;
    ShutdownSocket(m_nDataSocket, SD_BOTH);
    CloseSocket(m_nDataSocket);
    m_nDataSocket = INVALID_SOCKET;
}

// On success text holds the server's reply; callers tell "no reply" (text empty) from "wrong
// reply" (text holds it). Success means the reply contains expected anywhere, not only as its
// code. Callers that need the code at the start check with BeginsWith themselves.
bool CFtpProtocol::SendCommand(SOCKET socket, std::string& text, const std::string& expected,
                               const std::string& terminator)
{
    // Messages name the command with its argument, the password excepted.
    const std::string verb = CommandVerb(text) == "PASS" ? "PASS" : OneLine(text);
    std::size_t length = text.size();
    if (!m_control.SendAndWait(socket, text.data(), length)) {
        m_control.m_csError = verb + ": " + OneLine(m_control.m_csError) + "\r\n";
        text.clear();
        return false;
    }
    std::string reply;
    // A custom terminator reads one string without multi-line handling.
    if (terminator != "\r\n") {
        if (!m_control.ReadString(socket, reply, terminator, FtpTimeOuts().replyMs)) {
            m_control.m_csError = verb + ": " + OneLine(m_control.m_csError) + "\r\n";
            text.clear();
            return false;
        }
    } else if (!ReadReply(socket, reply, verb)) {
        // A multi-line reply is read whole, so no later command reads its rest as its own
        // reply (pure-ftpd answers many commands in several lines); one that never ends
        // leaves the connection out of step.
        text.clear();
        return false;
    }
    text = reply;
    if (ContainsText(reply, expected.c_str()))
        return true;
    m_control.m_csError = verb + ": " + OneLine(reply) + "\r\n";
    return false;
}

bool CFtpProtocol::ReadReply(SOCKET socket, std::string& reply, const std::string& verb)
{
    if (!ReadReplyUntil(socket, reply, "\r\n") ||
        (IsMultiLineStart(reply) && !ReadMultiLineRest(socket, reply, reply.substr(0, 3)))) {
        // A timeout is reported with the configured seconds rather than the socket layer's
        // wording.
        m_control.m_csError = verb + ": " + (IsTimeOutError(m_control.m_csError) ? ReplyTimeOutText() : OneLine(m_control.m_csError)) + "\r\n";
        return false;
    }
    return true;
}

bool CFtpProtocol::ReadReplyUntil(SOCKET socket, std::string& text, const std::string& terminator,
                                  std::uint32_t timeoutMs)
{
    text.clear();
    // A timeout of 0 means the current reply timeout.
    return m_control.ReadString(socket, text, terminator, timeoutMs == 0 ? FtpTimeOuts().replyMs : timeoutMs);
}

bool CFtpProtocol::ReadMultiLineRest(SOCKET socket, std::string& reply, const std::string& code)
{
    // Continuation lines may hold anything, the code too; only a line that begins with the
    // code and a blank closes the reply.
    const std::string closing = code + " ";
    for (;;) {
        std::string line;
        if (!ReadReplyUntil(socket, line, "\r\n"))
            return false;
        // Only continuation lines are counted against the cap; the first line is bounded by
        // ReadString alone.
        if (reply.size() + line.size() > FTP_MAX_REPLY_BYTES) {
            m_control.m_csError = "The server's reply is longer than " + std::to_string(FTP_MAX_REPLY_BYTES / 1024) + " KiB\r\n";
            return false;
        }
        reply += line;
        if (BeginsWith(line, closing))
            return true;
    }
}

bool CFtpProtocol::NegotiateTls(SOCKET socket)
{
    m_control.m_bTls = false;
    // The first 234 wins. A refusal of AUTH TLS moves on to AUTH SSL, but a lost connection stops
    // the worker without trying the second.
    for (const char* command : {"AUTH TLS\r\n", "AUTH SSL\r\n"}) {
        Log(command);
        std::string reply = command;
        SendCommand(socket, reply, "234");
        if (reply.empty()) {
            platform::PostThreadMessage(m_dwOwnThreadId, WM_TRANSFER_ERROR);
            platform::PostThreadMessage(m_dwOwnThreadId, WM_STOP_WORKER);
            return false;
        }
        Log(reply);
        if (BeginsWith(reply, "234")) {
            m_control.m_bTls = true;
            // Servers that insist on data connections resuming the control connection's
            // session accept each TLS 1.3 ticket once and issue new ones only on the control
            // connection at login, so a long session runs out of them; a TLS 1.2 session
            // can be resumed by every data connection of the login.
            m_control.m_bTls12Only = true;
            if (!m_control.StartTls(socket))
                return false;
            // Prevents Login from negotiating a second time on this connection.
            m_bAuthDone = true;
            return true;
        }
    }
    m_control.m_csError = FTP_TLS_REFUSED;
    return false;
}

int CFtpProtocol::Login(SOCKET socket, const std::string& user, const std::string& password)
{
    // m_control.m_bTls set on entry acts as the request for TLS; NegotiateTls resets it and sets
    // it again only on a 234.
    if (m_control.m_bTls && !m_bAuthDone && !NegotiateTls(socket)) {
        // No clear-text login once TLS was asked for.
        if (m_control.m_csError.empty())
            m_control.m_csError = FTP_TLS_REFUSED;
        Log(m_control.m_csError.find("\r\n") == std::string::npos ? m_control.m_csError + "\r\n" : m_control.m_csError);
        return 0;
    }
    // Kept so ChangeDirectory can log in again after the server ends the login.
    m_csUser = user;
    m_csPassword = password;

    const std::string userCommand = "USER " + user + "\r\n";
    Log(userCommand);
    std::string reply = userCommand;
    // A 230 fails the "331" check, yet the reply is kept and accepted below as a login without
    // password.
    SendCommand(socket, reply, "331");
    if (reply.empty())
        return 0;
    if (IsConnectionLimitRefusal(reply)) {
        Log(reply);
        m_control.m_csError = reply;
        return FTP_LOGIN_REFUSED;
    }
    const bool loggedInByUser = BeginsWith(reply, "230");
    if (!loggedInByUser && !BeginsWith(reply, "331")) {
        // A server that wants TLS before it takes a user name.
        if (m_bAuthDone || !NegotiateTls(socket)) {
            Log(reply);
            return 0;
        }
        reply = userCommand;
        Log(userCommand);
        SendCommand(socket, reply, "331");
        if (reply.empty())
            return 0;
    }
    Log(reply);

    // A 230 to USER means no password is needed, so PASS is skipped. The password itself never
    // reaches the log.
    if (!BeginsWith(reply, "230")) {
        Log(std::string(FTP_HIDDEN_PASSWORD) + "\r\n");
        reply = "PASS " + password + "\r\n";
        SendCommand(socket, reply, "230");
    }
    if (!BeginsWith(reply, "230")) {
        Log(reply);
        if (reply.empty())
            return 0;
        m_control.m_csError = reply;
        // Only a 530 after PASS counts as refused credentials, letting the caller offer others;
        // any other reply is a plain failure (0).
        return BeginsWith(reply, "530") ? FTP_LOGIN_REFUSED : 0;
    }
    Log(reply);

    // Whether the server can resume; the outcome is not kept.
    std::string rest = "REST 100\r\n";
    Log(rest);
    const bool resumes = SendCommand(socket, rest, "350");
    Log(rest);
    // When the probe succeeds, REST 0 puts the restart offset back so the next transfer starts
    // from the beginning.
    if (resumes) {
        rest = "REST 0\r\n";
        Log(rest);
        SendCommand(socket, rest, "350");
        Log(rest);
    }
    // A failed PBSZ/PROT does not fail the login.
    if (m_control.m_bTls)
        SetProtectionLevel("P");
    return 1;
}

bool CFtpProtocol::SetTransferType(const std::string& type)
{
    // TYPE is sent only when the type changes. A failed TYPE leaves the cache as it was, so the
    // next call tries again.
    if (m_csType == type)
        return true;
    if (!SendExpectingOk("TYPE " + type + "\r\n"))
        return false;
    m_csType = type;
    return true;
}

bool CFtpProtocol::SetProtectionLevel(const std::string& level)
{
    if (m_csProt == level)
        return true;
    // PBSZ 0 has to precede PROT, and each needs a 200.
    if (!SendExpectingOk("PBSZ 0\r\n") || !SendExpectingOk("PROT " + level + "\r\n"))
        return false;
    m_csProt = level;
    return true;
}

bool CFtpProtocol::SendExpectingOk(const std::string& command)
{
    std::string reply = command;
    Log(command);
    const bool ok = SendCommand(m_control.m_socket, reply, "200");
    Log(reply);
    // m_nLastReply is 200 on success, otherwise the reply's code, or 0 when there was no reply.
    m_nLastReply = ok ? 200 : ReplyCode(reply);
    return ok;
}

bool CFtpProtocol::QueryCurrentFolder()
{
    std::string reply = "PWD\r\n";
    Log(reply);
    const bool ok = SendCommand(m_control.m_socket, reply, "257");
    Log(reply);
    if (!ok)
        return false;
    // The folder is the text between the first two double quotes of the 257 reply; without them it
    // stays empty.
    m_csCurrentDir.clear();
    const std::size_t open = reply.find('"');
    if (open != std::string::npos) {
        const std::size_t close = reply.find('"', open + 1);
        if (close != std::string::npos)
            m_csCurrentDir = reply.substr(open + 1, close - open - 1);
    }
    const CHostPort where = SplitHostPort(m_csLabel);
    const std::string host = JoinHostPort(where.csHost, "");
    const int port = where.csPort.empty() ? 21 : DecimalValue(where.csPort);
    std::string folder = m_csCurrentDir;
    if (!BeginsWith(folder, "/"))
        folder.insert(0, "/");
    m_csUrl = port == 21 ? "ftp://" + host + folder : "ftp://" + host + ":" + std::to_string(port) + folder;
    return true;
}

int CFtpProtocol::ChangeDirectory(const std::string& path)
{
    std::string reply;
    return ChangeDirectory(reply, path);
}

// Returns 1 when entered, 0 when refused, and -1 when the control connection gave no reply (the
// worker is told to stop). An empty path means the root.
int CFtpProtocol::ChangeDirectory(std::string& reply, const std::string& path)
{
    if (path == ".." || path == "../")
        return ChangeToParent() ? 1 : 0;
    const std::string folder = path.empty() ? "/" : path;
    for (int attempt = 0;; ++attempt) {
        reply = "CWD " + folder + "\r\n";
        Log(reply);
        SendCommand(m_control.m_socket, reply, "250");
        if (reply.empty()) {
            Log(m_control.m_csError);
            platform::PostThreadMessage(m_dwOwnThreadId, WM_STOP_WORKER);
            return -1;
        }
        // A 530 is retried only once; a second 530 falls through as a refusal.
        if (!BeginsWith(reply, "530") || attempt > 0)
            break;
        // The server ended the login: log in again, then ask for the folder again.
        Log(reply);
        const std::string refused = m_control.m_csError;
        if (Login(m_control.m_socket, m_csUser, m_csPassword) != 1) {
            m_control.m_csError = refused;
            return 0;
        }
    }
    Log(reply);
    m_nLastReply = ReplyCode(reply);
    if (!BeginsWith(reply, "250")) {
        // Learn where the server really is; the error stays the CWD's.
        const std::string refused = reply;
        const std::string error = m_control.m_csError;
        QueryCurrentFolder();
        reply = refused;
        m_control.m_csError = error;
        return 0;
    }
    // Records the requested path as given, not the server's form of it.
    m_csCurrentDir = folder;
    m_control.m_csError.clear();
    return 1;
}

bool CFtpProtocol::ChangeToParent()
{
    if (!m_control.IsSocketValid(m_control.m_socket))
        return false;
    std::string reply = "CDUP\r\n";
    Log(reply);
    SendCommand(m_control.m_socket, reply, "250");
    Log(reply.empty() ? m_control.m_csError : reply);
    // The server has answered; whatever it said, the caller asks it where it is now.
    return !reply.empty();
}

bool CFtpProtocol::MakeDirectory(const std::string& path)
{
    auto mkd = [this](const std::string& folder) {
        std::string reply = "MKD " + folder + "\r\n";
        Log(reply);
        const bool ok = SendCommand(m_control.m_socket, reply, "257");
        Log(reply);
        m_nLastReply = ReplyCode(reply);
        return ok;
    };
    if (mkd(path))
        return true;
    // Walk up to the deepest folder that can be made, then down again to the full path.
    std::string prefix = path;
    bool made = false;
    // For "/a/b/c" the walk tries "/a/b" and then "/a"; "/" is never tried, and a relative "a/b"
    // stops after "a".
    for (;;) {
        const std::size_t slash = prefix.rfind('/');
        if (slash == std::string::npos || slash == 0)
            break;
        prefix.resize(slash);
        if (mkd(prefix)) {
            made = true;
            break;
        }
    }
    if (!made)
        return false;
    const std::string full = path + "/";
    bool ok = true;
    // Going down from a made "/a", the loop makes "/a/b" and then "/a/b/c", and stops at the first
    // MKD that fails.
    for (std::size_t next = full.find('/', prefix.size() + 1); ok && next != std::string::npos;
         next = full.find('/', next + 1))
        ok = mkd(full.substr(0, next));
    return ok;
}

bool CFtpProtocol::ChangeOrMakeDirectory(const std::string& path)
{
    std::string reply;
    if (ChangeDirectory(reply, path) != 0) {
        m_nLastReply = ReplyCode(reply);
        return true;
    }
    // A syntax-error reply to CWD ends the attempt without any MKD.
    if (ContainsText(reply, "501"))
        return false;
    if (!MakeDirectory(path))
        return false;
    // Records on the current job, when there is one, that its folder was created.
    if (CTransferRecord* job = Job())
        job->nFolderAction = FOLDER_ACTION_CREATED;
    ChangeDirectory(path);
    return true;
}

bool CFtpProtocol::DeleteEntry(const std::string& entry, bool folder)
{
    // The entry is "name\r\nfolder[\r\n...]", e.g. "old.txt\r\n/pub\r\n" gives a CWD to /pub
    // unless already there, then DELE old.txt. With no CR LF the folder is empty, which leads to
    // CWD "/" unless m_csCurrentDir is empty too.
    const std::size_t first = entry.find("\r\n");
    const std::string name = entry.substr(0, first);
    std::string where;
    if (first != std::string::npos) {
        const std::size_t second = entry.find("\r\n", first + 2);
        where = entry.substr(first + 2, second == std::string::npos ? std::string::npos : second - first - 2);
    }
    if (where != m_csCurrentDir && ChangeDirectory(where) == 0)
        return false;
    std::string reply = (folder ? "RMD " : "DELE ") + name + "\r\n";
    Log(reply);
    const bool ok = SendCommand(m_control.m_socket, reply, "250");
    Log(reply);
    if (!ok) {
        m_nLastReply = ReplyCode(reply);
        return false;
    }
    return true;
}

bool CFtpProtocol::Quit()
{
    std::string reply = "QUIT\r\n";
    Log(reply);
    const bool ok = SendCommand(m_control.m_socket, reply, "221");
    // The reply is logged only when one arrived.
    if (!reply.empty())
        Log(reply);
    return ok;
}
