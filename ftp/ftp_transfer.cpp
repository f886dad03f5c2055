#include <cctype>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/log_sink.h"
#include "base/printable_text.h"
#include "base/protocol_table.h"
#include "base/segment_map.h"
#include "engine/file_client.h"
#include "engine/file_list_format.h"
#include "ftp/ftp_protocol.h"
#include "net/messages.h"
#include "platform/named_mutex.h"

namespace {

std::string Joined(const std::string& folder, const std::string& name)
{
    if (!folder.empty() && folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

// The path part of an address: from the first "/" after "://" on; "/" when there is none.
std::string PathOfAddress(const std::string& address)
{
    const std::size_t scheme = address.find("://");
    const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t slash = address.find('/', start);
    if (slash == std::string::npos)
        return "/";
    return address.substr(slash);
}

// The name a download fetches: the one its address ends in when the address is its folder
// and a name (a file saved under another name keeps its server's name there), else its own.
std::string ServerFileName(const CTransferRecord& job)
{
    const std::string& from = job.csFullFromAddress;
    const std::size_t slash = from.rfind('/');
    if (slash == std::string::npos || slash + 1 >= from.size() || job.csFolder.empty())
        return job.csFileName;
    const std::string folder = from.substr(0, slash + 1);
    const std::string& listed = job.csFolder.back() == '/' ? job.csFolder : job.csFolder + "/";
    if (folder.size() < listed.size() || folder.compare(folder.size() - listed.size(), listed.size(), listed) != 0)
        return job.csFileName;
    return from.substr(slash + 1);
}

// Links nest no deeper than this many folders: deeper, a cycle of links is assumed.
constexpr int MAX_LINK_DEPTH = 40;

// An absolute path with "." and ".." steps resolved, without a trailing "/" ("/" alone
// for the root).
std::string ResolvedPath(const std::string& folder, const std::string& path)
{
    std::vector<std::string> parts;
    const std::string whole = !path.empty() && path[0] == '/' ? path : folder + "/" + path;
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

int PathDepth(const std::string& path)
{
    int depth = 0;
    for (std::size_t i = 0; i < path.size(); ++i)
        depth += path[i] == '/' && i + 1 < path.size() && path[i + 1] != '/';
    return depth;
}

// Why following a link from folder to target could not end ("" when it can): a link to
// its own folder or to one above it leads round in a circle.
std::string LinkCycle(const std::string& folder, const std::string& name, const std::string& target)
{
    const std::string here = ResolvedPath("/", folder);
    if (PathDepth(here) >= MAX_LINK_DEPTH)
        return "the folders nest " + std::to_string(MAX_LINK_DEPTH) + " deep (a cycle of links?)";
    if (target.empty())
        return "";
    const std::string to = ResolvedPath(here, target);
    if (to == "/" || to == here || here.rfind(to + "/", 0) == 0)
        return name + " -> " + target + " leads back to " + to + ", a folder that holds it";
    return "";
}

char AttributeOf(const std::string& attributes)
{
    const std::size_t first = attributes.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return 0;
    return static_cast<char>(std::toupper(static_cast<unsigned char>(attributes[first])));
}

}  // namespace

bool CFtpProtocol::QuerySize(const std::string& name, std::uint64_t& size)
{
    std::string reply = "SIZE " + name + "\r\n";
    Log(reply);
    const bool ok = SendCommand(m_control.m_socket, reply, "213");
    Log(reply.empty() ? m_control.m_csError : reply);
    if (!ok || reply.rfind("213 ", 0) != 0)
        return false;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (std::size_t i = 4; i < reply.size() && std::isdigit(static_cast<unsigned char>(reply[i])) && digits < 19;
         ++i, ++digits)
        value = value * 10 + static_cast<std::uint64_t>(reply[i] - '0');
    if (digits == 0)
        return false;
    size = value;
    return true;
}

bool CFtpProtocol::UploadJob() const { return IsLocalProtocol(m_csJobProtocol); }

int CFtpProtocol::RunJob() { return RunFtpJob(); }

int CFtpProtocol::RunFtpJob()
{
    m_bJobReversed = false;
    CTransferRecord* job = Job();
    if (!job || job->bDeleted || job->nTransfersState == TRANSFER_STATE_COMPLETE)
        return 0;
    if (!m_csTempDir.empty() && ContainsText(job->csFullFromAddress, m_csTempDir.c_str()) &&
        ContainsText(job->csDownloadTo, m_csTempDir.c_str()))
        job->csDownloadTo = job->csRealDownloadTo;
    m_csJobProtocol = job->csProtocol;
    if (UploadJob()) {
        job->csUser = m_csUser;
        job->csPassword = m_csPassword;
    } else {
        job->csUserSource = m_csUser;
        job->csPasswordSource = m_csPassword;
    }
    std::string folder;
    if (UploadJob()) {
        const std::string& target = job->bDownloadToTemp ? job->csDownloadTo : job->csRealDownloadTo;
        folder = PathOfAddress(target);
    } else {
        folder = job->csFolder;
    }
    if (!job->csDestinProtocol.empty())
        m_csDestinProtocol = job->csDestinProtocol;
    job->dwCurrentGroupIndex = 0;
    job->dwTryConnecting = 1;
    job->csHostAddress = m_control.m_csHost;

    // A name from a server listing becomes a local path part only when it is safe.
    if (!UploadJob() && !IsSafeEntryName(job->csFileName)) {
        JobLog(PrintableText("Unsafe file name refused: " + job->csFileName));
        job->nTransfersState = TRANSFER_STATE_FAILED;
        platform::PostThreadMessage(m_dwOwnThreadId, WM_TRANSFER_ERROR);
        return 0;
    }

    char attribute = AttributeOf(job->FtpAttributes);
    if (attribute == 'L' && IsFtpProtocol(m_csJobProtocol)) {
        // A link is followed once: as a folder where CWD takes it, otherwise as a file.
        const std::string cycle = LinkCycle(folder, job->csFileName, job->m_csLinkTarget);
        if (!cycle.empty()) {
            JobLog(PrintableText("Link skipped: " + cycle));
            job->nFolderAction = FOLDER_ACTION_SKIP;
            job->dwDownloaded = job->qwFileSize = 0;
            OnDownloadEnd();
            return 1;
        }
        const int entered = ChangeDirectory(Joined(folder, job->csFileName));
        if (entered == -1)
            return 0;
        job = Job();
        // From here the entry is what the link leads to, in its events too.
        if (entered == 1) {
            for (std::string* path : {&job->csRealDownloadTo, &job->csOldSource})
                if (!path->empty() && path->back() != '/')
                    *path += '/';
            job->FtpAttributes[0] = 'd';
        } else {
            JobLog(PrintableText("The link " + job->csFileName + " is no folder: it is fetched as a file"));
            job->FtpAttributes[0] = '-';
            attribute = '-';
        }
    }
    if (attribute == 'D' || attribute == 'L') {
        if (TransferFolder(folder, job->csFileName, attribute))
            return 1;
        // A folder that cannot be entered or listed fails once; it is not queued again.
        if ((job = Job()) != nullptr) {
            JobLog(PrintableText("The folder " + Joined(folder, job->csFileName) + " failed: " + OneLine(m_control.m_csError)));
            job->nTransfersState = TRANSFER_STATE_FAILED;
            platform::PostThreadMessage(m_dwOwnThreadId, WM_TRANSFER_ERROR);
        }
        return 0;
    }

    // The engine has announced the file job (event 13) before running it.
    const std::string remoteName = UploadJob() ? job->csFileName : ServerFileName(*job);
    if (!UploadJob() && !IsSafeEntryName(remoteName)) {
        JobLog(PrintableText("Unsafe file name refused: " + remoteName));
        job->nTransfersState = TRANSFER_STATE_FAILED;
        platform::PostThreadMessage(m_dwOwnThreadId, WM_TRANSFER_ERROR);
        return 0;
    }
    int result = TransferFile(folder, remoteName);
    if (result == 1)
        return 1;
    if ((job = Job()) == nullptr || m_bJobReversed)
        return 0;
    if (job->nFolderAction == FOLDER_ACTION_SKIP)
        return 0;
    JobLog("download file return FALSE1");
    job->dwDownloaded = 0;
    result = TransferFile(folder, remoteName);
    if (result != 1 && (job = Job()) != nullptr && !m_bJobReversed) {
        JobLog("post ERROR");
        job->nTransfersState = TRANSFER_STATE_FAILED;
        platform::PostThreadMessage(m_dwOwnThreadId, WM_TRANSFER_ERROR);
    }
    return result;
}

int CFtpProtocol::TransferFile(const std::string& folder, const std::string& name)
{
    CTransferRecord* job = Job();
    if (!job)
        return 0;
    JobLog(PrintableText("Start for file with destination: " + job->csRealDownloadTo));
    if (job->nFolderAction == FOLDER_ACTION_SKIP)
        return 0;
    // An unattended worker going on with the next file of the folder it is in needs no CWD:
    // one round trip less per file of a folder.
    const bool there = m_bAutoMode && !UploadJob() && !folder.empty() && folder == m_csCurrentDir;
    const bool entered = there || (UploadJob() ? ChangeOrMakeDirectory(folder) : ChangeDirectory(folder) == 1);
    if (!entered) {
        JobLog(PrintableText("CWD return FALSE: " + folder));
        return 0;
    }
    job = Job();
    if (job->nFolderAction == FOLDER_ACTION_IF_NEWER && !NewerWins())
        return 0;
    job = Job();
    if (!SetTransferType("I")) {
        JobLog("TYPE I return FALSE");
        return 0;
    }
    std::string pasv;
    if (!RequestPassive(pasv)) {
        JobLog(PrintableText("PASV return FALSE: " + pasv));
        return 0;
    }
    job->bUpload = UploadJob() ? 1 : 0;
    const bool fromServer = IsFtpProtocol(m_csJobProtocol);
    bool sizeKnown = false;
    // A small file that starts from byte 0 goes by the size its folder's listing gave: it
    // is fetched whole to the server's end whatever that says, and a file that changed
    // since is asked its size on its next start, from the offset it reached.
    const bool listedSmall = fromServer && !UploadJob() && job->dwDownloaded == 0 && !job->FtpAttributes.empty() &&
                             job->qwFileSize > 0 && job->qwFileSize < SEGMENT_MIN_FILE_SIZE;
    if (!listedSmall && (fromServer || (UploadJob() && job->dwDownloaded != 0))) {
        // The server's own size: a download's progress goes by it, an upload goes on from
        // what the server really holds.
        std::uint64_t size = 0;
        const bool known = sizeKnown = QuerySize(name, size);
        job = Job();
        if (fromServer && known) {
            job->qwFileSize = size;
            if (job->dwDownloaded > size)
                job->dwDownloaded = 0;
        } else if (UploadJob()) {
            job->dwDownloaded = known && size <= job->qwFileSize ? size : 0;
        }
    }
    if (fromServer && !UploadJob() && sizeKnown && StartSegments(folder, name))
        return 1;
    job = Job();
    if (job->dwDownloaded != 0) {
        std::string rest = "REST " + std::to_string(job->dwDownloaded) + "\r\n";
        Log(rest);
        const bool resumed = SendCommand(m_control.m_socket, rest, "350");
        Log(rest.empty() ? m_control.m_csError : rest);
        if (rest.empty())
            return 0;
        if (!resumed) {
            JobLog(PrintableText("The server cannot resume (" + OneLine(rest) + "); the file starts again from 0"));
            job->dwDownloaded = 0;
        }
    }
    if (UploadJob() || fromServer) {
        const std::string command = (UploadJob() ? "STOR " : "RETR ") + name + "\r\n";
        Log(command);
        std::size_t length = command.size();
        if (!m_control.SendAndWait(m_control.m_socket, command.data(), length)) {
            JobLog(PrintableText((UploadJob() ? "STOR return FALSE: " : "RETR return FALSE: ") + name));
            return 0;
        }
    }
    SOCKET data = INVALID_SOCKET;
    if (!ConnectDataChannel(m_csPasvReply, data)) {
        JobLog("Connection to PASV return FALSE");
        return 0;
    }
    job->bSsl = m_control.m_bTls ? 1 : 0;
    job->m_nSocketKey = data;
    std::string line;
    if (!ReadReply(m_control.m_socket, line, UploadJob() ? "STOR" : "RETR")) {
        JobLog(PrintableText("STOR or RETR return FALSE: " + OneLine(m_control.m_csError)));
        return 0;
    }
    if (!ContainsText(line, "150") && line.size() >= 3 && line.rfind("125", 0) != 0) {
        Log(line);
        m_control.m_csError = (UploadJob() ? "STOR " : "RETR ") + name + ": " + OneLine(line) + "\r\n";
        Log(m_control.m_csError);
        JobLog(PrintableText(OneLine(m_control.m_csError)));
        m_nLastReply = ReplyCode(line);
        CloseDataSocket();
        job->m_nSocketKey = -1;
        return -1;
    }
    Log(line);
    job->m_dwWorkerThreadId = m_dwOwnThreadId;
    // The data thread owns the data socket from here on (or this one, for a small file
    // that has arrived whole).
    m_nDataSocket = INVALID_SOCKET;
    if (!RunDataPhaseHere() && !StartDataThread())
        return 0;
    return 1;
}

bool CFtpProtocol::TransferFolder(const std::string& folder, const std::string& name, char)
{
    CTransferRecord* job = Job();
    JobLog("Start for folder");
    job->nTransfersState = TRANSFER_STATE_RUNNING;
    if (UploadJob()) {
        const std::string remote = Joined(folder, name);
        if (!ChangeOrMakeDirectory(remote) || Job()->nFolderAction == FOLDER_ACTION_SKIP)
            return false;
        job = Job();
        if (!m_csTempDir.empty() && ContainsText(job->csFullFromAddress, m_csTempDir.c_str())) {
            OnDownloadEnd();
            return true;
        }
        CFileProtocol local;
        if (!local.ListLocalFolder(job->csFullFromAddress))
            return false;
        m_aListing = local.m_aListing;
        EnqueueChildren(name);
        return true;
    }
    if (!IsFtpProtocol(m_csJobProtocol)) {
        EnqueueChildren(name);
        return true;
    }
    // The folder is made here only once the server has let the client in.
    const int entered = folder == m_csCurrentDir ? ChangeDirectory(name) : ChangeDirectory(Joined(folder, name));
    if (entered != 1)
        return false;
    job = Job();
    const std::string local = job->csDownloadTo + name;
    std::error_code error;
    const bool existed = std::filesystem::is_directory(local, error);
    std::filesystem::create_directories(local, error);
    if (existed && IsLocalProtocol(m_csDestinProtocol))
        job->csRealDownloadTo = local;
    QueryCurrentFolder();
    if (!ListFolder())
        return false;
    EnqueueChildren(name);
    return true;
}

int CFtpProtocol::EnqueueChildren(const std::string& name)
{
    CTransferRecord* job = Job();
    if (!job)
        return 1;
    const CTransferRecord parent = *job;
    const bool download = IsFtpProtocol(parent.csProtocol);
    auto children = std::make_unique<CTransferRecordArray>();
    children->Reserve(m_aListing.GetSize());
    for (std::size_t i = 0; i < m_aListing.GetSize(); ++i) {
        CTransferRecord child = m_aListing[i];
        if (child.csFileName == ".." || !IsSafeEntryName(child.csFileName))
            continue;
        platform::NamedMutex update("UPDATE");
        std::lock_guard lock(update);
        child.dwParentFolder = -1;
        const bool folder = UpperAscii(child.FtpAttributes).rfind("D", 0) == 0;
        child.csRealDownloadTo = parent.csRealDownloadTo + name;
        child.csOldSource = parent.csOldSource + name;
        if (folder) {
            child.csRealDownloadTo += "/";
            child.csOldSource += "/";
        }
        const std::string separator = name == "/" ? "" : "/";
        if (!download) {
            child.csDownloadTo = child.csRealDownloadTo;
            child.csFullFromAddress = Joined(child.csFolder, child.csFileName);
        } else {
            child.csDownloadTo = parent.csDownloadTo + name + separator;
            // The folder's own address: a job started by the user names the folder itself,
            // one of a folder's subfolders names the folder it is in.
            std::string folderAddress = parent.csFullFromAddress;
            if ((folderAddress.empty() || folderAddress.back() == '/') && name != "/")
                folderAddress += name;
            if (folderAddress.empty() || folderAddress.back() != '/')
                folderAddress += '/';
            child.csFullFromAddress = folderAddress;
            // A download's file lands in the folder it is written to, whether that folder
            // was there before or not (a folder there already used to name it twice).
            if (IsLocalProtocol(parent.csDestinProtocol))
                child.csRealDownloadTo = child.csDownloadTo;
        }
        child.dwDownloaded = 0;
        if (download && !folder) {
            // A folder fetched again continues the files an earlier run left unfinished.
            std::error_code missing;
            const std::uint64_t present = std::filesystem::file_size(child.csDownloadTo + child.csFileName, missing);
            if (!missing && present < child.qwFileSize)
                child.dwDownloaded = present;
        }
        child.bSsl = m_control.m_bTls ? 1 : 0;
        InheritParentJob(child, parent);
        child.csHostAddress = m_control.m_csHost;
        child.csHostPort = m_control.m_csPort;
        child.m_dwWorkerThreadId = 0;
        child.m_nSocketKey = -1;
        if (child.nTransfersState != TRANSFER_STATE_PAUSED)
            children->Add(std::move(child));
    }
    if (AddAllToGlobalQueue(std::move(children)))
        m_bQueuedFolder = true;
    job = Job();
    job->dwDownloaded = job->qwFileSize;
    OnDownloadEnd();
    return 1;
}

bool CFtpProtocol::NewerWins()
{
    CTransferRecord* job = Job();
    const std::string fileName = job->csFileName;
    if (!UploadJob()) {
        CFileProtocol local;
        local.ListLocalFolder(job->csDownloadTo);
        m_aListing = local.m_aListing;
    } else if (!ListFolder()) {
        return true;
    }
    job = Job();
    for (std::size_t i = 0; i < m_aListing.GetSize(); ++i) {
        const CTransferRecord& entry = m_aListing[i];
        if (entry.csFileName != fileName)
            continue;
        if (IsNotOlder(*job, entry))
            return true;
        std::swap(job->csRealDownloadTo, job->csFullFromAddress);
        std::swap(job->m_hwndLocalPane, job->m_hwndRemotePane);
        std::swap(job->csProtocol, job->csDestinProtocol);
        if (UploadJob())
            job->csDownloadTo = job->csFolder;
        job->csFolder = PathOfAddress(job->csFullFromAddress);
        job->nFolderAction = FOLDER_ACTION_CREATED;
        m_bJobReversed = true;
        SendToFrame(WM_TRANSFER_EVENT, *job, TRANSFER_EVENT_QUEUED);
        platform::Message resume;
        resume.message = WM_RESUME_REQUEST;
        resume.lParam = 0;
        resume.payload = std::make_unique<CTransferRecord>(*job);
        platform::SendMessage(m_pMainWnd, resume);
        return false;
    }
    return true;
}

bool CFtpProtocol::DeleteTree(const std::string& entry)
{
    if (DeleteEntry(entry, true))
        return true;
    if (m_nLastReply != 550 && m_nLastReply != 450)
        return false;
    const std::string name = entry.substr(0, entry.find("\r\n"));
    if (ChangeDirectory(name) != 1)
        return true;
    QueryCurrentFolder();
    if (!ListFolder())
        return false;
    const CTransferRecordArray contents = m_aListing;
    for (std::size_t i = 0; i < contents.GetSize(); ++i) {
        const CTransferRecord& item = contents[i];
        if (item.csFileName == "..")
            continue;
        const std::string child = item.csFileName + "\r\n" + item.csFolder + "\r\n-1";
        if (UpperAscii(item.FtpAttributes).rfind("D", 0) == 0) {
            DeleteTree(child);
        } else if (!DeleteEntry(child, false)) {
            return false;
        }
    }
    if (!ChangeToParent())
        return false;
    QueryCurrentFolder();
    return DeleteEntry(entry, true);
}
