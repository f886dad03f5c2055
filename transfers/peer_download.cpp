/*
 * Runs the connecting phase of one peer download. A file already whole on disk with a matching
 * SHA-1 is reported complete at once, and a download whose sources are all given up is reported
 * failed. Otherwise the sources are walked from the index the last pass reached, skipping those
 * given up or resting, until one connects; that socket, the job and the HTTP request go to a new
 * worker thread as posted messages. A pass with no connection reports out of sources, waits for
 * busy sources and queues the download again. Per-source counters live in CPeerSourceRounds and
 * CBusySources, and the main window is told through synchronous SendMessage after checking it
 * still exists.
 */
#include "transfers/peer_download.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/host_address.h"
#include "base/local_name.h"
#include "base/transfer_codes.h"
#include "base/transfer_log.h"
#include "http/command_http.h"
#include "http/peer_source_rounds.h"
#include "http/peer_swarm.h"
#include "http/segmented_download.h"
#include "http/peer_transfer.h"
#include "net/base_connection.h"
#include "net/command_connection.h"
#include "net/messages.h"
#include "net/socket_registry.h"
#include "platform/named_mutex.h"

namespace {

constexpr std::uint32_t QUEUE_PAUSE_MS = 100;
// Polling step of WaitForBusySources: a closed main window is noticed within 250 ms.
constexpr std::uint32_t BUSY_WAIT_STEP_MS = 250;

// The record's address travels as wParam; SendMessage is synchronous, so the record is alive for
// the whole call. Callers treat a reply of 0 as the window refusing the step.
platform::LRESULT SendEvent(platform::HWND mainWindow, CTransferRecord& record, int event)
{
    return platform::SendMessage(mainWindow, WM_TRANSFER_EVENT, reinterpret_cast<platform::WPARAM>(&record), event);
}

std::uint64_t LocalFileSize(const std::string& path, bool& exists)
{
    struct stat info {};
    // Only a regular file counts as existing; a directory or a failed stat gives exists false and
    // size 0.
    exists = ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    return exists ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// A file that is there in full and matches its SHA-1 needs no download.
bool IsCompleteAlready(CTransferRecord& first, const std::string& localName)
{
    const std::string expected = Sha1OfExBlock(first.csExBlock);
    bool exists = false;
    const std::uint64_t size = LocalFileSize(first.csDownloadTo + localName, exists);
    // No expected hash, no file, an unknown size (0) or a size other than the result's all mean
    // the file must be fetched.
    if (expected.empty() || !exists || first.qwFileSize == 0 || size != first.qwFileSize)
        return false;
    // A file fetched in ranges has its full size from the start: its stored ranges say
    // whether it is whole.
    CTransferRecord named = first;
    named.csFileName = localName;
    const auto stored = StoredPeerMap(named, size);
    // Without a stored map the check goes straight to the hash.
    if (stored && !stored->Finished())
        return false;
    std::string error;
    if (FileSha1Base32(first.csDownloadTo + localName, error) != expected) {
        AddTransferLog(first, "The file there has all its bytes but another SHA-1: it is fetched again from its start");
        // Resetting the progress matters: RunPeerDownload copies it into every source as the
        // resume point.
        first.dwDownloaded = 0;
        return false;
    }
    // The journal entry is forgotten only when ranges had been stored for this key.
    if (const auto journal = SegmentJournal(); stored && journal)
        journal->Forget(first.nKey);
    return true;
}

// Hands the download back to the main frame's queue; the transfers list asks for it again.
void QueueAgain(platform::HWND mainWindow, CTransferRecord& first)
{
    // A named mutex serialises the hand-over of downloads to the main frame's queue.
    platform::NamedMutex handOver("AddDownloadToGlobalQueue");
    std::lock_guard lock(handOver);
    std::this_thread::sleep_for(std::chrono::milliseconds(QUEUE_PAUSE_MS));
    // A paused download is not queued again.
    if (first.nTransfersState != TRANSFER_STATE_PAUSED && platform::IsWindow(mainWindow))
        platform::SendMessage(mainWindow, WM_QUEUE_TRANSFER, reinterpret_cast<platform::WPARAM>(&first), 0);
}

// Waits while every source left is busy, so that passes do not spin; false when the main
// window went away meanwhile.
bool WaitForBusySources(platform::HWND mainWindow, std::uint64_t waitMs)
{
    // The wait is capped: 90000 ms asked becomes 60000 ms; the loop may overrun by up to one step.
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(std::min<std::uint64_t>(waitMs, PEER_BUSY_PASS_WAIT_MS));
    while (std::chrono::steady_clock::now() < until) {
        if (!platform::IsWindow(mainWindow))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(BUSY_WAIT_STEP_MS));
    }
    return true;
}

// Whether every source has been given up for this file.
bool AllSourcesGivenUp(const CTransferRecordArray& sources)
{
    // Only called with at least one source.
    for (std::size_t i = 0; i < sources.GetSize(); ++i)
        if (!CPeerSourceRounds::GivenUp(PeerRoundKey(sources[i])))
            return false;
    return true;
}

// With no source left the download is an error naming why; the sources' records are
// cleared, so that starting it again tries them all afresh.
void FailWithoutSources(platform::HWND mainWindow, const CTransferRecordArray& sources, const std::string& localName)
{
    // The report uses the first source's record and its round reason.
    CTransferRecord failed = sources[0];
    const std::string reason = CPeerSourceRounds::Reason(PeerRoundKey(failed));
    failed.m_csStatusText = "No source left: " + std::to_string(sources.GetSize()) +
                            " source(s) brought nothing " + std::to_string(CPeerSourceRounds::Policy().nGiveUpAfter) +
                            " times in a row" + (reason.empty() ? std::string() : " (" + failed.csAddress + ": " + reason + ")");
    AddTransferLog(failed, "ERROR: " + failed.m_csStatusText);
    // Forgetting every round key lets the next start try all sources afresh.
    for (std::size_t i = 0; i < sources.GetSize(); ++i)
        CPeerSourceRounds::Forget(PeerRoundKey(sources[i]));
    // The failure is reported under the row's local name.
    failed.csFileName = localName;
    failed.nTransfersState = TRANSFER_STATE_FAILED;
    failed.dwTryConnecting = 0;
    if (platform::IsWindow(mainWindow))
        platform::SendMessage(mainWindow, WM_NOTIFY_FAILED, reinterpret_cast<platform::WPARAM>(&failed), 0);
}

}  // namespace

CTransferRecord PeerDownloadRecord(const CTransferRecord& result, std::string folder)
{
    // An empty folder stays empty; any other gets a trailing '/'.
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    CTransferRecord record;
    record.csProtocol = "GNUTELLA";
    record.csDestinProtocol = "FILE";
    record.FtpAttributes = "-";
    record.csAddress = result.csAddress;
    record.csFullFromAddress = result.csAddress;
    record.dwFileIndex = result.dwFileIndex;
    record.qwFileSize = result.qwFileSize;
    record.csFileName = LocalFileName(result.csFileName);
    record.csExBlock = result.csExBlock;
    record.csFindQuery = result.csFindQuery;
    record.csDownloadTo = folder;
    record.csRealDownloadTo = folder;
    return record;
}

void SplitAddress(const std::string& text, std::string& host, int& port)
{
    const std::size_t colon = text.find(':');
    host = colon != std::string::npos && colon != 0 ? text.substr(0, colon) : text;
    port = 0;
    if (colon == std::string::npos)
        return;
    std::size_t at = colon + 1;
    if (at < text.size() && (text[at] == '-' || text[at] == '+'))
        ++at;
    long value = 0;
    // Reading stops once the value passes 65535, so a long digit run cannot overflow: "h:1234567"
    // gives 123456.
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9' && value <= 65535; ++at)
        value = value * 10 + (text[at] - '0');
    port = static_cast<int>(value);
}

platform::StartedThread StartPeerWorker(platform::HWND mainWindow)
{
    return BeginWorkerThread(std::make_unique<CCommandHTTP>(), mainWindow);
}

namespace {

// The hand-over of a connected source to a new worker; false on the failure path (the
// caller closes the socket and reports).
bool HandOver(CTransferRecord& source, SOCKET socket, const std::string& sourceName, const std::string& localName,
              const std::string& hostHeader, platform::HWND mainWindow, const CPeerWorkerStarter& startWorker,
              const CTransferRecordArray& others, CPeerDownloadRun& run)
{
    bool exists = false;
    const std::uint64_t local = LocalFileSize(source.csDownloadTo + localName, exists);
    CTransferRecord named = source;
    named.csFileName = localName;
    if (const auto stored = StoredPeerMap(named, local))
        source.dwDownloaded = FirstMissingByte(*stored);   // the file has its full size: the ranges say what is there
    // A resume point at or past the full size restarts the file from 0.
    if (source.qwFileSize > 0 && source.dwDownloaded >= source.qwFileSize)
        source.dwDownloaded = 0;
    // The resume point never exceeds the bytes on disk: a missing file (0 bytes) restarts from 0.
    if (source.dwDownloaded > local)
        source.dwDownloaded = local;

    platform::StartedThread worker = startWorker(mainWindow);
    // An id of 0 means no worker thread was started.
    if (worker.id == 0)
        return false;
    // Used only when a post fails, so that the started worker does not linger.
    auto endWorker = [&] { platform::PostThreadMessage(worker.id, platform::WM_QUIT); };

    source.m_nSocketKey = socket;
    source.bUpload = 0;
    source.csFullFromAddress = source.csAddress;
    // The worker writes under the row's name: every source then continues the same file.
    source.csFileName = localName;
    auto job = std::make_unique<CTransferRecordArray>();
    job->Add(source);
    // The other sources that may be asked now follow: the worker fetches from them at once.
    for (const CTransferRecord& other : others)
        if (other.csAddress != source.csAddress && !CPeerSourceRounds::GivenUp(PeerRoundKey(other)) &&
            CBusySources::MillisecondsLeft(other.csAddress) == 0 &&
            CBusySources::MillisecondsLeft(RefusedSourceKey(other)) == 0 &&
            CPeerSourceRounds::MillisecondsLeft(PeerRoundKey(other)) == 0)
            job->Add(other);
    const auto lParam = static_cast<platform::LPARAM>(socket);
    const std::string request = PeerRequestText(static_cast<std::uint32_t>(source.dwFileIndex), sourceName, hostHeader,
                                                source.dwDownloaded);
    // The worker receives these four in this order: the job, the request to send on the socket,
    // reading the response, then resuming. A failed post ends the worker and returns false, so the
    // caller closes the socket.
    if (!platform::PostThreadMessage(worker.id, WM_SET_TRANSFER, 0, 0, std::move(job)) ||
        !platform::PostThreadMessage(worker.id, WM_HTTP_SEND_REQUEST, 0, lParam,
                                     std::make_unique<platform::TextPayload>(request)) ||
        !platform::PostThreadMessage(worker.id, WM_HTTP_READ_RESPONSE, 0, lParam) ||
        !platform::PostThreadMessage(worker.id, WM_RESUME_TRANSFER, 0, 0)) {
        endWorker();
        return false;
    }
    // nResult 0 and the worker handle tell the caller a worker took over.
    run.nResult = 0;
    run.worker = worker.handle;
    return true;
}

}  // namespace

CPeerDownloadRun RunPeerDownload(CTransferRecordArray sources, const std::string& localName, platform::HWND mainWindow,
                                 const CPeerWorkerStarter& startWorker)
{
    CPeerDownloadRun run;
    const std::size_t n = sources.GetSize();
    // No sources: nResult stays -1.
    if (n == 0)
        return run;
    CTransferRecord& first = sources[0];
    const std::string name = LocalFileName(localName.empty() ? first.csFileName : localName);
    AddTransferLog(first, "Begin Download Thread (dwTry=" + std::to_string(first.dwTryConnecting) +
                              ";  dwCount=" + std::to_string(n) + ")");
    // The group index is the number of other sources: 4 for five sources.
    first.dwCurrentGroupIndex = static_cast<std::int32_t>(n - 1);
    if (platform::IsWindow(mainWindow))
        SendEvent(mainWindow, first, TRANSFER_EVENT_JOB_START);
    if (!platform::IsWindow(mainWindow))
        return run;

    if (IsCompleteAlready(first, name)) {
        AddTransferLog(first, "The file is there in full and its SHA-1 matches: nothing to fetch");
        CTransferRecord done = first;
        done.csFileName = name;
        done.dwDownloaded = done.qwFileSize;
        done.nTransfersState = TRANSFER_STATE_COMPLETE;
        platform::SendMessage(mainWindow, WM_NOTIFY_COMPLETE, reinterpret_cast<platform::WPARAM>(&done), 0);
        run.nResult = 0;
        return run;
    }
    // Read after IsCompleteAlready, which may have reset it to 0; every source resumes from this
    // value.
    const std::uint64_t downloaded = first.dwDownloaded;
    if (AllSourcesGivenUp(sources)) {
        FailWithoutSources(mainWindow, sources, name);
        run.nResult = 0;
        return run;
    }

    const auto tries = static_cast<std::uint32_t>(first.dwTryConnecting);
    // dwTryConnecting is where the previous pass stopped: 2 of 5 starts at the third source; 5 of
    // 5 skips the loop and goes straight to out of sources; more than n starts over at 0.
    std::size_t start = n < tries ? 0 : tries;
    std::uint64_t busyWaitMs = 0;
    for (std::size_t i = start; i < n; ++i) {
        CTransferRecord& source = sources[i];
        source.dwCurrentGroupIndex = static_cast<std::int32_t>(n - 1);
        // Stored 1-based for "Connecting i of n".
        source.dwTryConnecting = static_cast<std::int32_t>(i + 1);
        source.dwDownloaded = downloaded;
        // A refusal or a closed window ends the run with nResult -1.
        if (!platform::IsWindow(mainWindow) || SendEvent(mainWindow, source, TRANSFER_EVENT_NEXT_SOURCE) == 0) {
            AddTransferLog(first, "Error: SendMessage return FALSE 1");
            return run;
        }
        const std::string roundKey = PeerRoundKey(source);
        if (CPeerSourceRounds::GivenUp(roundKey))
            continue;
        // The longest of the three rest times decides; 1500 ms left is logged as 2 s.
        const std::uint64_t left = std::max({CBusySources::MillisecondsLeft(source.csAddress),
                                             CBusySources::MillisecondsLeft(RefusedSourceKey(source)),
                                             CPeerSourceRounds::MillisecondsLeft(roundKey)});
        if (left > 0) {
            AddTransferLog(first, "The source " + source.csAddress + " is left alone for " +
                                      std::to_string((left + 999) / 1000) +
                                      " s more (it was busy, or refused this file): skipped in this pass");
            // Keeps the shortest rest seen: 30000 then 12000 leaves 12000.
            busyWaitMs = busyWaitMs == 0 ? left : std::min(busyWaitMs, left);
            continue;
        }
        std::string host;
        int port = 0;
        SplitAddress(source.csAddress, host, port);
        SOCKET socket = INVALID_SOCKET;
        {
            CCommandConnection connection;
            if (!connection.Connect1(host, port, socket, PEER_CONNECT_TIMEOUT_MS, false)) {
                std::string reason = "cannot connect to " + source.csAddress + ": " + connection.m_csError;
                while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r'))
                    reason.pop_back();
                // Counts one more fruitless round for this source and records the trimmed reason;
                // the count returned is logged.
                const int rounds = CPeerSourceRounds::Fruitless(roundKey, reason);
                AddTransferLog(first, "The source " + source.csAddress + " could not be reached (" +
                                          std::to_string(rounds) + " time(s) in a row)");
                continue;
            }
        }
        // The peer's own name is kept for the request, since HandOver renames the source to the
        // local name.
        const std::string sourceName = source.csFileName;
        bool accepted = false;
        if (platform::IsWindow(mainWindow) && SendEvent(mainWindow, source, TRANSFER_EVENT_SOURCE_CONNECTED) != 0) {
            accepted = true;
            if (HandOver(source, socket, sourceName, name, JoinHostPort(host, std::to_string(port)), mainWindow,
                         startWorker, sources, run))
                return run;
        } else {
            AddTransferLog(first, "Error: SendMessage return FALSE 2");
        }
        // The failure path: the connection is given up and the row told.
        ShutdownSocket(socket, SD_BOTH);
        CloseSocket(socket);
        // The failure report carries the local name once the window accepted the connection, else
        // the peer's name.
        source.csFileName = accepted ? name : sourceName;
        if (platform::IsWindow(mainWindow))
            platform::SendMessage(mainWindow, WM_NOTIFY_FAILED, reinterpret_cast<platform::WPARAM>(&source), 0);
        // After a connection has failed to hand over, no further source is tried in this run.
        return run;
    }

    // The next pass starts again from the first source.
    first.dwTryConnecting = 0;
    // Rounds counted during this pass may have given up every source.
    if (AllSourcesGivenUp(sources)) {
        FailWithoutSources(mainWindow, sources, name);
        return run;
    }
    if (platform::IsWindow(mainWindow)) {
        SendEvent(mainWindow, first, TRANSFER_EVENT_OUT_OF_SOURCES);
        // Waits only when some source was skipped as resting; a window closed meanwhile ends the
        // run without queueing.
        if (busyWaitMs > 0 && !WaitForBusySources(mainWindow, busyWaitMs))
            return run;
        QueueAgain(mainWindow, first);
    }
    return run;
}
