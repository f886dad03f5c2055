#pragma once
// The thread that owns the slow database work of the program on a connection of its
// own: writing the transfers list back to its table, storing search results without
// duplicates (a result the shown search receives again after an earlier search of the
// same text stored it is stored anew), regrouping them for the result view, and emptying them.
//
// Before a message is handled, waiting messages can go first: a waiting WM_CLEAR_RESULTS
// empties the results before anything else; a waiting WM_THREAD_SHUTDOWN ends the thread
// at once, and whatever still waits (its payloads included) is freed unhandled; waiting
// refresh requests are merged and handled before the current message. Other messages
// keep their order.
//
// The result view (a window) answers WM_GET_CURRENT_QUERY with a CShownSearch reply and
// WM_GET_RESULT_SELECTION with a CResultSelection reply, and takes WM_SET_RESULT_COUNT
// (count, CResultRows) and WM_RELOAD_RESULTS (first-page flag).

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "net/base_connection.h"
#include "platform/waitable.h"
#include "transfers/find_result_query.h"
#include "transfers/transfer_database.h"
#include "base/transfer_record.h"

// Payload of WM_UPDATE_TABLE: the records to write and the table's name.
// m_pDone, when given, is set once the request has been written or dropped (the payload
// is freed either way); m_pWritten then tells which.
class CUpdateTableRequest : public platform::MessagePayload {
public:
    CUpdateTableRequest() = default;
    CUpdateTableRequest(const CUpdateTableRequest&) = delete;
    CUpdateTableRequest& operator=(const CUpdateTableRequest&) = delete;
    ~CUpdateTableRequest() override;

    CTransferRecordArray m_aRecords;
    std::string m_csTable;
    std::shared_ptr<platform::Event> m_pDone;
    std::shared_ptr<bool> m_pWritten;
};

// Peer downloads run at most this many at a time, each from its first connection
// attempt to the end of its file; the others wait here in the order they were asked for.
inline constexpr std::size_t PEER_DOWNLOAD_SLOTS = 10;

// How storing is paced. By default each batch is stored in one transaction without
// pauses: the user-interface thread stays as free as with pauses (it only reads a page
// of 100 rows per batch), and 10,000 results are shown within a second instead of after
// 100 s. The pauses are kept for comparison (bench/bench_peer_search.cpp).
struct CStorePacing {
    std::uint32_t dwBatchPauseMs = 0;
    std::uint32_t dwRecordPauseMs = 0;
    bool bOneTransaction = true;
};

class CthFillFindResult : public CBaseConnectionClass {
public:
    // databaseIdle is the main frame's event; it outlives this thread.
    CthFillFindResult(std::string workingFolder, platform::Event& databaseIdle);

    bool InitInstance() override;
    bool PreTranslateMessage(platform::Message& msg) override;
    int ExitInstance() override;

    // Set while no message is being handled. Shared so that others can keep it beyond
    // the end of the thread (the thread deletes this object).
    std::shared_ptr<platform::Event> m_hIdleEvent = std::make_shared<platform::Event>(true, false);
    // Set when the results have been emptied (WM_CLEAR_RESULTS); whoever waits for it
    // resets it before posting.
    std::shared_ptr<platform::Event> m_hClearedEvent = std::make_shared<platform::Event>(true, false);
    CStorePacing m_pacing;

private:
    void Dispatch(platform::Message& msg);
    void ClearResults();
    void UpdateTable(platform::Message& msg);
    // Result storing and regrouping (result_store.cpp).
    void StoreBatches(platform::Message& msg);
    // False when a clear interrupted it.
    bool StoreBatch(const CTransferRecordArray& batch, const CResultSearch& shown);
    bool TakeWaitingClear();
    void RefreshViews(platform::Message& msg);
    void RegroupForView(platform::HWND view);
    // Peer downloads (peer_download_slots.cpp).
    void StartPeerDownload(platform::Message& msg);
    void StartWaitingDownloads();
    // Starts the download in a free slot; false when none is free or it is running.
    bool StartInSlot(const CTransferRecord& first);
    int FreeSlot() const;
    bool IsRunning(const CTransferRecord& first) const;

    struct CDownloadSlot {
        std::shared_ptr<std::atomic<bool>> pRunning;
        std::string csKey;   // which download runs in it
        platform::ThreadHandle hThread;
    };
    std::array<CDownloadSlot, PEER_DOWNLOAD_SLOTS> m_ahDownloadThreads;
    std::deque<CTransferRecord> m_aWaitingDownloads;

    std::string m_csWorkingFolder;
    platform::Event& m_databaseIdle;
    CTransferDatabase m_database;
};
