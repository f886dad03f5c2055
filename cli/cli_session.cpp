/*
 * Runs the program's core in this process for one command-line run and watches its transfers.
 * Start builds the application with this thread as the user-interface thread and registers the
 * session as an observer of the transfers list. Submit, AddFailed and StartStored hand jobs to the
 * main frame's scheduler, and RunUntilIdle pumps user-interface work until the workers and peer
 * downloads have all ended. Every list event passes through Track, which keeps one CTracked entry
 * per transfer in m_tracked. Those entries later feed Summary, AllComplete and HasEnded, and Stop
 * ends the application.
 */
#include "cli/cli_session.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <filesystem>

#include "app/main_frame.h"
#include "app/transfers_list.h"
#include "net/messages.h"
#include "platform/system.h"

namespace cli {

// Written only by OnInterrupt and read once per pass of RunUntilIdle, which returns false as soon
// as it is non-zero.
volatile std::sig_atomic_t g_nInterruptSignal = 0;

namespace {

// How long one pass of RunUntilIdle blocks for user-interface work when nothing more is waiting to
// start.
constexpr std::uint32_t PUMP_WAIT_MS = 100;
// A worker whose thread is still there after the user-interface work it sent last is
// ending: this long is waited for it rather than a whole pump period.
constexpr std::uint32_t ENDING_WAIT_MS = 20;
// The scheduler's periodic work (offsets written, so an interrupted run resumes close to
// where it stopped).
constexpr auto TICK_PERIOD = std::chrono::milliseconds(CTransferScheduler::TICK_MS);

// Only stores the signal number; a volatile sig_atomic_t is what a handler may write without
// racing the loop that reads it.
extern "C" void OnInterrupt(int signal) { g_nInterruptSignal = signal; }

}  // namespace

// The three signals share one handler with an empty mask and zero flags. SIGPIPE is ignored, so a
// write to a closed socket or pipe fails with an error instead of ending the process.
void InstallInterruptHandlers()
{
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

// With a non-empty KORVALO_HOME, that folder is made and its absolute path plus "korvalo" is
// returned. Otherwise the path is "korvalo" in the folder of the running executable.
std::string ProgramPathForData()
{
    if (const char* home = std::getenv("KORVALO_HOME"); home && *home) {
        platform::MakeFolder(home);
        return (std::filesystem::absolute(home) / "korvalo").string();
    }
    // The tool sits beside the program, whose folder holds the data.
    return (std::filesystem::path(platform::ExecutablePath()).parent_path() / "korvalo").string();
}

CCliSession::CCliSession(CProgressDisplay& display) : m_display(display) {}

CCliSession::~CCliSession() { Stop(); }

// The thread must be marked as the user-interface thread before the application is built. Start-up
// resume is switched off here, so only LoadTransfers(true) below starts stored rows. rfind(..., 0)
// == 0 is a prefix test: an "already running" message is passed on as it is, and any other failure
// gets the database text. On failure m_pApp is reset and m_bStarted stays false, so Stop and the
// destructor do nothing.
bool CCliSession::Start(bool resumeStored, std::string& error)
{
    platform::SetUiThread();
    m_pApp = std::make_unique<CVexoApp>(ProgramPathForData());
    m_pApp->m_bResumeTransfersAtStart = false;
    if (!m_pApp->InitInstance(m_host) || !m_pApp->MainFrame() || !m_pApp->MainFrame()->m_pTransfersList) {
        error = m_pApp->m_csStartError.rfind(ALREADY_RUNNING_TEXT, 0) == 0
                    ? m_pApp->m_csStartError
                    : "the program could not start: its database in " + m_pApp->m_csWorkingFolder +
                          "Data/ cannot be opened";
        m_pApp.reset();
        return false;
    }
    m_bStarted = true;
    // The observer is added before LoadTransfers, so events from rows started while loading are
    // tracked too.
    Transfers().AddObserver(this);
    if (resumeStored)
        Transfers().LoadTransfers(true);
    return true;
}

// Guarded by m_bStarted, so a second call, including the one from the destructor, does nothing.
// The observer is removed before ExitInstance, so events raised while shutting down do not reach
// Track.
void CCliSession::Stop()
{
    if (!m_bStarted)
        return;
    m_bStarted = false;
    m_display.Clear();
    Transfers().RemoveObserver(this);
    m_pApp->ExitInstance(0);
}

CTransfersList& CCliSession::Transfers() { return *m_pApp->MainFrame()->m_pTransfersList; }

const CTransferRecord* CCliSession::StoredTransfer(const CTransferRecord& record)
{
    // FindTransfer gets a copy, which keeps the caller's record unchanged.
    CTransferRecord probe = record;
    const int row = Transfers().FindTransfer(probe);
    if (row >= 0)
        return &Transfers().Row(static_cast<std::size_t>(row));
    // Fallback: a FAILED row with the same file name, source address and destination counts as the
    // same transfer, even when the key search found nothing.
    for (std::size_t i = 0; i < Transfers().GetCount(); ++i) {
        const CTransferRecord& stored = Transfers().Row(i);
        if (stored.nTransfersState == TRANSFER_STATE_FAILED && stored.csFileName == record.csFileName &&
            stored.csFullFromAddress == record.csFullFromAddress && stored.csRealDownloadTo == record.csRealDownloadTo)
            return &stored;
    }
    return nullptr;
}

std::int64_t CCliSession::AddFailed(const CTransferRecord& record, const std::string& reason)
{
    CTransferRecord job = record;
    // Reusing the stored key makes Add and Fail act on the existing row instead of adding a second
    // one.
    if (const CTransferRecord* stored = StoredTransfer(job))
        job.nKey = stored->nKey;
    // Failed from the start: a folder that was never listed keeps a row too.
    job.nTransfersState = TRANSFER_STATE_FAILED;
    CTransferScheduler& scheduler = m_pApp->MainFrame()->Scheduler();
    scheduler.Add(job);
    scheduler.Fail(job, reason);
    return job.nKey;
}

std::int64_t CCliSession::Submit(const CTransferRecord& record)
{
    CTransferRecord job = record;
    CTransferScheduler& scheduler = m_pApp->MainFrame()->Scheduler();
    // The row exists before any connection: a failure at once still has a row to show.
    scheduler.Add(job);
    // Event -1 matches no branch in Track, so the transfer is only registered before Request runs;
    // events raised during Request then find its entry.
    Track(job, -1);
    scheduler.Request(job, true);
    return job.nKey;
}

bool CCliSession::StartStored(const std::vector<std::int64_t>& keys, std::int64_t& missing)
{
    std::vector<std::size_t> rows;
    // Every key is checked before any transfer starts, so an unknown key returns false with
    // nothing started and missing set to the first unknown key.
    for (std::int64_t key : keys) {
        const int row = Transfers().RowOfKey(key);
        if (row < 0) {
            missing = key;
            return false;
        }
        rows.push_back(static_cast<std::size_t>(row));
    }
    for (std::size_t row : rows) {
        Track(Transfers().Row(row), -1);
        m_pApp->MainFrame()->Scheduler().Resume(Transfers().Row(row).nKey);
    }
    return true;
}

bool CCliSession::WorkersEnded()
{
    // A slot without a thread counts as ended.
    for (int i = 0; i < CWorkerSlotTable::SLOT_COUNT; ++i)
        if (m_pApp->m_workerSlots[i].hThread && !m_pApp->m_workerSlots[i].hThread.HasEnded())
            return false;
    return true;
}

bool CCliSession::PeerDownloadsEnded() const
{
    // Peer downloads run outside the worker slots, so WorkersEnded cannot see them.
    for (const CTracked& tracked : m_tracked)
        if (tracked.bPeer && !tracked.bComplete && !tracked.bFailed)
            return false;
    return true;
}

bool CCliSession::Settled() const
{
    if (m_pApp->MainFrame()->Scheduler().HasQueued())
        return false;
    for (const CTracked& tracked : m_tracked)
        if (!tracked.bComplete && !tracked.bFailed)
            return false;
    return true;
}

bool CCliSession::AwaitEndingWorker()
{
    // Only the first worker still running is waited for, for up to ENDING_WAIT_MS waits of 1 ms
    // each. Pending sends are dispatched between waits so a worker blocked on a send to this
    // thread can finish. Returns true at once when no worker runs.
    for (int i = 0; i < CWorkerSlotTable::SLOT_COUNT; ++i) {
        platform::ThreadHandle thread = m_pApp->m_workerSlots[i].hThread;
        if (!thread || thread.HasEnded())
            continue;
        // Its last sends are served meanwhile: it may wait for one of them.
        for (std::uint32_t waited = 0; waited < ENDING_WAIT_MS; ++waited) {
            platform::DispatchPendingSends();
            if (thread.Wait(1) == platform::WAIT_OBJECT_0)
                return WorkersEnded();
        }
        return false;
    }
    return true;
}

// Each pass checks for an interrupt, starts waiting transfers and waits 0 ms when more remain. It
// then serves sends and runs scheduler.Tick every TICK_PERIOD. The run is over only when the
// workers have ended, a final dispatch started none again, nothing waits to start, WorkerEnded
// started no queued job and every peer download has ended.
bool CCliSession::RunUntilIdle()
{
    CTransferScheduler& scheduler = m_pApp->MainFrame()->Scheduler();
    auto nextTick = std::chrono::steady_clock::now() + TICK_PERIOD;
    for (;;) {
        if (g_nInterruptSignal)
            return false;
        const bool moreToStart = Transfers().StartWaiting();
        platform::WaitForUiWork(moreToStart ? 0 : PUMP_WAIT_MS);
        platform::DispatchPendingSends();
        if (std::chrono::steady_clock::now() >= nextTick) {
            scheduler.Tick();
            nextTick = std::chrono::steady_clock::now() + TICK_PERIOD;
        }
        // Go on unless the workers have ended, or everything is settled and the last running
        // worker ended within the short wait.
        if (!WorkersEnded() && !(Settled() && AwaitEndingWorker()))
            continue;
        // A worker's last posts (the next queued job) arrive after its thread ended.
        platform::DispatchPendingSends();
        if (!WorkersEnded())
            continue;
        if (moreToStart)
            continue;
        // Queued work and no worker left to take it: start it as a freed slot does.
        if (!scheduler.WorkerEnded() && PeerDownloadsEnded())
            return true;
    }
}

CCliSession::CTracked& CCliSession::Tracked(const CTransferRecord& record)
{
    // Key 0 means not stored yet, so a keyed lookup is skipped for it.
    if (record.nKey > 0)
        for (CTracked& tracked : m_tracked)
            if (tracked.nKey == record.nKey)
                return tracked;
    // A transfer not stored yet (a folder, or a folder's file before its row exists) is
    // known by its name and place until it has a key.
    for (CTracked& tracked : m_tracked)
        if (tracked.nKey == 0 && tracked.csName == record.csFileName &&
            (tracked.csFrom == record.csFullFromAddress || tracked.csWhere == record.csRealDownloadTo)) {
            // A keyless entry takes the record's key once it has one, so later events match it by
            // key.
            tracked.nKey = record.nKey;
            return tracked;
        }
    CTracked added;
    added.nKey = record.nKey;
    added.csName = record.csFileName;
    added.csFrom = record.csFullFromAddress;
    added.csWhere = record.csRealDownloadTo;
    m_tracked.push_back(added);
    // A reference into m_tracked, valid only until the next push_back.
    return m_tracked.back();
}

void CCliSession::Track(const CTransferRecord& record, int event)
{
    CTracked& tracked = Tracked(record);
    // bPeer and bFolder are refreshed on every event, so the latest record decides them.
    tracked.bPeer = record.csProtocol == "GNUTELLA";
    tracked.bFolder = !record.FtpAttributes.empty() && (record.FtpAttributes[0] == 'd' || record.FtpAttributes[0] == 'D');
    // A peer download tells what its sources did (busy, refused, given up, verified).
    if (record.csProtocol == "GNUTELLA" && event != TRANSFER_EVENT_FAILED && !record.m_csStatusText.empty() &&
        record.m_csStatusText != tracked.csNote) {
        tracked.csNote = record.m_csStatusText;
        m_display.Line(record.csFileName + ": " + record.m_csStatusText);
    }
    if (event == TRANSFER_EVENT_COMPLETE) {
        // Completion is counted and printed once per transfer. bFailed is cleared, so a transfer
        // that failed and later completed counts as complete.
        if (!tracked.bComplete) {
            ++m_nCompleted;
            tracked.bSkipped = record.nFolderAction == FOLDER_ACTION_SKIP;
            m_display.Line(tracked.bSkipped ? "skipped: " + record.csFileName + " (a link back into its own folder)"
                                             : "done: " + record.csFileName + " (" +
                                                   FormatBytes(std::max(record.qwFileSize, record.dwDownloaded)) + ")");
        }
        tracked.bComplete = true;
        tracked.bFailed = false;
    } else if (event == TRANSFER_EVENT_FAILED) {
        // The failure line is printed only on the first failure event.
        if (!tracked.bFailed)
            m_display.Line("failed: " + record.csFileName +
                           (record.m_csStatusText.empty() ? std::string() : ": " + record.m_csStatusText));
        tracked.bFailed = true;
    } else if (event == TRANSFER_EVENT_PROGRESS) {
        m_display.Progress(record.csFileName, record.dwDownloaded, record.qwFileSize, record.m_dwSpeed);
    }
}

CCliSession::CSummary CCliSession::Summary() const
{
    CSummary summary;
    for (const CTracked& tracked : m_tracked) {
        // Folders are left out, and any file neither skipped nor complete counts as failed,
        // including one that never ended.
        if (tracked.bFolder)
            continue;
        if (tracked.bSkipped)
            ++summary.nSkipped;
        else if (tracked.bComplete)
            ++summary.nDone;
        else
            ++summary.nFailed;
    }
    return summary;
}

bool CCliSession::AllComplete(std::vector<std::string>& failed) const
{
    failed.clear();
    // Unlike Summary, folders are included here, so an unfinished folder job also makes the run
    // incomplete.
    for (const CTracked& tracked : m_tracked)
        if (!tracked.bComplete)
            failed.push_back(tracked.csName + " -> " + tracked.csWhere);
    return failed.empty();
}

bool CCliSession::HasEnded(const CTransferRecord& record, bool& complete) const
{
    // Matched by name and destination, not by key. The first entry that has ended decides.
    for (const CTracked& tracked : m_tracked)
        if (tracked.csName == record.csFileName && tracked.csWhere == record.csRealDownloadTo &&
            (tracked.bComplete || tracked.bFailed)) {
            complete = tracked.bComplete;
            return true;
        }
    return false;
}

void CCliSession::OnTransferEvent(const CTransferRecord& record, int event) { Track(record, event); }

}  // namespace cli
