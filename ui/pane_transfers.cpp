/*
 * Turns pane items and dropped files into transfer records and hands them to the main frame's
 * scheduler. SourceRecord or LocalRecord fills a record's source half, and ApplyDestination adds
 * where it goes. RunDropStep then asks the already-exists question, picks a free name, and adds
 * and requests each record. Dragged and copied records wait in two function-static lists; the mime
 * data carries only urls and a process-id mark that tells this process's panes the lists hold the
 * records.
 */
#include "ui/pane_transfers.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QMimeData>

#include <sys/stat.h>
#include <algorithm>
#include <ctime>
#include <memory>

#include "app/main_frame.h"
#include "app/transfers_list.h"
#include "app/vexo_app.h"
#include "net/messages.h"
#include "platform/window_table.h"
#include "ui/already_exists_dialog.h"

namespace {

// The mark is stored under this format; its value is the process id from OwnMark.
const char* const OWN_MIME_TYPE = "application/x-korvalo-pane-items";

std::string WithSlash(std::string folder)
{
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder;
}

// A first character of 'd' or 'D' marks a folder; empty attributes mean a file.
bool IsFolderAttributes(const std::string& attributes)
{
    return !attributes.empty() && (attributes[0] == 'd' || attributes[0] == 'D');
}

// The process id as decimal text, so another running copy of the program writes a different mark
// and its drops are not taken as its own.
QByteArray OwnMark() { return QByteArray::number(QCoreApplication::applicationPid()); }

// A number no folder job of the list or the queue has: its files are shown under one row.
std::int32_t NewFolderJobNumber(CMainFrame* frame)
{
    // The result is the highest dwParentFolder of the transfers list and the scheduler queue, plus
    // one. With 4 as the highest, the new job is 5; with no frame or no folder jobs, it is 1.
    std::int32_t highest = 0;
    if (!frame)
        return 1;
    if (const CTransfersList* list = frame->m_pTransfersList.get())
        for (const CTransferRecord& row : list->Transfers())
            highest = std::max(highest, row.dwParentFolder);
    for (const CTransferRecord& queued : frame->Scheduler().Queue())
        highest = std::max(highest, queued.dwParentFolder);
    return highest + 1;
}

// Whether a file coming to the record's destination folder may not be given that name:
// the folder lists it, a local folder holds it, or a transfer already writes it there.
bool NameTaken(const std::string& name, const CTransferRecord& record, const std::vector<std::string>& listed,
               CMainFrame* frame)
{
    // Three checks run in order: the destination listing, the local disk when writing to a local
    // folder, and transfers already bound for that name in that folder. lstat also counts a link
    // whose target is gone.
    if (std::find(listed.begin(), listed.end(), name) != listed.end())
        return true;
    if (record.csDestinProtocol == "FILE") {
        struct stat info {};
        if (::lstat((record.csRealDownloadTo + name).c_str(), &info) == 0)
            return true;
    }
    if (const CTransfersList* list = frame ? frame->m_pTransfersList.get() : nullptr)
        for (const CTransferRecord& row : list->Transfers())
            if (row.csFileName == name && row.csRealDownloadTo == record.csRealDownloadTo)
                return true;
    return false;
}

}  // namespace

std::string CPaneSide::Folder() const
{
    // The FILE protocol uses the local folder and any other protocol the remote path; a "/" is
    // added when missing.
    return WithSlash(address.csProtocol == "FILE" ? address.LocalFolder() : address.csRemotePath);
}

std::string CPaneSide::Host() const
{
    const std::string& part = address.csHostPart;
    const std::size_t bracket = part.rfind(']');
    const std::size_t colon = part.rfind(':');
    // A colon counts as a port separator only after the last "]": "host:21" gives "host",
    // "[::1]:21" gives "[::1]", and "[::1]" stays whole.
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket))
        return part;
    return part.substr(0, colon);
}

CTransferRecord SourceRecord(const CPaneItem& item, const CPaneSide& side)
{
    CTransferRecord record;
    const bool folder = IsFolderAttributes(item.FtpAttributes);
    record.csFileName = item.csFileName;
    record.nYar = item.nYar;
    record.nMonth = item.nMonth;
    record.nDay = item.nDay;
    record.nHour = item.nHour;
    record.nMin = item.nMin;
    record.csModified = item.csModified;
    // Folders carry size 0 whatever the listing showed.
    record.qwFileSize = folder ? 0 : item.qwFileSize;
    if (side.address.IsServer()) {
        record.csProtocol = side.address.csProtocol;
        // Server items get fixed permission texts in place of their listed attributes. An item
        // with its own csFolder keeps it; the others take the pane's folder.
        record.FtpAttributes = folder ? "drwxr-xr-x" : "-rw-r--r--";
        record.csFolder = WithSlash(item.csFolder.empty() ? side.Folder() : item.csFolder);
        record.csFullFromAddress = side.address.csBaseUrl + record.csFolder + record.csFileName;
        // csOldSource, the source folder as an address, is what IsSamePlace compares with a server
        // destination.
        record.csOldSource = side.address.csBaseUrl + record.csFolder;
        record.csUserSource = side.csUser;
        record.csPasswordSource = side.csPassword;
        record.csHostAddress = side.Host();
        record.csHostPort = side.address.csPort;
        record.bSsl = side.address.bTls ? 1 : 0;
        record.m_hwndRemotePane = side.hWnd;
    } else {
        record.csProtocol = "FILE";
        record.FtpAttributes = folder ? "d" : "-";
        record.csFolder = WithSlash(item.csFolder.empty() ? side.Folder() : item.csFolder);
        record.csFullFromAddress = record.csFolder + record.csFileName;
        // These are the same host fields LocalRecord gives a local file.
        record.csHostAddress = ":";
        record.csHostPort = "0";
        record.m_hwndLocalPane = side.hWnd;
    }
    return record;
}

bool LocalRecord(const std::string& path, CTransferRecord& record)
{
    std::string bare = path;
    // Trailing slashes are removed, but a lone "/" stays. "/home/u/docs/" becomes "/home/u/docs",
    // with folder "/home/u/" and name "docs"; a path without "/" gets folder "./". stat follows
    // links.
    while (bare.size() > 1 && bare.back() == '/')
        bare.pop_back();
    struct stat info {};
    if (bare.empty() || ::stat(bare.c_str(), &info) != 0)
        return false;
    const std::size_t slash = bare.rfind('/');
    record = CTransferRecord();
    record.csProtocol = "FILE";
    record.csFolder = slash == std::string::npos ? std::string("./") : bare.substr(0, slash + 1);
    record.csFileName = slash == std::string::npos ? bare : bare.substr(slash + 1);
    record.csFullFromAddress = bare;
    const bool folder = S_ISDIR(info.st_mode);
    record.FtpAttributes = folder ? "d" : "-";
    record.qwFileSize = folder ? 0 : static_cast<std::uint64_t>(info.st_size);
    record.csHostAddress = ":";
    record.csHostPort = "0";
    std::tm local {};
    // When localtime_r fails, the date fields stay 0.
    if (localtime_r(&info.st_mtime, &local)) {
        record.nYar = local.tm_year + 1900;
        record.nMonth = local.tm_mon + 1;
        record.nDay = local.tm_mday;
        record.nHour = local.tm_hour;
        record.nMin = local.tm_min;
    }
    // "/" itself yields an empty name, and so false.
    return !record.csFileName.empty();
}

void ApplyDestination(CTransferRecord& record, const CPaneSide& destination)
{
    const std::string folder = destination.Folder();
    // State and downloaded bytes are reset so the record starts as a new transfer whatever its
    // earlier values.
    record.nTransfersState = 0;
    record.dwDownloaded = 0;
    if (destination.address.IsServer()) {
        record.csDestinProtocol = destination.address.csProtocol;
        record.csRealDownloadTo = destination.address.csBaseUrl + folder;
        record.csDownloadTo = record.csRealDownloadTo;
        record.csUser = destination.csUser;
        record.csPassword = destination.csPassword;
        // The local pane handle is kept only for an upload (a FILE source); other records bound
        // for a server drop it.
        record.m_hwndLocalPane = record.csProtocol == "FILE" ? record.m_hwndLocalPane : 0;
        if (record.csProtocol == "FILE") {
            // An upload connects to the destination server.
            record.csHostAddress = destination.Host();
            record.csHostPort = destination.address.csPort;
            record.bSsl = destination.address.bTls ? 1 : 0;
        }
        // A server source already set its own remote pane handle, which is kept; only a local
        // source takes the destination's.
        if (!record.m_hwndRemotePane)
            record.m_hwndRemotePane = destination.hWnd;
    } else {
        record.csDestinProtocol = "FILE";
        record.csDownloadTo = folder;
        record.csRealDownloadTo = folder;
        // Likewise, a local source keeps its own local pane handle; a server source takes the
        // destination's.
        if (!record.m_hwndLocalPane)
            record.m_hwndLocalPane = destination.hWnd;
    }
}

bool WritesBelow(const CTransferRecord& record, const CPaneAddress& shown)
{
    // "My Computer" or an empty address never matches. The real download folder is preferred over
    // csDownloadTo.
    if (shown.IsMyComputer() || shown.csAddress.empty())
        return false;
    const std::string& written = record.csRealDownloadTo.empty() ? record.csDownloadTo : record.csRealDownloadTo;
    if (written.empty())
        return false;
    const std::string target = WithSlash(written);
    if (!shown.IsServer())
        return record.csDestinProtocol == "FILE" && target.rfind(WithSlash(shown.csRemotePath), 0) == 0;
    if (record.csDestinProtocol != shown.csProtocol)
        return false;
    // A server destination is kept as an address; a worker may have made it a path.
    if (target.rfind(WithSlash(shown.csAddress), 0) == 0)
        return true;
    CPaneSide side;
    side.address = shown;
    // The path form needs a leading "/", the same host and the shown remote path as a prefix.
    // target is never empty here, so target[0] exists.
    return target[0] == '/' && record.csHostAddress == side.Host() && target.rfind(WithSlash(shown.csRemotePath), 0) == 0;
}

bool IsSamePlace(const CTransferRecord& record, const CPaneSide& destination)
{
    const std::string folder = destination.Folder();
    // A server destination matches a server source whose source folder address equals its own. A
    // local destination matches a local source in the same folder.
    if (destination.address.IsServer())
        return record.csProtocol != "FILE" && record.csOldSource == destination.address.csBaseUrl + folder;
    return record.csProtocol == "FILE" && record.csFolder == folder;
}

CTransferRecordArray& DragList()
{
    // The list is constructed on the first call and shared by every caller for the rest of the
    // program's run.
    static CTransferRecordArray list;
    return list;
}

CTransferRecordArray& CopyList()
{
    static CTransferRecordArray list;
    return list;
}

QMimeData* ItemsMimeData(const CTransferRecordArray& records)
{
    auto* data = new QMimeData;
    QList<QUrl> urls;
    for (const CTransferRecord& record : records) {
        if (record.csProtocol == "FILE") {
            urls.push_back(QUrl::fromLocalFile(QString::fromStdString(record.csFullFromAddress)));
            continue;
        }
        QUrl url(QString::fromStdString(record.csFullFromAddress), QUrl::TolerantMode);
        if (!record.csUserSource.empty() && record.csUserSource != "anonymous")
            url.setUserName(QString::fromStdString(record.csUserSource));
        urls.push_back(url);
    }
    data->setUrls(urls);
    data->setData(QString::fromLatin1(OWN_MIME_TYPE), OwnMark());
    return data;
}

bool IsOwnMimeData(const QMimeData* data)
{
    // Null data gives false, and so does a mark from another process.
    return data && data->data(QString::fromLatin1(OWN_MIME_TYPE)) == OwnMark();
}

CTransferRecordArray RecordsFromUrls(const QList<QUrl>& urls)
{
    CTransferRecordArray records;
    for (const QUrl& url : urls) {
        // Server urls and files that stat cannot find are skipped.
        if (!url.isLocalFile())
            continue;
        CTransferRecord record;
        if (LocalRecord(url.toLocalFile().toStdString(), record))
            records.Add(record);
    }
    return records;
}

int RunDropStep(CVexoApp& app, CTransferRecordArray& records, const CPaneSide& destination,
                const std::vector<std::string>& destinationNames, const CExistsQuestion& ask,
                CTransferRecordArray* started)
{
    // An early return leaves the records untouched; otherwise all of them are removed at the end,
    // skipped ones included.
    if (records.IsEmpty() || destination.address.IsMyComputer())
        return 0;
    CMainFrame* frame = app.MainFrame();
    int sent = 0;
    // The records of one drop are one job for "Do this for every file of this job".
    const CExistsJobScope job;
    // Each record is copied, so the changes below reach only the scheduler and started, not the
    // list.
    for (CTransferRecord record : records) {
        if (IsSamePlace(record, destination))
            continue;
        ApplyDestination(record, destination);
        // Only files get a free name; folders are asked about under their own name.
        if (!record.IsFolder())
            record.m_csFreeName = FreeFileName(record.csFileName, [&](const std::string& name) {
                return NameTaken(name, record, destinationNames, frame);
            });
        int answer = ask ? ask(destinationNames, record) : ASK_NOT_THERE;
        if (answer == ASK_RENAME) {
            // Saved under the free name: the row, the file written and its resume go by it;
            // the address still names the source's own file.
            record.csFileName = record.m_csFreeName;
            answer = ASK_OVERWRITE;
        }
        record.m_csFreeName.clear();
        // Resume sets dwDownloaded to the existing file's size; when that size is unknown, the
        // record is dropped.
        if (answer == ASK_RESUME) {
            // The file there is continued from its size.
            const CExistsFileFacts there = ExistingFileFacts(record);
            if (!there.bKnown)
                continue;
            record.dwDownloaded = there.qwSize;
            answer = ASK_OVERWRITE;
        }
        // The answer, with rename and resume already folded into overwrite, is kept on the record
        // as nFolderAction.
        record.nFolderAction = answer;
        if (answer == ASK_CANCEL)
            continue;
        // A GNUTELLA source with a local destination, or a missing main frame, sends nothing for
        // that record.
        if (record.csProtocol == "GNUTELLA" && record.csDestinProtocol == "FILE")
            continue;
        if (!frame)
            continue;
        // A folder gets a fresh job number so that its files show under one row.
        if (record.IsFolder())
            record.dwParentFolder = NewFolderJobNumber(frame);
        // The row exists from the first moment: a failure to connect shows there.
        frame->Scheduler().Add(record);
        frame->Scheduler().Request(record, true);
        // started receives the record after both scheduler calls.
        if (started)
            started->Add(record);
        ++sent;
    }
    records.RemoveAll();
    return sent;
}
