#include "transfers/find_result_thread.h"

#include <chrono>
#include <exception>

#include "platform/log_sink.h"
#include "net/messages.h"
#include "platform/thread.h"

CUpdateTableRequest::~CUpdateTableRequest()
{
    if (m_pDone)
        m_pDone->Set();
}

CthFillFindResult::CthFillFindResult(std::string workingFolder, platform::Event& databaseIdle)
    : m_csWorkingFolder(std::move(workingFolder)), m_databaseIdle(databaseIdle)
{
}

bool CthFillFindResult::InitInstance()
{
    if (!m_database.Open(CTransferDatabase::DatabasePath(m_csWorkingFolder)))
        WriteLogLine("Find-result thread: could not open the database: " + m_database.Error(), MAIN_LOG_FILE);
    m_hIdleEvent->Set();
    return true;
}

bool CthFillFindResult::PreTranslateMessage(platform::Message& msg)
{
    m_hIdleEvent->Reset();
    try {
        // Emptying the results goes before everything: every waiting clear is handled
        // now. The current message then keeps its place, so two table updates are never
        // swapped (an older copy must not overwrite a newer one).
        platform::Message clear;
        bool cleared = false;
        while (platform::TakeMessage(WM_CLEAR_RESULTS, clear)) {
            clear = platform::Message();
            cleared = true;
        }
        if (cleared || msg.message == WM_CLEAR_RESULTS)
            ClearResults();

        platform::Message refresh;
        if (msg.message == WM_THREAD_SHUTDOWN || platform::PeekMessage(WM_THREAD_SHUTDOWN)) {
            // The loop frees the current payload and everything still waiting.
            EndLoop(0);
        } else if (msg.message != WM_CLEAR_RESULTS) {
            if (msg.message != WM_REFRESH_RESULTS && platform::TakeMessage(WM_REFRESH_RESULTS, refresh))
                RefreshViews(refresh);
            Dispatch(msg);
        }
    } catch (const std::exception& error) {
        WriteLogLine(std::string("Find-result thread: ") + error.what(), MAIN_LOG_FILE);
    } catch (...) {
        WriteLogLine("Find-result thread: unknown exception", MAIN_LOG_FILE);
    }
    m_hIdleEvent->Set();
    return true;
}

void CthFillFindResult::Dispatch(platform::Message& msg)
{
    switch (msg.message) {
    case WM_UPDATE_TABLE:
        UpdateTable(msg);
        break;
    case WM_STORE_RESULTS:
        StoreBatches(msg);
        break;
    case WM_REFRESH_RESULTS:
        RefreshViews(msg);
        break;
    case WM_RESUME_TRANSFER:
        StartPeerDownload(msg);
        break;
    case WM_PEER_DOWNLOAD_ENDED:
        StartWaitingDownloads();
        break;
    default:
        CBaseConnectionClass::PreTranslateMessage(msg);
        break;
    }
}

void CthFillFindResult::ClearResults()
{
    if (!m_database.IsOpen() || !m_database.DeleteAll(ETransferTable::FindResult))
        WriteLogLine("Find-result thread: the results could not be deleted", MAIN_LOG_FILE);
    // Set in any case: "Remove All" waits for it without limit.
    m_hClearedEvent->Set();
}

void CthFillFindResult::UpdateTable(platform::Message& msg)
{
    auto* request = msg.PayloadAs<CUpdateTableRequest>();
    ETransferTable table;
    if (!request || !m_database.IsOpen() || !TransferTableFromName(request->m_csTable, table))
        return;
    const CTableUpdateResult result = m_database.UpdateTableFromRecords(request->m_aRecords, table, m_databaseIdle);
    if (request->m_pWritten)
        *request->m_pWritten = result.eResult == ETableUpdate::Updated;
}

int CthFillFindResult::ExitInstance()
{
    // A download thread whose body has returned still frees its libraries' per-thread
    // state: the process may end only after that. One still downloading gets a moment to
    // finish, never long enough to hold the exit up.
    const auto now = std::chrono::steady_clock::now();
    const auto endingBy = now + std::chrono::seconds(5);
    const auto runningBy = now + std::chrono::milliseconds(250);
    for (CDownloadSlot& slot : m_ahDownloadThreads) {
        if (!slot.hThread)
            continue;
        const bool running = slot.pRunning && slot.pRunning->load();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>((running ? runningBy : endingBy) -
                                                                                std::chrono::steady_clock::now());
        if (left.count() > 0)
            slot.hThread.Wait(static_cast<std::uint32_t>(left.count()));
    }
    m_database.Close();
    return CBaseConnectionClass::ExitInstance();
}
