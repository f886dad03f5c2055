#pragma once
// What runs and when. The scheduler owns the queue of transfers waiting for a worker (in
// the order they were queued), hands transfers to the ten worker slots, gives a worker
// that ended its job the next one for its server, and starts the first queued transfer
// when a slot frees. It also does the periodic work of the transfers list (saving offsets,
// starting the rows loaded at start-up) for the window and korvalo-cli alike: their hosts
// call Tick() every TICK_MS.
//
// Everything runs on the user-interface thread. Workers reach it through the main frame's
// messages (WM_QUEUE_TRANSFER, WM_GET_QUEUED_TRANSFER, WM_RESUME_REQUEST,
// WM_START_NEXT_QUEUED); the window and korvalo-cli call its methods. Peer downloads are
// handed to the find-result thread, which keeps their own ten slots.
//
// Usage:
//   CTransferScheduler& scheduler = frame.Scheduler();
//   std::int64_t key = scheduler.Add(record);   // the row, before any connection
//   scheduler.StartNow(record);                  // a free slot, or the queue
//   scheduler.Pause(key); scheduler.Resume(key); scheduler.Remove(key);

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/server_criteria.h"
#include "base/transfer_record.h"
#include "platform/thread.h"

class CMainFrame;
class CVexoApp;

class CTransferScheduler {
public:
    static constexpr std::uint32_t TICK_MS = 1000;

    CTransferScheduler(CVexoApp& app, CMainFrame& frame);
    CTransferScheduler(const CTransferScheduler&) = delete;
    CTransferScheduler& operator=(const CTransferScheduler&) = delete;

    // Stores the transfer's row (a transfer already listed, the same file to the same
    // place, is that row) and gives the record its key; 0 for a folder job, which has no
    // row of its own.
    std::int64_t Add(CTransferRecord& record);
    // Starts the transfer in a free worker slot; with none free it is queued (false).
    bool StartNow(CTransferRecord& record);
    // Puts the transfer at the end of the queue (the row is added first when addRow).
    void Enqueue(CTransferRecord& record, bool addRow);
    // A start request for a record (WM_RESUME_REQUEST): direct starts now; otherwise only
    // a transfer still queued is started (through its pane when it has one). 1 when
    // handled, 0 when dropped or queued.
    int Request(std::unique_ptr<CTransferRecord> record, bool direct);
    int Request(const CTransferRecord& record, bool direct)
    {
        return Request(std::make_unique<CTransferRecord>(record), direct);
    }
    // Commands on a transfer by its key; false when no row has it.
    bool Pause(std::int64_t key);
    bool Resume(std::int64_t key);
    bool Remove(std::int64_t key);
    // A transfer that failed before any worker took it (its server could not be reached,
    // refused the login or the certificate): its row shows "Error" with the reason, and
    // Resume tries it again.
    void Fail(CTransferRecord& record, const std::string& reason);

    // The queued transfer a worker on that server takes next: the first folder that
    // matches, otherwise the last matching entry. Entries paused meanwhile are dropped.
    // When the worker has just queued a folder's entries (criteria.m_bSpread), further
    // workers start on the next ones, so the folder runs over as many connections as its
    // server may have (ConnectionsPerServer, or the free worker slots without a limit).
    // An entry handed out to a worker (asker, its thread) that still runs goes to no
    // other worker before that one has taken it over.
    std::optional<CTransferRecord> NextForServer(const CServerCriteria& criteria, platform::ThreadId asker = 0);
    // A worker whose login its server refused for too many connections gives its transfer
    // back: while another worker of this scheduler runs on that server the transfer is
    // queued again for it (true), and the server gets no further workers until those end.
    // False when no other worker runs there: the refusal is the transfer's failure.
    bool GiveBack(CTransferRecord& record, platform::ThreadId worker);
    // A worker ended: the first queued transfer takes its slot. False when none waits.
    bool WorkerEnded();
    // The periodic work; true while rows loaded at start-up still wait to be started.
    bool Tick();

    // At most this many transfers run at once against one server (host and port); the
    // others wait in the queue. 0: no limit but the worker slots.
    void SetConnectionsPerServer(int limit) { m_nPerServer = limit < 0 ? 0 : limit; }
    int ConnectionsPerServer() const { return m_nPerServer; }
    // Transfers this scheduler started that run now against the record's server.
    int RunningOnServerOf(const CTransferRecord& record);

    // The queue, oldest first.
    CTransferRecordArray& Queue() { return m_queue; }
    const CTransferRecordArray& Queue() const { return m_queue; }
    bool HasQueued() const { return !m_queue.IsEmpty(); }
    // Index of the first queued entry that stands for the transfer, -1 when none.
    int FindQueued(const CTransferRecord& record) const;
    // Whether a queued entry stands for the transfer: its key, or for a record without one
    // the same file, place and logins (or the same peer block).
    static bool IsSameQueued(const CTransferRecord& entry, const CTransferRecord& record);
    int FindQueuedForServer(const CServerCriteria& criteria) const;
    // Drops the queued entry of the record, noting it in the transfer log.
    void RemoveFromQueue(const CTransferRecord& record);

private:
    // "host:port" of the server a transfer connects to; empty for one on the local disk.
    static std::string ServerKey(const CTransferRecord& record);
    bool ServerAtLimit(const CTransferRecord& record);
    // The server refused a further connection and a worker that was running there then
    // still runs.
    bool ServerFull(const std::string& server);
    // Starts the queued transfers that waited for their server while it was at its limit.
    void StartDeferred();
    int FindDeferred(const CTransferRecord& record) const;
    // What names a queued entry in m_handedOut: its key, or for an entry without a row what it fetches.
    static std::string HandOutId(const CTransferRecord& entry);
    // Handed out to a worker other than asker that has not taken it over yet (the workers
    // of a folder ask at the same time); one that has ended no longer holds it.
    bool HeldByOtherWorker(const CTransferRecord& entry, platform::ThreadId asker);
    // The queued entry for the server, as NextForServer picks it, other than `taken`;
    // entries paused meanwhile leave the queue. -1 when none.
    int NextQueuedForServer(const CServerCriteria& criteria, const CTransferRecord* taken, platform::ThreadId asker);
    // Starts workers on the server's queued entries besides the one `taken` by the asking worker.
    void SpreadOverWorkers(const CServerCriteria& criteria, const CTransferRecord& taken);

    CVexoApp& m_app;
    CMainFrame& m_frame;
    CTransferRecordArray m_queue;
    int m_nPerServer = 0;
    std::map<platform::ThreadId, std::string> m_workerServer;   // workers started here
    CTransferRecordArray m_deferred;                             // queued for their server's limit
    std::map<std::string, platform::ThreadId> m_handedOut;       // a queued entry (HandOutId) -> the worker it went to
    std::map<std::string, platform::ThreadId> m_spreadFrom;      // server -> the worker that last spread a folder there
    std::map<std::string, std::vector<platform::ThreadId>> m_full;   // server -> its workers when it refused another
    std::map<std::int64_t, int> m_aloneGiveBacks;                 // key -> refusals given back with no other worker there
    static constexpr int ALONE_GIVE_BACKS = 3;
};
