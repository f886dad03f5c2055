/*
 * Runs transfer jobs for one worker thread over a command connection, driven by messages posted to
 * that thread. PreTranslateMessage pulls refresh and folder-up requests ahead, reposts data-phase
 * messages until m_bReady is set, and Dispatch routes each message to its handler. A job arrives
 * through WM_START_TRANSFER or WM_RESUME_TRANSFER, connects in OnConnectSession or continues in
 * OnResumeTransfer, and RunJob starts its data phase on a pooled thread. That thread reports back
 * with WM_DOWNLOAD_END, and OnDownloadEnd then completes, requeues or fails the job and posts
 * WM_CONTINUE_JOB. The current job lives in m_aJob, and the worker hands jobs to the frame's
 * global queue under named mutexes.
 */
#include "engine/command_protocol.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "base/rate_limit.h"
#include "base/transfer_log.h"
#include "base/host_address.h"
#include "base/protocol_table.h"
#include "net/data_pump.h"
#include "engine/connection_refusal.h"
#include "engine/server_criteria.h"
#include "net/messages.h"
#include "engine/pane_messages.h"
#include "platform/named_mutex.h"

namespace {

// Progress goes to the main window at most once per period; OnTransferProgress sends the last
// report of a file at once.
constexpr auto REPORT_PERIOD = std::chrono::seconds(1);

// PreTranslateMessage reposts these while the worker is not ready. WM_RESUME_TRANSFER and
// WM_SET_TRANSFER are not in the list, so they are handled at once.
bool IsDataPhaseMessage(std::uint32_t message)
{
    switch (message) {
    case WM_CONNECT_SESSION:
    case WM_DOWNLOAD_END:
    case WM_STOP_WORKER:
    case WM_START_TRANSFER:
    case WM_REFRESH_LIST:
    case WM_DIR_UP:
    case WM_PAUSE_TRANSFER:
    case WM_FILE_OPERATION:
    case WM_MAKE_DIR:
    case WM_TRANSFER_PROGRESS:
    case WM_DATA_SOCKET:
    case WM_TRANSFER_ERROR:
    case WM_CONTINUE_JOB:
        return true;
    default:
        return false;
    }
}

// Takes the payload only when it holds a record array; otherwise the message keeps its payload and
// null is returned.
std::unique_ptr<CTransferRecordArray> TakeRecords(platform::Message& msg)
{
    if (!msg.PayloadAs<CTransferRecordArray>())
        return nullptr;
    return std::unique_ptr<CTransferRecordArray>(static_cast<CTransferRecordArray*>(msg.payload.release()));
}


// The FTP protocol an address names by its scheme ("ftps://..." -> FTPS), nullptr
// otherwise. Only the scheme counts: local paths such as "/srv/ftp/pub" and server
// folders such as "ftps-mirror" are common.
const CProtocolInfo* FtpSchemeOf(const std::string& address)
{
    const CProtocolInfo* row = ProtocolOfAddress(address);
    // A scheme whose row has no remote files, such as a local one, gives null like an unknown
    // scheme.
    return row && row->bRemoteFiles ? row : nullptr;
}

// Whether path lies below folder once "." and ".." steps are resolved, so that a name
// taken from a server cannot reach outside the folder.
bool IsBelowFolder(const std::string& path, const std::string& folder)
{
    // With no folder, nothing counts as below it.
    if (folder.empty())
        return false;
    const std::string base = std::filesystem::path(folder).lexically_normal().string();
    const std::string normal = std::filesystem::path(path).lexically_normal().string();
    // The match must be strictly longer. "/tmp/k/a" below "/tmp/k" is true; "/tmp/k/../etc/x"
    // becomes "/tmp/etc/x" and is false; "/tmp/k" itself is false.
    return normal.size() > base.size() && normal.compare(0, base.size(), base) == 0;
}

}  // namespace


bool ContainsText(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The child restarts as queued with the parent's addresses, credentials and protocols; its own
// file fields are left as they are.
void InheritParentJob(CTransferRecord& child, const CTransferRecord& parent)
{
    child.nTransfersState = TRANSFER_STATE_QUEUED;
    child.nFolderAction = parent.nFolderAction;
    child.m_hwndLocalPane = parent.m_hwndLocalPane;
    child.m_hwndRemotePane = parent.m_hwndRemotePane;
    child.bDownloadToTemp = parent.bDownloadToTemp;
    child.csAddress = parent.csAddress;
    child.csDestinAddress = parent.csDestinAddress;
    child.nDestinPort = parent.nDestinPort;
    child.csUser = parent.csUser;
    child.csPassword = parent.csPassword;
    child.csUserSource = parent.csUserSource;
    child.csPasswordSource = parent.csPasswordSource;
    child.csProtocol = parent.csProtocol;
    child.csDestinProtocol = parent.csDestinProtocol;
    // Every file of a folder job, in any subfolder, names the job it belongs to.
    child.dwParentFolder = parent.dwParentFolder;
}

bool IsNotOlder(const CTransferRecord& source, const CTransferRecord& destination)
{
    // Tuples compare field by field from the year down. Seconds are not compared, so two stamps in
    // the same minute count as not older: 12:30 against 12:30 is true.
    auto stamp = [](const CTransferRecord& r) { return std::make_tuple(r.nYar, r.nMonth, r.nDay, r.nHour, r.nMin); };
    return stamp(source) >= stamp(destination);
}

std::string UpperAscii(std::string text)
{
    // The char goes through unsigned char because toupper is undefined for negative values other
    // than EOF.
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The first progress report falls due one period after construction.
CCommandProtocol::CCommandProtocol() : m_ftLastReport(Clock::now()), m_reportDue(Clock::now() + REPORT_PERIOD) {}

CCommandProtocol::~CCommandProtocol()
{
    // Deferred sockets are closed only after the data thread that may still use them has ended.
    if (m_hDataThread)
        m_hDataThread.Wait(platform::INFINITE);
    CloseDeferredSockets();
}

void CCommandProtocol::CloseDeferredSockets()
{
    for (SOCKET socket : m_aSocketsToClose)
        CloseSocket(socket);
    m_aSocketsToClose.clear();
}

bool CCommandProtocol::InitInstance()
{
    // The thread's own id is the target of every message this worker posts to itself.
    m_dwOwnThreadId = m_nThreadID;
    return CBaseConnectionClass::InitInstance();
}

void CCommandProtocol::JobLog(const std::string& text)
{
    if (const CTransferRecord* job = Job())
        AddTransferLog(*job, text);
}

bool CCommandProtocol::LogLine(const std::string& text, const std::string& label)
{
    // OnStartTransfer turns window logging off, so workers that run jobs on their own never write
    // here.
    if (!m_bLogToWindow)
        return false;
    AddToLogWindow(text, label.empty() ? m_csLabel : label);
    m_csLastLine = text;
    return true;
}

bool CCommandProtocol::AddToGlobalQueue(CTransferRecord& record)
{
    // Both queue hand-overs take the same named mutex, so records reach the frame one hand-over at
    // a time. A paused record is never queued, and without a main window nothing is sent.
    platform::NamedMutex handOver("AddDownloadToGlobalQueue");
    std::lock_guard lock(handOver);
    if (record.nTransfersState == TRANSFER_STATE_PAUSED || !platform::IsWindow(m_pMainWnd))
        return false;
    SendToFrame(WM_QUEUE_TRANSFER, record, 1);
    return true;
}

bool CCommandProtocol::AddAllToGlobalQueue(std::unique_ptr<CTransferRecordArray> records)
{
    platform::NamedMutex handOver("AddDownloadToGlobalQueue");
    std::lock_guard lock(handOver);
    // On false the records are destroyed with the unique_ptr; on true they travel as the message's
    // payload.
    if (!records || records->IsEmpty() || !platform::IsWindow(m_pMainWnd))
        return false;
    platform::Message queue;
    queue.message = WM_QUEUE_TRANSFER;
    queue.lParam = 1;
    queue.payload = std::move(records);
    platform::SendMessage(m_pMainWnd, queue);
    return true;
}

bool CCommandProtocol::SetStateAndNotify(std::uint16_t state)
{
    CTransferRecord* job = Job();
    // A socket key of -1 means the job has no data socket: nothing is ended and the state stays.
    if (!job || job->m_nSocketKey == -1)
        return false;
    ShutdownSocket(job->m_nSocketKey, SD_BOTH);
    // The shutdown wakes a data thread that uses the socket; closing it under that thread
    // could hand its descriptor to another socket meanwhile, so it is closed once the
    // data thread has ended.
    if (m_hDataThread && !m_hDataThread.HasEnded())
        m_aSocketsToClose.push_back(job->m_nSocketKey);
    else
        CloseSocket(job->m_nSocketKey);
    // The socket is ended even for a job that is not running; only a running job gets the new
    // state.
    if (job->nTransfersState != TRANSFER_STATE_RUNNING)
        return false;
    job->nTransfersState = state;
    // A deleted job takes the state but keeps its socket key, and the frame is not told.
    if (job->bDeleted)
        return true;
    job->m_nSocketKey = -1;
    SendToFrame(WM_TRANSFER_EVENT, *job, state == TRANSFER_STATE_QUEUED ? TRANSFER_EVENT_QUEUED : TRANSFER_EVENT_CHANGED);
    return true;
}

bool CCommandProtocol::SendToOwner(std::uint32_t message, platform::WPARAM wParam, platform::LPARAM lParam)
{
    // A worker in auto mode has no owner pane to tell.
    if (m_bAutoMode || !platform::IsWindow(m_hOwnerWnd))
        return false;
    platform::SendMessage(m_hOwnerWnd, message, wParam, lParam);
    return true;
}

platform::LRESULT CCommandProtocol::SendToFrame(std::uint32_t message, CTransferRecord& record,
                                                platform::LPARAM lParam)
{
    return platform::SendMessage(m_pMainWnd, message, reinterpret_cast<platform::WPARAM>(&record), lParam);
}

bool CCommandProtocol::IsSameTransfer(const CTransferRecord& record) const
{
    const CTransferRecord* job = Job();
    // Same transfer means the same file name and the same real destination.
    return job && job->csFileName == record.csFileName && job->csRealDownloadTo == record.csRealDownloadTo;
}

void CCommandProtocol::NormaliseProtocols()
{
    CTransferRecord* job = Job();
    // HTTP jobs keep their protocols and TLS flag untouched.
    if (!job || IsHttpProtocol(job->csProtocol) || IsHttpProtocol(job->csDestinProtocol))
        return;
    job->bSsl = 0;
    if (const CProtocolInfo* source = FtpSchemeOf(job->csFullFromAddress)) {
        job->csProtocol = source->csName;
        job->bSsl = source->bTls ? 1 : 0;
    } else if (const CProtocolInfo* destination = FtpSchemeOf(job->csRealDownloadTo)) {
        job->csDestinProtocol = destination->csName;
        job->bSsl = destination->bTls ? 1 : 0;
    }
    // For a copy between two FTP servers, the file first goes to m_csTempDir; OnTransferComplete
    // later turns the job into an upload from there.
    if (IsFtpProtocol(job->csProtocol) && IsFtpProtocol(job->csDestinProtocol)) {
        job->bDownloadToTemp = 1;
        job->csDownloadTo = m_csTempDir;
    }
}

void CCommandProtocol::EndThread()
{
    // The loop ends with the quit; the object is freed when its thread ends.
    platform::PostThreadMessage(m_dwOwnThreadId, platform::WM_QUIT);
    EndLoop(0);
}

bool CCommandProtocol::TakePriorityMessage(platform::Message& msg, std::uint32_t wanted)
{
    platform::Message priority;
    // With no wanted message waiting, msg is left as it was.
    if (!platform::TakeMessage(wanted, priority))
        return false;
    // The current message goes back in front, so the messages after it keep their order
    // (a delete's selection must not come after the request that carries it out).
    platform::PutBackMessage(std::move(msg));
    msg = std::move(priority);
    return true;
}

bool CCommandProtocol::PreTranslateMessage(platform::Message& msg)
{
    // A refresh comes before a folder-up, and a folder-up is never pulled ahead of a refresh being
    // handled. With [progress, refresh] queued, the progress goes back and the refresh runs first.
    if (msg.message != WM_REFRESH_LIST && platform::PeekMessage(WM_REFRESH_LIST))
        TakePriorityMessage(msg, WM_REFRESH_LIST);
    if (msg.message != WM_DIR_UP && msg.message != WM_REFRESH_LIST && platform::PeekMessage(WM_DIR_UP))
        TakePriorityMessage(msg, WM_DIR_UP);

    // Pings are swallowed without any action.
    if (msg.message == WM_WORKER_PING)
        return true;
    if (IsDataPhaseMessage(msg.message) && !m_bReady) {
        // The message goes to the end of this thread's own queue and is tried again once the
        // worker is ready.
        platform::PostThreadMessage(m_dwOwnThreadId, std::move(msg));
        return true;
    }
    try {
        return Dispatch(msg);
    } catch (...) {
        // A handler that throws leaves the message to the base class.
        return CBaseConnectionClass::PreTranslateMessage(msg);
    }
}

bool CCommandProtocol::Dispatch(platform::Message& msg)
{
    switch (msg.message) {
    case WM_CONNECT_SESSION:
        OnConnectSession(static_cast<platform::HWND>(msg.wParam));
        return true;
    case WM_DOWNLOAD_END:
        OnDownloadEnd();
        return true;
    case WM_STOP_WORKER:
        OnStopWorker();
        return true;
    case WM_RESUME_TRANSFER:
        ResumeTransferMessage(msg);
        return true;
    case WM_START_TRANSFER:
        OnStartTransfer(msg);
        return true;
    case WM_REFRESH_LIST:
        OnRefreshList();
        return true;
    case WM_DIR_UP:
        OnDirUp();
        return true;
    case WM_PAUSE_TRANSFER:
        OnPauseTransfer(msg);
        return true;
    case WM_FILE_OPERATION:
        OnFileOperation(msg);
        return true;
    case WM_MAKE_DIR:
        OnMakeDir(msg);
        return true;
    case WM_TRANSFER_PROGRESS:
        OnTransferProgress(static_cast<std::uint64_t>(msg.wParam));
        return true;
    case WM_DATA_SOCKET:
        OnDataSocket(static_cast<SOCKET>(msg.wParam));
        return true;
    case WM_TRANSFER_ERROR:
        OnTransferError();
        return true;
    case WM_SET_TRANSFER:
        if (auto records = TakeRecords(msg))
            m_aJob = *records;
        return true;
    case WM_CONTINUE_JOB:
        OnContinueJob();
        return true;
    default:
        return CBaseConnectionClass::PreTranslateMessage(msg);
    }
}

void CCommandProtocol::ResumeTransferMessage(platform::Message& msg)
{
    std::unique_ptr<CTransferRecordArray> records = TakeRecords(msg);
    // Log lines go to the record handed over, or else to the current job.
    auto logTo = [&](const std::string& text) {
        if (records && !records->IsEmpty())
            AddTransferLog((*records)[0], text);
        else
            JobLog(text);
    };
    logTo("Enter to resume thread");
    // Before the worker is ready, the record goes to the global queue instead of being resumed
    // here.
    if (!m_bReady) {
        logTo("Add to queue and return TRUE");
        if (records && !records->IsEmpty())
            AddToGlobalQueue((*records)[0]);
        return;
    }
    platform::Message pendingEnd;
    // An end already waiting is handled first, so the previous job finishes before the next one
    // replaces it.
    if (platform::TakeMessage(WM_DOWNLOAD_END, pendingEnd) && !OnDownloadEnd()) {
        logTo("Add to queue and break");
        if (m_bAutoMode)
            EndThread();
        return;
    }
    // wParam 1: the frame announced the job's start with the hand-out; lParam its answer.
    m_bStartAnnounced = msg.wParam == 1 && records && !records->IsEmpty();
    m_nAnnouncedStartAnswer = msg.lParam;
    const int resumed = OnResumeTransfer(std::move(records));
    m_bStartAnnounced = false;
    if (!resumed && m_bAutoMode)
        EndThread();
}

int CCommandProtocol::OnResumeTransfer(std::unique_ptr<CTransferRecordArray> jobs)
{
    // exchange consumes the flag, so an announced answer is used once, and only for records handed
    // over with the call.
    const bool announced = jobs && std::exchange(m_bStartAnnounced, false);
    // Without records, the current job list is run again.
    CTransferRecordArray next = jobs ? *jobs : m_aJob;
    jobs.reset();
    if (next.IsEmpty())
        return 0;
    CTransferRecord& record = next[0];
    // A zero wait polls the data thread. While it still runs, the record goes back to the global
    // queue, unless it is the job already running, and 1 is returned.
    if (!WaitForDataThread(0)) {
        AddTransferLog(record, "wait timeout");
        if (!IsSameTransfer(record)) {
            AddTransferLog(record, "Add to queue for destination: " + record.csRealDownloadTo);
            AddToGlobalQueue(record);
        }
        return 1;
    }
    // The old job is marked deleted, so SetStateAndNotify pauses it without telling the frame and
    // OnTransferProgress ignores its remaining progress.
    if (CTransferRecord* job = Job()) {
        job->bDeleted = 1;
        SetStateAndNotify(TRANSFER_STATE_PAUSED);
        WaitForDataThread(platform::INFINITE);
        HandleWaitingProgress();
    }
    m_aJob = next;
    CTransferRecord& job = m_aJob[0];
    // For attributes beginning with "-", the frame decides whether to start, or its announced
    // answer is reused; an answer of 0 drops the job and returns 0.
    if (UpperAscii(job.FtpAttributes).rfind("-", 0) == 0 &&
        (announced ? m_nAnnouncedStartAnswer : SendToFrame(WM_TRANSFER_EVENT, job, TRANSFER_EVENT_JOB_START)) == 0)
        return 0;
    // A RunJob result of 0 means the data phase ran on this thread or no thread could start;
    // OnDownloadEnd then settles the job.
    if (!RunJob())
        return OnDownloadEnd();
    return 1;
}

// Asks the frame for a queued job that matches this connection's host, port and login. If one
// comes back, it is resumed on this thread through WM_RESUME_TRANSFER; otherwise a worker in auto
// mode ends.
int CCommandProtocol::ContinueWithQueuedJob(const std::string& host, const std::string& port,
                                            const char* logText)
{
    platform::Message ask;
    ask.message = WM_GET_QUEUED_TRANSFER;
    ask.lParam = static_cast<platform::LPARAM>(m_dwOwnThreadId);
    auto criteria = std::make_unique<CServerCriteria>(host, port, m_csUser, m_csPassword);
    // The folder flag is consumed by this ask.
    criteria->m_bSpread = std::exchange(m_bQueuedFolder, false);
    criteria->m_csTakeOverLog = logText;
    criteria->m_bAnnounceStart = true;
    // The criteria move into the payload; this reference is read after the send for the start
    // answer the frame wrote into it.
    const CServerCriteria& answered = *criteria;
    ask.payload = std::move(criteria);
    {
        // The asks reach the frame one at a time; the frame answers them in that order, so
        // the locks are let go once the ask is queued, not held across the frame's answer.
        platform::NamedMutex queue("TransfersQueueMutex");
        // The queue mutex is always taken before "UPDATE".
        std::unique_lock queueLock(queue);
        if (platform::IsWindow(m_pMainWnd)) {
            platform::NamedMutex update("UPDATE");
            std::unique_lock updateLock(update);
            platform::SendMessageTimeout(m_pMainWnd, ask, NOTIFY_TIMEOUT_MS, nullptr, [&] {
                updateLock.unlock();
                queueLock.unlock();
            });
        }
    }
    auto* records = ask.ReplyAs<CTransferRecordArray>();
    if (records && !records->IsEmpty()) {
        // The queued job runs on this thread: the frame took it out of the queue with its
        // answer; it is resumed here.
        CTransferRecord& next = (*records)[0];
        // The job now belongs to this worker thread.
        next.m_dwWorkerThreadId = m_dwOwnThreadId;
        const std::optional<platform::LRESULT> started = answered.m_startAnswer;
        // wParam 1 and the answer in lParam are what ResumeTransferMessage reads as an announced
        // start; the reply records travel as the payload. If the post fails, the worker falls
        // through to the end below.
        if (platform::PostThreadMessage(m_dwOwnThreadId, WM_RESUME_TRANSFER, started ? 1 : 0, started.value_or(0),
                                        std::move(ask.reply)))
            return 1;
    }
    if (m_bAutoMode)
        EndThread();
    return 0;
}

int CCommandProtocol::OnStartTransfer(platform::Message& msg)
{
    // The worker now runs jobs on its own, so window logging is off.
    m_bLogToWindow = false;
    m_bAutoMode = true;
    if (auto records = TakeRecords(msg))
        m_aJob = *records;
    if (CTransferRecord* job = Job())
        job->m_dwWorkerThreadId = m_dwOwnThreadId;
    // Connecting happens in a later message. Its wParam 0 gives no owner pane, so OnConnectSession
    // takes the address from the job.
    platform::PostThreadMessage(m_dwOwnThreadId, WM_CONNECT_SESSION, 0, 0);
    return 1;
}

int CCommandProtocol::OnConnectSession(platform::HWND owner)
{
    m_hOwnerWnd = owner;
    NormaliseProtocols();
    std::string address;
    CTransferRecord* job = Job();
    // With an owner pane, the address and the TLS flag come from the pane.
    if (platform::IsWindow(owner)) {
        platform::Message ask;
        ask.message = WM_PANE_GET_ADDRESS;
        platform::SendMessage(owner, ask);
        if (auto* text = ask.ReplyAs<platform::TextPayload>())
            address = text->m_csText;
        m_control.m_bTls = platform::SendMessage(owner, WM_PANE_GET_TLS) != 0;
    } else if (job) {
        m_control.m_bTls = job->bSsl != 0;
        // An upload from local files to FTP logs in with the destination credentials; every other
        // job uses the source credentials.
        const bool upload = IsFtpProtocol(job->csDestinProtocol) && IsLocalProtocol(job->csProtocol);
        m_csUser = upload ? job->csUser : job->csUserSource;
        m_csPassword = upload ? job->csPassword : job->csPasswordSource;
        if (IsFtpProtocol(job->csProtocol))
            address = job->csFullFromAddress;
        else if (IsFtpProtocol(job->csDestinProtocol))
            address = job->csRealDownloadTo;
        else if (IsHttpProtocol(job->csProtocol))
            address = job->csAddress;
        else if (IsLocalProtocol(job->csDestinProtocol))
            address = job->csDownloadTo;
        // The address is checked in a fixed order: FTP source, FTP destination, HTTP source, local
        // destination.
        address = AuthorityOf(address);
    }
    if (!m_control.m_bTls && job) {
        const CProtocolInfo* place = FtpSchemeOf(job->bDownloadToTemp ? job->csFullFromAddress : job->csRealDownloadTo);
        if (place && place->bTls) {
            m_control.m_bTls = true;
            job->bSsl = 1;
        }
    }
    if (!Connect(address)) {
        // Ready is set even on failure, so deferred data-phase messages are handled instead of
        // reposted for ever.
        m_bReady = true;
        // The transfer's row shows why: the host unreachable, the login or the
        // certificate refused.
        if (CTransferRecord* failed = m_bAutoMode ? Job() : nullptr) {
            std::string why = m_control.m_csError;
            // Trailing CR and LF are stripped, so the row shows a one-line reason.
            while (!why.empty() && (why.back() == '\n' || why.back() == '\r'))
                why.pop_back();
            if (why.empty())
                why = "Cannot connect to " + address;
            // A server full with this job's other connections: one of them takes the file.
            failed->m_csStatusText = why;
            // A refusal for too many connections is handed back to the frame; if the frame takes
            // the job (nonzero), the worker stops without marking it failed.
            if (IsConnectionLimitRefusal(why) &&
                SendToFrame(WM_GIVE_BACK_TRANSFER, *failed, static_cast<platform::LPARAM>(m_dwOwnThreadId)) != 0) {
                platform::PostThreadMessage(m_dwOwnThreadId, WM_STOP_WORKER, 0, 1);
                return 0;
            }
            failed->nTransfersState = TRANSFER_STATE_FAILED;
            failed->m_csStatusText = why;
            AddTransferLog(*failed, "ERROR: " + why);
            SendToFrame(WM_NOTIFY_FAILED, *failed, 0);
        }
        // The worker stops either way after a failed connect; lParam 1 goes with the stop request.
        platform::PostThreadMessage(m_dwOwnThreadId, WM_STOP_WORKER, 0, 1);
        return 0;
    }
    // A worker driven by a pane only connects; the pane sends its requests later.
    if (!m_bAutoMode)
        return 1;
    job = Job();
    if (!job)
        return 1;
    if (UpperAscii(job->FtpAttributes).rfind("-", 0) == 0 &&
        SendToFrame(WM_TRANSFER_EVENT, *job, TRANSFER_EVENT_JOB_START) == 0)
        return 1;
    if (!RunJob())
        return OnDownloadEnd();
    return 1;
}

int CCommandProtocol::RunJob()
{
    CTransferRecord* job = Job();
    if (!job)
        return 0;
    job->csHostAddress = m_control.m_csHost;
    // With TLS and no FTP side, the data goes over the control connection on this thread;
    // WM_DOWNLOAD_END is posted and 0 returned.
    if (m_control.m_bTls && !IsFtpProtocol(job->csProtocol) && !IsFtpProtocol(job->csDestinProtocol)) {
        TransferFileData(*job, m_control);
        platform::PostThreadMessage(m_dwOwnThreadId, WM_DOWNLOAD_END);
        return 0;
    }
    return StartDataThread() ? 1 : 0;
}

namespace {

// A job's data phase over its data connection, on the calling thread; the worker hears of
// its end as WM_DOWNLOAD_END.
void RunDataPhase(const CTransferRecord& job, std::shared_ptr<CTlsSession> session, platform::HWND mainWindow)
{
    // Each data phase uses its own connection; with TLS it resumes the control connection's
    // session.
    CCommandConnection connection;
    connection.m_csHost = job.csHostAddress;
    connection.m_pMainWnd = mainWindow;
    connection.m_pResumeSession = std::move(session);
    // A failed TLS start reports a transfer error, and the end is still posted below.
    if (job.bSsl && !connection.StartTls(job.m_nSocketKey)) {
        AddTransferLog(job, "SSL initializing error in download thread");
        platform::PostThreadMessage(job.m_dwWorkerThreadId, WM_TRANSFER_ERROR);
    } else {
        TransferFileData(job, connection);
        connection.Disconnect(true);
    }
    platform::PostThreadMessage(job.m_dwWorkerThreadId, WM_DOWNLOAD_END);
}

}  // namespace

bool CCommandProtocol::StartDataThread()
{
    // The job and session are captured by value, so the thread never reads m_aJob, which this
    // thread replaces.
    CTransferRecord job = m_aJob[0];
    std::shared_ptr<CTlsSession> session = m_control.TlsSession();
    const platform::HWND mainWindow = m_pMainWnd;
    platform::StartedThread data = platform::StartPooledThread([job, session, mainWindow] {
        RunDataPhase(job, session, mainWindow);
        return 0;
    });
    // An id of 0 means no thread started; the handles are cleared so WaitForDataThread finds no
    // thread.
    if (data.id == 0) {
        JobLog("download not created!");
        m_hDataThread = platform::ThreadHandle();
        m_dwDataThreadId = 0;
        return false;
    }
    m_hDataThread = data.handle;
    m_dwDataThreadId = data.id;
    JobLog("download created");
    return true;
}

bool CCommandProtocol::RunDataPhaseHere()
{
    const CTransferRecord& job = m_aJob[0];
    // A small file is often whole at the client by the time the server's start reply is
    // read: a thread of its own would only add two thread switches to it. Anything that
    // could make this thread wait (a rate limit, TLS, a server still sending) goes to the
    // data thread, so that a pause or stop is never held up.
    if (job.bUpload || job.bSsl || job.m_nSocketKey == INVALID_SOCKET ||
        job.qwFileSize > DATA_HERE_MOST_BYTES || CRatePacer(job.nKey, ERateDirection::Down).Limited() ||
        !PeerHasClosed(SocketFd(job.m_nSocketKey), DATA_HERE_WAIT_MS))
        return false;
    JobLog("download created");
    m_bDataPhaseHere = true;
    // No TLS session is passed because jobs with bSsl were sent to the thread above.
    RunDataPhase(job, nullptr, m_pMainWnd);
    return true;
}

int CCommandProtocol::WaitForDataThread(std::uint32_t ms)
{
    // Returns 0 only while the thread still runs after ms; 0 polls, INFINITE joins.
    if (m_hDataThread && m_hDataThread.Wait(ms) != platform::WAIT_OBJECT_0)
        return 0;
    CloseDeferredSockets();
    platform::Message pendingEnd;
    // An end already queued is handled now, so a caller that waited sees the job settled.
    if (platform::TakeMessage(WM_DOWNLOAD_END, pendingEnd))
        return OnDownloadEnd();
    return 1;
}

int CCommandProtocol::OnDataSocket(SOCKET socket)
{
    CTransferRecord* job = Job();
    // A socket that arrives for a paused job is ignored.
    if (!job || job->nTransfersState == TRANSFER_STATE_PAUSED)
        return 0;
    job->m_nSocketKey = socket;
    job->nTransfersState = TRANSFER_STATE_RUNNING;
    // The rate counts from the start of this data phase: the bytes of a resumed file, or
    // those of the previous job on this connection, are no speed.
    m_ftLastReport = Clock::now();
    m_qwLastReported = job->dwDownloaded;
    return 1;
}

int CCommandProtocol::OnTransferProgress(std::uint64_t bytes)
{
    CTransferRecord* job = Job();
    if (!job)
        return 0;
    if (job->bDeleted)
        return 1;
    platform::Message later;
    // Queued counts collapse to the newest one: 100, 200 and 300 waiting leave 300.
    while (platform::TakeMessage(WM_TRANSFER_PROGRESS, later))
        bytes = static_cast<std::uint64_t>(later.wParam);
    job->dwDownloaded = bytes;
    if (job->nTransfersState != TRANSFER_STATE_RUNNING)
        return 1;
    if (!platform::IsWindow(m_pMainWnd))
        return 0;
    const Clock::time_point now = Clock::now();
    // Reports come once a second, but the last one of a file is never held back.
    if (now < m_reportDue && job->dwDownloaded != job->qwFileSize)
        return 1;
    // At least 1 ms, so the rate never divides by zero.
    const std::uint64_t elapsedMs = std::max<std::uint64_t>(
        1, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - m_ftLastReport).count()));
    // A count that went backwards gives 0 bytes rather than wrapping around.
    const std::uint64_t done = job->dwDownloaded >= m_qwLastReported ? job->dwDownloaded - m_qwLastReported : 0;
    const std::int64_t rate = static_cast<std::int64_t>(done * 1000 / elapsedMs);
    const std::int64_t shown = std::max<std::int64_t>(job->m_dwSpeed, 0);
    // Small changes of the rate are not shown, so the display does not flicker.
    const std::int64_t change = shown > rate ? shown - rate : rate - shown;
    // The shown speed changes when unset, when it differs by more than 10%, or when it is at least
    // twice the new rate. Shown 1000 and rate 1050 give 50*100/1002 = 4, so it is kept; rate 400
    // gives 59, so it is replaced.
    if (job->m_dwSpeed < 0 || change * 100 / (shown + 2) > 10 || shown / (rate + 2) >= 2)
        job->m_dwSpeed = rate;
    // The list only reads the record: the worker need not wait for it.
    PostNotification(m_pMainWnd, WM_NOTIFY_PROGRESS, *job);
    m_ftLastReport = now;
    m_qwLastReported = job->dwDownloaded;
    m_reportDue = now + REPORT_PERIOD;
    return 1;
}

void CCommandProtocol::HandleWaitingProgress()
{
    platform::Message progress;
    while (platform::TakeMessage(WM_TRANSFER_PROGRESS, progress))
        OnTransferProgress(static_cast<std::uint64_t>(progress.wParam));
}

int CCommandProtocol::OnTransferError()
{
    CTransferRecord* job = Job();
    if (!job)
        return 0;
    // The failed job is shown as failed, its data thread is joined, and the worker moves on to its
    // next job.
    JobLog("Error for destination: " + job->csRealDownloadTo);
    SetStateAndNotify(TRANSFER_STATE_FAILED);
    if ((job = Job()))
        SendToFrame(WM_NOTIFY_FAILED, *job, 0);
    WaitForDataThread(platform::INFINITE);
    platform::PostThreadMessage(m_dwOwnThreadId, WM_CONTINUE_JOB);
    return 1;
}

int CCommandProtocol::OnPauseTransfer(platform::Message& msg)
{
    std::unique_ptr<CTransferRecordArray> records = TakeRecords(msg);
    // A pause for any other transfer is ignored.
    if (!records || records->IsEmpty() || !IsSameTransfer((*records)[0]))
        return 1;
    CTransferRecord& paused = (*records)[0];
    CTransferRecord* job = Job();
    // The deleted flag comes from the request, so a deleting pause also silences later notices
    // about the job.
    job->bDeleted = paused.bDeleted;
    job->nTransfersState = TRANSFER_STATE_PAUSED;
    SendToFrame(WM_DEQUEUE_TRANSFER, paused, 0);
    SendToFrame(WM_TRANSFER_EVENT, *job, TRANSFER_EVENT_CHANGED);
    SetStateAndNotify(TRANSFER_STATE_PAUSED);   // the job is paused already: this only ends its data socket
    WaitForDataThread(platform::INFINITE);
    return 1;
}

int CCommandProtocol::OnDownloadEnd()
{
    JobLog("Download End");
    // Joins the data thread, drains its progress, and settles a job that was not deleted; then the
    // job is dropped and the worker continues.
    m_bDataPhaseHere = false;
    if (m_hDataThread)
        m_hDataThread.Wait(platform::INFINITE);
    CloseDeferredSockets();
    m_hDataThread = platform::ThreadHandle();
    m_dwDataThreadId = 0;
    if (!Job())
        return 1;
    // The data thread has ended, but its last progress can still wait in the queue: the
    // pump may have run on this thread, or a refresh taken first put it behind this end.
    HandleWaitingProgress();
    CTransferRecord* job = Job();
    if (!job->bDeleted && !OnTransferComplete())
        return 0;
    m_aJob.RemoveAll();
    platform::PostThreadMessage(m_dwOwnThreadId, WM_CONTINUE_JOB);
    return 1;
}

// A first leg through the temporary folder becomes an upload; a whole file is reported complete; a
// failed job is reported failed; a partial file goes back to the queue.
int CCommandProtocol::OnTransferComplete()
{
    CTransferRecord* job = Job();
    if (!job)
        return 1;
    if (job->bDownloadToTemp && job->dwDownloaded == job->qwFileSize) {
        // The first leg of a copy between two servers is done: upload from the temporary file.
        job->bDownloadToTemp = 0;
        // With "/tmp/k/" as the download folder and "a.bin" as the file, the upload source is
        // "/tmp/k/a.bin".
        job->csFullFromAddress = job->csDownloadTo + job->csFileName;
        job->csDownloadTo = job->csRealDownloadTo;
        job->csProtocol = "FILE";
        job->dwDownloaded = 0;
        ParseAddress(job->csDownloadTo, job->csHostAddress, job->csHostPort);
        // A worker id of 0 leaves the upload to whichever worker the queue gives it.
        job->m_dwWorkerThreadId = 0;
        JobLog("add to queue for upload");
        AddToGlobalQueue(*job);
        platform::Message resume;
        resume.message = WM_RESUME_REQUEST;
        resume.lParam = m_bAutoMode ? 1 : 0;
        resume.payload = std::make_unique<CTransferRecord>(*job);
        platform::SendMessage(m_pMainWnd, resume);
    } else if (job->dwDownloaded == job->qwFileSize) {
        job->nTransfersState = TRANSFER_STATE_COMPLETE;
        // Nothing of the list's answer is used: the worker goes on to its next job meanwhile.
        PostNotification(m_pMainWnd, WM_NOTIFY_COMPLETE, *job);
        JobLog("send 'transfers complete'");
        // Only a source inside the temporary folder is deleted, so a user's own file is never
        // removed here.
        if (IsBelowFolder(job->csFullFromAddress, m_csTempDir)) {
            JobLog("DeleteFile");
            std::error_code ignored;
            std::filesystem::remove(job->csFullFromAddress, ignored);
        }
    } else if (job->nTransfersState == TRANSFER_STATE_FAILED) {
        // A job that failed for good is told as failed (its row shows why); queued again
        // it would fail again at once, for ever.
        JobLog("failed, not queued again: " + job->m_csStatusText);
        SendToFrame(WM_NOTIFY_FAILED, *job, 0);
    } else {
        JobLog("add to queue for download or upload for file with destination: " + job->csRealDownloadTo);
        AddToGlobalQueue(*job);
    }
    m_aJob.RemoveAll();
    return 1;
}

int CCommandProtocol::OnStopWorker()
{
    if (CTransferRecord* job = Job()) {
        std::uint16_t state = job->nTransfersState;
        if (state != TRANSFER_STATE_PAUSED && !job->bDeleted) {
            // An unfinished job that RequeueWhenStopped accepts goes back to the queue as queued;
            // others keep their state. SetStateAndNotify then ends the data socket.
            if (job->dwDownloaded < job->qwFileSize && RequeueWhenStopped(*job)) {
                AddToGlobalQueue(*job);
                state = TRANSFER_STATE_QUEUED;
            }
            SetStateAndNotify(state);
        }
    }
    // The thread always ends, even with no job.
    EndThread();
    return 1;
}

int CCommandProtocol::ExitInstance()
{
    // A single job left is marked deleted and paused, so its data phase ends without notices
    // before the worker exits.
    if (m_aJob.GetSize() == 1) {
        m_aJob[0].bDeleted = 1;
        SetStateAndNotify(TRANSFER_STATE_PAUSED);
        WaitForDataThread(platform::INFINITE);
    }
    // The owner pane is told, except in auto mode.
    SendToOwner(WM_PANE_DISCONNECTED, m_dwOwnThreadId, 0);
    return CBaseConnectionClass::ExitInstance();
}

int CCommandProtocol::ParseAddress(const std::string& url, std::string& host, std::string& port)
{
    CHostPort parts = HostPortOfUrl(url);
    host = std::move(parts.csHost);
    port = std::move(parts.csPort);
    // Always returns 1.
    return 1;
}
