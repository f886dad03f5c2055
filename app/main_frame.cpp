/*
 * Runs the program's central message handler on the user-interface thread: OnCreate builds the
 * folders, database, find-result thread, peer search, update check and transfers list, and
 * WindowProc then turns worker and pane messages into scheduler calls and transfer events. A
 * record arrives either as a pointer to the sender's own record in wParam or as a payload the
 * frame reads or takes over, and the helpers at the top tell these cases apart. RelayTransferEvent
 * informs the transfers window first and then the explorer pane that owns the transfer, unless the
 * record is an update-check download. Shutdown runs OnClose and then OnDestroy, which tears down
 * in dependency order and waits for the find-result thread before the database is closed.
 */
#include "app/main_frame.h"

#include <cctype>
#include <mutex>

#include "app/app_host.h"
#include "app/logging.h"
#include "app/peer_search.h"
#include "base/protocol_table.h"
#include "base/transfer_log.h"
#include "app/temp_folder_cleanup.h"
#include "app/transfers_list.h"
#include "app/update_check.h"
#include "app/vexo_app.h"
#include "net/messages.h"
#include "platform/named_mutex.h"
#include "platform/system.h"
#include "transfers/find_result_thread.h"

namespace {

// A wParam with all bits set asks the host-cache handler to save every host; OnClose sends it.
constexpr platform::WPARAM HOST_CACHE_SAVE_ALL = static_cast<platform::WPARAM>(-1);

// The files the update check downloads: its description and the updater.
constexpr const char* UPDATE_FOLDER = "update";
constexpr const char* UPDATE_DESCRIPTION_FILE = "update.txt";
constexpr const char* UPDATER_FILE = "Updrin";

enum class EPane { None, Local, Remote };

// Which explorer pane shows the transfer: the remote pane when the source is FTP, the
// local pane when it is a local file, provided the destination is FTP or a local file.
EPane OwningPane(const CTransferRecord& record)
{
    // Both ends must be known protocols that an explorer pane handles; an unknown protocol name
    // gives no pane.
    const CProtocolInfo* from = FindProtocol(record.csProtocol);
    const CProtocolInfo* to = FindProtocol(record.csDestinProtocol);
    if (!from || !to || !from->bPaneOwned || !to->bPaneOwned)
        return EPane::None;
    // A source of remote files selects the remote pane, and any other source the local pane.
    return from->bRemoteFiles ? EPane::Remote : EPane::Local;
}

platform::HWND PaneWindow(const CTransferRecord& record, EPane pane)
{
    switch (pane) {
    case EPane::Local:
        return record.m_hwndLocalPane;
    case EPane::Remote:
        return record.m_hwndRemotePane;
    case EPane::None:
        break;
    }
    return 0;
}

// Only the record's address travels in wParam, so the receiver reads the sender's own record
// rather than a copy.
platform::WPARAM RecordParam(CTransferRecord& record) { return reinterpret_cast<platform::WPARAM>(&record); }

CTransferRecord* SentRecord(const platform::Message& msg) { return reinterpret_cast<CTransferRecord*>(msg.wParam); }

// A notification's record: the sender's own when it was sent, a copy when it was posted.
CTransferRecord* NotifiedRecord(const platform::Message& msg)
{
    // A nonzero wParam means the sender's record; otherwise the payload is used, or null when the
    // payload is not a record.
    return msg.wParam != 0 ? SentRecord(msg) : msg.PayloadAs<CTransferRecord>();
}

std::unique_ptr<CTransferRecord> TakeRecordPayload(platform::Message& msg)
{
    // The cast checks the payload type; any other payload stays in the message and null is
    // returned.
    auto* record = dynamic_cast<CTransferRecord*>(msg.payload.get());
    if (!record)
        return nullptr;
    // Releasing before wrapping hands ownership from the message to the caller without a copy.
    msg.payload.release();
    return std::unique_ptr<CTransferRecord>(record);
}

std::unique_ptr<CTransferRecordArray> OneRecordArray(const CTransferRecord& record)
{
    auto array = std::make_unique<CTransferRecordArray>();
    array->Add(record);
    return array;
}

}  // namespace

// m_pendingQueue is bound to the scheduler's own queue, so it always shows the scheduler's current
// contents.
CMainFrame::CMainFrame(CVexoApp& app) : m_scheduler(app, *this), m_pendingQueue(m_scheduler.Queue()), m_app(app) {}

CMainFrame::~CMainFrame()
{
    m_pTransfersList.reset();
    if (m_hWnd)
        platform::UnregisterWindow(m_hWnd);
    // Peer-host bookkeeping reports learned hosts under this mutex: let a report in
    // progress end. The application has already let go of this frame, so a later report
    // finds no frame to read.
    platform::NamedMutex learnedHosts("AddNewGnutellaIP");
    std::lock_guard wait(learnedHosts);
}

bool CMainFrame::OnCreate()
{
    m_hWnd = platform::RegisterWindow(this);
    const std::string& folder = m_app.m_csWorkingFolder;

    // The Data and Logs folders are made before anything that writes there starts; the log sink
    // writes no file while the logs path is empty.
    m_app.m_csDataDir = folder + "Data/";
    platform::MakeFolder(m_app.m_csDataDir);
    m_app.m_csLogsDir = m_app.m_csDataDir + "Logs/";
    platform::MakeFolder(m_app.m_csLogsDir);

    // When the database cannot be opened nothing further is built, so the peer search, update
    // check and transfers list stay null, which the handlers below check.
    if (!m_database.OpenDatabase(folder))
        return false;

    auto findResult = std::make_unique<CthFillFindResult>(folder, m_hDatabaseIdle);
    // The idle and cleared events are copied out before the thread object is moved into the
    // worker, after which findResult is empty.
    const std::shared_ptr<platform::Event> findResultIdle = findResult->m_hIdleEvent;
    const std::shared_ptr<platform::Event> resultsCleared = findResult->m_hClearedEvent;
    m_findResultThread = BeginWorkerThread(std::move(findResult), m_hWnd);
    m_pPeerSearch = std::make_unique<CPeerSearch>(m_app, *this, m_findResultThread.id, findResultIdle, resultsCleared);

    m_app.m_csUpdateDir = m_app.m_csDataDir + "Update/";
    platform::MakeFolder(m_app.m_csUpdateDir);
    m_pUpdateCheck = std::make_unique<CUpdateCheck>(m_app.Registry(), m_app.m_csUpdateDir, m_hWnd);
    m_pUpdateCheck->m_startWorker = [this] {
        // Without a worker factory the update check gets an empty thread instead of a worker.
        return m_workerFactory ? m_workerFactory(EWorkerKind::HttpClient, m_hWnd) : platform::StartedThread{};
    };
    m_app.m_csTempDir = folder + "TEMP/";
    platform::MakeFolder(m_app.m_csTempDir);
    RemoveEmptySubfolders(m_app.m_csTempDir);

    // Last: loading restarts transfers, which needs the folders, the database and the
    // find-result thread.
    m_pTransfersList = std::make_unique<CTransfersList>(m_app, *this);
    m_pTransfersList->LoadTransfers(m_app.m_bResumeTransfersAtStart);
    return true;
}

void CMainFrame::OnClose()
{
    platform::Message saveHostCache;
    saveHostCache.message = WM_GNUTELLA_HOST_CACHE;
    saveHostCache.wParam = HOST_CACHE_SAVE_ALL;
    // The host cache is saved through the frame's own handler, before OnDestroy tears down the
    // peer search.
    WindowProc(saveHostCache);
    {
        // The closing flag is set under the same named mutex the log sink holds while it appends
        // rows, so a row in progress finishes first and later ones see the flag.
        platform::NamedMutex protect("ProtectFindResult");
        std::lock_guard lock(protect);
        m_app.m_bClosing = true;
    }
    OnDestroy();
}

void CMainFrame::OnDestroy()
{
    // A second call, such as WM_DESTROY after OnClose, returns here once the first call has
    // finished.
    if (m_bDestroyed)
        return;
    m_pPeerSearch.reset();
    // The list's last save goes through the find-result thread, so the list ends first.
    if (m_pTransfersList) {
        m_pTransfersList->OnDestroy();
        m_pTransfersList.reset();
    }
    // Without a find-result thread there is nothing to stop and the frame is not marked destroyed.
    if (!m_findResultThread.handle)
        return;
    // Senders blocked on the user interface are still served while we wait.
    platform::WaitPumpingSends(m_hDatabaseIdle);
    m_hDatabaseIdle.Reset();
    platform::PostThreadMessage(m_findResultThread.id, WM_THREAD_SHUTDOWN);
    // The database is closed below only after the find-result thread has ended.
    platform::WaitPumpingSends(m_findResultThread.handle);
    m_bDestroyed = true;
    platform::UnregisterWindow(m_hWnd);
    m_hWnd = 0;
    m_database.Close();
    platform::PostQuitMessage(0);
}

platform::LRESULT CMainFrame::WindowProc(platform::Message& msg)
{
    switch (msg.message) {
    case platform::WM_CLOSE:
        OnClose();
        return 0;
    case platform::WM_DESTROY:
        OnDestroy();
        return 0;

    case WM_TRANSFER_EVENT:
        // Each record handler first checks wParam, so a message without a record is answered with
        // 0.
        return SentRecord(msg) ? RelayTransferEvent(*SentRecord(msg), msg.lParam) : 0;
    case WM_QUEUE_TRANSFER:
        if (SentRecord(msg)) {
            m_scheduler.Enqueue(*SentRecord(msg), msg.lParam != 0);
        } else if (auto* records = msg.PayloadAs<CTransferRecordArray>()) {
            // A folder's listing: its rows go to the file in one transaction.
            const CDatabaseBatch batch(m_database);
            for (CTransferRecord& record : *records)
                m_scheduler.Enqueue(record, msg.lParam != 0);
        }
        return 0;
    case WM_DEQUEUE_TRANSFER:
        if (SentRecord(msg))
            RemoveFromQueue(*SentRecord(msg));
        return 0;
    case WM_GET_QUEUED_TRANSFER:
        return OnGetQueuedTransfer(msg);
    case WM_GIVE_BACK_TRANSFER:
        // lParam names the worker thread; the answer is 1 when the scheduler took the record back.
        return SentRecord(msg) && m_scheduler.GiveBack(*SentRecord(msg), static_cast<platform::ThreadId>(msg.lParam)) ? 1 : 0;
    case WM_NOTIFY_PROGRESS:
        // Progress, completion and data start accept a posted copy; a failure is relayed only with
        // the sender's own record.
        return NotifiedRecord(msg) ? RelayTransferEvent(*NotifiedRecord(msg), TRANSFER_EVENT_PROGRESS) : 0;
    case WM_NOTIFY_FAILED:
        return SentRecord(msg) ? RelayTransferEvent(*SentRecord(msg), TRANSFER_EVENT_FAILED) : 0;
    case WM_NOTIFY_COMPLETE:
        if (NotifiedRecord(msg))
            RelayTransferEvent(*NotifiedRecord(msg), TRANSFER_EVENT_COMPLETE);
        return 0;
    case WM_NOTIFY_DATA_START:
        if (NotifiedRecord(msg))
            RelayTransferEvent(*NotifiedRecord(msg), TRANSFER_EVENT_DATA_START);
        return 0;
    case WM_RESUME_REQUEST:
        return OnResumeRequest(msg);
    case WM_START_NEXT_QUEUED:
        // Answers -1 when the scheduler's WorkerEnded reports false, otherwise 0.
        return m_scheduler.WorkerEnded() ? 0 : -1;

    case WM_TRANSFERS_SAVE_OR_LOAD:
        // Save and load requests pass unchanged to the transfers window, whose answer is returned;
        // without that window the answer is 0.
        return platform::IsWindow(m_app.m_hwndTransfers) ? platform::SendMessage(m_app.m_hwndTransfers, msg) : 0;

    case WM_ADD_GNUTELLA_HOST:
        if (auto* host = msg.PayloadAs<platform::TextPayload>(); host && m_pPeerSearch)
            m_pPeerSearch->LearnHost(host->m_csText);
        return 0;
    case WM_START_P2P:
        if (m_pPeerSearch)
            m_pPeerSearch->OnStartP2P();
        return 0;
    case WM_GNUTELLA_HOST_CACHE:
        return OnHostCache(msg);

    default:
        return 0;
    }
}

// ---- peer network ----

CTransferRecordArray CMainFrame::ListedTransfers() const
{
    return m_pTransfersList ? m_pTransfersList->Transfers() : CTransferRecordArray();
}

int CMainFrame::AskIfExists(const std::vector<std::string>& names, const CTransferRecord& record)
{
    return m_pTransfersList ? m_pTransfersList->AskIfExists(names, record) : ASK_CANCEL;
}

void CMainFrame::QueueDownload(CTransferRecord& record)
{
    // Sent, not posted, so the record's address in wParam stays valid while the frame queues it;
    // lParam 1 becomes the nonzero flag passed to Enqueue.
    platform::SendMessage(m_hWnd, WM_QUEUE_TRANSFER, reinterpret_cast<platform::WPARAM>(&record), 1);
}

platform::LRESULT CMainFrame::OnHostCache(platform::Message& msg)
{
    // Answers 1 in every case; without a peer search nothing is saved.
    if (!m_pPeerSearch)
        return 1;
    const auto* host = msg.PayloadAs<platform::TextPayload>();
    // A text payload saves that one host; without one only the all-bits wParam saves every host,
    // and any other wParam saves nothing.
    if (host)
        m_pPeerSearch->SaveHostCache(host->m_csText);
    else if (msg.wParam == HOST_CACHE_SAVE_ALL)
        m_pPeerSearch->SaveHostCache(std::nullopt);
    return 1;
}

void CMainFrame::OnTimer(int id)
{
    if (m_pPeerSearch)
        m_pPeerSearch->OnTimer(id);
}

// ----

platform::HWND OwningPaneWindow(const CTransferRecord& record) { return PaneWindow(record, OwningPane(record)); }

bool HasOwningPane(const CTransferRecord& record) { return OwningPane(record) != EPane::None; }

platform::LRESULT CMainFrame::RelayTransferEvent(CTransferRecord& record, platform::LPARAM code)
{
    platform::LRESULT answer = 0;
    if (platform::IsWindow(m_app.m_hwndTransfers)) {
        platform::Message update;
        update.message = WM_TRANSFERS_UPDATE;
        update.wParam = RecordParam(record);
        update.lParam = code;
        // The transfers window's answer is what this method returns, except for the update-check
        // downloads below.
        answer = platform::SendMessage(m_app.m_hwndTransfers, update);
    }

    // A finished download whose remote pane is the frame itself belongs to the update check; its
    // description file in the update folder or the updater goes to OnUpdateFileComplete, and no
    // pane is told.
    if (code == TRANSFER_EVENT_COMPLETE && record.m_hwndRemotePane == m_hWnd && m_hWnd != 0) {
        bool description = record.csFolder == UPDATE_FOLDER && record.csFileName == UPDATE_DESCRIPTION_FILE;
        if (description || record.csFileName == UPDATER_FILE)
            return OnUpdateFileComplete(record);
    }

    platform::HWND pane = PaneWindow(record, OwningPane(record));
    // A record that names the frame as its pane (the update check's) is not sent back here.
    if (pane != m_hWnd && platform::IsWindow(pane))
        platform::SendMessage(pane, WM_TRANSFER_EVENT, RecordParam(record), TRANSFER_EVENT_CHANGED);
    return answer;
}

platform::LRESULT CMainFrame::OnUpdateFileComplete(const CTransferRecord& record)
{
    if (!m_pUpdateCheck)
        return 0;
    // The updater is run; any other file reaching here is the description.
    if (record.csFileName == UPDATER_FILE)
        return m_pUpdateCheck->RunUpdater() ? 1 : 0;
    return m_pUpdateCheck->ProcessUpdateInfo(record) ? 1 : 0;
}

void CMainFrame::OnFirstPaint()
{
    if (!m_app.m_bUpdateDue || !m_pUpdateCheck)
        return;
    // The flag is cleared before the check starts, so later paints do not start a second one.
    m_app.m_bUpdateDue = false;
    m_pUpdateCheck->StartUpdateCheck();
}

platform::LRESULT CMainFrame::OnGetQueuedTransfer(platform::Message& msg)
{
    auto* criteria = msg.PayloadAs<CServerCriteria>();
    // A request without criteria gets 0 and no reply.
    if (!criteria)
        return 0;
    std::optional<CTransferRecord> next =
        m_scheduler.NextForServer(*criteria, static_cast<platform::ThreadId>(msg.lParam));
    if (!next)
        return 0;
    // With a take-over log the record leaves the queue and is handed over; without one a copy is
    // returned and the record stays queued.
    if (!criteria->m_csTakeOverLog.empty()) {
        AddTransferLog(*next, criteria->m_csTakeOverLog);
        RemoveFromQueue(*next);
        // A file's job starts on the asking worker at once: the list learns it here, one
        // round trip less per file, and what it writes into the record reaches the worker.
        if (criteria->m_bAnnounceStart && next->FtpAttributes.rfind("-", 0) == 0) {
            // Set before the reply copy is made, so that copy carries the asking worker's id; the
            // list's answer goes back in the criteria payload the worker sent.
            next->m_dwWorkerThreadId = static_cast<platform::ThreadId>(msg.lParam);
            criteria->m_startAnswer = RelayTransferEvent(*next, TRANSFER_EVENT_JOB_START);
        }
    }
    // The reply is a new one-record array that holds a copy of the record.
    msg.reply = OneRecordArray(*next);
    return 1;
}

platform::LRESULT CMainFrame::OnResumeRequest(platform::Message& msg)
{
    // The frame takes the record out of the message; a payload of another type leaves the pointer
    // null, and that null is what the scheduler receives.
    std::unique_ptr<CTransferRecord> record = TakeRecordPayload(msg);
    return m_scheduler.Request(std::move(record), msg.lParam != 0);
}

