/*
 * Gives the engine a local side. Folders are read with opendir and stat, each entry is written as
 * a Unix-style list line and parsed by ParseListLine into m_aListing, and the result is shown in
 * the owner pane, which a watcher keeps current by posting WM_REFRESH_LIST. Copy jobs need no data
 * thread: a file is copied in the kernel and WM_DOWNLOAD_END is posted, while a folder queues one
 * job per entry with the main frame. Host ":" and port "0" mark both the worker and its jobs, so
 * queued local jobs match this worker.
 */
#include "engine/file_client.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "base/transfer_log.h"
#include "engine/server_criteria.h"
#include "engine/file_list_format.h"
#include "net/messages.h"
#include "engine/pane_messages.h"
#include "platform/named_mutex.h"
#include "platform/system.h"

namespace fs = std::filesystem;

namespace {

// Copies the bytes of from into to (made or emptied, with from's permissions) inside the
// kernel: copy_file_range, which shares the blocks where the file system can, and
// sendfile where the two files lie on different file systems.
bool CopyFileContents(const std::string& from, const std::string& to, std::uint64_t& copied, std::string& error)
{
    copied = 0;
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (in < 0 || ::fstat(in, &info) != 0) {
        error = from + ": " + std::strerror(errno);
        if (in >= 0)
            ::close(in);
        return false;
    }
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, info.st_mode & 07777);
    if (out < 0) {
        error = to + ": " + std::strerror(errno);
        ::close(in);
        return false;
    }
    ::fchmod(out, info.st_mode & 07777);
    // At most 1 GiB per call; the loop ends when a call moves 0 bytes, the source's end.
    constexpr std::size_t STEP = std::size_t{1} << 30;
    bool ranged = true;
    bool ok = true;
    for (;;) {
        ssize_t moved = -1;
        if (ranged) {
            moved = ::copy_file_range(in, nullptr, out, nullptr, STEP, 0);
            // These errors mean copy_file_range cannot serve this pair of files; nothing was
            // moved, so sendfile carries on from the same offsets for every later step.
            if (moved < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                ranged = false;
                continue;
            }
        } else {
            moved = ::sendfile(out, in, nullptr, STEP);
        }
        if (moved < 0 && errno == EINTR)
            continue;
        if (moved < 0) {
            error = to + ": " + std::strerror(errno);
            ok = false;
            break;
        }
        if (moved == 0)
            break;
        copied += static_cast<std::uint64_t>(moved);
    }
    // Write errors can surface only at close; they count only when no earlier error was recorded,
    // so the first error is the one reported.
    if (::close(out) != 0 && ok) {
        error = to + ": " + std::strerror(errno);
        ok = false;
    }
    ::close(in);
    return ok;
}

std::string WithSlash(std::string folder)
{
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    return folder;
}

std::string TwoDigits(int value) { return (value < 10 ? "0" : "") + std::to_string(value); }

bool IsMountPoint(const std::string& folder)
{
    // Trailing slashes go first, so "/mnt/usb//" is compared as "/mnt/usb"; the empty path and "/"
    // count as mount points, above which lies My Computer.
    std::string bare = folder;
    while (bare.size() > 1 && bare.back() == '/')
        bare.pop_back();
    if (bare.empty() || bare == "/")
        return true;
    for (const platform::MountedFileSystem& mounted : platform::MountedFileSystems())
        if (mounted.csMountPoint == bare)
            return true;
    return false;
}

// The list line of one folder entry, and the year that travels beside it.
std::string EntryLine(const std::string& name, const struct stat& info, bool statOk, std::string& year)
{
    // For "report.txt" of 1234 bytes changed 7 March at 14:05 the line is "- FILE 0 0 0 0 1234 03
    // 07 14:05 report.txt": attributes, protocol, index, link count, owner, group, size, month,
    // day, time and name.
    const bool folder = statOk && S_ISDIR(info.st_mode);
    std::string date = "0 0 0:00";
    year.clear();
    std::tm local {};
    if (statOk && localtime_r(&info.st_mtime, &local)) {
        date = TwoDigits(local.tm_mon + 1) + " " + TwoDigits(local.tm_mday) + " " + TwoDigits(local.tm_hour) + ":" +
               TwoDigits(local.tm_min);
        year = std::to_string(local.tm_year + 1900);
    }
    // Folders are listed with size 0: a folder job is complete once its entries are queued.
    const std::uint64_t size = statOk && !folder ? static_cast<std::uint64_t>(info.st_size) : 0;
    return std::string(folder ? "d" : "-") + " FILE 0 0 0 0 " + std::to_string(size) + " " + date + " " + name +
           "\r\n";
}

}  // namespace

std::string CFileProtocol::ResolveFolder(std::string path)
{
    // Only the first "/.." counts, and everything from it on is dropped: "/home/ann/.." gives
    // "/home", "/home/.." gives "/", and "/.." gives My Computer.
    const std::size_t up = path.find("/..");
    if (up == std::string::npos)
        return path.empty() ? std::string(MY_COMPUTER) : path;
    path = path.substr(0, up);
    if (IsMountPoint(path))
        return MY_COMPUTER;
    const std::size_t last = path.rfind('/');
    return last == 0 ? "/" : path.substr(0, last);
}

bool CFileProtocol::ListLocalFolder(std::string path)
{
    // m_aListing is rebuilt under the named mutex that EnqueueLocalChildren also takes while it
    // reads the listing.
    platform::NamedMutex protect("FtpFileListProtect");
    std::lock_guard lock(protect);
    m_aListing.RemoveAll();
    path = ResolveFolder(path);
    if (path == MY_COMPUTER) {
        // One record per mounted file system, named by its mount point; the cleared
        // m_csLocalFolder tells LocalGoUp and OnRefreshList that no real folder is shown.
        for (const platform::MountedFileSystem& mounted : platform::MountedFileSystems()) {
            CTransferRecord drive;
            drive.csFileName = mounted.csMountPoint;
            drive.qwFileSize = mounted.qwSizeKb;
            m_aListing.Add(drive);
        }
        m_csLocalFolder.clear();
        return true;
    }

    const std::string folder = WithSlash(path);
    DIR* directory = ::opendir(folder.c_str());
    if (!directory)
        return false;
    m_csLocalFolder = folder;
    const std::string drive = folder.substr(0, folder.find('/'));
    while (dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name.find_first_of("\r\n") != std::string::npos)
            continue;   // a line end in a name cannot travel in a list line
        struct stat info {};
        // stat follows links, so a link to a folder lists as a folder; when stat fails, the entry
        // still lists as a "-" of size 0 with zero date fields.
        const bool statOk = ::stat((folder + name).c_str(), &info) == 0;
        std::string year;
        const std::string line = EntryLine(name, info, statOk, year);
        ParseListLine("", "", m_aListing, drive, folder, line, "", year, "0:00");
    }
    ::closedir(directory);
    return true;
}

bool CFileProtocol::ShowLocalFolder(const std::string& path)
{
    // Watched before it is read, so no change between the two goes unseen.
    const std::string folder = ResolveFolder(path);
    // A thread without a watcher watches nothing; My Computer is passed to Watch as an empty
    // folder name.
    if (m_pWatcher)
        m_pWatcher->Watch(folder == MY_COMPUTER ? std::string() : folder);
    if (!ListLocalFolder(path))
        return false;
    m_csWatchedFolder = m_csLocalFolder.empty() ? MY_COMPUTER : m_csLocalFolder;
    if (!platform::IsWindow(m_hOwnerWnd))
        return false;
    platform::SendMessage(m_hOwnerWnd, WM_PANE_LISTING, reinterpret_cast<platform::WPARAM>(&m_aListing), 0);
    platform::SendMessage(m_hOwnerWnd, WM_PANE_FOLDER, reinterpret_cast<platform::WPARAM>(&m_csWatchedFolder), 0);
    SendToOwner(WM_PANE_READY, 0, -1);
    return true;
}

int CFileProtocol::LocalGoUp()
{
    // From "/home/ann/" this shows "/home/ann/..", which ResolveFolder makes "/home"; from My
    // Computer it shows My Computer again.
    ShowLocalFolder(m_csLocalFolder.empty() ? std::string(MY_COMPUTER) : WithSlash(m_csLocalFolder) + "..");
    return 1;
}

int CFileProtocol::RunJob()
{
    CTransferRecord* job = Job();
    if (!job)
        return 0;
    m_csUser = job->csUser;
    m_csPassword = job->csPassword;
    if (job->bDeleted || job->nTransfersState == TRANSFER_STATE_COMPLETE)
        return 0;
    job->csHostAddress = ":";
    job->csHostPort = "0";
    if (!job->csDestinProtocol.empty())
        m_csDestinProtocol = job->csDestinProtocol;
    std::string attributes = job->FtpAttributes;
    attributes.erase(0, attributes.find_first_not_of(" \t"));
    // Attributes beginning with d, in either case and after leading blanks, make a folder job;
    // EnqueueLocalChildren posts its end, and RunJob returns 0 for it.
    if (UpperAscii(attributes).rfind("D", 0) == 0) {
        CopyLocalFolder();
        return 0;
    }
    const bool copied = CopyLocalFile();
    // Every false from CopyLocalFile, a skipped or reversed job included, is logged and marked
    // failed here, and WM_TRANSFER_ERROR goes to this thread.
    if (!copied && (job = Job())) {
        JobLog("ERROR in Resuming file");
        job->nTransfersState = TRANSFER_STATE_FAILED;
        platform::PostThreadMessage(m_dwOwnThreadId, WM_TRANSFER_ERROR);
    }
    return copied ? 1 : 0;
}

bool CFileProtocol::CopyLocalFile()
{
    CTransferRecord* job = Job();
    if (job->nFolderAction == FOLDER_ACTION_SKIP)
        return false;
    if (job->nFolderAction == FOLDER_ACTION_IF_NEWER && !NewerWins())
        return false;
    // A name that is empty, ".", "..", or holds a slash or NUL is refused, so the copy cannot land
    // outside the destination folder.
    if (!IsSafeEntryName(job->csFileName))
        return false;
    const std::string folder = WithSlash(job->csRealDownloadTo);
    platform::MakeFolder(folder);
    std::uint64_t copied = 0;
    std::string error;
    if (!CopyFileContents(job->csFullFromAddress, folder + job->csFileName, copied, error)) {
        JobLog("Copy failed: " + error);
        job->m_csStatusText = "Copy failed: " + error;
        return false;
    }
    // Size and downloaded bytes both become the bytes actually copied, and the end is reported as
    // a data thread would report it.
    job->qwFileSize = copied;
    job->dwDownloaded = copied;
    platform::PostThreadMessage(m_dwOwnThreadId, WM_DOWNLOAD_END);
    return true;
}

bool CFileProtocol::CopyLocalFolder()
{
    CTransferRecord* job = Job();
    job->nTransfersState = TRANSFER_STATE_RUNNING;
    // An unsafe name or an unreadable source folder leaves the listing empty: no entry is queued,
    // yet the folder job still completes.
    if (!IsSafeEntryName(job->csFileName) || !ListLocalFolder(WithSlash(job->csFolder) + job->csFileName))
        m_aListing.RemoveAll();
    EnqueueLocalChildren(job->csDownloadTo);
    platform::MakeFolder(WithSlash(job->csDownloadTo) + job->csFileName);
    return true;
}

void CFileProtocol::EnqueueLocalChildren(const std::string& destinationFolder)
{
    platform::NamedMutex protect("FtpFileListProtect");
    std::lock_guard lock(protect);
    CTransferRecord& job = m_aJob[0];
    const std::string destination = WithSlash(destinationFolder) + job.csFileName + "/";
    for (const CTransferRecord& entry : m_aListing) {
        if (!IsSafeEntryName(entry.csFileName))
            continue;   // ".." and names that would leave the folder
        // Each entry keeps its listed attributes, so a sub-folder comes back from the queue as a
        // folder job of its own.
        CTransferRecord child = entry;
        child.csFullFromAddress = entry.csFolder + entry.csFileName;
        child.csDownloadTo = destination;
        child.csRealDownloadTo = destination;
        child.dwDownloaded = 0;
        InheritParentJob(child, job);
        child.csHostAddress = job.csHostAddress;
        child.csHostPort = job.csHostPort;
        AddToGlobalQueue(child);
    }
    job.nTransfersState = TRANSFER_STATE_COMPLETE;
    platform::PostThreadMessage(m_dwOwnThreadId, WM_DOWNLOAD_END);
}

bool CFileProtocol::NewerWins()
{
    CTransferRecord job = m_aJob[0];
    if (!ListLocalFolder(job.csDownloadTo))
        return true;
    for (const CTransferRecord& entry : m_aListing) {
        if (entry.csFileName != job.csFileName)
            continue;
        // Compared to the minute: a source changed at 14:05 wins against a destination changed at
        // 14:05 or earlier.
        if (IsNotOlder(job, entry))
            return true;
        // The destination is newer: copy it the other way.
        CTransferRecord& reversed = m_aJob[0];
        // Example: "/a/f.txt" into "/b/" becomes "/b/f.txt" into "/a/", and the panes swap with
        // the direction.
        const std::string oldSource = reversed.csFullFromAddress;
        reversed.csFullFromAddress = WithSlash(reversed.csRealDownloadTo) + reversed.csFileName;
        reversed.csRealDownloadTo = oldSource.substr(0, oldSource.rfind('/') + 1);
        std::swap(reversed.m_hwndLocalPane, reversed.m_hwndRemotePane);
        // No longer FOLDER_ACTION_IF_NEWER, so the reversed job is not put to the newer-wins test
        // again.
        reversed.nFolderAction = FOLDER_ACTION_CREATED;
        SendToFrame(WM_TRANSFER_EVENT, reversed, TRANSFER_EVENT_QUEUED);
        platform::Message resume;
        resume.message = WM_RESUME_REQUEST;
        resume.payload = std::make_unique<CTransferRecord>(reversed);
        // The reversed job goes to the main window in its own copy; false keeps this worker from
        // copying in the old direction.
        platform::SendMessage(m_pMainWnd, resume);
        return false;
    }
    return true;
}

CFileClient::CFileClient() = default;
CFileClient::~CFileClient() = default;

bool CFileClient::ShowFolder(const std::string& path) { return ShowLocalFolder(path); }

bool CFileClient::PreTranslateMessage(platform::Message& msg)
{
    // Going up and stopping are answered here, before the base dispatcher, so it never re-posts
    // them while the worker is not ready.
    if (msg.message == WM_DIR_UP) {
        LocalGoUp();
        return true;
    }
    if (msg.message == WM_STOP_WORKER) {
        EndThread();
        return true;
    }
    return CFileProtocol::PreTranslateMessage(msg);
}

int CFileClient::ExitInstance()
{
    m_pWatcher = nullptr;
    m_watcher.reset();
    return CFileProtocol::ExitInstance();
}

int CFileClient::Connect(const std::string&)
{
    // The local disk is no connection: nothing goes to the log window for it.
    const std::string label = ":0:" + std::to_string(m_hOwnerWnd);
    m_control.m_csHost = ":";
    m_control.m_csIPAddress = ":";
    m_control.m_csPort = "0";
    m_csLabel = label;
    if (platform::IsWindow(m_hOwnerWnd)) {
        const platform::ThreadId self = m_dwOwnThreadId;
        // The callback captures the thread id, not this, and only posts WM_REFRESH_LIST, so every
        // listing is rebuilt on this thread.
        m_watcher = std::make_unique<platform::FolderWatcher>(
            [self] { platform::PostThreadMessage(self, WM_REFRESH_LIST); });
        m_pWatcher = m_watcher.get();
        platform::Message ask;
        ask.message = WM_PANE_GET_START_FOLDER;
        platform::SendMessage(m_hOwnerWnd, ask);
        auto* start = ask.ReplyAs<platform::TextPayload>();
        ShowFolder(start ? start->m_csText : std::string(MY_COMPUTER));
    }
    return 1;
}

int CFileClient::OnRefreshList()
{
    if (!platform::IsWindow(m_hOwnerWnd))
        return 1;
    platform::Message ask;
    ask.message = WM_PANE_GET_FOLDER;
    platform::SendMessage(m_hOwnerWnd, ask);
    auto* folder = ask.ReplyAs<platform::TextPayload>();
    if (!folder)
        return 1;
    const std::string last = m_csLocalFolder.empty() ? std::string(MY_COMPUTER) : m_csLocalFolder;
    // The pane's folder is tried first, then the last listed one, then its parent: a deleted
    // "/tmp/x/" fails twice, and LocalGoUp lists "/tmp".
    if (!ShowFolder(folder->m_csText) && !ShowFolder(last))
        LocalGoUp();
    return 1;
}

int CFileClient::OnMakeDir(platform::Message& msg)
{
    if (auto* name = msg.PayloadAs<platform::TextPayload>()) {
        const std::string& text = name->m_csText;
        // An absolute name is made as given, and any other inside the listed folder, whose
        // trailing slash joins the two.
        platform::MakeFolder(!text.empty() && text.front() == '/' ? text : m_csLocalFolder + text);
    }
    platform::PostThreadMessage(m_dwOwnThreadId, WM_REFRESH_LIST);
    return 1;
}

int CFileClient::OnFileOperation(platform::Message& msg)
{
    // A message carrying records queues the first record's path only; a message without records
    // moves every queued path to the Trash in one call.
    if (auto* records = msg.PayloadAs<CTransferRecordArray>()) {
        if (records->IsEmpty() || (*records)[0].csDownloadTo == MY_COMPUTER)
            return 0;
        const CTransferRecord& item = (*records)[0];
        if (IsSafeEntryName(item.csFileName))
            m_aQueuedDeletes.push_back(item.csDownloadTo + item.csFileName);
        return 1;
    }
    platform::MoveToTrash(m_aQueuedDeletes);
    m_aQueuedDeletes.clear();
    platform::PostThreadMessage(m_dwOwnThreadId, WM_REFRESH_LIST);
    return 1;
}

int CFileClient::OnContinueJob() { return ContinueWithQueuedJob(m_control.m_csIPAddress, m_control.m_csPort, "send resume from queue"); }
