/*
 * Keeps the transfers list: one record per row in m_aTransfers, its display texts in the parallel
 * m_aRows, and m_rowOfKey mapping each database key to its row, all three kept in step by
 * AppendRow and EraseRow. Workers and the frame reach it through WindowProc messages that carry a
 * record. OnTransferEvent finds the row by key or by a same-file match and runs the event's
 * handler from FindEventRow's table. Changed rows are gathered and reported to observers in one
 * posted flush, while changed keys wait for the timer. On each tick the timer saves those keys,
 * and every SAVE_EVERY_TICKS ticks it saves every row, through the find-result thread.
 */
#include "app/transfers_list.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <unordered_map>

#include "app/logging.h"
#include "app/main_frame.h"
#include "app/vexo_app.h"
#include "base/printable_text.h"
#include "base/protocol_table.h"
#include "base/segment_map.h"
#include "net/messages.h"
#include "net/socket_registry.h"
#include "platform/named_mutex.h"
#include "platform/thread.h"
#include "transfers/find_result_query.h"
#include "transfers/find_result_thread.h"
#include "transfers/transfer_database.h"

namespace {

// How long OnDestroy waits, in milliseconds, for each running worker after sending it WM_QUIT
// before it moves on to the next one.
constexpr std::uint32_t WORKER_QUIT_WAIT_MS = 2000;

// A record is a folder when its FTP attribute text starts with 'd' or 'D'; an empty attribute text
// means a file.
bool IsFolder(const CTransferRecord& record)
{
    return !record.FtpAttributes.empty() && std::toupper(static_cast<unsigned char>(record.FtpAttributes[0])) == 'D';
}

// The FTP server an address names by its scheme, nullptr for anything else.
const CProtocolInfo* ServerOfAddress(const std::string& address)
{
    // Only protocols marked bRemoteFiles count; any other address gives nullptr, so Redownload
    // then leaves the record's protocol as it is.
    const CProtocolInfo* row = ProtocolOfAddress(address);
    return row && row->bRemoteFiles ? row : nullptr;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Either side's protocol name marks a peer download, so a transfer going from or to that network
// counts.
bool IsGnutella(const CTransferRecord& record)
{
    return record.csProtocol == "GNUTELLA" || record.csDestinProtocol == "GNUTELLA";
}

std::unique_ptr<CTransferRecordArray> OneRecordArray(const CTransferRecord& record)
{
    auto array = std::make_unique<CTransferRecordArray>();
    array->Add(record);
    return array;
}

// Passes the record's address as the message parameter. It is used only with SendMessage, which
// returns before the caller's local record goes out of scope.
platform::WPARAM RecordParam(CTransferRecord& record) { return reinterpret_cast<platform::WPARAM>(&record); }

// Waits for a named mutex while still serving the sends of workers: a worker that holds
// it while it asks the user interface something gets its answer instead of a time-out.
void LockServingSends(platform::NamedMutex& mutex)
{
    // A plain try-lock between short waits for sends (a timed lock would hide the wait
    // from the thread checker, which does not see timed locks of recursive mutexes).
    while (!mutex.try_lock()) {
        // Each pass answers the sends already waiting and then waits up to 1 ms for more work, so
        // the thread keeps serving a mutex holder until it lets go.
        platform::DispatchPendingSends();
        platform::WaitForUiWork(1);
    }
}


}  // namespace


using namespace transferstext;

const char* CTransfersList::ColumnHeader(int column)
{
    static const char* const headers[COLUMN_COUNT] = {"Name",        "Size",      "Status",      "Transferred", "Source",
                                                      "Destination", "Operation", "Rate (KB/S)", "Time Left"};
    // Any column outside 0 to COLUMN_COUNT - 1 gives an empty header instead of reading past the
    // table.
    return column >= 0 && column < COLUMN_COUNT ? headers[column] : "";
}

CTransfersList::CTransfersList(CVexoApp& app, CMainFrame& frame) : m_app(app), m_frame(frame)
{
    // Registering makes posted and sent messages reach WindowProc, and the handle is published in
    // the app for senders.
    m_hWnd = platform::RegisterWindow(this);
    m_app.m_hwndTransfers = m_hWnd;
}

CTransfersList::~CTransfersList()
{
    platform::UnregisterWindow(m_hWnd);
    // The app's handle is cleared only while it still names this list, so a list registered since
    // keeps its own.
    if (m_app.m_hwndTransfers == m_hWnd)
        m_app.m_hwndTransfers = 0;
}

void CTransfersList::AddObserver(CTransfersListObserver* observer)
{
    // Null and duplicate observers are ignored, so each observer hears of each change once.
    if (observer && std::find(m_observers.begin(), m_observers.end(), observer) == m_observers.end())
        m_observers.push_back(observer);
}

void CTransfersList::RemoveObserver(CTransfersListObserver* observer)
{
    m_observers.erase(std::remove(m_observers.begin(), m_observers.end(), observer), m_observers.end());
}

void CTransfersList::MarkChanged(std::size_t row)
{
    // Only keyed rows can be written by SaveChangedTransfers; keyless rows wait for the next full
    // save.
    if (RowExists(row) && m_aTransfers[row].nKey > 0)
        m_unsavedKeys.insert(m_aTransfers[row].nKey);
    // Without observers nothing is queued for display, but the key above is still noted for
    // saving.
    if (m_observers.empty())
        return;
    m_changedRows.push_back(row);
    // At most one flush message is outstanding, and later changes only append rows. If the post
    // fails, the flag stays false and the next change tries again.
    if (!m_bFlushPosted)
        m_bFlushPosted = platform::PostMessage(m_hWnd, WM_TRANSFERS_FLUSH_CHANGES);
}

void CTransfersList::FlushChanges()
{
    // Cleared first, and the pending rows are swapped out below, so a change an observer makes
    // during the flush starts a new round.
    m_bFlushPosted = false;
    if (m_changedRows.empty())
        return;
    std::vector<std::size_t> rows;
    rows.swap(m_changedRows);
    // Sorting and removing duplicates report a row changed several times once, so 5, 2, 5 becomes
    // 2, 5. Rows past the current end are trimmed from the top.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    while (!rows.empty() && !RowExists(rows.back()))
        rows.pop_back();
    if (rows.empty())
        return;
    // The loop runs over a copy, so an observer that adds or removes observers in its callback
    // leaves it valid.
    for (CTransfersListObserver* observer : std::vector<CTransfersListObserver*>(m_observers))
        observer->OnRowsChanged(rows);
}

void CTransfersList::NotifyEvent(const CTransferRecord& record, int event)
{
    for (CTransfersListObserver* observer : std::vector<CTransfersListObserver*>(m_observers))
        observer->OnTransferEvent(record, event);
}

platform::LRESULT CTransfersList::WindowProc(platform::Message& msg)
{
    // For the record messages, wParam carries a pointer to the sender's record; the other messages
    // ignore it.
    auto* record = reinterpret_cast<CTransferRecord*>(msg.wParam);
    switch (msg.message) {
    case WM_TRANSFERS_FLUSH_CHANGES:
        FlushChanges();
        return 0;
    case WM_TRANSFERS_ADD: {
        if (!record)
            return 0;
        // Observers hear of the queued event before the row exists. The row is then added and the
        // queued handler runs on it, which shows it as queued or leaves a paused or complete row
        // as it was.
        NotifyEvent(*record, TRANSFER_EVENT_QUEUED);
        const int added = AddTransfer(*record);
        OnTransferEvent(*record, TRANSFER_EVENT_QUEUED);
        return added;
    }
    case WM_TRANSFERS_UPDATE:
        if (!record)
            return 0;
        NotifyEvent(*record, static_cast<int>(msg.lParam));
        return OnTransferEvent(*record, static_cast<int>(msg.lParam));
    case WM_TRANSFERS_REMOVE_ALL:
        RemoveAll();
        return 0;
    case WM_TRANSFERS_REMOVE: {
        if (!record)
            return 0;
        // The queue mutex is taken before the update mutex, the same order Delete uses, and worker
        // sends are answered during both waits.
        platform::NamedMutex queue("TransfersQueueMutex");
        LockServingSends(queue);
        platform::NamedMutex update("UPDATE");
        LockServingSends(update);
        const int row = FindRow(*record);
        if (row >= 0)
            RemoveTransfer(static_cast<std::size_t>(row));
        update.unlock();
        queue.unlock();
        return 0;
    }
    case WM_TRANSFERS_GET_STATE:
        // -1 when there is no record or no matching row; otherwise the row's state.
        return record ? GetState(*record) : -1;
    case WM_TRANSFERS_SAVE_OR_LOAD:
        // A non-zero wParam saves every row; zero reloads the rows from the database.
        if (msg.wParam)
            SaveTransfers();
        else
            LoadTransfers();
        return 0;
    case platform::WM_TIMER:
        OnTimer(static_cast<int>(msg.wParam));
        return 0;
    default:
        return 0;
    }
}

std::string CTransfersList::RowText(std::size_t row, int column) const
{
    if (!RowExists(row))
        return {};
    const CTransferRecord& record = m_aTransfers[row];
    const CRowTexts& texts = m_aRows[row];
    switch (column) {
    // Texts that come from outside (the file name and the addresses) pass through PrintableText;
    // status, rate and time left are built by this list.
    case COLUMN_NAME:
        return PrintableText(record.csFileName);
    case COLUMN_SIZE:
        return FormatSize(record.qwFileSize);
    case COLUMN_STATUS:
        return texts.csStatus;
    case COLUMN_TRANSFERRED:
        return FormatTransferred(record.dwDownloaded, record.qwFileSize,
                                 TransferSizeKnown(record.dwDownloaded, record.qwFileSize,
                                                   record.nTransfersState == TRANSFER_STATE_COMPLETE));
    case COLUMN_SOURCE:
        return PrintableText(texts.csSource);
    case COLUMN_DESTINATION:
        return PrintableText(texts.csDestination);
    case COLUMN_RATE:
        return texts.csRate;
    case COLUMN_TIME_LEFT:
        return texts.csTimeLeft;
    default:
        return {};
    }
}

void CTransfersList::AppendRow(const CTransferRecord& record)
{
    const std::size_t row = m_aTransfers.GetSize();
    for (CTransfersListObserver* observer : m_observers)
        observer->OnRowsAboutToBeInserted(row, row);
    m_aTransfers.Add(record);
    // The stored copy records its own row number, which FindTransfer tries first as a hint.
    m_aTransfers[row].dwTransfersIndex = static_cast<std::int32_t>(row);
    // Rows without a key, including those whose database insert failed, stay out of the key index
    // and can only be found by file.
    if (record.nKey > 0)
        m_rowOfKey[record.nKey] = row;
    m_aRows.emplace_back();
    for (CTransfersListObserver* observer : m_observers)
        observer->OnRowsInserted(row, row);
}

void CTransfersList::EraseRow(std::size_t row)
{
    for (CTransfersListObserver* observer : m_observers)
        observer->OnRowsAboutToBeRemoved(row, row);
    m_rowOfKey.erase(m_aTransfers[row].nKey);
    m_aTransfers.RemoveAt(row);
    // Every row after the removed one moves up, so its index and key entry are rewritten: removing
    // row 2 of 5 renumbers rows 3 and 4 to 2 and 3.
    for (std::size_t i = row; i < m_aTransfers.GetSize(); ++i) {
        m_aTransfers[i].dwTransfersIndex = static_cast<std::int32_t>(i);
        if (m_aTransfers[i].nKey > 0)
            m_rowOfKey[m_aTransfers[i].nKey] = i;
    }
    m_aRows.erase(m_aRows.begin() + static_cast<std::ptrdiff_t>(row));
    // Rows waiting to be reported as changed keep pointing at the same records.
    std::vector<std::size_t> kept;
    // The removed row's pending change is dropped and later ones shift down, so pending 1, 2, 4
    // with row 2 removed becomes 1, 3.
    for (std::size_t changed : m_changedRows)
        if (changed != row)
            kept.push_back(changed > row ? changed - 1 : changed);
    m_changedRows.swap(kept);
    for (CTransfersListObserver* observer : m_observers)
        observer->OnRowsRemoved(row, row);
}

void CTransfersList::TakeFullCopy(std::size_t row, const CTransferRecord& record)
{
    // The whole record is copied in unless the caller passed the row itself, but the row's key is
    // kept, so a sender's zero or stale key never replaces it.
    if (&m_aTransfers[row] != &record) {
        const std::int64_t key = m_aTransfers[row].nKey;
        m_aTransfers[row] = record;
        m_aTransfers[row].nKey = key;
    }
    MarkChanged(row);
}

void CTransfersList::RebuildKeyIndex()
{
    m_rowOfKey.clear();
    for (std::size_t i = 0; i < m_aTransfers.GetSize(); ++i)
        if (m_aTransfers[i].nKey > 0)
            m_rowOfKey[m_aTransfers[i].nKey] = i;
}

int CTransfersList::RowOfKey(std::int64_t key) const
{
    auto found = m_rowOfKey.find(key);
    // Keys of 0 or less give -1.
    return key > 0 && found != m_rowOfKey.end() ? static_cast<int>(found->second) : -1;
}

int CTransfersList::FindRow(CTransferRecord& record)
{
    // A keyed record is found only by its key: a key with no row gives -1 without falling back to
    // the file match.
    if (record.nKey > 0)
        return RowOfKey(record.nKey);
    return FindTransfer(record);
}

int CTransfersList::FindTransfer(CTransferRecord& record)
{
    CutExBlock(record);
    // A peer download is found by its file's SHA-1 in any row; results without one share
    // the empty "urn:sha1:" block and are found by name, size and folder only.
    const bool byBlock = record.csProtocol == "GNUTELLA" && BlockNamesAHash(record.csExBlock);
    // The same file means the same name and size, plus either the same real destination, or the
    // same shown destination when the searched record has no real one.
    auto sameFile = [&record](const CTransferRecord& row) {
        const bool sameRealDestination = row.csRealDownloadTo == record.csRealDownloadTo;
        return row.csFileName == record.csFileName && row.qwFileSize == record.qwFileSize &&
               (sameRealDestination || row.csDownloadTo == record.csDownloadTo) &&
               (sameRealDestination || record.csRealDownloadTo.empty());
    };
    // Records carry the number of the row they came from; trying it first keeps the
    // notifications of thousands of rows from scanning the whole list each time.
    const std::int32_t hint = record.dwTransfersIndex;
    // A hint that is out of range, or a row there that no longer matches, falls through to the
    // full scan.
    if (hint >= 0 && static_cast<std::size_t>(hint) < m_aTransfers.GetSize() &&
        sameFile(m_aTransfers[static_cast<std::size_t>(hint)]))
        return hint;
    // The scan goes in row order, so when two rows match, the lower one is returned.
    for (std::size_t i = 0; i < m_aTransfers.GetSize(); ++i) {
        CTransferRecord& row = m_aTransfers[i];
        if (sameFile(row))
            return static_cast<int>(i);
        if (byBlock) {
            CutExBlock(row);
            if (row.csExBlock == record.csExBlock)
                return static_cast<int>(i);
        }
    }
    return -1;
}

void TakeOffsetFromDisk(CTransferRecord& record)
{
    // An HTTP file is only continued while the server's validator says it is the same.
    const bool unversioned = record.csProtocol == "HTTP" && record.csModified.empty();
    // A record keeps its offset when one is stored, when an HTTP file has no validator, when it is
    // complete, when its destination is not local, when it goes through a temp file, when it has
    // no real folder, or when it is a folder.
    if (record.dwDownloaded > 0 || unversioned || record.nTransfersState == TRANSFER_STATE_COMPLETE ||
        !IsLocalProtocol(record.csDestinProtocol) ||
        record.bDownloadToTemp || record.csRealDownloadTo.empty() || record.IsFolder())
        return;
    // A download over several connections made its file at full size at once: its stored
    // ranges, not the file's size, say what arrived.
    CSegmentMap ranges;
    // With ranges stored for the key, the offset is left as it is, however large the file on disk.
    if (const auto journal = SegmentJournal(); journal && record.nKey > 0 && journal->Load(record.nKey, ranges))
        return;
    std::error_code missing;
    const std::uint64_t present = std::filesystem::file_size(record.csRealDownloadTo + record.csFileName, missing);
    // A missing or empty file, or one larger than the known size (2000 bytes on disk for a
    // 1000-byte file), leaves the offset alone; with an unknown size of 0, any non-empty file is
    // taken.
    if (missing || present == 0 || (record.qwFileSize > 0 && present > record.qwFileSize))
        return;
    AddTransferLog(record, "Resumed from the " + std::to_string(present) + " bytes on disk (no offset was stored)");
    record.dwDownloaded = present;
}

// Copies what a new add knows (size, addresses, offset) into the row and sets its status from its
// state. Any state other than complete, paused or failed is shown as queued and written back as
// queued to both the caller's record and the row.
void CTransfersList::ShowAdded(std::size_t row, CTransferRecord& record)
{
    CTransferRecord& copy = m_aTransfers[row];
    copy.qwFileSize = record.qwFileSize;
    copy.csFullFromAddress = record.csFullFromAddress;
    copy.csDownloadTo = record.csDownloadTo;
    copy.dwDownloaded = record.dwDownloaded;
    m_aRows[row].csSource = copy.csFullFromAddress;
    m_aRows[row].csDestination = copy.csDownloadTo;

    if (record.nTransfersState == TRANSFER_STATE_COMPLETE) {
        SetStatus(row, TEXT_COMPLETE);
    } else if (record.nTransfersState == TRANSFER_STATE_PAUSED) {
        SetStatus(row, TEXT_PAUSED);
    } else if (record.nTransfersState == TRANSFER_STATE_FAILED) {
        // A failure stays one after a restart: it waits for Start, not for a worker.
        SetStatus(row, TEXT_ERROR);
    } else {
        SetStatus(row, TEXT_QUEUED);
        record.nTransfersState = TRANSFER_STATE_QUEUED;
    }
    copy.nTransfersState = record.nTransfersState;
}

int CTransfersList::AddTransfer(CTransferRecord& record)
{
    // Group members get no row of their own and answer 0.
    if (record.bGnutGroupMember)
        return 0;
    if (IsFolder(record)) {
        // Size and progress are zeroed before the failure check, so a failed folder's row shows
        // neither.
        record.qwFileSize = 0;
        record.dwDownloaded = 0;
        // A folder has a row only while it failed before its listing: the row keeps the
        // reason, and Start lists it again.
        if (record.nTransfersState != TRANSFER_STATE_FAILED)
            return 0;
    }
    // The same-file rule is applied here, once: from now on the record is known by its key.
    int row = RowOfKey(record.nKey);
    // When the key names no row (0, never stored, or deleted), the same-file match decides, so
    // adding the same file twice reuses the first row.
    if (row < 0)
        row = FindTransfer(record);
    if (row < 0) {
        // The new row's index is set before the insert, so the stored record carries it.
        record.dwTransfersIndex = static_cast<std::int32_t>(m_aTransfers.GetSize());
        std::int64_t key = 0;
        // The key is cleared before the insert, so a failed insert leaves the row keyless rather
        // than holding the sender's old key.
        record.nKey = 0;
        if (m_frame.m_database.InsertRecord(ETransferTable::Transfers, record, &key))
            record.nKey = key;
        AppendRow(record);
        row = static_cast<int>(m_aTransfers.GetSize() - 1);
    }
    // The caller's record always leaves with the row's key, whether the row is new or reused; both
    // cases answer 1.
    record.nKey = m_aTransfers[static_cast<std::size_t>(row)].nKey;
    ShowAdded(static_cast<std::size_t>(row), record);
    return 1;
}

void CTransfersList::StartTransfer(std::size_t row, bool direct)
{
    if (!RowExists(row))
        return;
    CTransferRecord& copy = m_aTransfers[row];
    // The old deletion flag and state are kept so the start can be undone when the frame drops it.
    const std::int32_t oldDeleted = copy.bDeleted;
    const std::uint16_t oldState = copy.nTransfersState;
    // Set before the request: the frame may answer at once with a queued event.
    copy.bDeleted = 0;
    copy.nTransfersState = TRANSFER_STATE_STARTING;
    MarkChanged(row);

    platform::Message resume;
    resume.message = WM_RESUME_REQUEST;
    resume.lParam = direct ? 1 : 0;
    // The frame gets its own copy of the row, so the request stays valid whatever happens to the
    // row while the frame answers.
    resume.payload = std::make_unique<CTransferRecord>(copy);
    // SendMessage runs the frame's handler before it returns, and that handler can add or remove
    // rows, which is why the row is checked again below.
    const platform::LRESULT handled = platform::SendMessage(m_frame.m_hWnd, resume);

    // A start from the queue that the frame dropped (no longer queued) leaves the row as
    // it was; the frame handled nothing else of it.
    if (!direct && handled == 0 && RowExists(row) && m_aTransfers[row].nTransfersState == TRANSFER_STATE_STARTING) {
        m_aTransfers[row].bDeleted = oldDeleted;
        m_aTransfers[row].nTransfersState = oldState;
    }
}

void CTransfersList::StopWorker(const CTransferRecord& record)
{
    // The pause goes to the record's worker thread along with a one-record array.
    if (platform::PostThreadMessage(record.m_dwWorkerThreadId, WM_PAUSE_TRANSFER, 0, 0, OneRecordArray(record)))
        return;
    // No worker any more: its socket may still be open.
    if (record.m_nSocketKey != -1) {
        ShutdownSocket(record.m_nSocketKey, SD_BOTH);
        CloseSocket(record.m_nSocketKey);
    }
}

void CTransfersList::RemoveTransfer(std::size_t row)
{
    if (!RowExists(row))
        return;
    // Works on a copy, because the dequeue message and the worker stop can change or move the row.
    CTransferRecord record = m_aTransfers[row];
    // The frame drops any queued entry first; then the worker is stopped and the stored row
    // deleted, and only then does the list row go.
    platform::SendMessage(m_frame.m_hWnd, WM_DEQUEUE_TRANSFER, RecordParam(record), 0);
    StopWorker(record);
    m_frame.m_database.DeleteTransfer(ETransferTable::Transfers, record);
    // The frame's answer may have moved rows; remove the one that is still this record.
    if (!RowExists(row) || m_aTransfers[row].nKey != record.nKey || m_aTransfers[row].csFileName != record.csFileName) {
        const int found = FindRow(record);
        if (found < 0)
            return;
        row = static_cast<std::size_t>(found);
    }
    EraseRow(row);
}

bool CTransfersList::SaveTransfers() { return SaveTransfersWaiting(false); }

bool CTransfersList::SaveTransfersWaiting(bool waitUntilWritten)
{
    // Every row is written here, so the unsaved keys are cleared up front; changes made after this
    // call are noted again.
    m_unsavedKeys.clear();
    auto request = std::make_unique<CUpdateTableRequest>();
    request->m_aRecords.Reserve(m_aTransfers.GetSize());
    for (const CTransferRecord& record : m_aTransfers)
        request->m_aRecords.Add(record);
    // Folder jobs waiting in the frame's queue without a row are saved too, and LoadTransfers puts
    // them back in that queue.
    for (const CTransferRecord& queued : m_frame.m_pendingQueue)
        if (IsFolder(queued) && RowOfKey(queued.nKey) < 0)
            request->m_aRecords.Add(queued);
    request->m_csTable = TransferTableName(ETransferTable::Transfers);

    std::shared_ptr<platform::Event> done;
    std::shared_ptr<bool> written;
    std::unique_ptr<CTransferRecordArray> fallback;
    // A waiting caller gives the request an event and a flag for the find-result thread to set,
    // and keeps a copy of the records for the fallback write.
    if (waitUntilWritten) {
        done = std::make_shared<platform::Event>(true, false);
        written = std::make_shared<bool>(false);
        request->m_pDone = done;
        request->m_pWritten = written;
        fallback = std::make_unique<CTransferRecordArray>(request->m_aRecords);
    }
    const bool posted = platform::PostThreadMessage(m_frame.m_findResultThread.id, WM_UPDATE_TABLE, 0, 0,
                                                    std::move(request));
    // Without waiting, the result only says whether the post reached the find-result thread, not
    // whether the rows were written.
    if (!waitUntilWritten)
        return posted;

    platform::WaitPumpingSends(*done);
    if (*written)
        return true;
    // The find-result thread could not write it: the main connection does.
    platform::WaitPumpingSends(m_frame.m_hDatabaseIdle);
    // The fallback waits for the database to be idle and writes through the frame's own
    // connection; only an Updated result counts, and any other result is logged.
    const CTableUpdateResult result =
        m_frame.m_database.UpdateTableFromRecords(*fallback, ETransferTable::Transfers, m_frame.m_hDatabaseIdle);
    if (result.eResult != ETableUpdate::Updated)
        WriteLogLine("Transfers list: the transfers could not be saved", MAIN_LOG_FILE);
    return result.eResult == ETableUpdate::Updated;
}

void CTransfersList::LoadTransfers(bool startAgain)
{
    CTransferRecordArray stored;
    if (!m_frame.m_database.LoadRecords(ETransferTable::Transfers, stored))
        WriteLogLine("Transfers list: the stored transfers could not be read", MAIN_LOG_FILE);

    // A reload while transfers run: rows whose worker runs (or is being started) keep
    // that, so no second worker starts on the same file.
    struct CRunning {
        CTransferRecord record;
        CRowTexts texts;
    };
    // Keyed by file name; it is a multimap because different transfers can share a name.
    std::unordered_multimap<std::string, CRunning> running;
    for (std::size_t i = 0; i < m_aTransfers.GetSize(); ++i) {
        const std::uint16_t state = m_aTransfers[i].nTransfersState;
        if (state == TRANSFER_STATE_RUNNING || state == TRANSFER_STATE_STARTING)
            running.emplace(m_aTransfers[i].csFileName, CRunning{m_aTransfers[i], m_aRows[i]});
    }

    for (CTransfersListObserver* observer : m_observers)
        observer->OnAboutToReset();
    // The rows are built anew: observers learn of them by the reset, not row by row.
    std::vector<CTransfersListObserver*> observers;
    // Observers are detached while the rows are rebuilt, because AppendRow notifies every attached
    // one, and they are put back before OnReset.
    observers.swap(m_observers);
    m_changedRows.clear();
    m_aTransfers.RemoveAll();
    m_rowOfKey.clear();
    m_aRows.clear();
    m_aTransfers.Reserve(stored.GetSize());
    m_aRows.reserve(stored.GetSize());
    for (CTransferRecord& record : stored) {
        // The group index starts again at 0, and OnNextSource accepts any index from there.
        record.dwCurrentGroupIndex = 0;
        if (IsFolder(record) && record.nTransfersState != TRANSFER_STATE_FAILED) {
            // Folder jobs wait in the frame's queue; a reload does not queue them twice.
            if (m_frame.FindQueued(record) < 0)
                m_frame.m_pendingQueue.Add(record);
            continue;
        }
        AppendRow(record);
    }

    m_observers.swap(observers);
    for (CTransfersListObserver* observer : m_observers)
        observer->OnReset();

    for (std::size_t i = 0; i < m_aTransfers.GetSize(); ++i) {
        // Each rebuilt row is matched to a running one by name, then by key, or for a keyless one
        // by size and real destination. A match takes back the old record and texts, and each
        // running entry is used once.
        if (!running.empty()) {
            auto [first, last] = running.equal_range(m_aTransfers[i].csFileName);
            bool kept = false;
            for (auto it = first; it != last; ++it) {
                CTransferRecord& old = it->second.record;
                const CTransferRecord& now = m_aTransfers[i];
                const bool same = old.nKey > 0 ? old.nKey == now.nKey
                                               : old.qwFileSize == now.qwFileSize && old.csRealDownloadTo == now.csRealDownloadTo;
                if (same) {
                    m_aTransfers[i] = old;
                    m_aRows[i] = it->second.texts;
                    running.erase(it);
                    kept = true;
                    break;
                }
            }
            if (kept)
                continue;
        }
        // ShowAdded turns any state but complete, paused or failed into queued, so stored running
        // and starting rows become queued here and join the waiting list when startAgain is set.
        ShowAdded(i, m_aTransfers[i]);
        const std::uint16_t state = m_aTransfers[i].nTransfersState;
        if (startAgain && (state == TRANSFER_STATE_RUNNING || state == TRANSFER_STATE_QUEUED ||
                           state == TRANSFER_STATE_STARTING))
            m_aWaitingStarts.push_back(m_aTransfers[i]);
    }
    // The first batch starts at once; the timer's ticks start the rest.
    StartWaiting();
}

bool CTransfersList::StartWaiting()
{
    std::size_t started = 0;
    std::size_t next = 0;
    // Starts at most START_BATCH rows per call, in list order; entries whose row is gone or no
    // longer queued are dropped without counting. With a batch of 2 over A (gone), B, C and D, it
    // drops A, starts B and C, and keeps D.
    for (; next < m_aWaitingStarts.size() && started < START_BATCH; ++next) {
        const int row = FindRow(m_aWaitingStarts[next]);
        if (row < 0 || m_aTransfers[static_cast<std::size_t>(row)].nTransfersState != TRANSFER_STATE_QUEUED)
            continue;
        // A stored run without an offset takes the size of its partial file before the direct
        // start.
        TakeOffsetFromDisk(m_aTransfers[static_cast<std::size_t>(row)]);
        StartTransfer(static_cast<std::size_t>(row), true);
        ++started;
    }
    m_aWaitingStarts.erase(m_aWaitingStarts.begin(), m_aWaitingStarts.begin() + static_cast<std::ptrdiff_t>(next));
    // True while entries remain for a later call.
    return !m_aWaitingStarts.empty();
}

int CTransfersList::GetState(CTransferRecord& record)
{
    const int row = FindRow(record);
    return row < 0 ? -1 : m_aTransfers[static_cast<std::size_t>(row)].nTransfersState;
}

// Peer-download events for a paused or running row are out of date.
bool CTransfersList::OutOfDate(std::size_t row, CTransferRecord& record)
{
    // A paused row also forces the event's record to paused, and both cases are noted in the
    // transfer log.
    const std::uint16_t state = m_aTransfers[row].nTransfersState;
    if (state == TRANSFER_STATE_PAUSED) {
        record.nTransfersState = TRANSFER_STATE_PAUSED;
        AddTransferLog(record, "m_nTransfersState = Pause");
        return true;
    }
    if (state == TRANSFER_STATE_RUNNING) {
        AddTransferLog(record, "m_nTransfersState = Started");
        return true;
    }
    return false;
}

CTransfersList::EEventOutcome CTransfersList::OnPaused(std::size_t row, CTransferRecord& record)
{
    // Takes the whole record into the row, keeping the row's key.
    TakeFullCopy(row, record);
    SetStatus(row, TEXT_PAUSED);
    return EEventOutcome::Continue;
}

CTransfersList::EEventOutcome CTransfersList::OnQueued(std::size_t row, CTransferRecord& record)
{
    const std::uint16_t state = m_aTransfers[row].nTransfersState;
    // Paused and complete rows keep their status, but the event still gets the field copy at the
    // end of OnTransferEvent.
    if (state == TRANSFER_STATE_PAUSED || state == TRANSFER_STATE_COMPLETE)
        return EEventOutcome::Continue;
    record.nTransfersState = TRANSFER_STATE_QUEUED;
    TakeFullCopy(row, record);
    SetStatus(row, TEXT_QUEUED);
    if (IsGnutella(record)) {
        // A peer download retries at once while it is still queued.
        StartTransfer(row, false);
        // The start can remove the row through the frame; then the handler ends without the field
        // copy.
        if (!RowExists(row))
            return EEventOutcome::Done;
    }
    return EEventOutcome::Continue;
}

CTransfersList::EEventOutcome CTransfersList::OnNextSource(std::size_t row, CTransferRecord& record)
{
    if (OutOfDate(row, record))
        return EEventOutcome::Ignored;
    CTransferRecord& copy = m_aTransfers[row];
    // Events for an earlier group than the row has reached are stale: with the row at group 3, an
    // event for group 2 is ignored. The indexes are compared unsigned.
    if (static_cast<std::uint32_t>(copy.dwCurrentGroupIndex) > static_cast<std::uint32_t>(record.dwCurrentGroupIndex)) {
        AddTransferLog(record, "ERROR in m_dwCurrentGroupIndex");
        return EEventOutcome::Ignored;
    }
    copy.dwCurrentGroupIndex = record.dwCurrentGroupIndex;
    // A lower try count is stale too, except 1, which begins a new round: with the row at try 4,
    // an event at try 2 is ignored and one at try 1 is taken.
    if (copy.dwTryConnecting > record.dwTryConnecting && record.dwTryConnecting != 1) {
        AddTransferLog(record, "ERROR in m_dwTryConnecting");
        return EEventOutcome::Ignored;
    }
    copy.nTransfersState = TRANSFER_STATE_STARTING;
    copy.dwTryConnecting = record.dwTryConnecting;
    // The group is shown counting from 1.
    SetStatus(row, ConnectingText(copy.dwTryConnecting, static_cast<std::int64_t>(record.dwCurrentGroupIndex) + 1));
    return EEventOutcome::Continue;
}

CTransfersList::EEventOutcome CTransfersList::OnSourceConnected(std::size_t row, CTransferRecord& record)
{
    if (OutOfDate(row, record))
        return EEventOutcome::Ignored;
    record.csFileName = m_aTransfers[row].csFileName;
    SetStatus(row, TEXT_CONNECTED);
    return EEventOutcome::Continue;
}

CTransfersList::EEventOutcome CTransfersList::OnOutOfSources(std::size_t row, CTransferRecord& record)
{
    if (OutOfDate(row, record))
        return EEventOutcome::Ignored;
    // The row goes back to queued, and its status says that more hosts are sought.
    record.nTransfersState = TRANSFER_STATE_QUEUED;
    TakeFullCopy(row, record);
    SetStatus(row, TEXT_MORE_HOSTS);
    return EEventOutcome::Continue;
}

CTransfersList::EEventOutcome CTransfersList::OnFailed(std::size_t row, CTransferRecord& record)
{
    // A pause wins over a late failure: the row stays paused and the event's record is marked
    // paused.
    if (m_aTransfers[row].nTransfersState == TRANSFER_STATE_PAUSED) {
        OutOfDate(row, record);
        return EEventOutcome::Ignored;
    }
    record.nTransfersState = TRANSFER_STATE_FAILED;
    TakeFullCopy(row, record);
    // A generic reason is set only when the worker left none, so the Error status always has text
    // behind it.
    if (m_aTransfers[row].m_csStatusText.empty())
        m_aTransfers[row].m_csStatusText = "The transfer failed; its log has the details";
    SetStatus(row, TEXT_ERROR);
    return EEventOutcome::Continue;
}

CTransfersList::EEventOutcome CTransfersList::OnDataStart(std::size_t row, CTransferRecord& record)
{
    // Only the texts and the state change here; offset and size arrive with progress events.
    m_aRows[row].csSource = record.csFullFromAddress;
    m_aRows[row].csDestination = record.csDownloadTo;
    m_aTransfers[row].nTransfersState = TRANSFER_STATE_RUNNING;
    return EEventOutcome::Continue;
}

CTransfersList::EEventOutcome CTransfersList::OnComplete(std::size_t row, CTransferRecord& record)
{
    CTransferRecord& copy = m_aTransfers[row];
    if (IsFolder(copy)) {
        // The folder that had failed is listed now: its entries have rows of their own.
        m_frame.m_database.DeleteTransfer(ETransferTable::Transfers, copy);
        // The row is gone, so the handler ends without the field copy.
        EraseRow(row);
        return EEventOutcome::Done;
    }
    SetStatus(row, TEXT_COMPLETE);
    // The sender's record is marked complete as well as the row.
    record.nTransfersState = TRANSFER_STATE_COMPLETE;
    copy.nTransfersState = TRANSFER_STATE_COMPLETE;
    copy.dwDownloaded = record.dwDownloaded;
    copy.qwFileSize = record.qwFileSize;
    return EEventOutcome::Continue;
}

CTransfersList::EEventOutcome CTransfersList::OnProgress(std::size_t row, CTransferRecord& record)
{
    CTransferRecord& copy = m_aTransfers[row];
    // A paused row ignores progress, so a late report does not overwrite its offset.
    if (copy.nTransfersState == TRANSFER_STATE_PAUSED) {
        OutOfDate(row, record);
        return EEventOutcome::Ignored;
    }
    m_aRows[row].csRate = FormatRate(record.m_dwSpeed);
    m_aRows[row].csTimeLeft = FormatTimeLeft(record.qwFileSize, record.dwDownloaded, record.m_dwSpeed);
    copy.dwDownloaded = record.dwDownloaded;
    copy.qwFileSize = record.qwFileSize;
    // The status switches to transferring only once a data-start event has made the row running;
    // before that, the current status stays.
    if (copy.nTransfersState == TRANSFER_STATE_RUNNING)
        SetStatus(row, TEXT_TRANSFERRING);
    // Done skips the field copy, so progress never changes logins, protocols or the socket key.
    return EEventOutcome::Done;
}

const CTransfersList::CEventRow* CTransfersList::FindEventRow(int event)
{
    // Events missing from this table, such as JOB_START and CHANGED, run no handler and go
    // straight to the field copy.
    static const CEventRow rows[] = {
        {TRANSFER_EVENT_PAUSED, &CTransfersList::OnPaused},
        {TRANSFER_EVENT_QUEUED, &CTransfersList::OnQueued},
        {TRANSFER_EVENT_NEXT_SOURCE, &CTransfersList::OnNextSource},
        {TRANSFER_EVENT_SOURCE_CONNECTED, &CTransfersList::OnSourceConnected},
        {TRANSFER_EVENT_OUT_OF_SOURCES, &CTransfersList::OnOutOfSources},
        {TRANSFER_EVENT_FAILED, &CTransfersList::OnFailed},
        {TRANSFER_EVENT_DATA_START, &CTransfersList::OnDataStart},
        {TRANSFER_EVENT_COMPLETE, &CTransfersList::OnComplete},
        {TRANSFER_EVENT_PROGRESS, &CTransfersList::OnProgress},
    };
    for (const CEventRow& row : rows)
        if (row.nEvent == event)
            return &row;
    return nullptr;
}

platform::LRESULT CTransfersList::OnTransferEvent(CTransferRecord& record, int event)
{
    // A worker that starts its data writes the row at once: what the source said of the
    // file (size, validator) is stored before the first byte, for a run killed early. A
    // start that changed neither (a file of a listing, stored with its listed size) is
    // written by the next timer tick with the other changed rows.
    struct CSaveAtStart {
        CTransfersList& list;
        bool bStart;
        std::int64_t nKey = 0;   // the stored row's, as it was before the event
        std::uint64_t qwSize = 0;
        std::string csModified;
        // Runs on every return path of OnTransferEvent, so the check sees the row as the handler
        // left it.
        ~CSaveAtStart()
        {
            if (!bStart)
                return;
            // A start whose row has gone, whose size or validator changed, or that met a pause is
            // saved at once: a stored size of 0 that the source reports as 5000 is written before
            // any data arrives.
            const int row = nKey > 0 ? list.RowOfKey(nKey) : -1;
            const CTransferRecord* now = row >= 0 ? &list.m_aTransfers[static_cast<std::size_t>(row)] : nullptr;
            // A start that met a pause is written at once as well: a run killed now keeps it paused.
            if (!now || now->qwFileSize != qwSize || now->csModified != csModified ||
                now->nTransfersState == TRANSFER_STATE_PAUSED)
                list.SaveChangedTransfers();
        }
    } saveAtStart{*this, event == TRANSFER_EVENT_JOB_START, 0, 0, {}};
    // What the row stored before this event is captured for the check in the destructor.
    int found = FindRow(record);
    if (found >= 0) {
        const CTransferRecord& stored = m_aTransfers[static_cast<std::size_t>(found)];
        saveAtStart.nKey = stored.nKey;
        saveAtStart.qwSize = stored.qwFileSize;
        saveAtStart.csModified = stored.csModified;
    }
    // A job start with no row adds one and is then handled as progress.
    if (found < 0 && record.nTransfersState != TRANSFER_STATE_PAUSED && event == TRANSFER_EVENT_JOB_START) {
        AddTransfer(record);
        found = FindRow(record);
        event = TRANSFER_EVENT_PROGRESS;
    }
    if (found < 0 && record.nKey > 0 && event == TRANSFER_EVENT_JOB_START && record.nTransfersState != TRANSFER_STATE_PAUSED) {
        // Its row was deleted while it waited: it is a new transfer again.
        record.nKey = 0;
        AddTransfer(record);
        found = FindRow(record);
        event = TRANSFER_EVENT_PROGRESS;
    }
    if (found < 0 && event == TRANSFER_EVENT_FAILED && IsFolder(record)) {
        // A folder that failed before its listing: its row tells why and lists it again.
        record.nTransfersState = TRANSFER_STATE_FAILED;
        AddTransfer(record);
        found = FindRow(record);
    }
    // Any other event for a record without a row is only logged and answers 0.
    if (found < 0 || static_cast<std::size_t>(found) >= m_aTransfers.GetSize()) {
        AddTransferLog(record, "ERROR: ipIndex == -1 or ipIndex >= Count(" + std::to_string(m_aTransfers.GetSize()) + ")");
        return 0;
    }
    const std::size_t row = static_cast<std::size_t>(found);
    CTransferRecord& copy = m_aTransfers[row];
    // The sender's record learns its key: its later events find the row by it.
    record.nKey = copy.nKey;
    MarkChanged(row);

    // Worker, destination and source are copied before the handler runs, even for events the
    // handler then ignores.
    copy.m_dwWorkerThreadId = record.m_dwWorkerThreadId;
    copy.csDownloadTo = record.csDownloadTo;
    copy.csFullFromAddress = record.csFullFromAddress;
    // What the source said of the file's version (an HTTP validator): the next start
    // asks for the rest only while the file is still that one.
    if (!record.csModified.empty())
        copy.csModified = record.csModified;
    const std::string& temp = m_app.m_csTempDir;
    // When both source and destination lie in the app's temp folder, the sender's destination is
    // set back to its real one.
    if (!temp.empty() && Contains(record.csFullFromAddress, temp) && Contains(record.csDownloadTo, temp))
        record.csDownloadTo = record.csRealDownloadTo;

    // A record that says it is paused is handled as a pause, whatever event it carried.
    if (record.nTransfersState == TRANSFER_STATE_PAUSED)
        event = TRANSFER_EVENT_PAUSED;

    if (const CEventRow* handler = FindEventRow(event)) {
        // Ignored answers 0 and Done answers 1, and both skip the copy below; Continue falls
        // through to it.
        switch ((this->*handler->handler)(row, record)) {
        case EEventOutcome::Ignored:
            return 0;
        case EEventOutcome::Done:
            return 1;
        case EEventOutcome::Continue:
            break;
        }
    }

    // The row is fetched again by index, because a handler's start can change the array; logins,
    // protocols and the socket key come from the sender each time.
    CTransferRecord& tail = m_aTransfers[row];
    tail.m_nSocketKey = record.m_nSocketKey;
    tail.csUser = record.csUser;
    tail.csPassword = record.csPassword;
    tail.csUserSource = record.csUserSource;
    tail.csPasswordSource = record.csPasswordSource;
    tail.csProtocol = record.csProtocol;
    tail.csDestinProtocol = record.csDestinProtocol;
    return 1;
}

int CTransfersList::AskIfExists(const std::vector<std::string>& paneNames, const CTransferRecord& record) const
{
    // The user is asked only when the name is among the pane's names, and without an ask callback
    // an existing file is overwritten. A rename answer counts only when the record has a free name
    // to use.
    if (std::find(paneNames.begin(), paneNames.end(), record.csFileName) == paneNames.end())
        return ASK_NOT_THERE;
    if (!m_askIfExists)
        return ASK_OVERWRITE;
    const std::string text = record.csRealDownloadTo + record.csFileName + "\r\n" + ASK_TEXT;
    const int answer = m_askIfExists(record, text, ASK_TITLE);
    // Anything but a button's answer counts as closing the dialog.
    if (answer == ASK_OVERWRITE || answer == ASK_SYNCHRONIZE || answer == ASK_RESUME ||
        (answer == ASK_RENAME && !record.m_csFreeName.empty()))
        return answer;
    return ASK_CANCEL;
}

std::vector<std::size_t> CTransfersList::ValidRowsDescending(const std::vector<std::size_t>& rows) const
{
    std::vector<std::size_t> valid;
    for (std::size_t row : rows)
        if (RowExists(row))
            valid.push_back(row);
    // Drops rows that no longer exist and duplicates, highest first: 4, 1, 4, 9 over 5 rows gives
    // 4, 1.
    std::sort(valid.begin(), valid.end(), std::greater<>());
    valid.erase(std::unique(valid.begin(), valid.end()), valid.end());
    return valid;
}

void CTransfersList::Start(const std::vector<std::size_t>& rows)
{
    std::vector<std::size_t> ordered = ValidRowsDescending(rows);
    // Reversed to lowest first, so the rows start in list order.
    std::reverse(ordered.begin(), ordered.end());
    // RowExists is checked again because each start can change the list through the frame; running
    // rows are skipped.
    for (std::size_t row : ordered)
        if (RowExists(row) && m_aTransfers[row].nTransfersState != TRANSFER_STATE_RUNNING) {
            TakeOffsetFromDisk(m_aTransfers[row]);
            StartTransfer(row, true);
        }
}

void CTransfersList::Pause(const std::vector<std::size_t>& rows)
{
    std::vector<std::size_t> ordered = ValidRowsDescending(rows);
    std::reverse(ordered.begin(), ordered.end());
    for (std::size_t row : ordered) {
        if (!RowExists(row))
            continue;
        // The pause is posted to the row's worker, and the row is marked paused at once without
        // waiting for it.
        platform::PostThreadMessage(m_aTransfers[row].m_dwWorkerThreadId, WM_PAUSE_TRANSFER, 0, 0,
                                    OneRecordArray(m_aTransfers[row]));
        m_aTransfers[row].nTransfersState = TRANSFER_STATE_PAUSED;
        MarkChanged(row);
        CTransferRecord record = m_aTransfers[row];
        // The changed event carries a copy, because the frame's handler may change the rows.
        platform::SendMessage(m_frame.m_hWnd, WM_TRANSFER_EVENT, RecordParam(record), TRANSFER_EVENT_CHANGED);
    }
}

void CTransfersList::Delete(const std::vector<std::size_t>& rows)
{
    {
        platform::NamedMutex queue("TransfersQueueMutex");
        LockServingSends(queue);
        platform::NamedMutex update("UPDATE");
        LockServingSends(update);
        // From the bottom, so that the rows still to go keep their numbers.
        for (std::size_t row : ValidRowsDescending(rows))
            RemoveTransfer(row);
        // When the list ends up empty, the frame's pending queue is cleared too, folder jobs
        // included.
        if (m_aTransfers.IsEmpty())
            m_frame.m_pendingQueue.RemoveAll();
        update.unlock();
        queue.unlock();
    }
    // A full save follows once both mutexes are released.
    SaveTransfers();
}

void CTransfersList::RemoveAll()
{
    // Every row number goes through Delete, so the same locks and save apply.
    std::vector<std::size_t> all(m_aTransfers.GetSize());
    for (std::size_t i = 0; i < all.size(); ++i)
        all[i] = i;
    Delete(all);
}

void CTransfersList::Redownload(const std::vector<std::size_t>& rows)
{
    std::vector<std::size_t> ordered = ValidRowsDescending(rows);
    std::reverse(ordered.begin(), ordered.end());
    for (std::size_t row : ordered) {
        if (!RowExists(row) || m_aTransfers[row].nTransfersState == TRANSFER_STATE_RUNNING)
            continue;
        CTransferRecord& record = m_aTransfers[row];
        record.m_dwWorkerThreadId = static_cast<platform::ThreadId>(-1);
        // Starts again from zero bytes, to the real destination, and from the old source address.
        record.dwDownloaded = 0;
        record.csDownloadTo = record.csRealDownloadTo;
        const CProtocolInfo* source = ServerOfAddress(record.csOldSource);
        // For a remote-file source, the protocol becomes the source's, a remote destination goes
        // through temp, and the address is made to end with '/'.
        if (source) {
            record.csProtocol = source->csName;
            if (ServerOfAddress(record.csDownloadTo))
                record.bDownloadToTemp = 1;
            if (record.csOldSource.empty() || record.csOldSource.back() != '/')
                record.csOldSource += '/';
        }
        record.csFullFromAddress = record.csOldSource;
        StartTransfer(row, true);
    }
}

void CTransfersList::OnTimer(int timerId)
{
    // Only the save timer is handled. Each tick starts the next waiting batch and saves the
    // changed rows; once SAVE_EVERY_TICKS ticks have passed since the last full save, it saves
    // every row.
    if (timerId != SAVE_TIMER_ID)
        return;
    StartWaiting();
    if (++m_nSaveTicks >= SAVE_EVERY_TICKS) {
        m_nSaveTicks = 0;
        SaveTransfers();
    } else {
        SaveChangedTransfers();
    }
}

bool CTransfersList::SaveChangedTransfers()
{
    auto request = std::make_unique<CUpdateTableRequest>();
    // Only keys noted by MarkChanged are written, and keys whose row has gone are skipped.
    for (std::int64_t key : m_unsavedKeys)
        if (const int row = RowOfKey(key); row >= 0)
            request->m_aRecords.Add(m_aTransfers[static_cast<std::size_t>(row)]);
    m_unsavedKeys.clear();
    // Keyless folder jobs from the frame's queue are added on every call, whether they changed or
    // not.
    for (const CTransferRecord& queued : m_frame.m_pendingQueue)
        if (IsFolder(queued) && RowOfKey(queued.nKey) < 0)
            request->m_aRecords.Add(queued);
    request->m_csTable = TransferTableName(ETransferTable::Transfers);
    // The write happens on the find-result thread; the result only says that the post succeeded.
    return platform::PostThreadMessage(m_frame.m_findResultThread.id, WM_UPDATE_TABLE, 0, 0, std::move(request));
}

void CTransfersList::OnDestroy()
{
    // Runs once; a second call returns at once.
    if (m_bDestroyed)
        return;
    m_bDestroyed = true;
    // The save is waited for before the workers are told to quit, so the stored rows are those of
    // this moment.
    SaveTransfersWaiting(true);

    std::vector<platform::ThreadId> workers;
    // Only running rows with a worker id are sent WM_QUIT.
    for (const CTransferRecord& record : m_aTransfers)
        if (record.nTransfersState == TRANSFER_STATE_RUNNING && record.m_dwWorkerThreadId != 0)
            workers.push_back(record.m_dwWorkerThreadId);
    for (platform::ThreadId worker : workers) {
        // A worker whose thread no longer takes the message is skipped.
        if (!platform::PostThreadMessage(worker, platform::WM_QUIT))
            continue;
        // The worker's slot in the app's table gives the handle to wait on, for up to
        // WORKER_QUIT_WAIT_MS while sends are served; a worker without a slot is not waited for.
        for (int i = 0; i < CWorkerSlotTable::SLOT_COUNT; ++i) {
            const CWorkerSlotTable::Slot& slot = m_app.m_workerSlots[i];
            if (slot.nThreadId == worker && slot.hThread) {
                platform::ThreadHandle handle = slot.hThread;
                platform::WaitPumpingSends(handle, WORKER_QUIT_WAIT_MS);
                break;
            }
        }
    }
}
