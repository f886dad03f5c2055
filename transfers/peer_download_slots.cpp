// The find-result thread's peer downloads: the sources of a chosen result collected from
// the stored results, at most ten downloads at a time, the others waiting in order.

#include <memory>

#include "base/local_name.h"
#include "base/transfer_codes.h"
#include "base/transfer_log.h"
#include "http/peer_transfer.h"
#include "net/messages.h"
#include "platform/log_sink.h"
#include "transfers/find_result_thread.h"
#include "transfers/peer_download.h"

namespace {

std::string CutBlock(const std::string& block) { return block.substr(0, EX_BLOCK_LENGTH); }

// Which download a request stands for: its file (by hash, or by name and size when the
// result named no hash) and its folder.
std::string DownloadKey(const CTransferRecord& record)
{
    std::string key = CutBlock(record.csExBlock) + "\n" + record.csDownloadTo;
    if (Sha1OfExBlock(record.csExBlock).empty())
        key += "\n" + record.csFileName + "\n" + std::to_string(record.qwFileSize);
    return key;
}

CTransferRecord SourceFromRow(const CTransferRecord& row, const CTransferRecord& first)
{
    CTransferRecord source;
    source.nKey = first.nKey;   // every source reports as the one transfer
    source.csExBlock = row.csExBlock;
    source.csAddress = row.csAddress;
    source.csDestinAddress = row.csDestinAddress;
    source.FtpAttributes = row.FtpAttributes;
    source.csFileName = row.csFileName;
    source.csFindQuery = row.csFindQuery;
    source.csHostAddress = row.csHostAddress;
    source.csHostPort = row.csHostPort;
    source.csProtocol = row.csProtocol;
    source.dwFileIndex = row.dwFileIndex;
    source.qwFileSize = row.qwFileSize;
    source.nDestinPort = row.nDestinPort;
    source.nFileNumber = row.nFileNumber;
    source.csDownloadTo = first.csDownloadTo;
    source.csRealDownloadTo = first.csRealDownloadTo;
    source.csDestinProtocol = first.csDestinProtocol;
    source.dwDownloaded = first.dwDownloaded;
    source.dwTryConnecting = first.dwTryConnecting;
    source.dwTransfersIndex = first.dwTransfersIndex;
    source.nTransfersState = TRANSFER_STATE_STARTING;
    return source;
}

}  // namespace

void CthFillFindResult::StartPeerDownload(platform::Message& msg)
{
    const auto* records = msg.PayloadAs<CTransferRecordArray>();
    if (!records || records->IsEmpty())
        return;
    const CTransferRecord& first = (*records)[0];
    AddTransferLog(first, "try to resume");
    const std::string key = DownloadKey(first);
    const bool running = IsRunning(first);
    if (running || FreeSlot() < 0) {
        if (!running)
            AddTransferLog(first, "NO free threads for download. Adding to queue.");
        // One waiting request per download: the newest holds the latest state of its row.
        for (auto it = m_aWaitingDownloads.begin(); it != m_aWaitingDownloads.end(); ++it) {
            if (DownloadKey(*it) == key) {
                m_aWaitingDownloads.erase(it);
                break;
            }
        }
        m_aWaitingDownloads.push_back(first);
        return;
    }
    StartInSlot(first);
}

void CthFillFindResult::StartWaitingDownloads()
{
    for (auto it = m_aWaitingDownloads.begin(); it != m_aWaitingDownloads.end() && FreeSlot() >= 0;) {
        if (IsRunning(*it)) {
            ++it;
            continue;
        }
        const CTransferRecord next = *it;
        it = m_aWaitingDownloads.erase(it);
        StartInSlot(next);
    }
}

int CthFillFindResult::FreeSlot() const
{
    for (std::size_t i = 0; i < m_ahDownloadThreads.size(); ++i)
        if (!m_ahDownloadThreads[i].pRunning || !m_ahDownloadThreads[i].pRunning->load())
            return static_cast<int>(i);
    return -1;
}

bool CthFillFindResult::IsRunning(const CTransferRecord& first) const
{
    const std::string key = DownloadKey(first);
    for (const CDownloadSlot& slot : m_ahDownloadThreads)
        if (slot.pRunning && slot.pRunning->load() && slot.csKey == key)
            return true;
    return false;
}

bool CthFillFindResult::StartInSlot(const CTransferRecord& first)
{
    const int slot = FreeSlot();
    if (slot < 0 || IsRunning(first))
        return false;

    CTransferRecordArray rows;
    if (m_database.IsOpen())
        m_database.SelectSources(ETransferTable::FindResult, first.csFindQuery, CutBlock(first.csExBlock), rows);
    const bool hashed = !Sha1OfExBlock(first.csExBlock).empty();
    CTransferRecordArray sources;
    for (std::size_t i = 0; i < rows.GetSize(); ++i) {
        const CTransferRecord& row = rows[i];
        // Results without a hash share one block: only the same name and size is the same
        // file (the download's name may be the result's made safe, or numbered beside
        // another file's: then the result it was made from is its source).
        if (!hashed && (row.qwFileSize != first.qwFileSize ||
                        (LocalFileName(row.csFileName) != first.csFileName &&
                         (row.csAddress != first.csAddress || row.dwFileIndex != first.dwFileIndex))))
            continue;
        sources.Add(SourceFromRow(row, first));
    }
    if (sources.IsEmpty()) {
        // The results are gone (deleted, or the download came from elsewhere): the peer
        // the row names is the one source.
        CTransferRecord only = first;
        only.nTransfersState = TRANSFER_STATE_STARTING;
        sources.Add(only);
    }

    auto running = std::make_shared<std::atomic<bool>>(true);
    const platform::HWND mainWindow = m_pMainWnd;
    const platform::ThreadId self = m_nThreadID;
    const std::string localName = first.csFileName;
    platform::StartedThread thread = platform::StartThread([sources, localName, mainWindow, self, running]() {
        CPeerDownloadRun run = RunPeerDownload(sources, localName, mainWindow);
        if (run.nResult == 0 && run.worker)
            run.worker.Wait(platform::INFINITE);
        running->store(false);
        platform::PostThreadMessage(self, WM_PEER_DOWNLOAD_ENDED);
        return 0;
    });
    if (thread.id == 0) {
        AddTransferLog(first, "Download thread not created. Adding to queue");
        m_aWaitingDownloads.push_back(first);
        return false;
    }
    m_ahDownloadThreads[static_cast<std::size_t>(slot)] = CDownloadSlot{running, DownloadKey(first), thread.handle};
    return true;
}
