/*
 * Implements an SFTP connection worker over a CSftpSession, serving both a file pane and the
 * transfer queue. Connect opens the session. For a pane it also fetches the login first, reports
 * it back afterwards and lists the start folder. ShowFolder renders each server entry as a Unix
 * list line so the shared list parser can build transfer records. RunJob sends a queued job to
 * TransferFile, to TransferSegments for downloads over several sessions, or to TransferFolder,
 * which turns a folder into child jobs in the global queue. Host keys trusted once live in a
 * process-wide set guarded by a mutex.
 */
#include "sftp/sftp_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>

#include "base/host_address.h"
#include "base/protocol_table.h"
#include "base/transfer_log.h"
#include "engine/file_client.h"
#include "engine/file_list_format.h"
#include "engine/login_payload.h"
#include "engine/pane_messages.h"
#include "engine/server_criteria.h"
#include "net/tls_channel.h"
#include "net/messages.h"
#include "platform/named_mutex.h"
#include "engine/segmented_file.h"
#include "sftp/sftp_segments.h"

namespace {

// Entries are "host fingerprint" strings. The set is shared by every client in the process, so
// each access takes the lock.
std::mutex g_trustedMutex;
std::set<std::string> g_trusted;

// Joined("/a/", "b") and Joined("/a", "b") both give "/a/b", and an empty folder gives "/b".
std::string Joined(const std::string& folder, const std::string& name)
{
    if (!folder.empty() && folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

// Adds one trailing slash when there is none, so an empty string becomes "/".
std::string WithSlash(std::string folder)
{
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder;
}

// The path part of an address: from the first "/" after "://" on; "/" when there is none.
std::string PathOfAddress(const std::string& address)
{
    const std::size_t scheme = address.find("://");
    const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t slash = address.find('/', start);
    return slash == std::string::npos ? "/" : address.substr(slash);
}

// Builds the ten-character mode field of a Unix listing: the type letter, then rwx triplets tested
// from bit 0400 down to 0001. A folder with mode 0755 gives "drwxr-xr-x".
std::string Permissions(const CSftpEntry& entry)
{
    std::string text = entry.bLink ? "l" : entry.bFolder ? "d" : "-";
    const char* marks = "rwxrwxrwx";
    for (int bit = 0; bit < 9; ++bit)
        text += (entry.nPermissions & (0400u >> bit)) ? marks[bit] : '-';
    return text;
}

// Keeps owner and group to one word each so that the fields of the list line stay apart for the
// parser. Blanks and control bytes become "_", and an empty name becomes "-".
std::string NoBlanks(std::string text)
{
    for (char& c : text)
        if (c == ' ' || c == '\t' || static_cast<unsigned char>(c) < 0x20)
            c = '_';
    return text.empty() ? std::string("-") : text;
}

// Links nest no deeper than this many folders: deeper, a cycle of links is assumed.
constexpr int MAX_FOLDER_DEPTH = 40;

// Counts path segments as slashes followed by something other than a slash. "/a/b" gives 2,
// "/a//b/" gives 2 and "/" gives 0.
int PathDepth(const std::string& path)
{
    int depth = 0;
    for (std::size_t i = 0; i < path.size(); ++i)
        depth += path[i] == '/' && i + 1 < path.size() && path[i + 1] != '/';
    return depth;
}

}  // namespace

void TrustHostKeyForProcess(const std::string& host, const std::string& fingerprint)
{
    std::lock_guard lock(g_trustedMutex);
    // Lasts only for the life of the process. Nothing here writes the entry to known_hosts.
    g_trusted.insert(host + " " + fingerprint);
}

bool IsHostKeyTrustedForProcess(const std::string& host, const std::string& fingerprint)
{
    std::lock_guard lock(g_trustedMutex);
    return g_trusted.count(host + " " + fingerprint) != 0;
}

// Empties records first. Each entry is rendered as a long-list line and parsed by ParseListLine.
// The new record's name and link target are then overwritten with the raw values, so names with
// spaces or unusual bytes come through unchanged.
void SftpEntriesToRecords(const std::vector<CSftpEntry>& entries, const std::string& folder, const std::string& user,
                          const std::string& password, const std::string& address, CTransferRecordArray& records)
{
    records.RemoveAll();
    for (const CSftpEntry& entry : entries) {
        std::tm local {};
        const std::time_t when = static_cast<std::time_t>(entry.nModified);
        localtime_r(&when, &local);
        char date[32];
        // The date field carries no year; the year goes to the parser as its own argument.
        std::strftime(date, sizeof date, "%m %d %H:%M", &local);
        const std::string year = std::to_string(local.tm_year + 1900);
        // The name travels beside the line: it may hold any byte but "/" and NUL.
        const std::string line = Permissions(entry) + " SFTP 0 1 " + NoBlanks(entry.csOwner) + " " +
                                 NoBlanks(entry.csGroup) + " " + std::to_string(entry.bFolder ? 0 : entry.qwSize) +
                                 " " + date + " x\r\n";
        const std::size_t before = records.GetSize();
        ParseListLine(user, password, records, address, WithSlash(folder), line, "", year, "0:00");
        // The parser can reject a line. Then no record was added and the entry is dropped.
        if (records.GetSize() == before)
            continue;
        CTransferRecord& record = records[records.GetSize() - 1];
        record.csFileName = entry.csName;
        record.m_csLinkTarget = entry.csLinkTarget;
        // A link is what it leads to; one to a folder keeps its mark, so a tree never
        // follows it round in a circle.
        if (entry.bLink && !record.FtpAttributes.empty())
            record.FtpAttributes[0] = entry.bFolder ? 'l' : '-';
    }
}

// True when following the link would revisit the folder or one of its ancestors. Folder "/a/b/c"
// with target "/a/b/" is trimmed to "/a/b", a prefix of "/a/b/c/", so the result is true. Target
// "/a/bc" gives false because the added slash is part of the prefix test. Target "/" always gives
// true.
bool SftpLinkLeadsBack(const std::string& folder, const std::string& target)
{
    std::string here = folder;
    while (here.size() > 1 && here.back() == '/')
        here.pop_back();
    std::string to = target;
    while (to.size() > 1 && to.back() == '/')
        to.pop_back();
    return to == "/" || to == here || here.rfind(to + "/", 0) == 0;
}

CSftpClient::CSftpClient() = default;

CSftpClient::~CSftpClient()
{
    // The freed worker slot serves the next queued transfer.
    if (m_bRanUnattended && platform::IsWindow(m_pMainWnd))
        platform::PostMessage(m_pMainWnd, WM_START_NEXT_QUEUED);
}

// Fills in SFTP_DEFAULT_PORT when the address has no port. Always returns 1.
int CSftpClient::ParseAddress(const std::string& url, std::string& host, std::string& port)
{
    CCommandProtocol::ParseAddress(url, host, port);
    if (port.empty())
        port = std::to_string(SFTP_DEFAULT_PORT);
    return 1;
}

// interactive is fixed when the callbacks are built, so the set of callbacks matches the mode and
// owner window at that moment.
CSftpCallbacks CSftpClient::Callbacks()
{
    CSftpCallbacks callbacks;
    callbacks.log = [this](const std::string& line) { LogLine(line + "\r\n"); };
    // Unattended, only a key trusted in this process (or kept in known_hosts) is taken; a
    // pane's connection asks the user the way it asks about a certificate.
    const bool interactive = !m_bAutoMode && platform::IsWindow(m_hOwnerWnd);
    callbacks.askHostKey = [interactive](const CHostKeyQuestion& question) {
        if (IsHostKeyTrustedForProcess(question.csHost, question.csFingerprint))
            return EHostKeyAnswer::Once;
        if (!interactive)
            return EHostKeyAnswer::Refuse;
        CCertificateInfo info;
        info.bSshHostKey = true;
        info.csHost = question.csHost;
        info.csKeyType = question.csKeyType;
        info.csFingerprint = question.csFingerprint;
        info.csError = "its host key is not in ~/.ssh/known_hosts";
        switch (CTlsSettings::AskCertificateQuestion(info)) {
        case ETrustAnswer::TrustAlways:
            return EHostKeyAnswer::Always;
        case ETrustAnswer::TrustOnce:
            TrustHostKeyForProcess(question.csHost, question.csFingerprint);
            return EHostKeyAnswer::Once;
        case ETrustAnswer::Refuse:
            break;
        }
        return EHostKeyAnswer::Refuse;
    };
    if (interactive) {
        // Only informs the user. The dialog's answer is discarded, and the callback gives the
        // session no decision.
        callbacks.warnHostKeyChanged = [](const CHostKeyQuestion& question, const std::string& warning) {
            CCertificateInfo info;
            info.bSshHostKey = true;
            info.bHostKeyChanged = true;
            info.csHost = question.csHost;
            info.csKeyType = question.csKeyType;
            info.csFingerprint = question.csFingerprint;
            info.csError = warning;
            CTlsSettings::AskCertificateQuestion(info);
        };
        // A password, a key's passphrase or a keyboard-interactive answer: the pane's login dialog.
        callbacks.askSecret = [this](const std::string& prompt, bool, std::string& answer) {
            // Returns false when the owner does not handle the message or supplies an empty
            // password, so an empty secret is never handed to the session. The reply payload is
            // used when there is one; otherwise the sent payload, which the handler may have
            // filled in place.
            LogLine(prompt + "\r\n");
            platform::Message ask;
            ask.message = WM_PANE_AUTHORIZE;
            ask.payload = std::make_unique<CFtpLoginPayload>(m_control.m_csHost, m_csUser, std::string());
            if (platform::SendMessage(m_hOwnerWnd, ask) == 0)
                return false;
            const auto* given = ask.ReplyAs<CFtpLoginPayload>();
            if (!given)
                given = ask.PayloadAs<CFtpLoginPayload>();
            if (!given || given->m_csPassword.empty())
                return false;
            answer = given->m_csPassword;
            return true;
        };
    }
    return callbacks;
}

// Returns 1 once the session is open and 0 when opening fails. Unattended runs stop right after
// connecting. A pane is told the final login and is then shown its own path, or "." when it gives
// none.
int CSftpClient::Connect(const std::string& address)
{
    const CHostPort where = SplitHostPort(address);
    // An empty port means the default SFTP port, and a given one is read as a decimal number.
    const int port = where.csPort.empty() ? SFTP_DEFAULT_PORT : DecimalValue(where.csPort);
    if (m_bAutoMode)
        m_bRanUnattended = true;
    m_control.m_csHost = where.csHost;
    m_control.m_csPort = std::to_string(port);
    // The owner window's number is part of the label, so two panes on the same host log under
    // different names.
    m_csLabel = JoinHostPort(where.csHost, m_control.m_csPort) + ":" + std::to_string(m_hOwnerWnd);
    LogLine("Connecting to " + m_csLabel + "\r\n", "Korvalo");
    const bool pane = !m_bAutoMode && platform::IsWindow(m_hOwnerWnd);
    if (pane) {
        platform::Message ask;
        ask.message = WM_PANE_GET_LOGIN;
        ask.payload = std::make_unique<CFtpLoginPayload>(m_control.m_csHost, "", "");
        platform::SendMessage(m_hOwnerWnd, ask);
        if (const auto* answer = ask.ReplyAs<CFtpLoginPayload>()) {
            m_csUser = answer->m_csUser;
            m_csPassword = answer->m_csPassword;
        }
    }
    m_bReady = false;
    // m_bReady stays false only while Open runs. It is set true again whether Open succeeds or
    // fails.
    const bool ok = m_session.Open(where.csHost, port, m_csUser, m_csPassword, Callbacks(), m_control.m_csError);
    m_bReady = true;
    if (!ok) {
        LogLine(m_control.m_csError + "\r\n");
        return 0;
    }
    // The session may have prompted for a user or secret during login, so its values replace the
    // ones passed in. An empty session password leaves the stored one in place.
    m_csUser = m_session.User();
    if (!m_session.Password().empty())
        m_csPassword = m_session.Password();
    if (m_bAutoMode)
        return 1;
    if (pane)
        platform::SendMessage(m_hOwnerWnd, WM_PANE_LOGGED_IN, reinterpret_cast<platform::WPARAM>(&m_csUser),
                              reinterpret_cast<platform::LPARAM>(&m_csPassword));
    std::string start = ".";
    if (platform::IsWindow(m_hOwnerWnd)) {
        platform::Message ask;
        ask.message = WM_PANE_GET_PATH;
        platform::SendMessage(m_hOwnerWnd, ask);
        if (auto* text = ask.ReplyAs<platform::TextPayload>(); text && !text->m_csText.empty())
            start = text->m_csText;
    }
    // ShowFolder returns false only when the session has closed, so only then does the thread end.
    // A folder that cannot be read keeps the connection open.
    if (!ShowFolder(start))
        EndThread();
    return 1;
}

// Resolves path with RealPath, so m_csCurrentDir always holds the server's absolute form plus a
// trailing slash. A path that fails to resolve or list is reported to the owner with
// WM_PANE_CWD_FAILED, and the current folder is left unchanged.
bool CSftpClient::ShowFolder(const std::string& path)
{
    std::string absolute;
    if (!m_session.RealPath(path, absolute, m_control.m_csError)) {
        SendToOwner(WM_PANE_CWD_FAILED, reinterpret_cast<platform::WPARAM>(&m_csUrl), 0);
        return m_session.IsOpen();
    }
    std::vector<CSftpEntry> entries;
    if (!m_session.List(absolute, entries, m_control.m_csError)) {
        SendToOwner(WM_PANE_CWD_FAILED, reinterpret_cast<platform::WPARAM>(&m_csUrl), 0);
        return m_session.IsOpen();
    }
    m_csCurrentDir = WithSlash(absolute);
    SftpEntriesToRecords(entries, m_csCurrentDir, m_csUser, m_csPassword, m_control.m_csHost, m_aListing);
    SendToOwner(WM_PANE_LISTING, reinterpret_cast<platform::WPARAM>(&m_aListing),
                reinterpret_cast<platform::LPARAM>(&m_csCurrentDir));
    SendToOwner(WM_PANE_READY, 0, -1);
    return true;
}

// Reloads the folder the pane shows, or the last listed folder when the pane gives no path.
// Without an owner window nothing is listed.
int CSftpClient::OnRefreshList()
{
    std::string path = m_csCurrentDir;
    if (platform::IsWindow(m_hOwnerWnd)) {
        platform::Message ask;
        ask.message = WM_PANE_GET_PATH;
        platform::SendMessage(m_hOwnerWnd, ask);
        if (auto* text = ask.ReplyAs<platform::TextPayload>(); text && !text->m_csText.empty())
            path = text->m_csText;
        if (!ShowFolder(path))
            EndThread();
    }
    return 1;
}

int CSftpClient::OnDirUp()
{
    // The ".." is left in the joined path and resolved by RealPath inside ShowFolder.
    if (platform::IsWindow(m_hOwnerWnd) && !ShowFolder(Joined(m_csCurrentDir, "..")))
        EndThread();
    return 1;
}

// An absolute name is used as given, and any other name is taken relative to the current folder.
// The refresh is posted to this thread's own queue whether or not the folder was made, so the
// pane's listing is reloaded in both cases.
int CSftpClient::OnMakeDir(platform::Message& msg)
{
    if (const auto* text = msg.PayloadAs<platform::TextPayload>()) {
        const std::string& name = text->m_csText;
        const std::string path = !name.empty() && name[0] == '/' ? name : Joined(m_csCurrentDir, name);
        if (!m_session.MakeFolder(path, m_control.m_csError))
            LogLine(m_control.m_csError + "\r\n");
    }
    msg.payload.reset();
    platform::PostThreadMessage(m_dwOwnThreadId, WM_REFRESH_LIST);
    return 1;
}

int CSftpClient::OnFileOperation(platform::Message& msg)
{
    if (!msg.PayloadAs<CTransferRecordArray>())
        return 0;
    // Taking ownership means the payload is freed on every return path.
    std::unique_ptr<CTransferRecordArray> items(static_cast<CTransferRecordArray*>(msg.payload.release()));
    // Returns 0 when the payload is not a record array, is empty, or there is no owner window.
    // Only the first record is acted on, and a leading "D" in its attributes selects removing the
    // whole tree.
    if (items->IsEmpty() || !platform::IsWindow(m_hOwnerWnd))
        return 0;
    const CTransferRecord& item = (*items)[0];
    const std::string path = Joined(item.csFolder.empty() ? m_csCurrentDir : item.csFolder, item.csFileName);
    const bool folder = UpperAscii(item.FtpAttributes).rfind("D", 0) == 0;
    const bool ok = folder ? m_session.RemoveTree(path, m_control.m_csError) : m_session.RemoveFile(path, m_control.m_csError);
    if (ok)
        platform::SendMessage(m_hOwnerWnd, WM_PANE_DELETED, reinterpret_cast<platform::WPARAM>(items.get()), 0);
    else
        LogLine(m_control.m_csError + "\r\n");
    return 1;
}

// Marks the current job failed with why as its status, logs why to the job and to the connection,
// then notifies the frame. Does nothing when there is no current job.
void CSftpClient::FailJob(const std::string& why)
{
    CTransferRecord* job = Job();
    if (!job)
        return;
    JobLog("ERROR: " + why);
    LogLine(why + "\r\n");
    job->nTransfersState = TRANSFER_STATE_FAILED;
    job->m_csStatusText = why;
    SendToFrame(WM_NOTIFY_FAILED, *job, 0);
}

bool CSftpClient::StopAsked() const
{
    // True when a pause, stop, resume or quit message waits for this thread. The progress
    // callbacks poll this to end a transfer early.
    return platform::PeekMessage(WM_PAUSE_TRANSFER) || platform::PeekMessage(WM_STOP_WORKER) ||
           platform::PeekMessage(WM_RESUME_TRANSFER) || platform::PeekMessage(platform::WM_QUIT);
}

// Creates path and any missing parents, deepest last. An existing folder succeeds and an existing
// non-folder fails. The slash search starts before the last character, so "/a/b/" has parent "/a".
// The recursion stops at the root, where the slash is at index 0.
bool CSftpClient::MakeFolders(const std::string& path, std::string& error)
{
    CSftpEntry entry;
    std::string ignored;
    if (m_session.Stat(path, entry, ignored))
        return entry.bFolder || (error = EscapedName(path) + " is not a folder", false);
    const std::size_t slash = path.find_last_of('/', path.size() > 1 ? path.size() - 2 : 0);
    if (slash != std::string::npos && slash > 0 && !MakeFolders(path.substr(0, slash), error))
        return false;
    return m_session.MakeFolder(path, error);
}

int CSftpClient::RunJob()
{
    CTransferRecord* job = Job();
    if (!job || job->bDeleted || job->nTransfersState == TRANSFER_STATE_COMPLETE)
        return 0;
    // When both the source and the download folder lie inside the temp folder, the job is sent to
    // its real destination instead.
    if (!m_csTempDir.empty() && ContainsText(job->csFullFromAddress, m_csTempDir.c_str()) &&
        ContainsText(job->csDownloadTo, m_csTempDir.c_str()))
        job->csDownloadTo = job->csRealDownloadTo;
    job->csHostAddress = m_control.m_csHost;
    if (!m_session.IsOpen()) {
        FailJob("The connection to " + m_control.m_csHost + " is closed");
        return 0;
    }
    // A folder job's attributes start with "D", or with "L" for a link whose target is known. A
    // link with no known target is handled as a file.
    const bool folder = UpperAscii(job->FtpAttributes).rfind("D", 0) == 0 ||
                        (UpperAscii(job->FtpAttributes).rfind("L", 0) == 0 && !job->m_csLinkTarget.empty());
    if (folder)
        return TransferFolder() ? 1 : 0;
    return TransferFile();
}

// Returns 1 when the transfer finished or stopped, and 0 on failure or when the job is marked
// skip. An upload reads a local file into the remote folder taken from the destination address. A
// download writes into csDownloadTo plus the file name.
int CSftpClient::TransferFile()
{
    CTransferRecord* job = Job();
    if (job->nFolderAction == FOLDER_ACTION_SKIP)
        return 0;
    const bool upload = IsLocalProtocol(job->csProtocol);
    // Names are checked only for downloads, because only there does a name from the server become
    // a local path.
    if (const std::string why = UnsafeNameReason(job->csFileName); !upload && !why.empty()) {
        FailJob("Refused to write a file from the server: " + why);
        return 0;
    }
    JobLog("Start for file with destination: " + job->csRealDownloadTo);
    std::string error;
    std::uint64_t offset = job->dwDownloaded;
    int fd = -1;
    std::string remote;
    if (upload) {
        // csDownloadTo is the destination while the job is staged in temp, and csRealDownloadTo
        // otherwise.
        const std::string folder = PathOfAddress(job->bDownloadToTemp ? job->csDownloadTo : job->csRealDownloadTo);
        remote = Joined(folder, job->csFileName);
        if (!MakeFolders(folder, error)) {
            FailJob(error);
            return 0;
        }
        fd = ::open(job->csFullFromAddress.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info {};
        if (fd < 0 || ::fstat(fd, &info) != 0) {
            FailJob("The local file " + EscapedName(job->csFullFromAddress) + " cannot be read");
            if (fd >= 0)
                ::close(fd);
            return 0;
        }
        job->qwFileSize = static_cast<std::uint64_t>(info.st_size);
        if (offset != 0) {
            // Goes on from what the server really holds.
            CSftpEntry there;
            std::string missing;
            // A stored offset of 5000 while the server holds 3000 bytes resumes at 3000. A remote
            // file that is missing, or larger than the local one, restarts at 0.
            offset = m_session.Stat(remote, there, missing) && there.qwSize <= job->qwFileSize ? there.qwSize : 0;
        }
    } else {
        remote = Joined(job->csFolder, job->csFileName);
        CSftpEntry there;
        if (!m_session.Stat(remote, there, error)) {
            FailJob(error);
            return 0;
        }
        if (there.bFolder) {
            FailJob(EscapedName(remote) + " is a folder");
            return 0;
        }
        job->qwFileSize = there.qwSize;
        // -1 means the segmented path does not apply, so the single-stream download below takes
        // over.
        if (const int segmented = TransferSegments(remote, there); segmented >= 0)
            return segmented;
        const std::string local = job->csDownloadTo + job->csFileName;
        std::error_code ignored;
        std::filesystem::create_directories(job->csDownloadTo, ignored);
        // There is no O_TRUNC, so bytes already on disk stay for resuming.
        fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        struct stat info {};
        if (fd < 0 || ::fstat(fd, &info) != 0) {
            FailJob("The local file " + EscapedName(local) + " cannot be written");
            if (fd >= 0)
                ::close(fd);
            return 0;
        }
        // Goes on from the stored offset, never past what reached the disk or the server's size.
        const std::uint64_t present = static_cast<std::uint64_t>(info.st_size);
        // With offset 8000, 6000 bytes on disk and 10000 on the server, the transfer resumes at
        // 6000. With offset 4000 it stays at 4000, and the file is then cut back to 4000.
        if (offset > present || offset > there.qwSize)
            offset = std::min(present, there.qwSize);
        if (::ftruncate(fd, static_cast<off_t>(offset)) != 0) {
            ::close(fd);
            FailJob("The local file " + EscapedName(local) + " cannot be cut to its resume point");
            return 0;
        }
    }
    job->dwDownloaded = offset;
    job->bUpload = upload ? 1 : 0;
    job->m_dwWorkerThreadId = m_dwOwnThreadId;
    OnDataSocket(INVALID_SOCKET);
    SendToFrame(WM_TRANSFER_EVENT, *job, TRANSFER_EVENT_CHANGED);
    // The session counts bytes for this run only, so the start offset is added for the job's
    // total. The callback returns false once a stop is asked.
    auto progress = [this, offset](std::uint64_t done) {
        OnTransferProgress(offset + done);
        return !StopAsked();
    };
    std::uint64_t done = 0;
    const CSftpSession::EEnd end = upload ? m_session.Upload(fd, offset, remote, progress, done, error)
                                          : m_session.Download(remote, fd, offset, progress, done, error);
    ::close(fd);
    // The job is looked up again after the transfer. If it is gone, the call returns 0.
    job = Job();
    if (!job)
        return 0;
    job->dwDownloaded = offset + done;
    job->m_nSocketKey = -1;
    switch (end) {
    case CSftpSession::EEnd::Done:
        // A finished download takes the received byte count as its file size.
        if (!upload)
            job->qwFileSize = job->dwDownloaded;
        OnTransferProgress(job->dwDownloaded);
        platform::PostThreadMessage(m_dwOwnThreadId, WM_DOWNLOAD_END);
        return 1;
    // A stop is not a failure. WM_DOWNLOAD_END is posted as on success, and dwDownloaded keeps the
    // point to resume from.
    case CSftpSession::EEnd::Stopped:
        JobLog("Stopped at " + std::to_string(job->dwDownloaded));
        platform::PostThreadMessage(m_dwOwnThreadId, WM_DOWNLOAD_END);
        return 1;
    case CSftpSession::EEnd::LocalFailed:
    case CSftpSession::EEnd::Failed:
        break;
    }
    // When the connection was lost, the message gives the byte counts and the session is closed,
    // so later jobs find it closed.
    if (!m_session.IsConnected()) {
        FailJob("The transfer is incomplete (" + std::to_string(job->dwDownloaded) + " of " +
                std::to_string(job->qwFileSize) + " bytes): " + error);
        m_session.Close();
    } else {
        FailJob(error);
    }
    return 0;
}

// Returns -1 to decline, otherwise 1 or 0 as TransferFile does. It declines when there is no
// segment journal, the job key is not positive, a size limit is set, or the file is smaller than
// SEGMENT_MIN_FILE_SIZE.
int CSftpClient::TransferSegments(const std::string& remote, const CSftpEntry& there)
{
    CTransferRecord* job = Job();
    const int connections = ConnectionsPerDownload();
    if (!SegmentJournal() || job->nKey <= 0 || job->m_qwSizeLimit != 0 || there.qwSize < SEGMENT_MIN_FILE_SIZE)
        return -1;
    // Size and modification time identify this version of the remote file, so ranges saved for a
    // different version are not reused.
    const std::string validator = SftpValidator(there.qwSize, there.nModified);
    const std::string local = job->csDownloadTo + job->csFileName;
    std::error_code missing;
    const auto present = std::filesystem::file_size(local, missing);
    // A missing local file counts as size 0.
    const std::uint64_t localSize = missing ? 0 : present;
    // Ranges a run over several sessions left go on that way, whatever the setting is now:
    // the file has its full size, so one session could not tell what arrived.
    if (connections < 2 && !HasContinuableSegments(*job, validator, localSize))
        return -1;
    CSegmentMap map = ContinuedSegmentMap(*job, validator, localSize, job->dwDownloaded);
    // The job's byte count restarts from what the continued ranges already hold.
    job->dwDownloaded = map.Done();
    job->bUpload = 0;
    job->m_dwWorkerThreadId = m_dwOwnThreadId;
    OnDataSocket(INVALID_SOCKET);
    SendToFrame(WM_TRANSFER_EVENT, *job, TRANSFER_EVENT_CHANGED);
    JobLog("download created over several sessions");
    CSftpSegmentSource source;
    source.csHost = m_control.m_csHost;
    // The extra sessions reuse this session's host, port, login and host key fingerprint.
    source.nPort = m_control.m_csPort.empty() ? SFTP_DEFAULT_PORT : DecimalValue(m_control.m_csPort);
    source.csUser = m_session.User();
    source.csPassword = m_session.Password().empty() ? m_csPassword : m_session.Password();
    source.csRemote = remote;
    source.csHostKey = m_session.HostKeyFingerprint();
    CSftpSegmentedDownload download(*job, source, std::move(map), std::max(1, connections), m_session);
    CSftpSegmentsOutcome outcome;
    // The callback handles pending progress updates and returns true when a stop is asked.
    download.Run(outcome, [this] {
        HandleWaitingProgress();
        return StopAsked();
    });
    HandleWaitingProgress();
    job = Job();
    if (!job)
        return 0;
    job->m_nSocketKey = -1;
    // Bytes of another version of the file are never continued.
    job->dwDownloaded = outcome.bChanged ? 0 : outcome.qwBytes;
    if (outcome.bComplete) {
        OnTransferProgress(job->dwDownloaded);
        platform::PostThreadMessage(m_dwOwnThreadId, WM_DOWNLOAD_END);
        return 1;
    }
    if (outcome.bStopped && !outcome.bChanged) {
        JobLog("Stopped at " + std::to_string(job->dwDownloaded));
        platform::PostThreadMessage(m_dwOwnThreadId, WM_DOWNLOAD_END);
        return 1;
    }
    // Everything else is a failure, including a stop after the remote file changed.
    FailJob("The transfer is incomplete (" + std::to_string(job->dwDownloaded) + " of " +
            std::to_string(job->qwFileSize) + " bytes): " + outcome.csError);
    if (!m_session.IsConnected())
        m_session.Close();
    return 0;
}

// Returns false after reporting a failure through FailJob. An upload creates the remote folder and
// lists the local one. A download checks the name, resolves the real path, skips links that lead
// back, refuses folders nested too deep, lists the remote folder and creates the local folder. The
// listing then becomes child jobs.
bool CSftpClient::TransferFolder()
{
    CTransferRecord* job = Job();
    JobLog("Start for folder");
    job->nTransfersState = TRANSFER_STATE_RUNNING;
    std::string error;
    CTransferRecordArray listing;
    if (IsLocalProtocol(job->csProtocol)) {
        const std::string remote = Joined(PathOfAddress(job->csRealDownloadTo), job->csFileName);
        if (!MakeFolders(remote, error)) {
            FailJob(error);
            return false;
        }
        CFileProtocol local;
        if (!local.ListLocalFolder(job->csFullFromAddress)) {
            FailJob("The local folder " + EscapedName(job->csFullFromAddress) + " cannot be read");
            return false;
        }
        listing = local.m_aListing;
    } else {
        if (const std::string why = UnsafeNameReason(job->csFileName); !why.empty()) {
            FailJob("Refused to make a folder from the server: " + why);
            return false;
        }
        const std::string remote = Joined(job->csFolder, job->csFileName);
        std::string real;
        if (!m_session.RealPath(remote, real, error)) {
            FailJob(error);
            return false;
        }
        if (!job->m_csLinkTarget.empty() || UpperAscii(job->FtpAttributes).rfind("L", 0) == 0) {
            std::string folder;
            m_session.RealPath(job->csFolder, folder, error);
            if (SftpLinkLeadsBack(folder, real)) {
                JobLog("Link skipped: " + EscapedName(remote) + " leads back to " + EscapedName(real) +
                       ", a folder that holds it");
                LogLine("Link skipped: " + EscapedName(remote) + " leads back to " + EscapedName(real) + "\r\n");
                // A skipped link ends with zero bytes and still counts as handled, so true is
                // returned.
                job->nFolderAction = FOLDER_ACTION_SKIP;
                job->dwDownloaded = job->qwFileSize = 0;
                platform::PostThreadMessage(m_dwOwnThreadId, WM_DOWNLOAD_END);
                return true;
            }
        }
        // PathDepth("/a/b") is 2, so only a resolved path with 40 or more segments is refused.
        if (PathDepth(real) >= MAX_FOLDER_DEPTH) {
            FailJob("The folders nest " + std::to_string(MAX_FOLDER_DEPTH) + " deep at " + EscapedName(remote) +
                    " (a cycle of links?)");
            return false;
        }
        std::vector<CSftpEntry> entries;
        if (!m_session.List(remote, entries, error)) {
            FailJob(error);
            return false;
        }
        job = Job();
        std::error_code ignored;
        std::filesystem::create_directories(job->csDownloadTo + job->csFileName, ignored);
        SftpEntriesToRecords(entries, WithSlash(remote), m_csUser, m_csPassword, m_control.m_csHost, listing);
    }
    EnqueueChildren(listing);
    return true;
}

// Adds one queued job for each entry in listing whose name IsSafeEntryName accepts. Each child is
// built and queued while the "UPDATE" named mutex is held. The parent is then marked done by
// setting its downloaded count to its size.
void CSftpClient::EnqueueChildren(const CTransferRecordArray& listing)
{
    CTransferRecord* job = Job();
    if (!job)
        return;
    // A copy, so the parent's fields are read from it and not from the queue entry while children
    // are added.
    const CTransferRecord parent = *job;
    const std::string& name = parent.csFileName;
    const bool download = !IsLocalProtocol(parent.csProtocol);
    for (std::size_t i = 0; i < listing.GetSize(); ++i) {
        CTransferRecord child = listing[i];
        if (!IsSafeEntryName(child.csFileName)) {
            JobLog("Entry skipped: " + UnsafeNameReason(child.csFileName));
            continue;
        }
        platform::NamedMutex update("UPDATE");
        std::lock_guard lock(update);
        child.dwParentFolder = -1;
        const bool folder = UpperAscii(child.FtpAttributes).rfind("D", 0) == 0 ||
                            UpperAscii(child.FtpAttributes).rfind("L", 0) == 0;
        // The destinations extend the parent's with the parent's name. With a parent real
        // destination of "/dl/" and name "pics", a file child gets "/dl/pics" and a folder child
        // gets "/dl/pics/".
        child.csRealDownloadTo = parent.csRealDownloadTo + name;
        child.csOldSource = parent.csOldSource + name;
        if (folder) {
            child.csRealDownloadTo += "/";
            child.csOldSource += "/";
        }
        if (!download) {
            child.csDownloadTo = child.csRealDownloadTo;
            child.csFullFromAddress = Joined(child.csFolder, child.csFileName);
        } else {
            child.csDownloadTo = WithSlash(parent.csDownloadTo + name);
            std::string folderAddress = parent.csFullFromAddress;
            // An empty parent address, or one ending in a slash, gets the parent's name added.
            // Otherwise the address already names the folder.
            if (folderAddress.empty() || folderAddress.back() == '/')
                folderAddress += name;
            child.csFullFromAddress = WithSlash(folderAddress);
            if (IsLocalProtocol(parent.csDestinProtocol))
                child.csRealDownloadTo = child.csDownloadTo;
        }
        child.dwDownloaded = 0;
        // A file 3000 bytes long locally and listed at 10000 resumes at 3000. A local file at
        // least as large as the listing starts at 0.
        if (download && !folder) {
            // A folder fetched again continues the files an earlier run left unfinished.
            std::error_code missing;
            const std::uint64_t present = std::filesystem::file_size(child.csDownloadTo + child.csFileName, missing);
            if (!missing && present < child.qwFileSize)
                child.dwDownloaded = present;
        }
        InheritParentJob(child, parent);
        child.csHostAddress = m_control.m_csHost;
        child.csHostPort = m_control.m_csPort;
        // Cleared, so the child is not tied to this worker's thread or socket.
        child.m_dwWorkerThreadId = 0;
        child.m_nSocketKey = -1;
        AddToGlobalQueue(child);
    }
    job = Job();
    job->dwDownloaded = job->qwFileSize;
    platform::PostThreadMessage(m_dwOwnThreadId, WM_DOWNLOAD_END);
}

int CSftpClient::OnTransferComplete()
{
    // A failed job skips the base completion handling, and 1 is still returned.
    if (CTransferRecord* job = Job(); job && job->nTransfersState != TRANSFER_STATE_FAILED)
        return CCommandProtocol::OnTransferComplete();
    return 1;
}

int CSftpClient::OnContinueJob()
{
    // With the session closed, an unattended worker ends its thread, and 0 is returned in both
    // modes.
    if (!m_session.IsOpen()) {
        if (m_bAutoMode)
            EndThread();
        return 0;
    }
    return ContinueWithQueuedJob(m_control.m_csHost, m_control.m_csPort, "try resume from queue");
}

int CSftpClient::ExitInstance()
{
    m_session.Close();
    LogLine("Connection stopped !\r\n");
    return CCommandProtocol::ExitInstance();
}
