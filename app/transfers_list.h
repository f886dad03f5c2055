#pragma once
// The transfers list: every transfer the user started, one row per record, on the
// user-interface thread and without widgets. It turns the workers' notifications
// (relayed by the main frame as WM_TRANSFERS_UPDATE) into a state and a status text per
// row, offers Start, Pause, Delete and Redownload, restarts unfinished transfers when it
// loads, and writes its records back to the Transfers table through the find-result
// thread.
//
// Usage:
//   The main frame creates it at the end of CMainFrame::OnCreate (the database is open,
//   the find-result thread runs): CMainFrame::m_pTransfersList. It registers itself in
//   the window table and becomes the application's m_hwndTransfers, then loads the
//   stored transfers (restarting them unless CVexoApp::m_bResumeTransfersAtStart was
//   cleared before InitInstance). The frame tears it down first in OnDestroy.
//
//     CTransfersList& list = *app.MainFrame()->m_pTransfersList;
//     for (std::size_t i = 0; i < list.GetCount(); ++i)
//         print(list.RowText(i, CTransfersList::COLUMN_NAME), list.StatusText(i), ...);
//     list.Start({0, 2});                 // commands take row indexes
//     every SAVE_INTERVAL_MS: list.OnTimer(CTransfersList::SAVE_TIMER_ID);
//
//   Row i shows Row(i) (element i of m_aTransfers). Call everything on the
//   user-interface thread; keep no reference to a row across a command, since rows move
//   when others are removed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/transfers_text.h"
#include "base/transfer_codes.h"
#include "platform/window_table.h"
#include "base/transfer_record.h"

class CMainFrame;
class CVexoApp;

// A download to a local file that is not complete and has no stored offset (a run killed
// before its first save) goes on from what reached the disk, as long as that is not past
// the file's known size. A stored offset stays what the next run starts from.
void TakeOffsetFromDisk(CTransferRecord& record);


// What a view of the list is told, on the user-interface thread. Structure changes come
// around the change itself (first..last inclusive); changed rows come once per burst of
// events, sorted and unique, with the indexes valid at the time of the call.
class CTransfersListObserver {
public:
    virtual ~CTransfersListObserver() = default;
    virtual void OnRowsAboutToBeInserted(std::size_t /*first*/, std::size_t /*last*/) {}
    virtual void OnRowsInserted(std::size_t /*first*/, std::size_t /*last*/) {}
    virtual void OnRowsAboutToBeRemoved(std::size_t /*first*/, std::size_t /*last*/) {}
    virtual void OnRowsRemoved(std::size_t /*first*/, std::size_t /*last*/) {}
    virtual void OnAboutToReset() {}
    virtual void OnReset() {}
    virtual void OnRowsChanged(const std::vector<std::size_t>& /*rows*/) {}
    // Every transfer event the list was given, with the record as the worker reported it
    // (rows added by the frame come as TRANSFER_EVENT_QUEUED).
    virtual void OnTransferEvent(const CTransferRecord& /*record*/, int /*event*/) {}
};

class CTransfersList : public platform::WindowTarget {
public:
    enum EColumn {
        COLUMN_NAME,
        COLUMN_SIZE,
        COLUMN_STATUS,
        COLUMN_TRANSFERRED,
        COLUMN_SOURCE,
        COLUMN_DESTINATION,
        COLUMN_OPERATION,
        COLUMN_RATE,
        COLUMN_TIME_LEFT,
        COLUMN_COUNT
    };
    static const char* ColumnHeader(int column);

    // The periodic save: the host calls OnTimer(SAVE_TIMER_ID) every SAVE_INTERVAL_MS.
    static constexpr int SAVE_TIMER_ID = 10;
    static constexpr std::uint32_t SAVE_INTERVAL_MS = 1000;

    // Answers the already-exists question for a record: ASK_OVERWRITE, ASK_CANCEL or
    // ASK_SYNCHRONIZE. text is the question, title the dialog's title.
    using AskIfExistsHandler =
        std::function<int(const CTransferRecord& record, const std::string& text, const std::string& title)>;

    // Registers the window and makes it the application's m_hwndTransfers. Loads nothing.
    CTransfersList(CVexoApp& app, CMainFrame& frame);
    // Unregisters the window (and clears m_hwndTransfers when it is still this one).
    ~CTransfersList() override;
    CTransfersList(const CTransfersList&) = delete;
    CTransfersList& operator=(const CTransfersList&) = delete;

    platform::LRESULT WindowProc(platform::Message& msg) override;

    // Observers are told of every change until they are removed; the list does not own them.
    void AddObserver(CTransfersListObserver* observer);
    void RemoveObserver(CTransfersListObserver* observer);
    // Tells the observers of the rows changed since the last call (the list posts itself
    // a message for it after the first change of a burst).
    void FlushChanges();
    // The message the list posts itself to flush its changes.
    static constexpr std::uint32_t WM_TRANSFERS_FLUSH_CHANGES = platform::WM_USER + 171;

    // Rows.
    std::size_t GetCount() const { return m_aTransfers.GetSize(); }
    const CTransferRecord& Row(std::size_t row) const { return m_aTransfers[row]; }
    const CTransferRecordArray& Transfers() const { return m_aTransfers; }
    const std::string& StatusText(std::size_t row) const { return m_aRows[row].csStatus; }
    // The text of a cell as the list shows it (control characters in names escaped); empty
    // for a row or column out of range.
    std::string RowText(std::size_t row, int column) const;

    // The rule that makes a newly added transfer one already listed: the first row of
    // the same file (name and size) to the same place, or of a peer download with the
    // same extension block; -1 when none. Extension blocks of both records are cut to 41
    // characters on the way. Applied once, when a transfer is added.
    int FindTransfer(CTransferRecord& record);
    // The row of the record: the row of its key (nKey) when it has one (-1 when that row
    // is gone); a record without a key is a transfer being added, found by FindTransfer.
    int FindRow(CTransferRecord& record);
    // The row of a transfer's key, -1 when none.
    int RowOfKey(std::int64_t key) const;
    // 1 when a row shows the record afterwards (stored in the table when new, which gives
    // the record its nKey), 0 for folders and group members. Sets the record's state to 3
    // unless it is 1, 4 or 5.
    int AddTransfer(CTransferRecord& record);
    // Why the row's transfer last failed ("" when it did not).
    const std::string& FailureReason(std::size_t row) const { return m_aTransfers[row].m_csStatusText; }
    // Asks the main frame to start the row's record (state 6). direct: start now;
    // otherwise only when the frame still has it queued (a dropped request changes nothing).
    void StartTransfer(std::size_t row, bool direct);
    // Takes the row out of the frame's queue, stops its worker, deletes it from the table
    // and from the list.
    void RemoveTransfer(std::size_t row);
    // Posts a copy of the rows (and of the frame's queued folders) to the find-result
    // thread, which writes them over their stored rows. False when it could not be posted.
    bool SaveTransfers();
    // Writes only the rows changed since the last save (their offsets and states); the
    // periodic timer does this every second, and the whole list every SAVE_EVERY_TICKS.
    bool SaveChangedTransfers();
    static constexpr int SAVE_EVERY_TICKS = 10;
    // Reads the Transfers table again: folders go to the frame's queue, the rest become
    // rows; with startAgain every row neither paused, complete nor failed is started again.
    void LoadTransfers(bool startAgain = true);
    // A worker's notification for the record; the result of WM_TRANSFERS_UPDATE.
    platform::LRESULT OnTransferEvent(CTransferRecord& record, int event);
    // The state of the row that stands for the record, -1 when none.
    int GetState(CTransferRecord& record);

    // ASK_NOT_THERE when no name in paneNames equals the record's file name (exact case);
    // otherwise the handler's answer (ASK_OVERWRITE without a handler).
    int AskIfExists(const std::vector<std::string>& paneNames, const CTransferRecord& record) const;
    void SetAskIfExistsHandler(AskIfExistsHandler handler) { m_askIfExists = std::move(handler); }
    bool HasAskIfExistsHandler() const { return static_cast<bool>(m_askIfExists); }

    // Commands on row indexes (indexes out of range are ignored).
    void Start(const std::vector<std::size_t>& rows);
    void Pause(const std::vector<std::size_t>& rows);
    // Under "TransfersQueueMutex" then "UPDATE"; an emptied list empties the frame's queue
    // too; then SaveTransfers.
    void Delete(const std::vector<std::size_t>& rows);
    void Redownload(const std::vector<std::size_t>& rows);
    void RemoveAll();

    void OnTimer(int timerId);
    // Loading starts at most START_BATCH unfinished rows at once, so that thousands of
    // them do not hold the user-interface thread; the host calls this while it returns
    // true (the save timer calls it too). Rows deleted or started meanwhile are skipped.
    bool StartWaiting();
    bool HasWaitingStarts() const { return !m_aWaitingStarts.empty(); }
    static constexpr std::size_t START_BATCH = 100;
    // The end of the list: the last save is written before this returns, then the workers
    // of running rows are told to quit and waited for (2000 ms each). Called by the frame
    // before it stops the find-result thread; later calls do nothing.
    void OnDestroy();

    platform::HWND m_hWnd = 0;

private:
    // What a row shows beside its record.
    struct CRowTexts {
        std::string csStatus;
        std::string csSource;
        std::string csDestination;
        std::string csRate;
        std::string csTimeLeft;
    };

    // What an event's handler leaves to OnTransferEvent: go on with the common tail,
    // answer 1 at once, or answer 0 (the event was out of date).
    enum class EEventOutcome { Continue, Done, Ignored };
    struct CEventRow {
        int nEvent;
        EEventOutcome (CTransfersList::*handler)(std::size_t row, CTransferRecord& record);
    };
    static const CEventRow* FindEventRow(int event);
    EEventOutcome OnPaused(std::size_t row, CTransferRecord& record);
    EEventOutcome OnQueued(std::size_t row, CTransferRecord& record);
    EEventOutcome OnNextSource(std::size_t row, CTransferRecord& record);
    EEventOutcome OnSourceConnected(std::size_t row, CTransferRecord& record);
    EEventOutcome OnOutOfSources(std::size_t row, CTransferRecord& record);
    EEventOutcome OnFailed(std::size_t row, CTransferRecord& record);
    EEventOutcome OnDataStart(std::size_t row, CTransferRecord& record);
    EEventOutcome OnComplete(std::size_t row, CTransferRecord& record);
    EEventOutcome OnProgress(std::size_t row, CTransferRecord& record);
    bool OutOfDate(std::size_t row, CTransferRecord& record);

    void MarkChanged(std::size_t row);
    void NotifyEvent(const CTransferRecord& record, int event);

    bool RowExists(std::size_t row) const { return row < m_aTransfers.GetSize(); }
    void RebuildKeyIndex();
    void AppendRow(const CTransferRecord& record);
    void EraseRow(std::size_t row);
    void SetStatus(std::size_t row, const std::string& text)
    {
        m_aRows[row].csStatus = text;
        MarkChanged(row);
    }
    // Row copy becomes the record, the row's display texts stay.
    void TakeFullCopy(std::size_t row, const CTransferRecord& record);
    // Shows the record's state and makes every state but 1, 4 and 5 queued (AddTransfer's end).
    void ShowAdded(std::size_t row, CTransferRecord& record);
    void StopWorker(const CTransferRecord& record);
    bool SaveTransfersWaiting(bool waitUntilWritten);
    std::vector<std::size_t> ValidRowsDescending(const std::vector<std::size_t>& rows) const;

    CVexoApp& m_app;
    CMainFrame& m_frame;
    CTransferRecordArray m_aTransfers;
    std::vector<CRowTexts> m_aRows;   // same count and order as m_aTransfers
    AskIfExistsHandler m_askIfExists;
    // Unfinished rows loaded but not started yet, oldest first.
    std::vector<CTransferRecord> m_aWaitingStarts;
    bool m_bDestroyed = false;
    std::vector<CTransfersListObserver*> m_observers;
    std::vector<std::size_t> m_changedRows;   // unsorted, may repeat until flushed
    std::unordered_map<std::int64_t, std::size_t> m_rowOfKey;   // nKey -> row
    std::unordered_set<std::int64_t> m_unsavedKeys;               // rows changed since the last save
    int m_nSaveTicks = 0;
    bool m_bFlushPosted = false;
};
