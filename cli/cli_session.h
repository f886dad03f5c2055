#pragma once
// The program's core run headless for one command: the application object with its main
// frame, transfers list, database, workers and queue, on this thread as the
// user-interface thread. Transfers are handed to the main frame as a pane does; the
// notifications the frame relays to the transfers list pass through this object on
// their way, so it can show progress and tell when every transfer has ended.

#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/app_host.h"
#include "app/transfers_list.h"
#include "app/vexo_app.h"
#include "cli/progress_display.h"
#include "base/transfer_record.h"

namespace cli {

// Set by SIGINT, SIGTERM and SIGHUP; the run stops at the next look.
extern volatile std::sig_atomic_t g_nInterruptSignal;
void InstallInterruptHandlers();

// The working folder the program uses, or KORVALO_HOME when it is set: the data folder
// beside the program file (the program sits beside this tool), or $XDG_DATA_HOME/Korvalo.
std::string ProgramPathForData();

class CCliSession : public CTransfersListObserver {
public:
    explicit CCliSession(CProgressDisplay& display);
    ~CCliSession() override;

    // Starts the application. resumeStored: the transfers list starts every unfinished
    // stored transfer as it loads (the program's start-up).
    bool Start(bool resumeStored, std::string& error);
    // Ends the application (the transfers list is written back); returns once done.
    void Stop();

    CVexoApp& App() { return *m_pApp; }
    CTransfersList& Transfers();

    // The stored row for the transfer, nullptr when there is none. A row left in "Error"
    // before its size was known is the same transfer when its source and place are.
    const CTransferRecord* StoredTransfer(const CTransferRecord& record);

    // Stores the transfer's row (the same file to the same place is the listed row), then
    // hands it to the main frame to start now (or queue). Returns the transfer's key.
    std::int64_t Submit(const CTransferRecord& record);
    // Stores the transfer's row in "Error" with the reason (its server was not reached or
    // refused it). Returns the transfer's key.
    std::int64_t AddFailed(const CTransferRecord& record, const std::string& reason);
    // Starts the stored transfers with these keys again; false (and the key) for one that
    // is not listed.
    bool StartStored(const std::vector<std::int64_t>& keys, std::int64_t& missing);
    // Serves the workers until every worker has ended and nothing is queued. False when
    // interrupted.
    bool RunUntilIdle();

    // Whether every transfer of the run completed; failed lists the ones that did not.
    bool AllComplete(std::vector<std::string>& failed) const;
    std::size_t CompletedCount() const { return m_nCompleted; }
    // The files (not folders) of the run: done, failed, and skipped (links that lead back
    // into their own folders).
    struct CSummary {
        std::size_t nDone = 0, nFailed = 0, nSkipped = 0;
    };
    CSummary Summary() const;

    // Whether the transfer (same name and destination) has ended; complete tells how.
    bool HasEnded(const CTransferRecord& record, bool& complete) const;

    // Follows every transfer event of the list (progress, completion, failure).
    void OnTransferEvent(const CTransferRecord& record, int event) override;

private:
    struct CTracked {
        std::int64_t nKey = 0;
        std::string csName;
        std::string csFrom;
        std::string csWhere;
        bool bComplete = false;
        bool bFailed = false;
        bool bFolder = false;
        bool bSkipped = false;
        bool bPeer = false;   // a peer download: run by the find-result thread, not a worker slot
        std::string csNote;   // the last note of a peer download shown
    };
    // The transfer the record belongs to: same name and the same source or destination
    // (a folder job's destination and a server-to-server copy's source change on the way).
    CTracked& Tracked(const CTransferRecord& record);
    void Track(const CTransferRecord& record, int event);
    // Every transfer seen has ended (done or failed) and nothing waits in the queue: the
    // workers left are ending.
    bool Settled() const;
    // Waits a moment for the first worker still running to end; true when none runs then.
    bool AwaitEndingWorker();
    bool WorkersEnded();
    bool PeerDownloadsEnded() const;

    CProgressDisplay& m_display;
    CAppHost m_host;
    std::unique_ptr<CVexoApp> m_pApp;
    std::vector<CTracked> m_tracked;
    std::size_t m_nCompleted = 0;
    bool m_bStarted = false;
};

}  // namespace cli
