/*
 * Exercises CMainFrame's message handling, with fakes standing in for the transfers list, the
 * explorer panes and the worker threads. The fixture builds a CVexoApp inside a temporary folder.
 * It then points the app's transfers window at a FakeTransfersList and swaps the frame's worker
 * factory for FakeWorkers, so each worker the frame starts is a RecordingThread that captures what
 * is posted to it. Tests drive the frame in two ways: by calling WindowProc directly on the UI
 * thread, or by sending from other threads while PumpUntil serves those sends. The checks cover
 * worker slots and the pending queue, handing out queued work, give-backs after refusals, resume
 * routing, event routing to list and panes, ordering under concurrent senders, the peer search and
 * closing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include "app/app_host.h"
#include "app/main_frame.h"
#include "app/peer_search.h"
#include "gnutella/host_cache_file.h"
#include "app/vexo_app.h"
#include "app/worker_factory.h"
#include "net/base_connection.h"
#include "net/messages.h"
#include "platform/thread.h"
#include "platform/window_table.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;
using platform::HWND;
using platform::LRESULT;
using platform::Message;

namespace {

constexpr const char* SERVER = "ftp.example.org";
// Ends in a separator and serves as both the real and the temporary destination, so the
// temporary-folder test can tell when csDownloadTo was rewritten back to it, and log checks can
// append ". TIME=" directly.
constexpr const char* DOWNLOADS = "/home/anna/Downloads/";

// Passes the record's address, which the receiver reads back with reinterpret_cast. The record
// must outlive the call, so every use is a synchronous WindowProc or SendMessage, never a post.
platform::WPARAM Param(CTransferRecord& record) { return reinterpret_cast<platform::WPARAM>(&record); }

// The default server is the one AskForWork asks about, so a record made for any other server never
// matches a worker's criteria. The source login set here is the one the criteria carry.
CTransferRecord FtpDownload(const std::string& name, const std::string& server = SERVER)
{
    CTransferRecord record;
    record.csFileName = name;
    record.csProtocol = "FTP";
    record.csDestinProtocol = "FILE";
    record.csHostAddress = server;
    record.csHostPort = "21";
    record.csUserSource = "anna";
    record.csPasswordSource = "secret";
    record.csFullFromAddress = "ftp://" + server + "/pub/" + name;
    record.csRealDownloadTo = DOWNLOADS;
    record.csDownloadTo = DOWNLOADS;
    return record;
}

// Something a window or a thread was given: the message and the records it carried.
struct Received {
    std::uint32_t message = 0;
    platform::WPARAM wParam = 0;
    platform::LPARAM lParam = 0;
    // Copies taken on receipt, because the pointer in wParam refers to the sender's record and is
    // only valid during the call.
    std::vector<CTransferRecord> records;
};

// Stands in for the transfers list: keeps what it is sent and answers the state of a row
// from a table by file name (-1, no row, for names not in it).
class FakeTransfersList : public platform::WindowTarget {
public:
    // A distinct non-zero value, so a test can tell when the frame returned the list's answer to
    // an update rather than a 0 of its own.
    static constexpr LRESULT UPDATE_ANSWER = 7;

    // Registering gives this object an hwnd the fixture can store in app->m_hwndTransfers. The
    // destructor unregisters it, so the handle no longer resolves once the fake is gone.
    FakeTransfersList() : hwnd(platform::RegisterWindow(this)) {}
    ~FakeTransfersList() override { platform::UnregisterWindow(hwnd); }

    LRESULT WindowProc(Message& msg) override
    {
        Received got{msg.message, msg.wParam, msg.lParam, {}};
        // These three messages carry a CTransferRecord pointer in wParam. Other messages, such as
        // save-or-load, carry a plain flag there, which must not be dereferenced.
        bool carriesRecord = msg.message == WM_TRANSFERS_ADD || msg.message == WM_TRANSFERS_UPDATE ||
                             msg.message == WM_TRANSFERS_GET_STATE;
        if (carriesRecord)
            got.records.push_back(*reinterpret_cast<CTransferRecord*>(msg.wParam));
        received.push_back(got);
        switch (msg.message) {
        case WM_TRANSFERS_UPDATE:
            return UPDATE_ANSWER;
        case WM_TRANSFERS_GET_STATE: {
            // The row state comes from the states table by file name. Names not in the table
            // answer -1, which the tests use to mean there is no row.
            auto it = states.find(got.records[0].csFileName);
            return it == states.end() ? -1 : it->second;
        }
        case WM_TRANSFERS_SAVE_OR_LOAD:
            // Echoing 40 plus the flag lets the save-or-load test see both that the flag reached
            // the list and that the list's answer came back. For example, flag 1 answers 41.
            return 40 + static_cast<LRESULT>(msg.wParam);
        default:
            return 0;
        }
    }

    // The event codes of the updates for one file, in arrival order.
    std::vector<platform::LPARAM> Codes(const std::string& name) const
    {
        // Keeps only WM_TRANSFERS_UPDATE messages for the named file, whose lParam is the event
        // code. Because received is appended in WindowProc order, the result is the order in which
        // the frame sent the codes.
        std::vector<platform::LPARAM> codes;
        for (const Received& got : received)
            if (got.message == WM_TRANSFERS_UPDATE && got.records[0].csFileName == name)
                codes.push_back(got.lParam);
        return codes;
    }

    HWND hwnd;
    std::map<std::string, LRESULT> states;
    std::vector<Received> received;
};

// Stands in for an explorer pane: keeps the events it is sent and the resume requests
// posted to it (the record is the payload).
class FakePane : public platform::WindowTarget {
public:
    FakePane() : hwnd(platform::RegisterWindow(this)) {}
    ~FakePane() override { platform::UnregisterWindow(hwnd); }

    LRESULT WindowProc(Message& msg) override
    {
        Received got{msg.message, msg.wParam, msg.lParam, {}};
        // Transfer events carry the record by address in wParam. Resume requests instead carry an
        // owned record as the message payload, read with PayloadAs.
        if (msg.message == WM_TRANSFER_EVENT)
            got.records.push_back(*reinterpret_cast<CTransferRecord*>(msg.wParam));
        else if (auto* record = msg.PayloadAs<CTransferRecord>())
            got.records.push_back(*record);
        received.push_back(got);
        return 0;
    }

    HWND hwnd;
    std::vector<Received> received;
};

// A thread that keeps every message posted to it (pings aside) until WM_QUIT.
class RecordingThread {
public:
    RecordingThread()
    {
        // The loop runs until GetMessage returns false. Ping messages are skipped so counts seen
        // by WaitFor include only real jobs. Records are copied out of any CTransferRecordArray
        // payload, and each arrival is stored under the mutex and signalled, so WaitFor on the
        // test thread wakes.
        thread = platform::StartThread([this] {
            Message msg;
            while (platform::GetMessage(msg)) {
                if (msg.message == WM_WORKER_PING)
                    continue;
                Received got{msg.message, msg.wParam, msg.lParam, {}};
                if (auto* array = msg.PayloadAs<CTransferRecordArray>())
                    got.records.assign(array->begin(), array->end());
                std::lock_guard lock(m_mutex);
                m_received.push_back(std::move(got));
                m_arrived.notify_all();
            }
            return 0;
        });
    }
    ~RecordingThread() { End(); }

    void End()
    {
        // Posts WM_QUIT and joins, so the thread stops before the mutex and vectors it uses
        // through this are destroyed. The destructor calls it for the same reason.
        platform::PostThreadMessage(thread.id, platform::WM_QUIT);
        thread.handle.Wait(platform::INFINITE);
    }

    // Waits at most ten seconds, then returns a copy of everything received so far, even if fewer
    // than count arrived. Callers therefore check the size themselves.
    std::vector<Received> WaitFor(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        m_arrived.wait_for(lock, std::chrono::seconds(10), [&] { return m_received.size() >= count; });
        return m_received;
    }

    // The id is what the tests compare with app->m_workerSlots and pass as the asking thread's id.
    platform::StartedThread thread;

private:
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<Received> m_received;
};

// The frame's worker factory for tests: every worker is a recording thread.
class FakeWorkers {
public:
    struct Worker {
        EWorkerKind kind;
        HWND mainWindow;
        std::unique_ptr<RecordingThread> thread;
    };

    // Each call of the returned factory records the worker kind and main window it was given and
    // starts a new RecordingThread. With failStart set, it returns a default StartedThread,
    // standing for a worker that could not start. The lambda captures this, so the fixture must
    // keep FakeWorkers alive while the frame holds the factory.
    CWorkerFactory Factory()
    {
        return [this](EWorkerKind kind, HWND mainWindow) {
            if (failStart)
                return platform::StartedThread{};
            // The thread is held in a unique_ptr so its address stays fixed while the vector
            // grows. The frame receives a copy of the thread's id and handle.
            workers.push_back({kind, mainWindow, std::make_unique<RecordingThread>()});
            return workers.back().thread->thread;
        };
    }

    // The one record of the WM_START_TRANSFER worker i was given, or an empty name.
    std::string StartedWith(std::size_t i)
    {
        // Expects exactly one WM_START_TRANSFER carrying exactly one record. Any extra message,
        // wrong message or wrong record count yields an empty name, so the comparison fails.
        std::vector<Received> got = workers.at(i).thread->WaitFor(1);
        if (got.size() != 1 || got[0].message != WM_START_TRANSFER || got[0].records.size() != 1)
            return {};
        return got[0].records[0].csFileName;
    }

    bool failStart = false;
    std::vector<Worker> workers;
};

// Adds one to the caller's counter when destroyed. This shows whether the frame freed the record
// handed to it as a payload (count 1) or passed it on (count 0). The counter must outlive the
// record.
class CountedRecord : public CTransferRecord {
public:
    explicit CountedRecord(const CTransferRecord& record, int& deleted) : CTransferRecord(record), m_deleted(deleted) {}
    ~CountedRecord() override { ++m_deleted; }

private:
    int& m_deleted;
};

class MainFrameTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Marks the test thread as the UI thread and clears any quit request left by an earlier
        // test's close.
        platform::SetUiThread();
        platform::ResetQuit();
        // Saved so TearDown can restore the working directory whatever the app changed it to.
        originalFolder = fs::current_path().string();
        // Both the app's data folder and its registry live in the temporary folder, so each test
        // starts with fresh settings and an empty log folder.
        app = std::make_unique<CVexoApp>(folder / "korvalo", platform::Registry(folder / "registry"));
        ASSERT_TRUE(app->InitInstance(host));
        frame = app->MainFrame();
        // Set after InitInstance so these overrides replace whatever initialisation installed:
        // list messages go to the fake, and new workers come from FakeWorkers.
        app->m_hwndTransfers = list.hwnd;
        frame->m_workerFactory = workers.Factory();
    }

    void TearDown() override
    {
        // Destroying the RecordingThreads posts WM_QUIT to each and joins it before ExitInstance
        // runs. ExitInstance runs only if SetUp managed to create the app.
        workers.workers.clear();
        if (app)
            app->ExitInstance(0);
        app.reset();
        fs::current_path(originalFolder);
        platform::ResetQuit();
    }

    // Calls WindowProc on this thread. The record is passed by address, so changes the frame makes
    // to it, such as nTransfersState, are visible to the caller afterwards.
    LRESULT Send(std::uint32_t message, CTransferRecord& record, platform::LPARAM lParam = 0)
    {
        Message msg;
        msg.message = message;
        msg.wParam = Param(record);
        msg.lParam = lParam;
        return frame->WindowProc(msg);
    }

    // The record goes to the frame as an owned payload, and lParam carries the direct flag. The
    // frame therefore decides whether to free the record, keep it, or pass it on.
    LRESULT Resume(std::unique_ptr<CTransferRecord> record, bool direct)
    {
        Message msg;
        msg.message = WM_RESUME_REQUEST;
        msg.lParam = direct;
        msg.payload = std::move(record);
        return frame->WindowProc(msg);
    }

    // Sends WM_GET_QUEUED_TRANSFER for the test server; the name handed out, or "".
    std::string AskForWork(const std::string& user = "anna", const std::string& password = "secret",
                           bool spread = false, platform::ThreadId asker = 0, const std::string& takeOverLog = "")
    {
        // lParam carries the asking thread's id; 0 means no particular worker. The payload carries
        // the server, port and login, plus the spread flag and the take-over log line.
        Message msg;
        msg.message = WM_GET_QUEUED_TRANSFER;
        msg.lParam = static_cast<platform::LPARAM>(asker);
        auto criteria = std::make_unique<CServerCriteria>(SERVER, "21", user, password);
        criteria->m_bSpread = spread;
        criteria->m_csTakeOverLog = takeOverLog;
        msg.payload = std::move(criteria);
        LRESULT result = frame->WindowProc(msg);
        auto* reply = msg.ReplyAs<CTransferRecordArray>();
        // The result is expected to be 1 exactly when a reply array is present, and that array is
        // expected to hold one record. No reply means nothing matched, and yields "".
        EXPECT_EQ(result, reply ? 1 : 0);
        if (!reply)
            return {};
        EXPECT_EQ(reply->GetSize(), 1u);
        return reply->IsEmpty() ? std::string() : (*reply)[0].csFileName;
    }

    std::vector<std::string> QueuedNames() const
    {
        std::vector<std::string> names;
        // Names are listed in m_pendingQueue order, so tests can check both which entries remain
        // and their order.
        for (const CTransferRecord& entry : frame->m_pendingQueue)
            names.push_back(entry.csFileName);
        return names;
    }

    std::string TransferLog(const std::string& name) const
    {
        // Each transfer has its own log, named after its file, in the app's logs folder.
        return testsupport::ReadWholeFile(app->m_csLogsDir + name + ".log");
    }

    // Serves sends from other threads until done() holds (or ten seconds passed).
    static void PumpUntil(const std::function<bool()>& done)
    {
        // Sends from other threads are served only when the UI thread dispatches them. Without
        // this loop those threads would block and the test would stall until their timeouts. The
        // final dispatch serves any send that arrived after done() became true.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            platform::WaitForUiWork(10);
            platform::DispatchPendingSends();
        }
        platform::DispatchPendingSends();
    }

    // Declaration order matters for destruction. The temporary folder outlives the app, and the
    // list and worker fakes outlive the frame that points at them. The frame pointer is owned by
    // app.
    testsupport::TempFolder folder;
    std::string originalFolder;
    CAppHost host;
    FakeTransfersList list;
    FakeWorkers workers;
    std::unique_ptr<CVexoApp> app;
    CMainFrame* frame = nullptr;
};

}  // namespace

TEST_F(MainFrameTest, ElevenTransfersStartTenWorkersAndTheEleventhWaitsForAFreedSlot)
{
    // Each direct resume either starts a worker and answers 1, or finds no free slot and answers
    // 0. With ten slots, file0 to file9 start and file10 is queued.
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(Resume(std::make_unique<CTransferRecord>(FtpDownload("file" + std::to_string(i))), true),
                  i < 10 ? 1 : 0)
            << i;

    ASSERT_EQ(workers.workers.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(workers.workers[i].kind, EWorkerKind::FtpClient);
        EXPECT_EQ(workers.workers[i].mainWindow, frame->m_hWnd);
        EXPECT_EQ(workers.StartedWith(i), "file" + std::to_string(i));
        // Worker i is expected to occupy slot i, which shows the slots are taken in order.
        EXPECT_EQ(app->m_workerSlots[static_cast<int>(i)].nThreadId, workers.workers[i].thread->thread.id);
    }
    ASSERT_EQ(QueuedNames(), std::vector<std::string>{"file10"});
    // The queued entry is expected to carry state 3, and the list to hear a single QUEUED event
    // for it, with no ADD.
    EXPECT_EQ(frame->m_pendingQueue[0].nTransfersState, 3);
    EXPECT_NE(TransferLog("file10").find(std::string("Add to queue for destination: ") + DOWNLOADS + ". TIME="),
              std::string::npos);
    EXPECT_EQ(list.Codes("file10"), std::vector<platform::LPARAM>{TRANSFER_EVENT_QUEUED});

    // A worker done with its file on the same server asks from its own thread for more work.
    std::string handedOut;
    // Runs on another thread, as a real worker does, so the frame is reached through
    // SendMessageTimeout. PumpUntil serves that send on the UI thread until the asker ends.
    platform::StartedThread asker = platform::StartThread([&, window = frame->m_hWnd] {
        Message msg;
        msg.message = WM_GET_QUEUED_TRANSFER;
        msg.lParam = platform::CurrentThreadId();
        msg.payload = std::make_unique<CServerCriteria>(SERVER, "21", "anna", "secret");
        if (platform::SendMessageTimeout(window, msg, NOTIFY_TIMEOUT_MS) && msg.ReplyAs<CTransferRecordArray>())
            handedOut = (*msg.ReplyAs<CTransferRecordArray>())[0].csFileName;
        return 0;
    });
    PumpUntil([&] { return asker.handle.HasEnded(); });
    EXPECT_EQ(handedOut, "file10");

    // Another worker ends instead; the next queued start takes its slot.
    workers.workers[3].thread->End();
    platform::ThreadId endedId = workers.workers[3].thread->thread.id;
    std::atomic<LRESULT> next = 99;
    platform::StartedThread finisher = platform::StartThread([&, window = frame->m_hWnd] {
        // WM_START_NEXT_QUEUED is sent from another thread, as a worker ending would send it. The
        // test expects answer 0, a new worker for file10 in slot 3, and an empty queue.
        next = platform::SendMessage(window, WM_START_NEXT_QUEUED);
        return 0;
    });
    PumpUntil([&] { return finisher.handle.HasEnded(); });
    EXPECT_EQ(next, 0);
    ASSERT_EQ(workers.workers.size(), 11u);
    EXPECT_EQ(workers.StartedWith(10), "file10");
    EXPECT_EQ(app->m_workerSlots[3].nThreadId, workers.workers[10].thread->thread.id);
    EXPECT_NE(app->m_workerSlots[3].nThreadId, endedId);
    EXPECT_TRUE(frame->m_pendingQueue.IsEmpty());
    Message again;
    again.message = WM_START_NEXT_QUEUED;
    // A second request with nothing queued answers -1.
    EXPECT_EQ(frame->WindowProc(again), -1) << "nothing left to start";
}

TEST_F(MainFrameTest, AWorkerThatQueuedAFolderSharesItsFilesWithFurtherWorkersUpToTheServersLimit)
{
    // Worked numbers: f0 to f4 are queued with the folder worker already running, and f4 is handed
    // to the asker. With no limit, the other four files get helpers. A limit of 3 per server
    // allows the folder worker plus 2 helpers, and a limit of 1 allows none. Seven busy workers
    // elsewhere plus the folder worker leave 10 - 8 = 2 slots. Without spread, no helper starts.
    struct Case {
        const char* what;
        int perServer;
        bool spread;
        int busyElsewhere;   // workers already running against another server
        std::size_t helpers;
    } cases[] = {
        {"no limit: a worker for each file left, within the free slots", 0, true, 0, 4},
        {"the connections per server bound them", 3, true, 0, 2},
        {"one connection per server: the asking worker alone", 1, true, 0, 0},
        {"ten workers at most in all", 0, true, 7, 2},
        {"a worker not coming from a folder listing takes one file only", 0, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set per case, before anything starts, so the limit applies to the folder worker and its
        // helpers.
        frame->Scheduler().SetConnectionsPerServer(c.perServer);
        // The folder's worker, started by the scheduler, then the workers busy elsewhere.
        ASSERT_EQ(Resume(std::make_unique<CTransferRecord>(FtpDownload("folder")), true), 1);
        for (int i = 0; i < c.busyElsewhere; ++i)
            ASSERT_EQ(Resume(std::make_unique<CTransferRecord>(FtpDownload("busy" + std::to_string(i), "ftp.other.org")),
                             true),
                      1);
        const std::size_t before = workers.workers.size();
        std::vector<std::string> files;
        for (int i = 0; i < 5; ++i) {
            CTransferRecord record = FtpDownload("f" + std::to_string(i));
            // Distinct keys keep the five records apart as separate transfers.
            record.nKey = 100 + i;
            Send(WM_QUEUE_TRANSFER, record, 0);
            files.push_back(record.csFileName);
        }
        CTransferRecord elsewhere = FtpDownload("elsewhere", "ftp.other.org");
        // Queued for another server, so it must never be handed out or spread to helpers here.
        Send(WM_QUEUE_TRANSFER, elsewhere, 0);

        const std::string handedOut = AskForWork("anna", "secret", c.spread);
        // Expected to be the last queued file that matches.
        EXPECT_EQ(handedOut, "f4");
        ASSERT_EQ(workers.workers.size() - before, c.helpers);
        // Each file goes to one worker: the asking one's stays queued until it dequeues it.
        std::vector<std::string> taken;
        for (std::size_t i = before; i < workers.workers.size(); ++i) {
            taken.push_back(workers.StartedWith(i));
            EXPECT_EQ(workers.workers[i].kind, EWorkerKind::FtpClient);
        }
        std::vector<std::string> left = QueuedNames();
        EXPECT_NE(std::find(left.begin(), left.end(), "elsewhere"), left.end());
        EXPECT_NE(std::find(left.begin(), left.end(), handedOut), left.end());
        EXPECT_EQ(std::find(taken.begin(), taken.end(), handedOut), taken.end());
        // Each of the five files is either still queued or taken by exactly one helper, and
        // "elsewhere" is still queued: 5 + 1 entries in all.
        EXPECT_EQ(left.size() + taken.size(), files.size() + 1);
        for (const std::string& name : taken)
            EXPECT_EQ(std::find(left.begin(), left.end(), name), left.end()) << name;

        // Resets between cases. The workers vector is not cleared, which is why each case measures
        // from before rather than from zero.
        for (auto& worker : workers.workers)
            worker.thread->End();
        frame->m_pendingQueue.RemoveAll();
    }
}

TEST_F(MainFrameTest, AFurtherWorkerRefusedForTooManyConnectionsGivesItsFileBackToTheWorkersStillRunning)
{
    // One direct resume starts the folder's worker. Its thread id then serves as the asker, so
    // helpers are spread on its behalf.
    ASSERT_EQ(Resume(std::make_unique<CTransferRecord>(FtpDownload("folder")), true), 1);
    const platform::ThreadId folderWorker = workers.workers[0].thread->thread.id;
    std::vector<CTransferRecord> files;
    for (int i = 0; i < 3; ++i) {
        files.push_back(FtpDownload("f" + std::to_string(i)));
        files.back().nKey = 100 + i;
        Send(WM_QUEUE_TRANSFER, files.back(), 0);
    }
    // Three files queued, f2 handed to the folder worker, and two helpers started for f0 and f1.
    // Helper 1's file becomes the refused one.
    EXPECT_EQ(AskForWork("anna", "secret", true, folderWorker), "f2");
    ASSERT_EQ(workers.workers.size(), 3u);
    const std::string refusedName = workers.StartedWith(1);
    CTransferRecord refused = *std::find_if(files.begin(), files.end(),
                                            [&](const CTransferRecord& f) { return f.csFileName == refusedName; });
    // Stands for the server's 421 refusal as the worker would report it in the record's status
    // text.
    refused.m_csStatusText = "421 Too many connections (2) from this IP";
    const platform::ThreadId refusedWorker = workers.workers[1].thread->thread.id;

    // Giving the file back with the refusing worker's id answers 1. The file must be queued again,
    // with its log naming the refusal and no FAILED event reaching the list.
    EXPECT_EQ(Send(WM_GIVE_BACK_TRANSFER, refused, static_cast<platform::LPARAM>(refusedWorker)), 1);
    EXPECT_NE(TransferLog(refusedName).find("The server refused another connection (421 Too many connections"),
              std::string::npos);
    std::vector<std::string> queued = QueuedNames();
    ASSERT_NE(std::find(queued.begin(), queued.end(), refusedName), queued.end());
    const std::vector<platform::LPARAM> codes = list.Codes(refusedName);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), TRANSFER_EVENT_FAILED), 0);

    // Its worker ends: its slot starts nothing for the full server, and a subfolder's
    // listing spreads no further workers there either.
    workers.workers[1].thread->End();
    Message ended;
    ended.message = WM_START_NEXT_QUEUED;
    frame->WindowProc(ended);
    CTransferRecord more = FtpDownload("sub-f");
    more.nKey = 200;
    Send(WM_QUEUE_TRANSFER, more, 0);
    EXPECT_EQ(AskForWork("anna", "secret", true, workers.workers[2].thread->thread.id), "sub-f");
    EXPECT_EQ(workers.workers.size(), 3u);

    // The folder's worker takes the file given back once done with its own.
    Send(WM_DEQUEUE_TRANSFER, files[2]);
    Send(WM_DEQUEUE_TRANSFER, more);
    EXPECT_EQ(AskForWork("anna", "secret", false, folderWorker), refusedName);

    // With no other worker left on the server (its last connection may still be closing
    // there) the file is queued again a few times, then the refusal is its failure.
    workers.workers[0].thread->End();
    workers.workers[2].thread->End();
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Each round first dequeues the entry, as the worker taking it would, then reports a fresh
        // refusal.
        Send(WM_DEQUEUE_TRANSFER, refused);
        refused.m_csStatusText = "421 Too many connections (2) from this IP";
        EXPECT_EQ(Send(WM_GIVE_BACK_TRANSFER, refused, static_cast<platform::LPARAM>(refusedWorker)), 1) << attempt;
        queued = QueuedNames();
        EXPECT_NE(std::find(queued.begin(), queued.end(), refusedName), queued.end()) << attempt;
    }
    EXPECT_NE(TransferLog(refusedName).find("once its last connection has closed"), std::string::npos);
    Send(WM_DEQUEUE_TRANSFER, refused);
    refused.m_csStatusText = "421 Too many connections (2) from this IP";
    EXPECT_EQ(Send(WM_GIVE_BACK_TRANSFER, refused, static_cast<platform::LPARAM>(refusedWorker)), 0);
}

TEST_F(MainFrameTest, StartTransferWorkerPicksTheWorkerByProtocolsAndStartsNothingElse)
{
    // The table implies this rule: the source protocol picks the worker unless the source is FILE,
    // in which case the destination picks it. So FTP to SFTP gets an FTP worker, while FILE to
    // SFTP gets an SFTP worker. Matching is case-sensitive, so "file" picks nothing, and a
    // GNUTELLA source starts no worker here.
    struct Case {
        const char* source;
        const char* destination;
        std::optional<EWorkerKind> kind;
    } cases[] = {
        {"FTP", "FILE", EWorkerKind::FtpClient},
        {"FILE", "FTPS", EWorkerKind::FtpClient},
        {"FTPS", "FTP", EWorkerKind::FtpClient},
        {"FILE", "FILE", EWorkerKind::FileClient},
        {"HTTP", "FILE", EWorkerKind::HttpClient},
        {"SFTP", "FILE", EWorkerKind::SftpClient},
        {"FILE", "SFTP", EWorkerKind::SftpClient},
        {"SFTP", "FTP", EWorkerKind::SftpClient},
        {"FTP", "SFTP", EWorkerKind::FtpClient},
        {"GNUTELLA", "FILE", std::nullopt},
        {"file", "FILE", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " -> " + c.destination);
        workers.workers.clear();
        CTransferRecord record = FtpDownload("job.bin");
        record.csProtocol = c.source;
        record.csDestinProtocol = c.destination;
        EXPECT_EQ(WorkerKindFor(record), c.kind);
        // Answers 1 whether or not a worker started, so the worker count is what shows the
        // outcome.
        EXPECT_EQ(frame->StartTransferWorker(record), 1);
        ASSERT_EQ(workers.workers.size(), c.kind ? 1u : 0u);
        if (c.kind) {
            EXPECT_EQ(workers.workers[0].kind, *c.kind);
            EXPECT_EQ(workers.StartedWith(0), "job.bin");
        }
    }
    workers.workers.clear();

    // A worker that cannot start, or no factory at all: handled, nothing queued, slot free.
    CTransferRecord record = FtpDownload("unstarted.bin");
    // A failed start and a missing factory are both expected to answer 1, queue nothing and leave
    // slot 0 without a thread.
    workers.failStart = true;
    EXPECT_EQ(frame->StartTransferWorker(record), 1);
    frame->m_workerFactory = nullptr;
    EXPECT_EQ(frame->StartTransferWorker(record), 1);
    EXPECT_TRUE(frame->m_pendingQueue.IsEmpty());
    EXPECT_FALSE(app->m_workerSlots[0].hThread);

    // A worker that ended before its job was posted: the job is dropped, the slot comes back.
    frame->m_workerFactory = [](EWorkerKind, HWND) {
        platform::StartedThread gone = platform::StartThread([] { return 0; });
        gone.handle.Wait(platform::INFINITE);
        return gone;
    };
    EXPECT_EQ(frame->StartTransferWorker(record), 1);
    EXPECT_TRUE(app->m_workerSlots[0].hThread);
    EXPECT_EQ(app->FindFreeWorkerSlot(), 0);
}

TEST_F(MainFrameTest, QueueingTellsTheTransfersListAndKeepsOneEntryPerTransfer)
{
    CTransferRecord first = FtpDownload("a.bin");
    // Starts in state 2, so the test can show that queuing changes the sender's own record to 3.
    first.nTransfersState = 2;
    // With lParam 1 the list first gets WM_TRANSFERS_ADD, then one CHANGED update.
    EXPECT_EQ(Send(WM_QUEUE_TRANSFER, first, 1), 0);
    EXPECT_EQ(first.nTransfersState, 3) << "the sender's record is marked queued";
    ASSERT_GE(list.received.size(), 2u);
    EXPECT_EQ(list.received[0].message, WM_TRANSFERS_ADD);
    EXPECT_EQ(list.Codes("a.bin"), std::vector<platform::LPARAM>{TRANSFER_EVENT_CHANGED});

    // Queued again without a new row: still one entry, reported as queued.
    list.received.clear();
    // Queuing the same transfer again with lParam 0 replaces the entry rather than adding one. The
    // list gets only a QUEUED update, and the log records the old entry's removal.
    EXPECT_EQ(Send(WM_QUEUE_TRANSFER, first, 0), 0);
    EXPECT_EQ(QueuedNames(), std::vector<std::string>{"a.bin"});
    ASSERT_EQ(list.received.size(), 1u);
    EXPECT_EQ(list.Codes("a.bin"), std::vector<platform::LPARAM>{TRANSFER_EVENT_QUEUED});
    EXPECT_NE(TransferLog("a.bin").find(std::string("removed from queue\r\nDestination: ") + DOWNLOADS),
              std::string::npos);

    // Without a transfers list the record is only queued.
    app->m_hwndTransfers = 0;
    list.received.clear();
    CTransferRecord second = FtpDownload("b.bin");
    Send(WM_QUEUE_TRANSFER, second, 1);
    EXPECT_EQ(QueuedNames(), (std::vector<std::string>{"a.bin", "b.bin"}));
    EXPECT_TRUE(list.received.empty());
}

TEST_F(MainFrameTest, FindQueuedMatchesTheTransferFieldsOrTheExtensionBlock)
{
    CTransferRecord queued = FtpDownload("song.mp3");
    // The extension block gives a second way to match besides the transfer fields.
    queued.csExBlock = "urn:sha1:ABCDEF";
    Send(WM_QUEUE_TRANSFER, queued, 0);

    using Change = std::function<void(CTransferRecord&)>;
    struct Case {
        const char* what;
        Change change;
        bool found;
    } cases[] = {
        {"the same record", [](CTransferRecord&) {}, true},
        {"another temporary destination", [](CTransferRecord& r) { r.csDownloadTo = "/tmp/x/"; }, true},
        {"other file name", [](CTransferRecord& r) { r.csFileName = "other.mp3"; }, true},
        {"other name and block", [](CTransferRecord& r) { r.csFileName = "other.mp3"; r.csExBlock = "urn:sha1:0"; }, false},
        {"other name, same block, other destination",
         [](CTransferRecord& r) { r.csFileName = "other.mp3"; r.csDownloadTo = "/tmp/x/"; }, false},
        {"other name, no block", [](CTransferRecord& r) { r.csFileName = "other.mp3"; r.csExBlock.clear(); }, false},
        {"other real destination", [](CTransferRecord& r) { r.csRealDownloadTo = "/srv/"; r.csExBlock.clear(); }, false},
        {"other user", [](CTransferRecord& r) { r.csUser = "bob"; r.csExBlock.clear(); }, false},
        {"other source user", [](CTransferRecord& r) { r.csUserSource = "bob"; r.csExBlock.clear(); }, false},
        {"other source", [](CTransferRecord& r) { r.csFullFromAddress = "ftp://x/"; r.csExBlock.clear(); }, false},
        {"other source password", [](CTransferRecord& r) { r.csPasswordSource = "x"; r.csExBlock.clear(); }, false},
        {"other password", [](CTransferRecord& r) { r.csPassword = "x"; r.csExBlock.clear(); }, false},
    };
    for (const Case& c : cases) {
        CTransferRecord probe = queued;
        c.change(probe);
        // FindQueued answers the entry's index, here 0 as the only entry, or -1 when nothing
        // matches.
        EXPECT_EQ(frame->FindQueued(probe), c.found ? 0 : -1) << c.what;
    }
}

TEST_F(MainFrameTest, AWorkerAskingForWorkGetsFoldersFirstAndPausedRowsAreDropped)
{
    enum ELogin { Source, Destination, WrongPassword };
    struct Queued {
        const char* name;
        // listState is the row state the fake list answers for this name; -1 means there is no
        // row.
        const char* attributes = "";
        LRESULT listState = -1;
        ELogin login = Source;
        const char* host = SERVER;
        const char* port = "21";
    };
    struct Case {
        const char* what;
        std::vector<Queued> queue;
        const char* handedOut;
        std::vector<std::string> left;
    } cases[] = {
        {"a folder goes before files queued ahead of it",
         {{"f1"}, {"f2"}, {"dir", "D"}, {"f3"}}, "dir", {"f1", "f2", "dir", "f3"}},
        {"folder attributes in any case and long form", {{"f1"}, {"dir", "drwxr-xr-x"}}, "dir", {"f1", "dir"}},
        {"of several files the last that matches",
         {{"f1"}, {"f2"}, {"elsewhere", "", -1, Source, "ftp.other.org"}}, "f2", {"f1", "f2", "elsewhere"}},
        {"the destination login matches too (an upload)", {{"up", "", -1, Destination}}, "up", {"up"}},
        {"other host, port or password never match",
         {{"h", "", -1, Source, "ftp.other.org"}, {"p", "", -1, Source, SERVER, "2121"}, {"w", "", -1, WrongPassword}},
         "", {"h", "p", "w"}},
        {"a paused row is dropped and the next match tried", {{"f1"}, {"f2", "", 1}}, "f1", {"f1"}},
        {"a paused folder is dropped too", {{"f1"}, {"dir", "D", 1}}, "f1", {"f1"}},
        {"every match paused", {{"f1", "", 1}, {"other", "", -1, WrongPassword}, {"f2", "", 1}}, "", {"other"}},
        {"other row states are handed out", {{"done", "", 4}}, "done", {"done"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        frame->m_pendingQueue.RemoveAll();
        list.states.clear();
        for (const Queued& q : c.queue) {
            CTransferRecord record = FtpDownload(q.name, q.host);
            record.csHostPort = q.port;
            record.FtpAttributes = q.attributes;
            // For the destination-login cases, the source login is made not to match, so only
            // csUser and csPassword can make the match.
            if (q.login != Source) {
                record.csUserSource = "someone";
                record.csUser = "anna";
                record.csPassword = q.login == WrongPassword ? "wrong" : "secret";
            }
            list.states[q.name] = q.listState;
            // Each record is queued with lParam 0, so no ADD is sent and the list states set above
            // are the only answers it gives.
            Send(WM_QUEUE_TRANSFER, record, 0);
        }
        EXPECT_EQ(AskForWork(), c.handedOut);
        EXPECT_EQ(QueuedNames(), c.left);
    }
}

TEST_F(MainFrameTest, AHandedOutEntryStaysQueuedUntilTheWorkerDequeuesIt)
{
    CTransferRecord record = FtpDownload("stay.bin");
    Send(WM_QUEUE_TRANSFER, record, 0);
    // Without a take-over log, handing an entry out does not remove it, so asking again yields the
    // same entry.
    EXPECT_EQ(AskForWork(), "stay.bin");
    EXPECT_EQ(AskForWork(), "stay.bin");

    // Dequeuing answers 0 and logs the removal. Dequeuing a transfer that was never queued logs
    // that nothing was removed.
    EXPECT_EQ(Send(WM_DEQUEUE_TRANSFER, record), 0);
    EXPECT_EQ(AskForWork(), "");
    EXPECT_NE(TransferLog("stay.bin").find(std::string("removed from queue\r\nDestination: ") + DOWNLOADS + ". TIME="),
              std::string::npos);

    CTransferRecord never = FtpDownload("never.bin");
    Send(WM_DEQUEUE_TRANSFER, never);
    EXPECT_NE(TransferLog("never.bin").find("not removed from queue. TIME="), std::string::npos);
}

TEST_F(MainFrameTest, AnAskThatTakesTheEntryOverLogsItAndDequeuesItInTheSameAnswer)
{
    for (int i = 0; i < 2; ++i) {
        CTransferRecord record = FtpDownload("t" + std::to_string(i));
        record.nKey = 20 + i;
        Send(WM_QUEUE_TRANSFER, record, 0);
    }
    RecordingThread first, second;
    // Given a take-over line and the asker's id, the hand-out logs that line and then removes the
    // entry in the same answer. The last file, t1, goes first, and t0 stays.
    EXPECT_EQ(AskForWork("anna", "secret", false, first.thread.id, "try resume from queue"), "t1");
    EXPECT_EQ(QueuedNames(), std::vector<std::string>{"t0"});
    const std::string log = TransferLog("t1");
    const std::size_t taken = log.find("try resume from queue. TIME=");
    const std::size_t removed = log.find(std::string("removed from queue\r\nDestination: ") + DOWNLOADS + ". TIME=");
    ASSERT_NE(taken, std::string::npos);
    ASSERT_NE(removed, std::string::npos);
    EXPECT_LT(taken, removed) << "the worker's line comes first, as when it dequeued the entry itself";

    EXPECT_EQ(AskForWork("anna", "secret", false, second.thread.id, "try resume from queue"), "t0");
    // With both entries taken, the next ask finds nothing.
    EXPECT_EQ(AskForWork("anna", "secret", false, first.thread.id, "try resume from queue"), "");
    EXPECT_TRUE(QueuedNames().empty());
}

TEST_F(MainFrameTest, AFileTakenOverIsAnnouncedToTheListInTheHandOutAndAFolderIsNot)
{
    CTransferRecord file = FtpDownload("file.bin");
    file.FtpAttributes = "-rw-r--r--";
    file.nKey = 41;
    CTransferRecord sub = FtpDownload("sub");
    sub.FtpAttributes = "drwxr-xr-x";
    sub.nKey = 42;
    CTransferRecord plain = FtpDownload("plain.bin");
    plain.FtpAttributes = "-rw-r--r--";
    plain.nKey = 43;
    // Queued in the order plain, file, sub. The folder is handed out first, then file.bin as the
    // last file that matches, then plain.bin.
    for (CTransferRecord* record : {&plain, &file, &sub})
        Send(WM_QUEUE_TRANSFER, *record, 0);
    RecordingThread worker;
    auto take = [&](bool announce) {
        Message ask;
        ask.message = WM_GET_QUEUED_TRANSFER;
        ask.lParam = static_cast<platform::LPARAM>(worker.thread.id);
        auto criteria = std::make_unique<CServerCriteria>(SERVER, "21", "anna", "secret");
        criteria->m_csTakeOverLog = "try resume from queue";
        // m_bAnnounceStart asks the frame to tell the list of the start. m_startAnswer in the same
        // criteria object carries the list's answer back, so it is read through a reference kept
        // before the payload moves.
        criteria->m_bAnnounceStart = announce;
        CServerCriteria& answered = *criteria;
        ask.payload = std::move(criteria);
        EXPECT_EQ(frame->WindowProc(ask), 1);
        auto* reply = ask.ReplyAs<CTransferRecordArray>();
        EXPECT_TRUE(reply && reply->GetSize() == 1u);
        return std::make_pair(reply && !reply->IsEmpty() ? (*reply)[0] : CTransferRecord(), answered.m_startAnswer);
    };

    // Folders go first: a folder's job is never announced as a file's start.
    auto [first, folderAnswer] = take(true);
    EXPECT_EQ(first.csFileName, "sub");
    EXPECT_FALSE(folderAnswer.has_value());
    const std::vector<platform::LPARAM> folderCodes = list.Codes("sub");
    EXPECT_EQ(std::count(folderCodes.begin(), folderCodes.end(), TRANSFER_EVENT_JOB_START), 0);

    // The file's start reaches the list with the asking worker, after the take-over was
    // logged and the entry left the queue; the list's answer comes back with the record.
    auto [second, fileAnswer] = take(true);
    EXPECT_EQ(second.csFileName, "file.bin");
    ASSERT_TRUE(fileAnswer.has_value());
    EXPECT_EQ(*fileAnswer, FakeTransfersList::UPDATE_ANSWER);
    EXPECT_EQ(second.m_dwWorkerThreadId, worker.thread.id);
    const Received* started = nullptr;
    for (const Received& got : list.received)
        if (got.message == WM_TRANSFERS_UPDATE && got.lParam == TRANSFER_EVENT_JOB_START)
            started = &got;
    ASSERT_NE(started, nullptr);
    EXPECT_EQ(started->records[0].csFileName, "file.bin");
    EXPECT_EQ(started->records[0].m_dwWorkerThreadId, worker.thread.id);
    EXPECT_EQ(QueuedNames(), std::vector<std::string>{"plain.bin"});
    const std::string log = TransferLog("file.bin");
    EXPECT_LT(log.find("try resume from queue. TIME="), log.find("removed from queue\r\nDestination: "));

    // Without the wish the hand-out tells the list nothing: the worker announces it itself.
    const std::size_t updates = list.Codes("plain.bin").size();
    // Without the announce flag, the list receives no new update for plain.bin and the answer
    // stays empty.
    auto [third, plainAnswer] = take(false);
    EXPECT_EQ(third.csFileName, "plain.bin");
    EXPECT_FALSE(plainAnswer.has_value());
    EXPECT_EQ(list.Codes("plain.bin").size(), updates);
}

TEST_F(MainFrameTest, AnEntryHandedOutToOneWorkerGoesToNoOtherUntilThatWorkerHasEnded)
{
    for (int i = 0; i < 2; ++i) {
        CTransferRecord record = FtpDownload("f" + std::to_string(i));
        record.nKey = 10 + i;
        Send(WM_QUEUE_TRANSFER, record, 0);
    }
    RecordingThread first, second;
    // The first worker gets f1, the last match. The second worker then gets f0, because f1 stays
    // reserved for the first while its thread runs.
    EXPECT_EQ(AskForWork("anna", "secret", false, first.thread.id), "f1");
    EXPECT_EQ(AskForWork("anna", "secret", false, second.thread.id), "f0") << "f1 waits for the first worker";
    EXPECT_EQ(AskForWork("anna", "secret", false, first.thread.id), "f1") << "still its own";

    // Once the reserving thread has ended, its entry can go to another worker. Both entries remain
    // queued, since no take-over log was given.
    first.End();
    EXPECT_EQ(AskForWork("anna", "secret", false, second.thread.id), "f1") << "its worker ended without taking it";
    EXPECT_EQ(QueuedNames(), (std::vector<std::string>{"f0", "f1"}));
}

TEST_F(MainFrameTest, AResumeRequestGoesToThePaneAWorkerOrTheFindResultThread)
{
    FakePane local, remote;
    RecordingThread findResult;
    // The real find-result thread is saved and restored at the end, so the app's shutdown still
    // deals with its own thread.
    platform::StartedThread realFindResult = frame->m_findResultThread;
    frame->m_findResultThread = findResult.thread;

    enum EGoesTo { Dropped, LocalPane, RemotePane, FtpWorker, FileWorker, FindResultThread };
    struct Case {
        const char* what;
        const char* source;
        const char* destination;
        bool queued;
        bool direct;
        bool panesExist;
        LRESULT result;
        EGoesTo goesTo;
    } cases[] = {
        {"withdrawn from the queue meanwhile", "FTP", "FILE", false, false, true, 0, Dropped},
        {"queued download", "FTP", "FILE", true, false, true, 1, RemotePane},
        {"queued upload", "FILE", "FTP", true, false, true, 1, LocalPane},
        {"queued server to server", "FTP", "FTPS", true, false, true, 1, RemotePane},
        {"queued local copy", "FILE", "FILE", true, false, true, 1, LocalPane},
        {"queued download, pane closed", "FTP", "FILE", true, false, false, 1, FtpWorker},
        {"queued local copy, pane closed", "FILE", "FILE", true, false, false, 1, FileWorker},
        {"queued HTTP download", "HTTP", "FILE", true, false, true, 0, Dropped},
        {"direct download", "FTP", "FILE", false, true, true, 1, FtpWorker},
        {"queued peer download", "GNUTELLA", "FILE", true, false, true, 1, FindResultThread},
        {"direct peer download", "GNUTELLA", "FILE", false, true, true, 1, FindResultThread},
    };
    std::size_t findResultJobs = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        workers.workers.clear();
        CTransferRecord record = FtpDownload(std::string(c.what) + ".bin");
        record.csProtocol = c.source;
        record.csDestinProtocol = c.destination;
        record.m_hwndLocalPane = c.panesExist ? local.hwnd : 0;
        record.m_hwndRemotePane = c.panesExist ? remote.hwnd : 0;
        if (c.queued)
            Send(WM_QUEUE_TRANSFER, record, 0);
        local.received.clear();
        remote.received.clear();

        int deleted = 0;
        // For pane targets the record is not freed when Resume returns: it has been passed on
        // toward the pane. In every other case the frame frees it, so the counter reads 1.
        EXPECT_EQ(Resume(std::make_unique<CountedRecord>(record, deleted), c.direct), c.result);
        EXPECT_EQ(deleted, c.goesTo == LocalPane || c.goesTo == RemotePane ? 0 : 1) << "the frame frees what it keeps";
        // Messages to the panes arrive only when pending sends are dispatched, so the pane checks
        // must come after this call.
        platform::DispatchPendingSends();
        // The pending queue must be empty after every case: a queued request's entry is removed
        // whichever way the request goes.
        EXPECT_TRUE(frame->m_pendingQueue.IsEmpty());
        if (c.goesTo != Dropped) {
            EXPECT_NE(TransferLog(record.csFileName).find("Start resume\r\nDestination: "), std::string::npos);
        }

        FakePane* pane = c.goesTo == LocalPane ? &local : c.goesTo == RemotePane ? &remote : nullptr;
        for (FakePane* p : {&local, &remote}) {
            if (p != pane) {
                EXPECT_TRUE(p->received.empty());
                continue;
            }
            ASSERT_EQ(p->received.size(), 1u);
            EXPECT_EQ(p->received[0].message, WM_RESUME_TRANSFER);
            ASSERT_EQ(p->received[0].records.size(), 1u);
            EXPECT_EQ(p->received[0].records[0].csFileName, record.csFileName);
        }
        bool startsWorker = c.goesTo == FtpWorker || c.goesTo == FileWorker;
        ASSERT_EQ(workers.workers.size(), startsWorker ? 1u : 0u);
        if (startsWorker) {
            EXPECT_EQ(workers.workers[0].kind, c.goesTo == FtpWorker ? EWorkerKind::FtpClient : EWorkerKind::FileClient);
            EXPECT_EQ(workers.StartedWith(0), record.csFileName);
        }
        if (c.goesTo == FindResultThread) {
            // The find-result thread keeps every job, so the expected count grows by one with each
            // GNUTELLA case.
            std::vector<Received> got = findResult.WaitFor(++findResultJobs);
            ASSERT_EQ(got.size(), findResultJobs);
            EXPECT_EQ(got.back().message, WM_RESUME_TRANSFER);
            ASSERT_EQ(got.back().records.size(), 1u);
            EXPECT_EQ(got.back().records[0].csFileName, record.csFileName);
        }
    }

    // A peer download for a find-result thread that has ended is dropped without harm.
    findResult.End();
    int deleted = 0;
    CTransferRecord peer = FtpDownload("late.bin");
    peer.csProtocol = "GNUTELLA";
    EXPECT_EQ(Resume(std::make_unique<CountedRecord>(peer, deleted), true), 1);
    EXPECT_EQ(deleted, 1);
    frame->m_findResultThread = realFindResult;
}

TEST_F(MainFrameTest, AResumedDownloadIntoTheTemporaryFolderGoesToItsRealDestination)
{
    struct Case {
        bool sourceInTemp;
        bool destinationInTemp;
        bool rewritten;
    } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
    for (const Case& c : cases) {
        workers.workers.clear();
        CTransferRecord record = FtpDownload("part.bin");
        record.csProtocol = "FILE";
        record.csDestinProtocol = "FILE";
        const std::string tempCopy = app->m_csTempDir + "job7/part.bin";
        if (c.sourceInTemp)
            record.csFullFromAddress = tempCopy;
        record.csDownloadTo = c.destinationInTemp ? app->m_csTempDir + "job7/" : "/mnt/usb/";
        const std::string before = record.csDownloadTo;
        EXPECT_EQ(Resume(std::make_unique<CTransferRecord>(record), true), 1);
        ASSERT_EQ(workers.workers.size(), 1u);
        // The started worker's WM_START_TRANSFER record shows the destination the frame gave it.
        std::vector<Received> got = workers.workers[0].thread->WaitFor(1);
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(got[0].records.size(), 1u);
        EXPECT_EQ(got[0].records[0].csDownloadTo, c.rewritten ? std::string(DOWNLOADS) : before)
            << c.sourceInTemp << c.destinationInTemp;
    }
}

TEST_F(MainFrameTest, TransferEventsGoToTheListAndCodeZeroToTheOwningPane)
{
    FakePane local, remote;
    enum EPaneIs { NoPane, Local, Remote };
    struct Case {
        const char* source;
        const char* destination;
        EPaneIs pane;
    } cases[] = {
        {"FTP", "FTP", Remote},    {"FTPS", "FTP", Remote},   {"FTP", "FTPS", Remote},
        {"FILE", "FTP", Local},    {"FILE", "FTPS", Local},   {"FTP", "FILE", Remote},
        {"FTPS", "FILE", Remote},  {"FILE", "FILE", Local},   {"HTTP", "FILE", NoPane},
        {"GNUTELLA", "FILE", NoPane}, {"FILE", "HTTP", NoPane}, {"file", "FTP", NoPane},
        {"FILE", "file", NoPane},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " -> " + c.destination);
        local.received.clear();
        remote.received.clear();
        list.received.clear();
        CTransferRecord record = FtpDownload("routed.bin");
        record.csProtocol = c.source;
        record.csDestinProtocol = c.destination;
        record.m_hwndLocalPane = local.hwnd;
        record.m_hwndRemotePane = remote.hwnd;

        // The frame answers with the list's own reply to the update.
        EXPECT_EQ(Send(WM_TRANSFER_EVENT, record, TRANSFER_EVENT_PROGRESS), FakeTransfersList::UPDATE_ANSWER);
        EXPECT_EQ(list.Codes("routed.bin"), std::vector<platform::LPARAM>{TRANSFER_EVENT_PROGRESS});
        FakePane* owner = c.pane == Local ? &local : c.pane == Remote ? &remote : nullptr;
        for (FakePane* pane : {&local, &remote}) {
            if (pane != owner) {
                EXPECT_TRUE(pane->received.empty());
                continue;
            }
            ASSERT_EQ(pane->received.size(), 1u);
            EXPECT_EQ(pane->received[0].message, WM_TRANSFER_EVENT);
            EXPECT_EQ(pane->received[0].lParam, TRANSFER_EVENT_CHANGED);
            EXPECT_EQ(pane->received[0].records[0].csFileName, "routed.bin");
        }
    }

    // A closed pane is skipped; without a list the answer is 0 and the pane still hears of it.
    CTransferRecord record = FtpDownload("routed.bin");
    remote.received.clear();
    {
        FakePane closed;
        record.m_hwndRemotePane = closed.hwnd;
    }
    EXPECT_EQ(Send(WM_TRANSFER_EVENT, record, TRANSFER_EVENT_FAILED), FakeTransfersList::UPDATE_ANSWER);
    record.m_hwndRemotePane = remote.hwnd;
    // With no list window the answer is 0, yet the owning pane still receives its event.
    app->m_hwndTransfers = 0;
    EXPECT_EQ(Send(WM_TRANSFER_EVENT, record, TRANSFER_EVENT_FAILED), 0);
    EXPECT_EQ(remote.received.size(), 1u);
}

TEST_F(MainFrameTest, TheUpdateCheckDownloadsReachTheListButNoPane)
{
    struct Case {
        const char* folder;
        const char* file;
        int code;
    } cases[] = {
        {"update", "update.txt", TRANSFER_EVENT_COMPLETE},
        {"", "Updrin", TRANSFER_EVENT_COMPLETE},
        {"update", "update.txt", TRANSFER_EVENT_PROGRESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " code " + std::to_string(c.code));
        list.received.clear();
        CTransferRecord record = FtpDownload(c.file);
        record.csProtocol = "FTP";   // even a protocol that names a pane
        record.csFolder = c.folder;
        // The remote pane is the frame's own window. If the frame forwarded a pane event here, it
        // would handle that event and update the list a second time, which the size check rules
        // out.
        record.m_hwndRemotePane = frame->m_hWnd;
        // For these downloads, COMPLETE answers 0 rather than the list's reply, while PROGRESS
        // answers the list's reply.
        LRESULT expected = c.code == TRANSFER_EVENT_COMPLETE ? 0 : FakeTransfersList::UPDATE_ANSWER;
        EXPECT_EQ(Send(WM_TRANSFER_EVENT, record, c.code), expected);
        EXPECT_EQ(list.Codes(c.file), std::vector<platform::LPARAM>{c.code});
        EXPECT_EQ(list.received.size(), 1u) << "nothing came back to the frame as code 0";
    }
}

TEST_F(MainFrameTest, NotificationsBecomeTransferEventsWithTheirCodes)
{
    FakePane remote;
    struct Case {
        std::uint32_t message;
        platform::LPARAM code;
        LRESULT result;
    } cases[] = {
        {WM_NOTIFY_PROGRESS, TRANSFER_EVENT_PROGRESS, FakeTransfersList::UPDATE_ANSWER},
        {WM_NOTIFY_COMPLETE, TRANSFER_EVENT_COMPLETE, 0},
        {WM_NOTIFY_DATA_START, TRANSFER_EVENT_DATA_START, 0},
        {WM_NOTIFY_FAILED, TRANSFER_EVENT_FAILED, FakeTransfersList::UPDATE_ANSWER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        list.received.clear();
        remote.received.clear();
        CTransferRecord record = FtpDownload("notified.bin");
        record.m_hwndRemotePane = remote.hwnd;
        EXPECT_EQ(Send(c.message, record), c.result);
        EXPECT_EQ(list.Codes("notified.bin"), std::vector<platform::LPARAM>{c.code});
        ASSERT_EQ(remote.received.size(), 1u);
        EXPECT_EQ(remote.received[0].lParam, TRANSFER_EVENT_CHANGED);
    }
}

TEST_F(MainFrameTest, ManyWorkersReportingAtOnceAreAllHandledInTheirOrder)
{
    FakePane remote;
    constexpr int WORKER_COUNT = 8;
    constexpr int PROGRESS_COUNT = 40;
    std::atomic<int> lost = 0;
    std::atomic<int> wrongWork = 0;
    std::vector<platform::StartedThread> threads;
    for (int w = 0; w < WORKER_COUNT; ++w) {
        threads.push_back(platform::StartThread([&, w, window = frame->m_hWnd, pane = remote.hwnd] {
            // Each thread uses its own host, so its ask can match only its own record; any other
            // hand-out counts as wrong work.
            CTransferRecord record = FtpDownload("w" + std::to_string(w) + ".bin", "host" + std::to_string(w));
            record.m_hwndRemotePane = pane;
            platform::SendMessage(window, WM_QUEUE_TRANSFER, Param(record), 0);

            Message ask;
            ask.message = WM_GET_QUEUED_TRANSFER;
            ask.lParam = platform::CurrentThreadId();
            ask.payload = std::make_unique<CServerCriteria>(record.csHostAddress, "21", "anna", "secret");
            auto* work = platform::SendMessageTimeout(window, ask, NOTIFY_TIMEOUT_MS)
                             ? ask.ReplyAs<CTransferRecordArray>()
                             : nullptr;
            if (!work || work->GetSize() != 1 || (*work)[0].csFileName != record.csFileName)
                ++wrongWork;
            platform::SendMessage(window, WM_DEQUEUE_TRANSFER, Param(record), 0);

            // NotifyUi reports false when the notification did not get through; each such failure
            // counts as lost.
            if (!NotifyUi(window, WM_NOTIFY_DATA_START, Param(record), 0))
                ++lost;
            for (int p = 1; p <= PROGRESS_COUNT; ++p) {
                // dwDownloaded runs 1 to 40, so the order in which the list received the progress
                // updates can be checked against it.
                record.dwDownloaded = static_cast<std::uint64_t>(p);
                if (!NotifyUi(window, WM_NOTIFY_PROGRESS, Param(record), 0))
                    ++lost;
            }
            platform::SendMessage(window, WM_NOTIFY_COMPLETE, Param(record), 0);
            return 0;
        }));
    }
    PumpUntil([&] {
        for (const auto& thread : threads)
            if (!thread.handle.HasEnded())
                return false;
        return true;
    });
    for (const auto& thread : threads)
        ASSERT_TRUE(thread.handle.HasEnded());

    EXPECT_EQ(lost, 0);
    EXPECT_EQ(wrongWork, 0);
    EXPECT_TRUE(frame->m_pendingQueue.IsEmpty());
    // Per worker the list must see QUEUED, DATA_START, 40 PROGRESS and COMPLETE: 43 codes. The
    // remote pane gets one CHANGED per list update, 8 × 43 = 344 in all.
    std::vector<platform::LPARAM> expected{TRANSFER_EVENT_QUEUED, TRANSFER_EVENT_DATA_START};
    expected.insert(expected.end(), PROGRESS_COUNT, TRANSFER_EVENT_PROGRESS);
    expected.push_back(TRANSFER_EVENT_COMPLETE);
    for (int w = 0; w < WORKER_COUNT; ++w) {
        const std::string name = "w" + std::to_string(w) + ".bin";
        EXPECT_EQ(list.Codes(name), expected) << name;
        std::vector<std::uint64_t> progress;
        for (const Received& got : list.received)
            if (got.message == WM_TRANSFERS_UPDATE && got.lParam == TRANSFER_EVENT_PROGRESS &&
                got.records[0].csFileName == name)
                progress.push_back(got.records[0].dwDownloaded);
        for (std::size_t p = 0; p < progress.size(); ++p)
            ASSERT_EQ(progress[p], p + 1) << name;
    }
    EXPECT_EQ(remote.received.size(), static_cast<std::size_t>(WORKER_COUNT) * expected.size());
}

TEST_F(MainFrameTest, ThePeerSearchGivesTheNetworkItsSearchAndKeepsTheHostsTheNetworkLearns)
{
    ASSERT_NE(frame->m_pPeerSearch, nullptr);
    CPeerSearch& search = *frame->m_pPeerSearch;
    // The search is pointed at an empty host file inside the temporary folder.
    ASSERT_TRUE(WriteLines({}, folder / "no-hosts.net"));
    search.UseHostFile(folder / "no-hosts.net");
    CSearchOptions limits;
    limits.dwMin = 1000;
    limits.dwMax = 5000;
    limits.bExactPhrase = true;
    // The search started last is expected to be the selected one, with its size limits and
    // exact-phrase flag copied into the template record. SelectSearch(0) switches back to the
    // first search, and deleting both leaves nothing to search and an empty registry.
    search.StartSearch("first search", {});
    search.StartSearch("second search", limits);

    // What the connections send comes with the search, not from a lookup in the frame.
    std::string text;
    CTransferRecord templateRecord;
    ASSERT_TRUE(search.Context().Search(text, templateRecord));
    EXPECT_EQ(text, "second search");
    EXPECT_EQ(templateRecord.dwMinSize, 1000);
    EXPECT_EQ(templateRecord.dwMaxSize, 5000);
    EXPECT_EQ(templateRecord.m_bExactPhrase, 1);
    search.SelectSearch(0);
    ASSERT_TRUE(search.Context().Search(text, templateRecord));
    EXPECT_EQ(text, "first search");
    EXPECT_EQ(templateRecord.m_bExactPhrase, 0);
    search.DeleteSearches({0, 1});
    EXPECT_FALSE(search.Context().Search(text, templateRecord));
    EXPECT_EQ(search.Registry().GetSize(), 0u);

    Message learned;
    learned.message = WM_ADD_GNUTELLA_HOST;
    // A host the network reports arrives as a text payload; the frame answers 0 and the search
    // keeps the host among its learned hosts.
    learned.payload = std::make_unique<platform::TextPayload>("10.0.0.7:6346");
    EXPECT_EQ(frame->WindowProc(learned), 0);
    EXPECT_EQ(search.LearnedHosts(), std::vector<std::string>{"10.0.0.7:6346"});
}

TEST_F(MainFrameTest, SaveOrLoadIsPassedOnToTheTransfersList)
{
    for (platform::WPARAM flag : {0, 1}) {
        list.received.clear();
        Message msg;
        msg.message = WM_TRANSFERS_SAVE_OR_LOAD;
        // The flag is passed through to the list unchanged, and the frame returns the list's
        // answer: 40 for 0, 41 for 1.
        msg.wParam = flag;
        EXPECT_EQ(frame->WindowProc(msg), 40 + static_cast<LRESULT>(flag));
        ASSERT_EQ(list.received.size(), 1u);
        EXPECT_EQ(list.received[0].message, WM_TRANSFERS_SAVE_OR_LOAD);
        EXPECT_EQ(list.received[0].wParam, flag);
    }
}

TEST_F(MainFrameTest, ClosingSetsTheFlagStopsTheFindResultThreadAndEndsTheLoop)
{
    HWND window = frame->m_hWnd;
    // The find-result handle is copied before the close, so it can be checked after the frame has
    // stopped that thread.
    platform::ThreadHandle findResult = frame->m_findResultThread.handle;
    // A worker still reporting while the frame closes is served, not left hanging.
    std::atomic<bool> stop = false;
    std::atomic<int> served = 0;
    platform::StartedThread reporter = platform::StartThread([&] {
        CTransferRecord record = FtpDownload("late.bin");
        // The loop keeps reporting until stop is set or a send fails. The 5000 ms timeout keeps a
        // send to a closed window from blocking the thread forever.
        while (!stop && platform::SendMessageTimeout(window, WM_NOTIFY_PROGRESS, Param(record), 0, 5000))
            ++served;
        return 0;
    });
    PumpUntil([&] { return served > 0; });

    // Closing answers 0 and is expected to set the app's closing flag, destroy the window, end the
    // find-result thread and request quit.
    EXPECT_EQ(platform::SendMessage(window, platform::WM_CLOSE), 0);
    stop = true;
    // A send that slipped in after the last dispatch is answered here, as the loop would.
    PumpUntil([&] { return reporter.handle.HasEnded(); });
    EXPECT_TRUE(reporter.handle.HasEnded());
    EXPECT_TRUE(app->m_bClosing);
    EXPECT_TRUE(frame->m_bDestroyed);
    EXPECT_TRUE(findResult.HasEnded());
    EXPECT_FALSE(platform::IsWindow(window));
    EXPECT_TRUE(platform::IsQuitRequested());
}
