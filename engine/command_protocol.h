#pragma once
// The protocol engine every transfer worker and every browsing connection runs: one
// current job (element 0 of m_aJob), a data thread for its data phase, paced progress
// reports to the main frame, and jobs that cannot run now handed back to the main
// frame's queue. It is driven only by thread messages. The session's control connection
// (its socket, TLS channel, peer address and last error) is the member m_control.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/base_connection.h"
#include "net/command_connection.h"
#include "platform/thread.h"
#include "base/transfer_record.h"

// Transfer states as the engine sets them.

bool ContainsText(const std::string& text, const char* part);
std::string UpperAscii(std::string text);

// What an entry of a folder job takes over from the folder's job: state (queued), folder
// action, panes, the temporary-folder flag, addresses, logins and protocols. The caller
// sets the paths and the server.
void InheritParentJob(CTransferRecord& child, const CTransferRecord& parent);

// The newer-wins test of FOLDER_ACTION_IF_NEWER: whether source is not older than
// destination, to the minute (year, month, day, hour, minute).
bool IsNotOlder(const CTransferRecord& source, const CTransferRecord& destination);

class CCommandProtocol : public CBaseConnectionClass {
public:
    CCommandProtocol();
    ~CCommandProtocol() override;

    bool InitInstance() override;
    // The dispatcher: pending refreshes and "up" requests first, messages re-posted while
    // not ready, handler exceptions caught.
    bool PreTranslateMessage(platform::Message& msg) override;
    int ExitInstance() override;

    // The operations a protocol or a client replaces. Results: 1 success, 0 failure.
    virtual int RunJob();
    virtual bool IsHostRegistered(const std::string&) { return false; }
    virtual int ParseAddress(const std::string& url, std::string& host, std::string& port);
    virtual int OnTransferError();
    virtual int OnPauseTransfer(platform::Message& msg);
    virtual int OnTransferProgress(std::uint64_t bytes);
    virtual int OnDataSocket(SOCKET socket);
    virtual int OnFileOperation(platform::Message&) { return 0; }
    virtual int OnResumeTransfer(std::unique_ptr<CTransferRecordArray> jobs);
    virtual int OnStartTransfer(platform::Message& msg);
    virtual int OnConnectSession(platform::HWND owner);
    virtual int OnRefreshList() { return 0; }
    virtual int OnDirUp() { return 0; }
    virtual int OnMakeDir(platform::Message&) { return 0; }
    virtual int OnDownloadEnd();
    virtual int OnStopWorker();
    virtual int OnConnectionClosed(bool) { return 1; }
    virtual int OnTransferComplete();
    virtual int OnContinueJob() { return 1; }
    virtual int Connect(const std::string&) { return 0; }
    // 0 while the data thread runs past ms; otherwise the pending end of the data phase
    // is handled (OnDownloadEnd's result) or 1.
    virtual int WaitForDataThread(std::uint32_t ms);

    // Writes a command or reply line to the log window under label (m_csLabel when empty).
    bool LogLine(const std::string& text, const std::string& label = {});
    // Hands a record to the main frame's queue (and the transfers list); false for a paused
    // record or without a main frame.
    bool AddToGlobalQueue(CTransferRecord& record);
    // The same for the records of a folder's listing, all in one message; false when none
    // was handed over.
    bool AddAllToGlobalQueue(std::unique_ptr<CTransferRecordArray> records);
    // Ends the job's data socket; a running job then takes the state and is reported.
    bool SetStateAndNotify(std::uint16_t state);
    bool SendToOwner(std::uint32_t message, platform::WPARAM wParam, platform::LPARAM lParam);
    platform::LRESULT SendToFrame(std::uint32_t message, CTransferRecord& record, platform::LPARAM lParam);
    bool IsSameTransfer(const CTransferRecord& record) const;
    void NormaliseProtocols();
    // Ends the thread's loop (WM_QUIT to the own queue).
    void EndThread();
    CTransferRecord* Job() { return m_aJob.IsEmpty() ? nullptr : &m_aJob[0]; }
    const CTransferRecord* Job() const { return m_aJob.IsEmpty() ? nullptr : &m_aJob[0]; }
    // Writes to the current job's transfer log.
    void JobLog(const std::string& text);

    // The control connection: commands and replies, the server's address, TLS.
    CCommandConnection m_control;
    std::string m_csLastLine;
    std::string m_csUser;
    std::string m_csPassword;
    std::string m_csDestinProtocol;
    std::string m_csUrl;
    CTransferRecordArray m_aJob;
    platform::ThreadHandle m_hDataThread;   // empty while no data thread runs
    platform::ThreadId m_dwDataThreadId = 0;
    bool m_bAutoMode = false;
    bool m_bQueuedFolder = false;   // entries of a folder were queued: the next ask spreads them
    // Set while a job taken over from the queue is resumed: the frame already told the
    // Transfers list of its start with the hand-out, and this was the answer.
    bool m_bStartAnnounced = false;
    platform::LRESULT m_nAnnouncedStartAnswer = 0;
    platform::HWND m_hOwnerWnd = 0;
    std::string m_csLabel;
    bool m_bReady = true;
    bool m_bLogToWindow = true;
    platform::ThreadId m_dwOwnThreadId = 0;
    std::string m_csTempDir;   // the application's temporary folder, with a trailing slash

protected:
    // Asks the main frame for the next queued job of the server this worker is connected
    // to (host, port and login) and resumes it on this thread; without one an unattended
    // worker ends. logText goes to the taken job's transfer log. 1 when a job was taken.
    int ContinueWithQueuedJob(const std::string& host, const std::string& port, const char* logText);
    // Starts the data thread for the current job; false when it could not start.
    bool StartDataThread();
    // Runs the current job's data phase on this thread instead, when it cannot wait: a
    // plain download, unlimited in rate, whose server has sent its bytes and closed the
    // data connection within DATA_HERE_WAIT_MS of its start. It ends as the data thread's
    // would, with WM_DOWNLOAD_END. False when the phase goes to a data thread.
    bool RunDataPhaseHere();
    static constexpr std::uint32_t DATA_HERE_WAIT_MS = 2;
    static constexpr std::uint64_t DATA_HERE_MOST_BYTES = 256 * 1024;
    // The last data phase ran on this thread (RunDataPhaseHere); taken by its end.
    bool m_bDataPhaseHere = false;
    // Takes the progress messages waiting in the queue into the current job.
    void HandleWaitingProgress();
    // Closes the sockets that were only shut down while a data thread used them; call
    // once the data thread has ended.
    void CloseDeferredSockets();

private:
    bool Dispatch(platform::Message& msg);
    bool TakePriorityMessage(platform::Message& msg, std::uint32_t wanted);
    void ResumeTransferMessage(platform::Message& msg);

    using Clock = std::chrono::steady_clock;
    Clock::time_point m_ftLastReport;
    Clock::time_point m_reportDue;
    std::uint64_t m_qwLastReported = 0;
    std::vector<SOCKET> m_aSocketsToClose;
};
