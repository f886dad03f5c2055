/*
 * Opens, uses and closes a foreground connection to an FTP, FTPS or SFTP server. Open picks SFTP
 * or FTP from the location. On FTP it connects, reads the 220 greeting and logs in, and after a
 * refused login it asks again at the terminal, up to LOGIN_TRIES attempts in all. The login that
 * worked stays in m_csUser and m_csPassword. HandOver passes a live FTP control connection on
 * instead of closing it. List, ListEach and Lookup work through whichever of m_pSftp or m_pFtp is
 * set, and Close releases both.
 */
#include "cli/remote_session.h"

#include <cctype>

#include "cli/terminal.h"
#include "ftp/control_handover.h"
#include "ftp/ftp_client.h"
#include "ftp/ftp_protocol.h"
#include "sftp/sftp_client.h"

namespace cli {

namespace {

// This counts attempts including the first, so a refused login is asked again at most twice.
constexpr int LOGIN_TRIES = 3;

std::string Trimmed(std::string text)
{
    // Only trailing CR, LF and spaces are removed; leading text is kept.
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// A server host for the name check and the connection: without IPv6 brackets.
std::string ConnectHost(const std::string& host)
{
    // At least one character must lie between the brackets: "[::1]" gives "::1", while "[]" is
    // returned unchanged.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

}  // namespace

// Keeps the replies of the control connection (the password line is logged hidden by
// the protocol) for the messages the user sees.
class CLoggedProtocol : public CFtpProtocol {
public:
    std::string m_csLastReply;

protected:
    void Log(const std::string& text) override
    {
        // Only lines that start with a digit, such as reply lines, are kept, each one replacing
        // the last. After a failed login this holds the server's last reply. Nothing reaches the
        // base class Log.
        if (text.size() >= 3 && std::isdigit(static_cast<unsigned char>(text[0])))
            m_csLastReply = Trimmed(text);
    }
};

bool IsFolderEntry(const CTransferRecord& entry)
{
    // A folder is recognised only by a first attribute character of d or D; an entry with empty
    // attributes counts as a file.
    return !entry.FtpAttributes.empty() && std::toupper(static_cast<unsigned char>(entry.FtpAttributes[0])) == 'D';
}

CRemoteSession::CRemoteSession() = default;

CRemoteSession::~CRemoteSession()
{
    // After HandOver, m_pFtp is already reset, so Close sends no QUIT on the handed connection;
    // that connection is dropped separately.
    Close();
    if (m_bHandedOver)
        DropHandedControl();
}

void CRemoteSession::HandOver()
{
    // Only an FTP session with an open control socket is handed over; SFTP sessions and closed
    // sockets are left as they are.
    if (!m_pFtp || m_pFtp->m_control.m_socket == INVALID_SOCKET)
        return;
    // It passes the host without brackets and the login that succeeded, which may differ from the
    // one in the URL.
    HandOverControl(*m_pFtp, {ConnectHost(m_where.csHost), m_where.nPort, m_csUser, m_csPassword, m_where.bTls});
    m_bHandedOver = true;
    // Resetting here skips the QUIT and disconnect that Close would otherwise run on this
    // connection.
    m_pFtp.reset();
}

// The terminal's host key question; without a terminal an unknown key is refused.
EHostKeyAnswer AskHostKeyAtTerminal(const CHostKeyQuestion& question)
{
    // A key accepted once earlier in this process is accepted again without asking.
    if (IsHostKeyTrustedForProcess(question.csHost, question.csFingerprint))
        return EHostKeyAnswer::Once;
    if (!CanAsk()) {
        std::fprintf(stderr, "korvalo-cli: the host key of %s is not known (%s %s) and there is no terminal to ask\n",
                     question.csHost.c_str(), question.csKeyType.c_str(), question.csFingerprint.c_str());
        return EHostKeyAnswer::Refuse;
    }
    std::fprintf(stderr,
                 "The host key of %s is not known.\n  %s key fingerprint %s\n"
                 "Trust it (o)nce, (a)lways (kept in known_hosts), or (r)efuse? ",
                 question.csHost.c_str(), question.csKeyType.c_str(), question.csFingerprint.c_str());
    std::string answer;
    // A failed read, for example at end of input, counts as a refusal.
    if (!ReadLine("", answer))
        return EHostKeyAnswer::Refuse;
    // Answers are case-insensitive. Anything other than o, once, a or always refuses.
    for (char& c : answer)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (answer == "o" || answer == "once") {
        // "Once" is remembered for this process only. Always is returned without being recorded
        // here.
        TrustHostKeyForProcess(question.csHost, question.csFingerprint);
        return EHostKeyAnswer::Once;
    }
    if (answer == "a" || answer == "always")
        return EHostKeyAnswer::Always;
    return EHostKeyAnswer::Refuse;
}

bool CRemoteSession::OpenSftp(std::string& error)
{
    m_pSftp = std::make_unique<CSftpSession>();
    CSftpCallbacks callbacks;
    callbacks.askHostKey = AskHostKeyAtTerminal;
    // Secrets are asked for only when a terminal is available; when echo is false the typed text
    // is hidden.
    callbacks.askSecret = [](const std::string& prompt, bool echo, std::string& answer) {
        return CanAsk() && ReadLine(prompt, answer, !echo);
    };
    std::string user = m_where.csUser;
    std::string password = m_where.csPassword;
    // The first attempt uses the user and password from the URL. After a refused login the
    // password is cleared for the next attempt, while the user is kept.
    for (int attempt = 1;; ++attempt) {
        if (m_pSftp->Open(ConnectHost(m_where.csHost), m_where.nPort, user, password, callbacks, error)) {
            // The session reports the login it actually used, which is stored for the transfers.
            m_csUser = m_pSftp->User();
            m_csPassword = m_pSftp->Password();
            break;
        }
        // Only a refused login is retried, and only with a terminal, up to LOGIN_TRIES attempts;
        // any other failure returns its error at once.
        if (!m_pSftp->LoginRefused() || !CanAsk() || attempt >= LOGIN_TRIES)
            return false;
        std::fprintf(stderr, "korvalo-cli: %s\n", error.c_str());
        password.clear();
    }
    return true;
}

void CRemoteSession::Close()
{
    // The SFTP session is simply destroyed. FTP gets a QUIT and a disconnect only while its socket
    // is still open.
    m_pSftp.reset();
    if (!m_pFtp)
        return;
    if (m_pFtp->m_control.m_socket != INVALID_SOCKET) {
        m_pFtp->Quit();
        m_pFtp->m_control.Disconnect(true);
    }
    m_pFtp.reset();
}

bool CRemoteSession::Connect(std::string& error)
{
    // Any earlier connection is closed first, so each login attempt in Open starts on a new
    // control connection.
    Close();
    m_pFtp = std::make_unique<CLoggedProtocol>();
    CLoggedProtocol& ftp = *m_pFtp;
    ftp.m_bLogToWindow = false;
    ftp.m_control.m_bInteractive = true;
    const std::string host = ConnectHost(m_where.csHost);
    SOCKET socket = INVALID_SOCKET;
    // Connect1 hands the socket back through its out parameter, and it is stored on the control
    // connection only after success. Only the first line of the error text is shown.
    if (!ftp.m_control.Connect1(host, m_where.nPort, socket, FTP_CONNECT_TIMEOUT_MS, false)) {
        error = "cannot connect to " + m_where.csHost + ":" + std::to_string(m_where.nPort) + ": " +
                Trimmed(ftp.m_control.m_csError.substr(0, ftp.m_control.m_csError.find("\r\n")));
        return false;
    }
    ftp.m_control.m_socket = socket;
    ftp.m_control.m_csHost = host;
    ftp.m_csControlIP = ftp.m_control.m_csIPAddress;
    ftp.m_csLabel = host + ":" + std::to_string(m_where.nPort) + ":0";
    std::string greeting;
    // A multi-line greeting is read up to its closing 220 line, and the reply must then start with
    // 220.
    if (!ftp.ReadReplyUntil(socket, greeting, "\r\n") ||
        (IsMultiLineStart(greeting) && !ftp.ReadMultiLineRest(socket, greeting, "220")) ||
        greeting.rfind("220", 0) != 0) {
        error = "no FTP greeting from " + m_where.csHost + ": " + (greeting.empty() ? OneLine(ftp.m_control.m_csError) : Trimmed(greeting));
        return false;
    }
    // TLS is only recorded here. Open treats a failed login with bTls set and m_bAuthDone unset as
    // a TLS failure.
    ftp.m_control.m_bTls = m_where.bTls;
    return true;
}

bool CRemoteSession::Open(const CCliLocation& where, std::string& error)
{
    m_where = where;
    if (where.bSftp)
        return OpenSftp(error);
    // Without a user in the URL, the anonymous login uses FTP_ANONYMOUS_PASSWORD and no password
    // is asked for.
    std::string user = where.bHasUser ? where.csUser : "anonymous";
    std::string password = where.bHasUser ? where.csPassword : FTP_ANONYMOUS_PASSWORD;
    if (where.bHasUser && !where.bHasPassword) {
        if (!CanAsk()) {
            error = "no password for " + user + "@" + where.csHost + " in the URL, and no terminal to ask for it";
            return false;
        }
        if (!ReadLine("Password for " + user + "@" + where.csHost + ": ", password, true)) {
            error = "no password given";
            return false;
        }
    }
    for (int attempt = 1;; ++attempt) {
        // This is set before connecting, so even a connection failure counts as tried, with
        // m_csUser and m_csPassword holding the login attempted.
        m_bConnectTried = true;
        m_csUser = user;
        m_csPassword = password;
        if (!Connect(error))
            return false;
        CLoggedProtocol& ftp = *m_pFtp;
        const int result = ftp.Login(ftp.m_control.m_socket, user, password);
        // Login returns 1 on success. Of the other results, only FTP_LOGIN_REFUSED may lead to
        // another attempt.
        if (result == 1)
            return true;
        if (where.bTls && !ftp.m_bAuthDone) {
            error = "TLS with " + where.csHost + " failed: " + Trimmed(ftp.m_control.m_csError);
            return false;
        }
        // The server's last numbered reply is preferred over the socket error text.
        const std::string reply = ftp.m_csLastReply.empty() ? Trimmed(ftp.m_control.m_csError) : ftp.m_csLastReply;
        error = "the login as " + user + " to " + where.csHost + " was refused" + (reply.empty() ? "" : ": " + reply);
        if (result != FTP_LOGIN_REFUSED || !CanAsk() || attempt >= LOGIN_TRIES)
            return false;
        std::fprintf(stderr, "korvalo-cli: %s\n", error.c_str());
        // A new user is read, and an empty answer keeps the one last tried. A failed read ends the
        // attempts with the refusal error already set.
        if (!ReadLine("User [" + user + "]: ", user)) 
            return false;
        if (user.empty())
            user = m_csUser;
        if (!ReadLine("Password for " + user + "@" + where.csHost + ": ", password, true))
            return false;
    }
}

bool CRemoteSession::List(const std::string& folder, CTransferRecordArray& entries, std::string& error)
{
    // The output is cleared first, so a failure leaves no stale entries.
    entries.RemoveAll();
    if (m_pSftp) {
        std::vector<CSftpEntry> found;
        // SFTP entries are converted into records that carry the session's login and host.
        if (!m_pSftp->List(folder, found, error)) {
            error = "cannot list " + EscapedName(folder) + ": " + error;
            return false;
        }
        SftpEntriesToRecords(found, folder, m_csUser, m_csPassword, m_where.csHost, entries);
        return true;
    }
    if (!m_pFtp) {
        error = "not connected";
        return false;
    }
    CLoggedProtocol& ftp = *m_pFtp;
    // FTP lists the current folder, so it changes into the folder first; the server stays in that
    // folder afterwards.
    if (ftp.ChangeDirectory(folder) != 1) {
        error = "cannot open the folder " + folder + ": " + OneLine(ftp.m_control.m_csError);
        return false;
    }
    ftp.QueryCurrentFolder();
    if (!ftp.ListFolder()) {
        error = "cannot list " + folder + ": " + OneLine(ftp.m_control.m_csError);
        return false;
    }
    // The entries are handed over, not copied: a folder may hold 100,000 of them.
    entries.Reserve(ftp.m_aListing.GetSize());
    // The "." and ".." entries are dropped. The moved-from records left in m_aListing are then
    // discarded.
    for (CTransferRecord& entry : ftp.m_aListing)
        if (entry.csFileName != ".." && entry.csFileName != ".")
            entries.Add(std::move(entry));
    ftp.m_aListing.RemoveAll();
    return true;
}

bool CRemoteSession::ListEach(const std::string& folder, const std::function<void(const CTransferRecord&)>& each,
                              std::string& error)
{
    // The SFTP path builds the whole listing and then walks it.
    if (m_pSftp) {
        CTransferRecordArray entries;
        if (!List(folder, entries, error))
            return false;
        for (const CTransferRecord& entry : entries)
            each(entry);
        return true;
    }
    if (!m_pFtp) {
        error = "not connected";
        return false;
    }
    // The hook passes each entry to each while the listing arrives. It captures each by reference,
    // so it is cleared straight after the listing.
    m_pFtp->m_onListEntry = [&each](CTransferRecord& entry) {
        if (entry.csFileName != ".." && entry.csFileName != ".")
            each(entry);
    };
    // none is only a destination for List; the entries go to each.
    CTransferRecordArray none;
    const bool listed = List(folder, none, error);
    m_pFtp->m_onListEntry = nullptr;
    return listed;
}

bool CRemoteSession::Lookup(const std::string& path, CTransferRecord& entry, std::string& error)
{
    // A copy of the session's location with another path lets Name() and Folder() split it by the
    // same rules as the URL.
    CCliLocation where = m_where;
    where.csPath = path;
    const std::string name = where.Name();
    // An empty name means the root, which is reported as a folder without asking the server.
    if (name.empty()) {
        entry = CTransferRecord();
        entry.FtpAttributes = "drwxr-xr-x";
        entry.csFolder = "/";
        return true;
    }
    CTransferRecordArray entries;
    // The lookup lists the parent and compares names exactly, so the cost grows with the size of
    // the parent folder.
    if (!List(where.Folder(), entries, error))
        return false;
    for (const CTransferRecord& candidate : entries) {
        if (candidate.csFileName == name) {
            entry = candidate;
            return true;
        }
    }
    error = "no such file or folder on the server: " + path;
    return false;
}

}  // namespace cli
