#pragma once
// The main frame: the coordination point of the program on the user-interface thread.
// It makes the program's folders, opens the database, starts the find-result thread,
// receives every report of the workers, keeps the queue of transfers that wait for a
// worker, starts transfer workers within the ten slots, routes transfer events to the
// transfers list and the owning pane, and orders the shutdown. It has no widgets; the
// Qt main window (or a headless host) forwards to it.
//
// Payloads of the messages it handles (see net/messages.h for the numbers):
// - a record a worker or pane sends (WM_TRANSFER_EVENT, WM_QUEUE_TRANSFER,
//   WM_DEQUEUE_TRANSFER, WM_NOTIFY_*): wParam points to the sender's CTransferRecord,
//   which stays the sender's; WM_QUEUE_TRANSFER with wParam 0 carries the records of a
//   folder's listing as a CTransferRecordArray in msg.payload instead;
// - WM_RESUME_REQUEST: the CTransferRecord is msg.payload and the frame takes it;
// - WM_GET_QUEUED_TRANSFER: a CServerCriteria (engine/server_criteria.h) as msg.payload;
//   the answer, a one-record CTransferRecordArray, comes back in msg.reply (result 1),
//   or nothing (result 0);
// - WM_ADD_GNUTELLA_HOST: a TextPayload with the host, handed to the peer search;
// The frame posts WM_START_TRANSFER to a new worker with a one-record array, and
// WM_RESUME_TRANSFER to a pane window with the record itself as payload.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "app/peer_search_host.h"
#include "app/transfer_scheduler.h"
#include "app/worker_factory.h"
#include "platform/thread.h"
#include "platform/waitable.h"
#include "platform/window_table.h"
#include "transfers/transfer_database.h"
#include "base/transfer_record.h"

class CPeerSearch;
class CTransfersList;
class CUpdateCheck;
class CVexoApp;

// The window of the explorer pane that shows the transfer (the remote pane when the
// source is a server, the local pane for a local file, when both ends are FTP or local
// files); 0 for anything else.
platform::HWND OwningPaneWindow(const CTransferRecord& record);
// Whether an explorer pane shows such a transfer at all (both ends FTP or local files).
bool HasOwningPane(const CTransferRecord& record);

class CMainFrame : public platform::WindowTarget, public CPeerSearchHost {
public:
    explicit CMainFrame(CVexoApp& app);
    ~CMainFrame() override;

    // The frame's creation: window handle, folders, database, find-result thread,
    // clean-up of the temporary folder, then the transfers list (which loads the stored
    // transfers). False when the database cannot be opened.
    bool OnCreate();
    // Closing: saves the host cache, sets the application's closing flag, then destroys
    // the frame.
    void OnClose();
    // Destruction: ends the transfers list (its last save written), waits for the
    // database to be idle, stops the find-result thread and waits for it, unregisters the
    // window and asks the user-interface loop to quit.
    void OnDestroy();

    platform::LRESULT WindowProc(platform::Message& msg) override;

    // The main window's first paint: starts the update check when one is due (once a run).
    void OnFirstPaint();
    // The update check; a front end sets its question (CUpdateCheck::m_ask). Exists from
    // OnCreate on.
    CUpdateCheck& UpdateCheck() { return *m_pUpdateCheck; }

    // What runs and when (app/transfer_scheduler.h).
    CTransferScheduler& Scheduler() { return m_scheduler; }
    // The scheduler's, kept for the callers that name them here: StartNow (0 when the
    // record was queued), FindQueued, FindQueuedForServer, RemoveFromQueue.
    platform::LRESULT StartTransferWorker(CTransferRecord& record) { return m_scheduler.StartNow(record) ? 1 : 0; }
    int FindQueued(const CTransferRecord& record) const { return m_scheduler.FindQueued(record); }
    int FindQueuedForServer(const CServerCriteria& criteria) const { return m_scheduler.FindQueuedForServer(criteria); }
    void RemoveFromQueue(const CTransferRecord& record) { m_scheduler.RemoveFromQueue(record); }
    // Tells the transfers list and the owning pane of a transfer event.
    platform::LRESULT RelayTransferEvent(CTransferRecord& record, platform::LPARAM code);

    platform::HWND m_hWnd = 0;
    CTransferDatabase m_database;
    CTransferScheduler m_scheduler;
    // The scheduler's queue, oldest first.
    CTransferRecordArray& m_pendingQueue;
    platform::Event m_hDatabaseIdle{true, true};
    bool m_bDestroyed = false;
    platform::StartedThread m_findResultThread;
    // Starts the transfer workers; without one, StartTransferWorker starts nothing.
    CWorkerFactory m_workerFactory;
    // The transfers list, from the end of OnCreate until OnDestroy.
    std::unique_ptr<CTransfersList> m_pTransfersList;

    // The peer network and its search (app/peer_search.h), from OnCreate until OnDestroy.
    // WM_START_P2P and WM_GNUTELLA_HOST_CACHE go to it; the host drives its timers 1 and
    // 100 with OnTimer.
    std::unique_ptr<CPeerSearch> m_pPeerSearch;
    void OnTimer(int id);

    // What the peer search is given of the frame.
    CTransferDatabase& Database() override { return m_database; }
    platform::HWND NetworkWindow() const override { return m_hWnd; }
    CTransferRecordArray ListedTransfers() const override;
    int AskIfExists(const std::vector<std::string>& names, const CTransferRecord& record) override;
    void QueueDownload(CTransferRecord& record) override;

private:
    platform::LRESULT OnGetQueuedTransfer(platform::Message& msg);
    platform::LRESULT OnResumeRequest(platform::Message& msg);
    platform::LRESULT OnHostCache(platform::Message& msg);
    // A finished download of the update check (its description or the updater), which
    // the update check handles and no pane shows: 1 when it went on to its next step.
    platform::LRESULT OnUpdateFileComplete(const CTransferRecord& record);

    CVexoApp& m_app;
    std::unique_ptr<CUpdateCheck> m_pUpdateCheck;
};
