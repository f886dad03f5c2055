/*
 * Decides when queued transfers start and on which worker thread, keeping a per-server connection
 * limit. Records wait in m_queue; StartNow claims a free worker slot, has the frame's factory
 * start a worker, notes the worker's server in m_workerServer and posts it the record. Workers
 * pull further entries for their server through NextForServer, which marks them in m_handedOut and
 * may start extra workers to spread a server's queue. Entries blocked by their server's limit are
 * parked in m_deferred and retried on each Tick, and m_full marks a server that refused a
 * connection. A posted ping tells whether a worker still runs.
 */
#include "app/transfer_scheduler.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "app/main_frame.h"
#include "app/transfers_list.h"
#include "app/vexo_app.h"
#include "base/protocol_table.h"
#include "base/transfer_log.h"
#include "net/messages.h"
#include "platform/window_table.h"

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The receiver gets the record's address, so a field it sets, such as the key Enqueue reads after
// the send, is seen by the caller.
platform::WPARAM RecordParam(CTransferRecord& record) { return reinterpret_cast<platform::WPARAM>(&record); }

// Posted messages carry a one-record array through a unique_ptr, so ownership passes with the
// message.
std::unique_ptr<CTransferRecordArray> OneRecordArray(const CTransferRecord& record)
{
    auto array = std::make_unique<CTransferRecordArray>();
    array->Add(record);
    return array;
}

}  // namespace

CTransferScheduler::CTransferScheduler(CVexoApp& app, CMainFrame& frame) : m_app(app), m_frame(frame) {}

// The list may change the record's state while adding its row, so the state is put back
// afterwards; the key is returned either way.
std::int64_t CTransferScheduler::Add(CTransferRecord& record)
{
    if (CTransfersList* list = m_frame.m_pTransfersList.get()) {
        const std::uint16_t state = record.nTransfersState;
        list->AddTransfer(record);
        record.nTransfersState = state;
    }
    return record.nKey;
}

// Empty, meaning no server to limit, for a missing host, a bare ":" host, or a transfer between
// two local protocols. The host is lower-cased so one server is counted once: host "FTP.Host" with
// port "21" gives "ftp.host:21".
std::string CTransferScheduler::ServerKey(const CTransferRecord& record)
{
    if (record.csHostAddress.empty() || record.csHostAddress == ":" ||
        (IsLocalProtocol(record.csProtocol) && IsLocalProtocol(record.csDestinProtocol)))
        return {};
    std::string host = record.csHostAddress;
    for (char& c : host)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return host + ":" + record.csHostPort;
}

// Pruning of workers that no longer answer a ping runs on every call, even for a record without a
// server, which then counts 0.
int CTransferScheduler::RunningOnServerOf(const CTransferRecord& record)
{
    const std::string server = ServerKey(record);
    int running = 0;
    for (auto it = m_workerServer.begin(); it != m_workerServer.end();) {
        // A worker whose queue takes no message has ended.
        if (!platform::PostThreadMessage(it->first, WM_WORKER_PING)) {
            it = m_workerServer.erase(it);
            continue;
        }
        if (!server.empty() && it->second == server)
            ++running;
        ++it;
    }
    return running;
}

// A record without a server is never limited. m_nPerServer of 0 or less sets no count limit, but a
// server marked full still blocks.
bool CTransferScheduler::ServerAtLimit(const CTransferRecord& record)
{
    const std::string server = ServerKey(record);
    if (server.empty())
        return false;
    return ServerFull(server) || (m_nPerServer > 0 && RunningOnServerOf(record) >= m_nPerServer);
}

// The full mark lasts while any worker noted at the refusal still answers; once none does, the
// mark is dropped and the server takes connections again.
bool CTransferScheduler::ServerFull(const std::string& server)
{
    const auto it = m_full.find(server);
    if (it == m_full.end())
        return false;
    for (const platform::ThreadId worker : it->second)
        if (platform::PostThreadMessage(worker, WM_WORKER_PING))
            return true;
    m_full.erase(it);
    return false;
}

// Called for a record whose worker the server refused. Other live workers on that server,
// including the one that spread its queue, become the workers whose end lifts the full mark. The
// record goes back to the queue without a new row so that one of them can take it.
bool CTransferScheduler::GiveBack(CTransferRecord& record, platform::ThreadId worker)
{
    const std::string server = ServerKey(record);
    if (server.empty())
        return false;
    std::vector<platform::ThreadId> others;
    for (const auto& [id, where] : m_workerServer)
        if (id != worker && where == server && platform::PostThreadMessage(id, WM_WORKER_PING))
            others.push_back(id);
    if (const auto it = m_spreadFrom.find(server); it != m_spreadFrom.end() && it->second != worker &&
        std::find(others.begin(), others.end(), it->second) == others.end() &&
        platform::PostThreadMessage(it->second, WM_WORKER_PING))
        others.push_back(it->second);
    if (others.empty()) {
        // The last connection there may still be closing on the server's side: the file
        // waits for the refused worker to end and for the next tick, a few times only.
        if (record.nKey <= 0 || ++m_aloneGiveBacks[record.nKey] > ALONE_GIVE_BACKS)
            return false;
        // The refused worker itself holds the mark, so the deferred entry can start only after
        // that worker stops answering.
        m_full[server] = {worker};
        AddTransferLog(record, "The server refused another connection (" + record.m_csStatusText +
                                   "); the file is tried again on " + server + " once its last connection has closed");
        record.m_csStatusText.clear();
        Enqueue(record, false);
        if (FindDeferred(record) < 0)
            m_deferred.Add(record);
        return true;
    }
    m_full[server] = others;
    AddTransferLog(record, "The server refused another connection (" + record.m_csStatusText +
                               "); the file waits for a connection already open to " + server);
    record.m_csStatusText.clear();
    Enqueue(record, false);
    return true;
}

// Keyed records match by key alone; a keyless record matches a keyless entry by file name,
// destination and source address.
int CTransferScheduler::FindDeferred(const CTransferRecord& record) const
{
    for (std::size_t i = 0; i < m_deferred.GetSize(); ++i) {
        const CTransferRecord& entry = m_deferred[i];
        const bool same = record.nKey > 0 ? entry.nKey == record.nKey
                                          : entry.nKey == 0 && entry.csFileName == record.csFileName &&
                                                entry.csRealDownloadTo == record.csRealDownloadTo &&
                                                entry.csFullFromAddress == record.csFullFromAddress;
        if (same)
            return static_cast<int>(i);
    }
    return -1;
}

// The index advances only when an entry stays deferred, since RemoveAt shifts the rest down. An
// entry starts from its queued copy, not the deferred one.
void CTransferScheduler::StartDeferred()
{
    for (std::size_t i = 0; i < m_deferred.GetSize();) {
        const int index = FindQueued(m_deferred[i]);
        if (index < 0) {
            m_deferred.RemoveAt(i);   // taken or removed meanwhile
            continue;
        }
        // An entry held by a worker, whose server is at its limit, or that finds no free slot
        // waits for the next call.
        if (HeldByOtherWorker(m_deferred[i], 0) || ServerAtLimit(m_deferred[i]) || m_app.FindFreeWorkerSlot() < 0) {
            ++i;
            continue;
        }
        CTransferRecord next = m_queue[static_cast<std::size_t>(index)];
        m_queue.RemoveAt(static_cast<std::size_t>(index));
        m_deferred.RemoveAt(i);
        StartNow(next);
    }
}

// False means the record was queued again: also deferred when its server is at its limit, only
// queued when every worker slot is busy.
bool CTransferScheduler::StartNow(CTransferRecord& record)
{
    if (ServerAtLimit(record)) {
        Enqueue(record, false);
        if (FindDeferred(record) < 0)
            m_deferred.Add(record);
        return false;
    }
    const int slot = m_app.FindFreeWorkerSlot();
    if (slot < 0) {
        Enqueue(record, false);
        return false;
    }
    std::optional<EWorkerKind> kind = WorkerKindFor(record);
    if (!kind || !m_frame.m_workerFactory)
        return true;
    platform::StartedThread worker = m_frame.m_workerFactory(*kind, m_frame.m_hWnd);
    if (worker.id == 0 || !worker.handle)
        return true;
    // The slot and the server are recorded before the post, so RunningOnServerOf already counts
    // the new worker.
    m_app.m_workerSlots.Assign(slot, worker);
    if (const std::string server = ServerKey(record); !server.empty())
        m_workerServer[worker.id] = server;
    platform::PostThreadMessage(worker.id, WM_START_TRANSFER, 0, 0, OneRecordArray(record));
    return true;
}

// Any earlier matching entry is removed first, so the queue holds one copy per record, the newest,
// at the end.
void CTransferScheduler::Enqueue(CTransferRecord& record, bool addRow)
{
    record.nTransfersState = TRANSFER_STATE_QUEUED;
    RemoveFromQueue(record);
    AddTransferLog(record, "Add to queue for destination: " + record.csRealDownloadTo);
    m_queue.Add(record);
    if (!platform::IsWindow(m_app.m_hwndTransfers))
        return;
    platform::LPARAM code = TRANSFER_EVENT_QUEUED;
    if (addRow) {
        // The row's answer may start the entry at once, so it is queued before; it learns
        // the key the row gave the record.
        platform::SendMessage(m_app.m_hwndTransfers, WM_TRANSFERS_ADD, RecordParam(record), 0);
        if (record.nKey > 0) {
            // It is the queue's last entry unless the row's answer has started it already.
            CTransferRecord keyless = record;
            keyless.nKey = 0;
            const std::size_t count = m_queue.GetSize();
            const int index = count > 0 && IsSameQueued(m_queue[count - 1], keyless) ? static_cast<int>(count - 1)
                                                                                     : FindQueued(keyless);
            if (index >= 0 && m_queue[static_cast<std::size_t>(index)].nKey == 0)
                m_queue[static_cast<std::size_t>(index)].nKey = record.nKey;
        }
        code = TRANSFER_EVENT_CHANGED;
    }
    m_frame.RelayTransferEvent(record, code);
}

// Returns 1 when the record was handed on or started, 0 when it was not. When both the source
// address and the download target contain the temporary directory, the download target is reset to
// the real destination.
int CTransferScheduler::Request(std::unique_ptr<CTransferRecord> job, bool direct)
{
    if (!job)
        return 0;
    CTransferRecord& record = *job;
    // A request to start a queued record that has left the queue meanwhile is void.
    if (!direct && FindQueued(record) < 0)
        return 0;

    const std::string& temp = m_app.m_csTempDir;
    if (!temp.empty() && Contains(record.csFullFromAddress, temp) && Contains(record.csDownloadTo, temp))
        record.csDownloadTo = record.csRealDownloadTo;
    AddTransferLog(record, "Start resume\r\nDestination: " + record.csRealDownloadTo);
    RemoveFromQueue(record);

    if (record.csProtocol == "GNUTELLA" && IsLocalProtocol(record.csDestinProtocol)) {
        // Peer downloads are run by the find-result thread; a failed post frees the job.
        platform::PostThreadMessage(m_frame.m_findResultThread.id, WM_RESUME_TRANSFER, 0, 0, OneRecordArray(record));
        return 1;
    }
    if (direct)
        return StartNow(record) ? 1 : 0;

    // Without an owning pane the record is not started and stays out of the queue, since it was
    // removed above.
    if (!HasOwningPane(record))
        return 0;
    const platform::HWND pane = OwningPaneWindow(record);
    if (pane != m_frame.m_hWnd && platform::IsWindow(pane)) {
        // A pane other than the frame receives the job itself, ownership moving with the message;
        // the frame's own records start here.
        platform::PostMessage(pane, WM_RESUME_TRANSFER, 0, 0, std::move(job));
        return 1;
    }
    return StartNow(record) ? 1 : 0;
}

// The queued copy is removed before the row is paused, so no worker picks it up afterwards.
bool CTransferScheduler::Pause(std::int64_t key)
{
    CTransfersList* list = m_frame.m_pTransfersList.get();
    const int row = list ? list->RowOfKey(key) : -1;
    if (row < 0)
        return false;
    RemoveFromQueue(list->Row(static_cast<std::size_t>(row)));
    list->Pause({static_cast<std::size_t>(row)});
    return true;
}

// False when there is no list or no row with the key; otherwise the list starts the row.
bool CTransferScheduler::Resume(std::int64_t key)
{
    CTransfersList* list = m_frame.m_pTransfersList.get();
    const int row = list ? list->RowOfKey(key) : -1;
    if (row < 0)
        return false;
    list->Start({static_cast<std::size_t>(row)});
    return true;
}

bool CTransferScheduler::Remove(std::int64_t key)
{
    CTransfersList* list = m_frame.m_pTransfersList.get();
    const int row = list ? list->RowOfKey(key) : -1;
    if (row < 0)
        return false;
    list->Delete({static_cast<std::size_t>(row)});
    return true;
}

void CTransferScheduler::Fail(CTransferRecord& record, const std::string& reason)
{
    RemoveFromQueue(record);
    AddTransferLog(record, "ERROR: " + reason);
    record.m_csStatusText = reason;
    record.nTransfersState = TRANSFER_STATE_FAILED;
    m_frame.RelayTransferEvent(record, TRANSFER_EVENT_FAILED);
}

// When both entries have keys, the key alone decides. Otherwise they match on the same file,
// destination, source and credentials, or on the same non-empty csExBlock and csDownloadTo.
bool CTransferScheduler::IsSameQueued(const CTransferRecord& entry, const CTransferRecord& record)
{
    if (record.nKey > 0 && entry.nKey > 0)
        return entry.nKey == record.nKey;
    const bool same = entry.csFileName == record.csFileName && entry.csRealDownloadTo == record.csRealDownloadTo &&
                      entry.csUser == record.csUser && entry.csUserSource == record.csUserSource &&
                      entry.csFullFromAddress == record.csFullFromAddress &&
                      entry.csPasswordSource == record.csPasswordSource && entry.csPassword == record.csPassword;
    const bool sameBlock = !record.csExBlock.empty() && entry.csExBlock == record.csExBlock &&
                           entry.csDownloadTo == record.csDownloadTo;
    return same || sameBlock;
}

int CTransferScheduler::FindQueued(const CTransferRecord& record) const
{
    for (std::size_t i = 0; i < m_queue.GetSize(); ++i)
        if (IsSameQueued(m_queue[i], record))
            return static_cast<int>(i);
    return -1;
}

// The first matching folder wins over files; with no folder, the last matching file is returned,
// or -1 when nothing matches.
int CTransferScheduler::FindQueuedForServer(const CServerCriteria& criteria) const
{
    int last = -1;
    for (std::size_t i = 0; i < m_queue.GetSize(); ++i) {
        if (!criteria.Matches(m_queue[i]))
            continue;
        if (m_queue[i].IsFolder())
            return static_cast<int>(i);
        last = static_cast<int>(i);
    }
    return last;
}

// Also clears the entry's hand-out mark, so the worker it was handed to no longer holds it.
void CTransferScheduler::RemoveFromQueue(const CTransferRecord& record)
{
    const int index = FindQueued(record);
    if (index < 0) {
        AddTransferLog(record, "not removed from queue");
        return;
    }
    const CTransferRecord& entry = m_queue[static_cast<std::size_t>(index)];
    m_handedOut.erase(HandOutId(entry));
    AddTransferLog(entry, "removed from queue\r\nDestination: " + entry.csRealDownloadTo);
    m_queue.RemoveAt(static_cast<std::size_t>(index));
}

// Example: key 42 gives "42"; a keyless entry gives its source, file name and destination joined
// by newlines.
std::string CTransferScheduler::HandOutId(const CTransferRecord& entry)
{
    // A folder's entries without a row yet (its subfolders) are told apart by what they fetch.
    if (entry.nKey > 0)
        return std::to_string(entry.nKey);
    return entry.csFullFromAddress + '\n' + entry.csFileName + '\n' + entry.csRealDownloadTo;
}

// An entry handed to the asker, or to nobody, is free for it. An entry whose worker no longer
// answers a ping is released here and counts as free.
bool CTransferScheduler::HeldByOtherWorker(const CTransferRecord& entry, platform::ThreadId asker)
{
    const auto it = m_handedOut.find(HandOutId(entry));
    if (it == m_handedOut.end() || it->second == asker)
        return false;
    if (platform::PostThreadMessage(it->second, WM_WORKER_PING))
        return true;
    m_handedOut.erase(it);
    return false;
}

// A candidate matches the criteria, is not the entry the asker already took, and is not held by
// another worker. If either the taken entry or a queued one has a key, only keys are compared.
int CTransferScheduler::NextQueuedForServer(const CServerCriteria& criteria, const CTransferRecord* taken,
                                            platform::ThreadId asker)
{
    auto heldByOther = [this, asker](const CTransferRecord& entry) { return HeldByOtherWorker(entry, asker); };
    auto isTaken = [taken](const CTransferRecord& entry) {
        if (!taken)
            return false;
        if (taken->nKey > 0 || entry.nKey > 0)
            return entry.nKey == taken->nKey;
        return entry.csFileName == taken->csFileName && entry.csRealDownloadTo == taken->csRealDownloadTo &&
               entry.csFullFromAddress == taken->csFullFromAddress;
    };
    auto isCandidate = [&](const CTransferRecord& entry) {
        return criteria.Matches(entry) && !isTaken(entry) && !heldByOther(entry);
    };
    for (;;) {
        // The first folder that may go, else the last file that may. Files are looked for
        // from the end, so a long queue is not compared through for each file taken.
        int index = -1;
        for (std::size_t i = 0; i < m_queue.GetSize() && index < 0; ++i)
            if (m_queue[i].IsFolder() && isCandidate(m_queue[i]))
                index = static_cast<int>(i);
        for (std::size_t i = m_queue.GetSize(); i > 0 && index < 0; --i)
            if (!m_queue[i - 1].IsFolder() && isCandidate(m_queue[i - 1]))
                index = static_cast<int>(i - 1);
        if (index < 0)
            return -1;
        CTransferRecord& entry = m_queue[static_cast<std::size_t>(index)];
        // Paused in the list since it was queued: it is no longer waiting for a worker.
        if (platform::IsWindow(m_app.m_hwndTransfers) &&
            platform::SendMessage(m_app.m_hwndTransfers, WM_TRANSFERS_GET_STATE, RecordParam(entry), 0) ==
                TRANSFER_STATE_PAUSED) {
            // The search starts over, since removal shifts the indexes.
            m_queue.RemoveAt(static_cast<std::size_t>(index));
            continue;
        }
        return index;
    }
}

// Starts extra workers for the same server while it stays under its limit, or the slot count when
// there is none, a slot is free and a queued entry for it can run. The max with 1 counts the asker
// once even when RunningOnServerOf does not know it.
void CTransferScheduler::SpreadOverWorkers(const CServerCriteria& criteria, const CTransferRecord& taken)
{
    // The asking worker counts among the server's connections only when started here.
    if (ServerFull(ServerKey(taken)))
        return;
    const int allowed = m_nPerServer > 0 ? m_nPerServer : CWorkerSlotTable::SLOT_COUNT;
    int running = std::max(RunningOnServerOf(taken), 1);
    while (running < allowed && m_frame.m_workerFactory && m_app.FindFreeWorkerSlot() >= 0) {
        const int index = NextQueuedForServer(criteria, &taken, 0);
        // An entry with no worker kind ends the spreading rather than being skipped, since the
        // next search would return it again.
        if (index < 0 || !WorkerKindFor(m_queue[static_cast<std::size_t>(index)]))
            return;
        CTransferRecord next = m_queue[static_cast<std::size_t>(index)];
        m_queue.RemoveAt(static_cast<std::size_t>(index));
        if (!StartNow(next))
            return;   // queued again: no room after all
        ++running;
    }
}

// An asker of 0 leaves no hand-out mark. With spreading, the asker is noted as the worker that
// spread this server's queue, and GiveBack later counts it among the server's connections.
std::optional<CTransferRecord> CTransferScheduler::NextForServer(const CServerCriteria& criteria,
                                                                 platform::ThreadId asker)
{
    const int index = NextQueuedForServer(criteria, nullptr, asker);
    if (index < 0)
        return std::nullopt;
    // The entry stays queued until the worker takes it over with WM_DEQUEUE_TRANSFER.
    CTransferRecord entry = m_queue[static_cast<std::size_t>(index)];
    if (asker != 0)
        m_handedOut[HandOutId(entry)] = asker;
    if (criteria.m_bSpread) {
        if (asker != 0)
            m_spreadFrom[ServerKey(entry)] = asker;
        SpreadOverWorkers(criteria, entry);
    }
    return entry;
}

// Starts the first queued entry whose server has room. Entries skipped for their server's limit
// are parked in m_deferred for Tick; held entries are not, since the worker holding them takes
// them over.
bool CTransferScheduler::WorkerEnded()
{
    if (m_queue.IsEmpty())
        return false;
    // The first queued transfer whose server is under its limit; the others wait for
    // their server (Tick tries them again).
    std::size_t first = 0;
    while (first < m_queue.GetSize() && (HeldByOtherWorker(m_queue[first], 0) || ServerAtLimit(m_queue[first]))) {
        if (!HeldByOtherWorker(m_queue[first], 0) && FindDeferred(m_queue[first]) < 0)
            m_deferred.Add(m_queue[first]);
        ++first;
    }
    if (first == m_queue.GetSize())
        return false;
    CTransferRecord next = m_queue[first];
    m_queue.RemoveAt(first);
    // StartNow's result is not needed here: when it fails it has already queued the entry again.
    StartNow(next);
    return true;
}

// Runs the list's save timer handler, retries deferred entries, and returns the list's
// HasWaitingStarts answer; false without a list.
bool CTransferScheduler::Tick()
{
    CTransfersList* list = m_frame.m_pTransfersList.get();
    if (!list)
        return false;
    list->OnTimer(CTransfersList::SAVE_TIMER_ID);
    if (!m_deferred.IsEmpty())
        StartDeferred();
    return list->HasWaitingStarts();
}
