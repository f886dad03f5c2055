/*
 * Tests the transfers list window together with the app, frame, scheduler and transfer database
 * around it. The fixture starts a CVexoApp in a temporary folder whose worker factory makes
 * RecordingWorker threads instead of real transfers, so tests can see which messages each started
 * worker received. Transfer events reach the list as WM_TRANSFERS_UPDATE, sent synchronously with
 * a record pointer and an event code. Store and Stored write and read the database directly, to
 * stage what a previous run left and to check what was saved. Free tests cover the display texts
 * and taking a download offset from the file on disk.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "app/app_host.h"
#include "app/logging.h"
#include "app/main_frame.h"
#include "app/transfers_list.h"
#include "app/vexo_app.h"
#include "base/segment_map.h"
#include "net/messages.h"
#include "platform/named_mutex.h"
#include "platform/thread.h"
#include "platform/window_table.h"
#include "support/serve_sends.h"
#include "support/temp_folder.h"
#include "transfers/transfer_database.h"

namespace fs = std::filesystem;
using platform::HWND;
using platform::LRESULT;
using platform::Message;

namespace {

// Destination folder of every download record; AskIfExists builds its question text from it.
constexpr const char* DOWNLOADS = "/home/anna/Downloads/";

// Builds an FTP download complete enough for the list to show, save and start. Attributes starting
// with '-' mark a plain file of 10000 bytes, and callers pick the stored state.
CTransferRecord FtpDownload(const std::string& name, std::uint16_t state = TRANSFER_STATE_QUEUED)
{
    CTransferRecord record;
    record.csFileName = name;
    record.csProtocol = "FTP";
    record.csDestinProtocol = "FILE";
    record.csHostAddress = "ftp.example.org";
    record.csHostPort = "21";
    record.csAddress = "ftp.example.org";
    record.csUserSource = "anna";
    record.csPasswordSource = "secret";
    record.csFullFromAddress = "ftp://ftp.example.org/pub/" + name;
    record.csRealDownloadTo = DOWNLOADS;
    record.csDownloadTo = DOWNLOADS;
    record.FtpAttributes = "-rw-r--r--";
    record.qwFileSize = 10000;
    record.nTransfersState = state;
    return record;
}

// Attributes starting with 'd' make the list treat the record as a folder. The nonzero size and
// downloaded count let a test see AddTransfer clear them.
CTransferRecord FtpFolder(const std::string& name)
{
    CTransferRecord record = FtpDownload(name);
    record.FtpAttributes = "drwxr-xr-x";
    record.qwFileSize = 4096;
    record.dwDownloaded = 100;
    return record;
}

// A worker thread that keeps the messages posted to it (pings aside) until WM_QUIT.
class RecordingWorker {
public:
    RecordingWorker()
    {
        // The thread runs a message loop until WM_QUIT. Each message other than a ping is appended
        // under the mutex, waiters are woken, and the first file name of any non-empty record
        // array payload is kept.
        thread = platform::StartThread([this] {
            Message msg;
            while (platform::GetMessage(msg)) {
                if (msg.message == WM_WORKER_PING)
                    continue;
                std::lock_guard lock(m_mutex);
                m_messages.push_back(msg.message);
                if (auto* array = msg.PayloadAs<CTransferRecordArray>(); array && !array->IsEmpty())
                    m_names.push_back((*array)[0].csFileName);
                m_arrived.notify_all();
            }
            return 0;
        });
    }
    // Posting WM_QUIT and waiting without a limit means that destroying a worker ends its thread.
    // Tests rely on this when they replace a worker to make it end.
    ~RecordingWorker()
    {
        platform::PostThreadMessage(thread.id, platform::WM_QUIT);
        thread.handle.Wait(platform::INFINITE);
    }
    // The messages and the first record name of each, once count have arrived (or 10 s).
    std::vector<std::pair<std::uint32_t, std::string>> WaitFor(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        // Gives up after 10 seconds and returns whatever arrived. Names are paired with messages
        // by position, and an empty name is used where none was kept.
        m_arrived.wait_for(lock, std::chrono::seconds(10), [&] { return m_messages.size() >= count; });
        std::vector<std::pair<std::uint32_t, std::string>> out;
        for (std::size_t i = 0; i < m_messages.size(); ++i)
            out.emplace_back(m_messages[i], i < m_names.size() ? m_names[i] : std::string());
        return out;
    }

    platform::StartedThread thread;

private:
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<std::uint32_t> m_messages;
    std::vector<std::string> m_names;
};

class FakeWorkers {
public:
    CWorkerFactory Factory()
    {
        // Each worker the app starts creates one RecordingWorker and returns that thread, so
        // workers.size() counts the starts.
        return [this](EWorkerKind, HWND) {
            workers.push_back(std::make_unique<RecordingWorker>());
            return workers.back()->thread;
        };
    }
    // The file each worker was started with, in start order.
    std::vector<std::string> StartedNames()
    {
        std::vector<std::string> names;
        for (auto& worker : workers) {
            auto got = worker->WaitFor(1);
            // Waits up to 10 s per worker for its first message. Any worker whose first message is
            // not WM_START_TRANSFER shows as "?".
            names.push_back(!got.empty() && got[0].first == WM_START_TRANSFER ? got[0].second : "?");
        }
        return names;
    }
    std::vector<std::unique_ptr<RecordingWorker>> workers;
};

class TransfersListTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Marks the test thread as the UI thread before any window exists, and clears a quit
        // request left by an earlier test.
        platform::SetUiThread();
        platform::ResetQuit();
        // The working directory is saved so TearDown can restore it after the app has run.
        originalFolder = fs::current_path().string();
        fs::create_directories(folder / "program");
    }
    void TearDown() override
    {
        // The app is stopped before its workers are destroyed, so no worker thread ends while the
        // app may still post to it.
        Stop();
        workers.workers.clear();
        fs::current_path(originalFolder);
    }

    void Start(bool resume = true)
    {
        // The program path and the registry both live inside the temporary folder, so each test
        // starts from nothing but what Store wrote.
        app = std::make_unique<CVexoApp>(folder / "program/korvalo", platform::Registry(folder / "registry"));
        app->m_workerFactory = workers.Factory();
        // Decides whether InitInstance starts the unfinished transfers it loads or only lists
        // them.
        app->m_bResumeTransfersAtStart = resume;
        ASSERT_TRUE(app->InitInstance(host));
        frame = app->MainFrame();
        ASSERT_NE(frame->m_pTransfersList, nullptr);
        list = frame->m_pTransfersList.get();
    }
    void Stop()
    {
        if (!app)
            return;
        // ExitInstance runs the final save. ResetQuit afterwards lets a later Start in the same
        // test run its loop again.
        app->ExitInstance(0);
        app.reset();
        list = nullptr;
        frame = nullptr;
        platform::ResetQuit();
    }

    // The folder holding the transfer database, with a trailing slash that the database path is
    // built on.
    std::string WorkingFolder() const { return folder / "program/"; }

    // Rows as a previous run left them in the database.
    void Store(const std::vector<CTransferRecord>& records)
    {
        // OpenDatabase opens the database in the working folder, and each row is inserted before
        // the app starts.
        CTransferDatabase db;
        ASSERT_TRUE(db.OpenDatabase(WorkingFolder()));
        for (const CTransferRecord& record : records)
            ASSERT_TRUE(db.InsertRecord(ETransferTable::Transfers, record));
    }
    CTransferRecordArray Stored() const
    {
        CTransferDatabase db;
        CTransferRecordArray out;
        // Uses its own connection, so it reads what the app committed and not its in-memory list.
        EXPECT_TRUE(db.Open(CTransferDatabase::DatabasePath(WorkingFolder())));
        EXPECT_TRUE(db.LoadRecords(ETransferTable::Transfers, out));
        return out;
    }
    // Returns a pointer into the given array, so the array must outlive the pointer; nullptr when
    // no file name matches exactly.
    const CTransferRecord* StoredByName(const CTransferRecordArray& stored, const std::string& name) const
    {
        for (const CTransferRecord& record : stored)
            if (record.csFileName == name)
                return &record;
        return nullptr;
    }
    // Waits, serving the user interface, until done() or 10 s.
    bool WaitUntil(const std::function<bool()>& done)
    {
        // Serves messages sent to the UI thread while waiting, so the list's deferred work and
        // database writes can finish.
        return testsupport::ServeSendsUntil(done, std::chrono::seconds(10));
    }

    LRESULT Event(CTransferRecord record, int code)
    {
        Message msg;
        msg.message = WM_TRANSFERS_UPDATE;
        // The record's address goes in wParam and the event code in lParam. SendMessage returns
        // only after the list handled it, which keeps the local record alive for that time.
        msg.wParam = reinterpret_cast<platform::WPARAM>(&record);
        msg.lParam = code;
        return platform::SendMessage(list->m_hWnd, msg);
    }
    // Linear search by exact file name, -1 when absent; rows move when others are removed, so
    // tests look them up again after changes.
    int RowOf(const std::string& name) const
    {
        for (std::size_t i = 0; i < list->GetCount(); ++i)
            if (list->Row(i).csFileName == name)
                return static_cast<int>(i);
        return -1;
    }
    std::string TransferLog(const std::string& name) const
    {
        std::error_code ignored;
        // Each transfer has its own log file named after the file; a test reads nothing when no
        // log was written.
        const std::string path = app->m_csLogsDir + name + ".log";
        return fs::exists(path, ignored) ? testsupport::ReadWholeFile(path) : std::string();
    }
    std::vector<std::string> QueuedNames() const
    {
        std::vector<std::string> names;
        // The frame's pending queue in order. It holds both folder jobs, which never get rows, and
        // transfers waiting for a worker.
        for (const CTransferRecord& record : frame->m_pendingQueue)
            names.push_back(record.csFileName);
        return names;
    }

    // Members are destroyed in reverse order, so the temporary folder goes last, after TearDown
    // has stopped the app.
    testsupport::TempFolder folder;
    std::string originalFolder;
    CAppHost host;
    FakeWorkers workers;
    std::unique_ptr<CVexoApp> app;
    CMainFrame* frame = nullptr;
    CTransfersList* list = nullptr;
};

// ---------------------------------------------------------------------------------------
// Display texts

TEST(TransfersTextTest, SizesTransferredRatesAndTimesLeftReadAsTheListShowsThem)
{
    using namespace transferstext;
    // Below 1024 bytes a size is shown in bytes. From then on it has one decimal below ten units
    // and whole numbers above: 10188 stays at 9.9 KB, while 10189 already reads 10 KB. The largest
    // value is 2^64 / 2^40 = 16,777,216 TB, written with group separators.
    struct SizeCase {
        std::uint64_t bytes;
        const char* text;
    } sizes[] = {
        {0, "0 B"},           {13, "13 B"},          {1023, "1023 B"},     {1024, "1.0 KB"},
        {1536, "1.5 KB"},     {10188, "9.9 KB"},     {10189, "10 KB"},     {300000, "293 KB"},
        {1048575, "1.0 MB"},  {1264777215ull, "1.2 GB"}, {700ull << 20, "700 MB"}, {5ull << 30, "5.0 GB"},
        {5ull << 40, "5.0 TB"}, {UINT64_MAX, "16,777,216 TB"},
    };
    for (const SizeCase& c : sizes)
        EXPECT_EQ(FormatSize(c.bytes), c.text) << c.bytes;

    // Equal counts show 100%; otherwise the existing comment's formula truncates. 24 GiB of 32 GiB
    // gives 74%, not 75%, because the size is counted one higher.
    struct TransferredCase {
        std::uint64_t downloaded, size;
        const char* text;
    } transferred[] = {
        {0, 0, "0 B (100%)"},                    // a complete empty file
        {1048576, 1048576, "1.0 MB (100%)"},     // complete
        {1048575, 1048576, "1.0 MB (99%)"},
        {0, 1000, "0 B (0%)"},
        {500, 1000, "500 B (49%)"},              // 500 * 100 / 1001
        {6ull << 32, 8ull << 32, "24 GB (74%)"}, // past 4 GiB
        {1, UINT64_MAX, "1 B (0%)"},             // the largest size does not divide by zero
    };
    for (const TransferredCase& c : transferred)
        EXPECT_EQ(FormatTransferred(c.downloaded, c.size), c.text) << c.downloaded << "/" << c.size;

    // A row that is not complete claims no share of a size that is not the file's.
    struct RowCase {
        std::uint64_t downloaded, size;
        bool complete;
        const char* text;
    } rows[] = {
        {0, 0, false, "0 B"},                    // failed before the size was known
        {0, 0, true, "0 B (100%)"},              // a complete empty file
        {5ull << 20, 0, false, "5.0 MB"},        // running without a told size
        {2048, 1024, false, "2.0 KB"},           // the data overran the told size
        {2048, 2048, true, "2.0 KB (100%)"},
        {512, 1024, false, "512 B (49%)"},
    };
    // TransferSizeKnown decides whether a share is shown. An incomplete row with no size, or with
    // more bytes than the size, shows bytes only.
    for (const RowCase& c : rows)
        EXPECT_EQ(FormatTransferred(c.downloaded, c.size, TransferSizeKnown(c.downloaded, c.size, c.complete)), c.text)
            << c.downloaded << "/" << c.size << " complete " << c.complete;

    // The rate is bytes per second divided by 1024 and truncated, with negatives shown as 0: 10
    // GiB a second is 10 × 2^20 = 10485760.
    EXPECT_EQ(FormatRate(-1), "0");
    EXPECT_EQ(FormatRate(1023), "0");
    EXPECT_EQ(FormatRate(2048), "2");
    EXPECT_EQ(FormatRate(10ll << 30), "10485760");

    // Times read hours:minutes:seconds, and the hours do not wrap at 24 or at 100.
    struct TimeCase {
        std::uint64_t seconds;
        const char* text;
    } times[] = {
        {3725, "1:02:05"}, {60, "0:01:00"}, {36000, "10:00:00"}, {0, "0:00:00"},
        {9, "0:00:09"},    {10, "0:00:10"}, {86399, "23:59:59"}, {360000, "100:00:00"},
    };
    for (const TimeCase& c : times)
        EXPECT_EQ(FormatTimeLeftSeconds(c.seconds), c.text) << c.seconds;

    // Time left is (size - done) / rate, truncated: (10000 - 5000) / 2048 = 2.44, shown as 2
    // seconds.
    EXPECT_EQ(FormatTimeLeft(10000, 5000, 2048), "0:00:02");
    EXPECT_EQ(FormatTimeLeft(3725, 0, 0), "1:02:05");   // no rate yet: one byte a second
    EXPECT_EQ(FormatTimeLeft(3725, 0, -1), "1:02:05");
    EXPECT_EQ(FormatTimeLeft(100, 200, 1), "0:00:00");   // more done than the size: nothing left
}

// ---------------------------------------------------------------------------------------
// Events, states and status texts

TEST_F(TransfersListTest, EveryEventSetsTheStateAndStatusOfItsRow)
{
    // Every case adds its own row to the same list, so RowOf finds each by its file name instead
    // of a fixed index.
    Start();
    struct Step {
        int event;
        std::function<void(CTransferRecord&)> change;
    };
    // Step helpers edit the record copied from the row before it is sent back as an event.
    auto state = [](std::uint16_t s) { return [s](CTransferRecord& r) { r.nTransfersState = s; }; };
    auto source = [](int tries, int group) {
        return [tries, group](CTransferRecord& r) {
            r.dwTryConnecting = tries;
            r.dwCurrentGroupIndex = group;
        };
    };
    auto progress = [](CTransferRecord& r) {
        r.dwDownloaded = 5000;
        r.m_dwSpeed = 2048;
    };
    auto none = [](CTransferRecord&) {};
    // What a worker that has not heard of the pause yet sends.
    auto progressRunning = [](CTransferRecord& r) {
        r.dwDownloaded = 5000;
        r.m_dwSpeed = 2048;
        r.nTransfersState = TRANSFER_STATE_RUNNING;
    };
    // The cases show what the list refuses. A paused row stays paused whatever the worker sends,
    // and refusals return 0 and write the row's state to its log. A complete row ignores a later
    // queued event. A next-source event is refused while running, or when the group index or the
    // attempt count goes back within a group. Attempt 1 in a new group is accepted.
    struct Case {
        const char* name;
        std::vector<Step> before;   // after the row was added (state 3, "Queued")
        Step step;
        LRESULT result;
        std::uint16_t rowState;
        const char* status;
        const char* logLine;        // expected in the transfer's log, or nullptr
    } cases[] = {
        {"started", {}, {TRANSFER_EVENT_DATA_START, none}, 1, TRANSFER_STATE_RUNNING, "Queued", nullptr},
        {"progress-running", {{TRANSFER_EVENT_DATA_START, none}}, {TRANSFER_EVENT_PROGRESS, progress}, 1,
         TRANSFER_STATE_RUNNING, "Transferring", nullptr},
        {"progress-queued", {}, {TRANSFER_EVENT_PROGRESS, progress}, 1, TRANSFER_STATE_QUEUED, "Queued", nullptr},
        {"complete", {{TRANSFER_EVENT_DATA_START, none}}, {TRANSFER_EVENT_COMPLETE, none}, 1, TRANSFER_STATE_COMPLETE,
         "Complete", nullptr},
        {"queued-after-complete", {{TRANSFER_EVENT_COMPLETE, none}}, {TRANSFER_EVENT_QUEUED, none}, 1,
         TRANSFER_STATE_COMPLETE, "Complete", nullptr},
        {"any-event-of-a-paused-record", {}, {TRANSFER_EVENT_CHANGED, state(TRANSFER_STATE_PAUSED)}, 1,
         TRANSFER_STATE_PAUSED, "Paused", nullptr},
        {"queued-while-paused", {{TRANSFER_EVENT_CHANGED, state(TRANSFER_STATE_PAUSED)}},
         {TRANSFER_EVENT_QUEUED, state(TRANSFER_STATE_QUEUED)},
         1, TRANSFER_STATE_PAUSED, "Paused", nullptr},
        {"progress-while-paused", {{TRANSFER_EVENT_CHANGED, state(TRANSFER_STATE_PAUSED)}},
         {TRANSFER_EVENT_PROGRESS, progressRunning}, 0, TRANSFER_STATE_PAUSED, "Paused", "m_nTransfersState = Pause"},
        {"failed", {{TRANSFER_EVENT_DATA_START, none}}, {TRANSFER_EVENT_FAILED, state(TRANSFER_STATE_FAILED)}, 1,
         TRANSFER_STATE_FAILED, "Error", nullptr},
        {"failed-while-paused", {{TRANSFER_EVENT_CHANGED, state(TRANSFER_STATE_PAUSED)}},
         {TRANSFER_EVENT_FAILED, state(TRANSFER_STATE_FAILED)}, 0, TRANSFER_STATE_PAUSED, "Paused",
         "m_nTransfersState = Pause"},
        {"next-source", {}, {TRANSFER_EVENT_NEXT_SOURCE, source(2, 0)}, 1, TRANSFER_STATE_STARTING,
         "Connecting 2 of 1", nullptr},
        {"next-source-while-running", {{TRANSFER_EVENT_DATA_START, none}}, {TRANSFER_EVENT_NEXT_SOURCE, source(2, 0)},
         0, TRANSFER_STATE_RUNNING, "Queued", "m_nTransfersState = Started"},
        {"older-source-index", {{TRANSFER_EVENT_NEXT_SOURCE, source(1, 3)}}, {TRANSFER_EVENT_NEXT_SOURCE, source(1, 1)},
         0, TRANSFER_STATE_STARTING, "Connecting 1 of 4", "ERROR in m_dwCurrentGroupIndex"},
        {"older-attempt", {{TRANSFER_EVENT_NEXT_SOURCE, source(3, 0)}}, {TRANSFER_EVENT_NEXT_SOURCE, source(2, 0)}, 0,
         TRANSFER_STATE_STARTING, "Connecting 3 of 1", "ERROR in m_dwTryConnecting"},
        {"first-attempt-again", {{TRANSFER_EVENT_NEXT_SOURCE, source(3, 0)}},
         {TRANSFER_EVENT_NEXT_SOURCE, source(1, 1)}, 1, TRANSFER_STATE_STARTING, "Connecting 1 of 2", nullptr},
        {"source-connected", {{TRANSFER_EVENT_NEXT_SOURCE, source(1, 0)}}, {TRANSFER_EVENT_SOURCE_CONNECTED, none}, 1,
         TRANSFER_STATE_STARTING, "Connected", nullptr},
        {"out-of-sources", {{TRANSFER_EVENT_NEXT_SOURCE, source(1, 0)}}, {TRANSFER_EVENT_OUT_OF_SOURCES, none}, 1,
         TRANSFER_STATE_QUEUED, "More hosts are needed", nullptr},
        {"out-of-sources-while-running", {{TRANSFER_EVENT_DATA_START, none}}, {TRANSFER_EVENT_OUT_OF_SOURCES, none}, 0,
         TRANSFER_STATE_RUNNING, "Queued", "m_nTransfersState = Started"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTransferRecord record = FtpDownload(std::string(c.name) + ".bin");
        // AddTransfer returns 1 for a row it added.
        ASSERT_EQ(list->AddTransfer(record), 1);
        for (const Step& step : c.before) {
            // Each step starts from the row as the list now holds it, so earlier steps carry over.
            CTransferRecord sent = list->Row(static_cast<std::size_t>(RowOf(record.csFileName)));
            step.change(sent);
            Event(sent, step.event);
        }
        CTransferRecord sent = list->Row(static_cast<std::size_t>(RowOf(record.csFileName)));
        c.step.change(sent);
        // The status after a data start stays "Queued" until a progress event arrives. A
        // next-source status reads "Connecting" followed by the attempt and the group index plus
        // one.
        EXPECT_EQ(Event(sent, c.step.event), c.result);
        const int row = RowOf(record.csFileName);
        ASSERT_GE(row, 0);
        EXPECT_EQ(list->Row(static_cast<std::size_t>(row)).nTransfersState, c.rowState);
        EXPECT_EQ(list->StatusText(static_cast<std::size_t>(row)), c.status);
        if (c.logLine) {
            EXPECT_NE(TransferLog(record.csFileName).find(c.logLine), std::string::npos);
        }
    }
}

TEST_F(TransfersListTest, ProgressFillsTheColumnsAndTheCommonTailTakesTheLogins)
{
    Start();
    CTransferRecord record = FtpDownload("movie.mkv");
    record.qwFileSize = 1048576;
    ASSERT_EQ(list->AddTransfer(record), 1);
    // A data start first, since progress only reads "Transferring" on a running row.
    Event(record, TRANSFER_EVENT_DATA_START);

    CTransferRecord progress = record;
    progress.dwDownloaded = 524288;
    progress.m_dwSpeed = 4096;
    // 524288 of 1048576 bytes gives 52428800 / 1048577 = 49%. The rate 4096 / 1024 shows 4, and
    // time left is 524288 / 4096 = 128 s, shown as 0:02:08.
    EXPECT_EQ(Event(progress, TRANSFER_EVENT_PROGRESS), 1);
    EXPECT_EQ(list->RowText(0, CTransfersList::COLUMN_SIZE), "1.0 MB");
    EXPECT_EQ(list->RowText(0, CTransfersList::COLUMN_TRANSFERRED), "512 KB (49%)");
    EXPECT_EQ(list->RowText(0, CTransfersList::COLUMN_RATE), "4");
    EXPECT_EQ(list->RowText(0, CTransfersList::COLUMN_TIME_LEFT), "0:02:08");
    EXPECT_EQ(list->RowText(0, CTransfersList::COLUMN_STATUS), "Transferring");

    CTransferRecord changed = progress;
    changed.csPasswordSource = "new secret";
    changed.m_nSocketKey = 77;
    // A changed event copies fields such as the password and the socket key into the row.
    Event(changed, TRANSFER_EVENT_CHANGED);
    EXPECT_EQ(list->Row(0).csPasswordSource, "new secret");
    EXPECT_EQ(list->Row(0).m_nSocketKey, 77);

    CTransferRecord done = progress;
    done.dwDownloaded = 1048576;
    // Once the whole size has arrived, a complete event shows 100% and "Complete".
    Event(done, TRANSFER_EVENT_COMPLETE);
    EXPECT_EQ(list->RowText(0, CTransfersList::COLUMN_TRANSFERRED), "1.0 MB (100%)");
    EXPECT_EQ(list->RowText(0, CTransfersList::COLUMN_STATUS), "Complete");
}

TEST_F(TransfersListTest, ControlCharactersInANameAreShownEscapedAndKeptAsTheyAre)
{
    Start();
    const std::string name = "clear\x1b[2J\rover\\.txt";
    CTransferRecord record = FtpDownload(name);
    ASSERT_EQ(list->AddTransfer(record), 1);
    // The name column escapes ESC and CR as \x with two hex digits and doubles the backslash.
    EXPECT_EQ(list->RowText(0, CTransfersList::COLUMN_NAME), "clear\\x1b[2J\\x0dover\\\\.txt");
    const std::string source = list->RowText(0, CTransfersList::COLUMN_SOURCE);
    // The source column escapes them too, so no raw control character reaches the screen.
    EXPECT_EQ(source.find_first_of("\x1b\r"), std::string::npos) << source;
    EXPECT_NE(source.find("clear\\x1b[2J\\x0dover"), std::string::npos) << source;
    // Only the shown text is escaped; the row keeps the file name byte for byte.
    EXPECT_EQ(list->Row(0).csFileName, name);
}

TEST_F(TransfersListTest, AJobStartAddsTheRowAndAnUnknownRecordIsLoggedAndDropped)
{
    Start();
    CTransferRecord unknown = FtpDownload("unknown.bin");
    // An event for a record that matches no row is refused and adds no row, and the index error
    // goes to that transfer's log.
    EXPECT_EQ(Event(unknown, TRANSFER_EVENT_FAILED), 0);
    EXPECT_EQ(list->GetCount(), 0u);
    EXPECT_NE(TransferLog("unknown.bin").find("ERROR: ipIndex == -1 or ipIndex >= Count(0)"), std::string::npos);

    CTransferRecord job = FtpDownload("job.bin", TRANSFER_STATE_RUNNING);
    // A job start adds the row as queued even though the record arrived running, and inserts it
    // into the database table.
    EXPECT_EQ(Event(job, TRANSFER_EVENT_JOB_START), 1);
    ASSERT_EQ(list->GetCount(), 1u);
    EXPECT_EQ(list->StatusText(0), "Queued");
    EXPECT_EQ(list->Row(0).nTransfersState, TRANSFER_STATE_QUEUED);
    ASSERT_NE(StoredByName(Stored(), "job.bin"), nullptr);   // inserted into the table

    // A paused record's job start adds nothing.
    CTransferRecord paused = FtpDownload("paused.bin", TRANSFER_STATE_PAUSED);
    // A job start of a paused record is refused and adds nothing.
    EXPECT_EQ(Event(paused, TRANSFER_EVENT_JOB_START), 0);
    EXPECT_EQ(list->GetCount(), 1u);
}

TEST_F(TransfersListTest, FindTransferMatchesByDestinationOrByThePeerBlock)
{
    Start();
    CTransferRecord ftp = FtpDownload("same.iso");
    ftp.csRealDownloadTo = "/real/";
    ftp.csDownloadTo = "/temp/";
    ASSERT_EQ(list->AddTransfer(ftp), 1);
    CTransferRecord peer = FtpDownload("song.mp3");
    peer.csProtocol = "GNUTELLA";
    peer.csExBlock = "urn:sha1:0123456789ABCDEF0123456789ABCDEF-extra";
    ASSERT_EQ(list->AddTransfer(peer), 1);

    // Each case changes one field of a copy of the FTP record. The file name must match exactly
    // and so must the size. A real destination on the probe must match, and without one the
    // temporary destination decides.
    struct Case {
        const char* name;
        std::function<void(CTransferRecord&)> change;
        int row;
    } cases[] = {
        {"same", [](CTransferRecord&) {}, 0},
        {"other real destination, same temporary", [](CTransferRecord& r) { r.csRealDownloadTo = "/elsewhere/"; }, -1},
        {"no real destination, same temporary", [](CTransferRecord& r) { r.csRealDownloadTo.clear(); }, 0},
        {"same real destination, other temporary", [](CTransferRecord& r) { r.csDownloadTo = "/x/"; }, 0},
        {"other size", [](CTransferRecord& r) { r.qwFileSize += 1; }, -1},
        {"other case", [](CTransferRecord& r) { r.csFileName = "SAME.ISO"; }, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTransferRecord probe = ftp;
        c.change(probe);
        EXPECT_EQ(list->FindTransfer(probe), c.row);
    }

    // A peer download is found by the first 41 characters of its block under any name.
    CTransferRecord renamed = peer;
    renamed.csFileName = "other name.mp3";
    renamed.csExBlock = "urn:sha1:0123456789ABCDEF0123456789ABCDEF-different";
    // A block "urn:sha1:" plus 32 characters is 41 characters long, so the differing tail after it
    // is ignored.
    EXPECT_EQ(list->FindTransfer(renamed), 1);
    // FindTransfer cuts the probe's block to those 41 characters in place.
    EXPECT_EQ(renamed.csExBlock, "urn:sha1:0123456789ABCDEF0123456789ABCDEF");
    renamed.csProtocol = "FTP";
    // As FTP, the renamed probe is matched by name, so it finds nothing.
    EXPECT_EQ(list->FindTransfer(renamed), -1);

    // A peer record without a block never matches a row by its (empty) block.
    CTransferRecord noBlock = FtpDownload("unrelated.bin");
    noBlock.csProtocol = "GNUTELLA";
    CTransferRecord emptyBlockRow = FtpDownload("plain.bin");
    ASSERT_EQ(list->AddTransfer(emptyBlockRow), 1);
    // The peer probe has an empty block and plain.bin has one too, yet they do not match.
    EXPECT_EQ(list->FindTransfer(noBlock), -1);
    // Nor by the block that every result without a SHA-1 has.
    CTransferRecord hashless = FtpDownload("first.bin");
    hashless.csProtocol = "GNUTELLA";
    hashless.csExBlock = "urn:sha1:";
    ASSERT_EQ(list->AddTransfer(hashless), 1);
    CTransferRecord otherHashless = hashless;
    otherHashless.csFileName = "second.bin";
    // Two different files both carrying only the bare prefix are not the same download.
    EXPECT_EQ(list->FindTransfer(otherHashless), -1);
}

// ---------------------------------------------------------------------------------------
// Folders, loading, restarting

TEST_F(TransfersListTest, FoldersAreNeverRowsAndStoredFoldersWaitInTheFramesQueue)
{
    // The stored folder goes to the frame's pending queue and the paused file becomes the only
    // row.
    Store({FtpFolder("stored folder"), FtpDownload("file.bin", TRANSFER_STATE_PAUSED)});
    Start();
    EXPECT_EQ(list->GetCount(), 1u);
    EXPECT_EQ(QueuedNames(), std::vector<std::string>{"stored folder"});

    CTransferRecord folderRecord = FtpFolder("new folder");
    // AddTransfer refuses a folder with 0 and clears its size and downloaded count in the caller's
    // record.
    EXPECT_EQ(list->AddTransfer(folderRecord), 0);
    EXPECT_EQ(folderRecord.qwFileSize, 0u);
    EXPECT_EQ(folderRecord.dwDownloaded, 0u);
    EXPECT_EQ(list->GetCount(), 1u);
    CTransferRecord upper = FtpFolder("upper");
    // An upper-case "D" also marks a folder.
    upper.FtpAttributes = "D";
    EXPECT_EQ(list->AddTransfer(upper), 0);
    CTransferRecord member = FtpDownload("member.bin");
    // A record flagged as a group member gets no row either.
    member.bGnutGroupMember = 1;
    EXPECT_EQ(list->AddTransfer(member), 0);
    EXPECT_EQ(list->GetCount(), 1u);

    // Reloading reads the folder again but does not queue it twice.
    platform::SendMessage(frame->m_hWnd, WM_TRANSFERS_SAVE_OR_LOAD, 0, 0);
    // The reload reads the folder row again, but the frame already queues it.
    EXPECT_EQ(list->GetCount(), 1u);
    EXPECT_EQ(QueuedNames(), std::vector<std::string>{"stored folder"});
}

// A folder that failed before its listing is a row, also after a restart (not a queued
// job), until its listing succeeds: then its files have rows and it has none.
TEST_F(TransfersListTest, AFolderThatFailedBeforeItsListingIsAnErrorRowUntilItIsListed)
{
    Start();
    CTransferRecord tree = FtpFolder("tree");
    tree.m_csStatusText = "530 Login incorrect.";
    // A failed event for a folder that has no row adds an error row with a key and the worker's
    // status text as its reason.
    EXPECT_EQ(Event(tree, TRANSFER_EVENT_FAILED), 1);
    ASSERT_EQ(list->GetCount(), 1u);
    EXPECT_EQ(list->StatusText(0), "Error");
    EXPECT_EQ(list->FailureReason(0), "530 Login incorrect.");
    EXPECT_GT(list->Row(0).nKey, 0);

    // After a reload the folder is still an error row and not a queued job, because the failure is
    // what was stored.
    platform::SendMessage(frame->m_hWnd, WM_TRANSFERS_SAVE_OR_LOAD, 0, 0);
    ASSERT_EQ(list->GetCount(), 1u);
    EXPECT_EQ(list->StatusText(0), "Error");
    EXPECT_TRUE(QueuedNames().empty());

    // A complete event for the folder removes its row, and the next reload does not bring it back.
    EXPECT_EQ(Event(list->Row(0), TRANSFER_EVENT_COMPLETE), 1);
    EXPECT_EQ(list->GetCount(), 0u);
    platform::SendMessage(frame->m_hWnd, WM_TRANSFERS_SAVE_OR_LOAD, 0, 0);
    EXPECT_EQ(list->GetCount(), 0u);
}

TEST_F(TransfersListTest, AtStartUnfinishedTransfersAreStartedAgainAndFailedOnesStayErrors)
{
    // One stored row per state, in this order; rows come back in the stored order.
    Store({
        FtpDownload("running.bin", TRANSFER_STATE_RUNNING),
        FtpDownload("failed.bin", TRANSFER_STATE_FAILED),
        FtpDownload("paused.bin", TRANSFER_STATE_PAUSED),
        FtpDownload("complete.bin", TRANSFER_STATE_COMPLETE),
        FtpDownload("queued.bin", TRANSFER_STATE_QUEUED),
        FtpDownload("starting.bin", TRANSFER_STATE_STARTING),
        FtpDownload("new.bin", TRANSFER_STATE_NEW),
    });
    // Running, queued, starting and new rows become starting with the status "Queued". Failed,
    // paused and complete rows keep their state.
    Start();
    ASSERT_EQ(list->GetCount(), 7u);
    struct Expect {
        const char* name;
        std::uint16_t state;
        const char* status;
    } expected[] = {
        {"running.bin", TRANSFER_STATE_STARTING, "Queued"}, {"failed.bin", TRANSFER_STATE_FAILED, "Error"},
        {"paused.bin", TRANSFER_STATE_PAUSED, "Paused"},    {"complete.bin", TRANSFER_STATE_COMPLETE, "Complete"},
        {"queued.bin", TRANSFER_STATE_STARTING, "Queued"},  {"starting.bin", TRANSFER_STATE_STARTING, "Queued"},
        {"new.bin", TRANSFER_STATE_STARTING, "Queued"},
    };
    for (std::size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(list->Row(i).csFileName, expected[i].name);
        EXPECT_EQ(list->Row(i).nTransfersState, expected[i].state);
        EXPECT_EQ(list->StatusText(i), expected[i].status);
    }
    // Workers start in row order, and only for the rows that were restarted.
    EXPECT_EQ(workers.StartedNames(),
              (std::vector<std::string>{"running.bin", "queued.bin", "starting.bin", "new.bin"}));
}

TEST_F(TransfersListTest, AtStartTheEleventhUnfinishedTransferWaitsInTheQueue)
{
    std::vector<CTransferRecord> stored;
    for (int i = 0; i < 12; ++i)
        stored.push_back(FtpDownload("file" + std::to_string(i) + ".bin", TRANSFER_STATE_RUNNING));
    Store(stored);
    Start();
    // Ten workers is the most started at once here. The rows beyond them wait in the frame's
    // queue, marked queued.
    EXPECT_EQ(workers.workers.size(), 10u);
    EXPECT_EQ(QueuedNames(), (std::vector<std::string>{"file10.bin", "file11.bin"}));
    for (std::size_t i = 10; i < 12; ++i) {
        EXPECT_EQ(list->Row(i).nTransfersState, TRANSFER_STATE_QUEUED);
        EXPECT_EQ(list->StatusText(i), "Queued");
    }
    EXPECT_EQ(list->Row(0).nTransfersState, TRANSFER_STATE_STARTING);
}

TEST_F(TransfersListTest, ALongListStartsItsUnfinishedTransfersABatchAtATime)
{
    // Two full batches plus 30 more, so the third StartWaiting call has only a partial batch.
    const std::size_t count = CTransfersList::START_BATCH * 2 + 30;
    std::vector<CTransferRecord> stored;
    for (std::size_t i = 0; i < count; ++i)
        stored.push_back(FtpDownload("file" + std::to_string(i) + ".bin", TRANSFER_STATE_QUEUED));
    stored.push_back(FtpDownload("paused.bin", TRANSFER_STATE_PAUSED));
    Store(stored);
    Start();
    ASSERT_EQ(list->GetCount(), count + 1);
    // Start-up handles only the first batch, whether each transfer got a worker or waits in the
    // queue.
    EXPECT_EQ(workers.workers.size() + QueuedNames().size(), CTransfersList::START_BATCH);
    // The first call handles the second batch and returns true; the second handles the last 30 and
    // returns false, as nothing waits any more. The paused row is never started.
    EXPECT_TRUE(list->StartWaiting());
    EXPECT_FALSE(list->StartWaiting());
    EXPECT_EQ(workers.workers.size() + QueuedNames().size(), count);
    EXPECT_EQ(list->Row(count).nTransfersState, TRANSFER_STATE_PAUSED);
    EXPECT_FALSE(list->StartWaiting());
}

TEST_F(TransfersListTest, ReadingTheListWithoutResumingStartsNothing)
{
    Store({FtpDownload("running.bin", TRANSFER_STATE_RUNNING)});
    // Without resuming, a stored running row is shown as queued and no worker starts.
    Start(false);
    ASSERT_EQ(list->GetCount(), 1u);
    EXPECT_EQ(list->Row(0).nTransfersState, TRANSFER_STATE_QUEUED);
    EXPECT_TRUE(workers.workers.empty());
}

TEST_F(TransfersListTest, AReloadDoesNotStartARunningTransferASecondTime)
{
    Store({FtpDownload("running.bin", TRANSFER_STATE_QUEUED)});
    Start();
    ASSERT_EQ(workers.workers.size(), 1u);
    // The worker's thread id is given to the row so the list knows which worker runs it.
    CTransferRecord running = list->Row(0);
    running.m_dwWorkerThreadId = workers.workers[0]->thread.id;
    Event(running, TRANSFER_EVENT_DATA_START);
    ASSERT_EQ(list->Row(0).nTransfersState, TRANSFER_STATE_RUNNING);
    // SaveTransfers writes in the background, so the test waits until the database shows the
    // running state.
    list->SaveTransfers();
    ASSERT_TRUE(WaitUntil([&] {
        const CTransferRecordArray now = Stored();
        return now.GetSize() == 1 && now[0].nTransfersState == TRANSFER_STATE_RUNNING;
    }));

    // Reloading finds the row running on a live worker, keeps the state and the thread id, and
    // starts no second worker.
    platform::SendMessage(frame->m_hWnd, WM_TRANSFERS_SAVE_OR_LOAD, 0, 0);
    ASSERT_EQ(list->GetCount(), 1u);
    EXPECT_EQ(workers.workers.size(), 1u);
    EXPECT_EQ(list->Row(0).nTransfersState, TRANSFER_STATE_RUNNING);
    EXPECT_EQ(list->Row(0).m_dwWorkerThreadId, workers.workers[0]->thread.id);
}

// ---------------------------------------------------------------------------------------
// Commands

TEST_F(TransfersListTest, StartSkipsRunningRowsAndStartsTheOthers)
{
    Store({FtpDownload("running.bin", TRANSFER_STATE_PAUSED), FtpDownload("paused.bin", TRANSFER_STATE_PAUSED)});
    Start();
    ASSERT_TRUE(workers.workers.empty());
    // Both rows start paused, so no worker runs; then the first is made running by a data start.
    CTransferRecord running = list->Row(0);
    running.nTransfersState = TRANSFER_STATE_RUNNING;
    Event(running, TRANSFER_EVENT_DATA_START);
    ASSERT_EQ(list->Row(0).nTransfersState, TRANSFER_STATE_RUNNING);

    // Index 7 is past the end, and the running row is skipped, so only paused.bin gets a worker
    // and becomes starting.
    list->Start({0, 1, 7});
    EXPECT_EQ(workers.StartedNames(), std::vector<std::string>{"paused.bin"});
    EXPECT_EQ(list->Row(0).nTransfersState, TRANSFER_STATE_RUNNING);
    EXPECT_EQ(list->Row(1).nTransfersState, TRANSFER_STATE_STARTING);

    // Redownload skips a running row too, and starts the other from the beginning of
    // its original source.
    CTransferRecord half = list->Row(1);
    // The failed event stores a half-done state and an old source in the row, which Redownload
    // must undo.
    half.dwDownloaded = 5000;
    half.csOldSource = "ftps://ftp.example.org/pub";
    half.csProtocol = "FILE";
    Event(half, TRANSFER_EVENT_FAILED);
    ASSERT_EQ(list->Row(1).dwDownloaded, 5000u);
    // Redownload skips the running row. It resets the other's count and starts it again from
    // csOldSource, taking the protocol from that scheme in capitals.
    list->Redownload({0, 1});
    ASSERT_EQ(workers.workers.size(), 2u);
    EXPECT_EQ(list->Row(1).dwDownloaded, 0u);
    EXPECT_EQ(list->Row(1).csProtocol, "FTPS");
    EXPECT_EQ(list->Row(1).csFullFromAddress, "ftps://ftp.example.org/pub/");
    EXPECT_EQ(list->Row(1).nTransfersState, TRANSFER_STATE_STARTING);
}

TEST_F(TransfersListTest, PauseStopsTheWorkerAndShowsPaused)
{
    Store({FtpDownload("a.bin", TRANSFER_STATE_QUEUED)});
    Start();
    ASSERT_EQ(workers.workers.size(), 1u);
    CTransferRecord running = list->Row(0);
    running.m_dwWorkerThreadId = workers.workers[0]->thread.id;
    Event(running, TRANSFER_EVENT_DATA_START);

    // Pause marks the row paused at once and sends the worker a pause message.
    list->Pause({0});
    EXPECT_EQ(list->Row(0).nTransfersState, TRANSFER_STATE_PAUSED);
    EXPECT_EQ(list->StatusText(0), "Paused");
    // The worker's first message is its start, so the pause is the second.
    auto got = workers.workers[0]->WaitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], std::make_pair(WM_PAUSE_TRANSFER, std::string("a.bin")));
}

TEST_F(TransfersListTest, DeleteRemovesRowsStopsWorkersAndAnEmptyListEmptiesTheQueue)
{
    std::vector<CTransferRecord> stored{FtpFolder("folder")};
    for (int i = 0; i < 12; ++i)
        stored.push_back(FtpDownload("file" + std::to_string(i) + ".bin", TRANSFER_STATE_RUNNING));
    Store(stored);
    Start();
    // The folder job comes first in the queue, then the two files beyond the ten that got workers.
    ASSERT_EQ(QueuedNames(), (std::vector<std::string>{"folder", "file10.bin", "file11.bin"}));
    // Each of the ten running rows is tied to the worker that started it, so deleting a row can
    // stop the right worker.
    for (std::size_t i = 0; i < 10; ++i) {
        CTransferRecord running = list->Row(i);
        running.m_dwWorkerThreadId = workers.workers[i]->thread.id;
        Event(running, TRANSFER_EVENT_DATA_START);
    }

    // Some rows: the queued one leaves the queue, the running one's worker is stopped.
    list->Delete({11, 0});
    EXPECT_EQ(list->GetCount(), 10u);
    EXPECT_EQ(RowOf("file0.bin"), -1);
    EXPECT_EQ(RowOf("file11.bin"), -1);
    EXPECT_EQ(QueuedNames(), (std::vector<std::string>{"folder", "file10.bin"}));
    // Deleting file0's row sends its worker a pause for that file. Both deleted files also leave
    // the database, while the others stay.
    auto got = workers.workers[0]->WaitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], std::make_pair(WM_PAUSE_TRANSFER, std::string("file0.bin")));
    CTransferRecordArray now = Stored();
    EXPECT_EQ(StoredByName(now, "file0.bin"), nullptr);
    EXPECT_EQ(StoredByName(now, "file11.bin"), nullptr);
    EXPECT_NE(StoredByName(now, "file5.bin"), nullptr);

    // All rows: the queue is emptied, folders included.
    std::vector<std::size_t> all;
    for (std::size_t i = 0; i < list->GetCount(); ++i)
        all.push_back(i);
    // Deleting every row also empties the frame's queue, including the folder job that had no row.
    list->Delete(all);
    EXPECT_EQ(list->GetCount(), 0u);
    EXPECT_TRUE(QueuedNames().empty());
    EXPECT_EQ(Stored().GetSize(), 1u);   // only the folder job's row is left
}

TEST_F(TransfersListTest, RemoveAllAndRemoveByRecordTakeRowsOut)
{
    Store({FtpDownload("a.bin", TRANSFER_STATE_PAUSED), FtpDownload("b.bin", TRANSFER_STATE_PAUSED),
           FtpDownload("c.bin", TRANSFER_STATE_PAUSED)});
    Start();
    CTransferRecord b = FtpDownload("b.bin");
    // Removal by record finds the row with FindTransfer, so a fresh record with the same fields is
    // enough.
    platform::SendMessage(list->m_hWnd, WM_TRANSFERS_REMOVE, reinterpret_cast<platform::WPARAM>(&b), 0);
    ASSERT_EQ(list->GetCount(), 2u);
    EXPECT_EQ(RowOf("b.bin"), -1);
    // Asking the state of a record that has no row answers -1; a present row answers its state.
    EXPECT_EQ(platform::SendMessage(list->m_hWnd, WM_TRANSFERS_GET_STATE, reinterpret_cast<platform::WPARAM>(&b), 0),
              -1);
    CTransferRecord a = FtpDownload("a.bin");
    EXPECT_EQ(platform::SendMessage(list->m_hWnd, WM_TRANSFERS_GET_STATE, reinterpret_cast<platform::WPARAM>(&a), 0),
              TRANSFER_STATE_PAUSED);

    // REMOVE_ALL empties both the list and the database table.
    platform::SendMessage(list->m_hWnd, WM_TRANSFERS_REMOVE_ALL, 0, 0);
    EXPECT_EQ(list->GetCount(), 0u);
    EXPECT_EQ(Stored().GetSize(), 0u);
}

TEST_F(TransfersListTest, DeleteServesAWorkerThatHoldsTheQueueMutexWhileAskingTheFrame)
{
    Store({FtpDownload("a.bin", TRANSFER_STATE_PAUSED)});
    Start();
    // Set by the worker once it holds both mutexes, so Delete starts only after that.
    platform::Event holding(true, false);
    bool answered = false;
    LRESULT state = 0;
    const HWND window = list->m_hWnd;
    std::thread worker([&] {
        // The worker takes the queue mutex and then the update mutex, and keeps both until its
        // question to the list is answered.
        platform::NamedMutex queue("TransfersQueueMutex");
        std::lock_guard queueLock(queue);
        platform::NamedMutex update("UPDATE");
        std::lock_guard updateLock(update);
        holding.Set();
        CTransferRecord asked = FtpDownload("a.bin");
        // The list has 1000 ms to answer. If Delete blocked on those mutexes without serving sent
        // messages, the send would time out and answered would stay false.
        answered = platform::SendMessageTimeout(window, WM_TRANSFERS_GET_STATE,
                                                reinterpret_cast<platform::WPARAM>(&asked), 0, 1000, &state);
    });
    holding.Wait(platform::INFINITE);
    // Delete has to answer the worker's question, with the row still paused, before it can take
    // the mutexes and remove the row.
    list->Delete({0});
    worker.join();
    EXPECT_TRUE(answered);
    EXPECT_EQ(state, TRANSFER_STATE_PAUSED);
    EXPECT_EQ(list->GetCount(), 0u);
}

TEST_F(TransfersListTest, AskIfExistsComparesNamesExactlyAndAsksTheHost)
{
    Start();
    CTransferRecord record = FtpDownload("a.txt");
    // With no names, or only names that differ in case, the file is not there.
    EXPECT_EQ(list->AskIfExists({}, record), ASK_NOT_THERE);
    EXPECT_EQ(list->AskIfExists({"A.TXT", "b.txt"}, record), ASK_NOT_THERE);
    // A matching name without a handler is overwritten.
    EXPECT_EQ(list->AskIfExists({"b.txt", "a.txt"}, record), ASK_OVERWRITE);   // no handler: overwrite

    std::string text, title;
    int answer = 0;
    // The handler gets the question text and the title, and its return value is what AskIfExists
    // makes of the answer.
    list->SetAskIfExistsHandler([&](const CTransferRecord&, const std::string& t, const std::string& h) {
        text = t;
        title = h;
        return answer;
    });
    // Only overwrite, cancel and synchronize pass through; 0, "not there" and -1 all become
    // cancel.
    struct Case {
        int given, result;
    } cases[] = {{ASK_OVERWRITE, ASK_OVERWRITE}, {ASK_CANCEL, ASK_CANCEL}, {ASK_SYNCHRONIZE, ASK_SYNCHRONIZE},
                 {0, ASK_CANCEL}, {ASK_NOT_THERE, ASK_CANCEL}, {-1, ASK_CANCEL}};
    for (const Case& c : cases) {
        answer = c.given;
        EXPECT_EQ(list->AskIfExists({"a.txt"}, record), c.result) << c.given;
    }
    EXPECT_EQ(text, std::string(DOWNLOADS) + "a.txt\r\nAlready exists in this place\nWhat you want to do?");
    EXPECT_EQ(title, "Already exist !!!");
}

// ---------------------------------------------------------------------------------------
// Saving

TEST_F(TransfersListTest, SavedRowsAndQueuedFoldersComeBackAfterARestart)
{
    Store({FtpFolder("folder"), FtpDownload("a.bin", TRANSFER_STATE_PAUSED)});
    Start();
    // A new transfer through the frame, as a pane queues it with a row.
    CTransferRecord b = FtpDownload("b.bin");
    b.qwFileSize = 1u << 20;
    // lParam 1 asks the frame to give the transfer a row, which it gets after a.bin.
    platform::SendMessage(frame->m_hWnd, WM_QUEUE_TRANSFER, reinterpret_cast<platform::WPARAM>(&b), 1);
    ASSERT_EQ(list->GetCount(), 2u);
    CTransferRecord progress = list->Row(1);
    progress.dwDownloaded = 4321;
    Event(progress, TRANSFER_EVENT_PROGRESS);
    // The folder job has no row, so its progress is set in the frame's queue; saving must take it
    // from there.
    frame->m_pendingQueue[0].dwDownloaded = 77;

    // The save timer writes in the background, so the test waits until both values are in the
    // database.
    list->OnTimer(CTransfersList::SAVE_TIMER_ID);
    ASSERT_TRUE(WaitUntil([&] {
        const CTransferRecordArray now = Stored();
        const CTransferRecord* saved = StoredByName(now, "b.bin");
        const CTransferRecord* folderRow = StoredByName(now, "folder");
        return saved && saved->dwDownloaded == 4321 && folderRow && folderRow->dwDownloaded == 77;
    }));
    Stop();

    Start(false);
    ASSERT_EQ(list->GetCount(), 2u);
    EXPECT_EQ(list->Row(0).csFileName, "a.bin");
    EXPECT_EQ(list->StatusText(0), "Paused");
    EXPECT_EQ(list->Row(1).csFileName, "b.bin");
    EXPECT_EQ(list->Row(1).dwDownloaded, 4321u);
    // 4321 bytes is 4.2 KB, and 4321 × 100 / 1048577 truncates to 0%.
    EXPECT_EQ(list->RowText(1, CTransfersList::COLUMN_TRANSFERRED), "4.2 KB (0%)");
    // The folder comes back as a queued job and not as a row.
    EXPECT_EQ(QueuedNames(), std::vector<std::string>{"folder"});
}

TEST_F(TransfersListTest, TheLastSaveIsWrittenEvenWhenTheFindResultThreadIsBusy)
{
    Store({FtpDownload("a.bin", TRANSFER_STATE_QUEUED)});
    Start(false);
    // Another program keeps the database locked for a while, so the find-result thread
    // is still emptying the search results when the program ends.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(CTransferDatabase::DatabasePath(WorkingFolder()).c_str(), &other), SQLITE_OK);
    // An immediate transaction holds the write lock on the database until the release thread
    // commits.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // The find-result thread is set to clear results, which cannot finish while the lock is held,
    // so it is busy when the save is asked for.
    ASSERT_TRUE(platform::PostThreadMessage(frame->m_findResultThread.id, WM_CLEAR_RESULTS));
    list->OnTimer(CTransfersList::SAVE_TIMER_ID);

    CTransferRecord progress = list->Row(0);
    progress.dwDownloaded = 999;
    // This change is made after the timed save was asked for, so only the final save at exit can
    // store 999.
    Event(progress, TRANSFER_EVENT_PROGRESS);
    ASSERT_EQ(list->Row(0).dwDownloaded, 999u);

    // The lock is released 1.5 s later, while Stop is already running.
    std::thread release([other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(other);
    });
    // Stop must wait until it can write the last state, rather than leaving it to the busy thread
    // or dropping it.
    Stop();
    release.join();
    const CTransferRecordArray now = Stored();
    ASSERT_EQ(now.GetSize(), 1u);
    EXPECT_EQ(now[0].dwDownloaded, 999u);
}

TEST_F(TransfersListTest, TheListIsTheTransfersWindowUntilTheFrameEnds)
{
    Start();
    // While the frame lives, the app's transfers window is the list's window.
    EXPECT_EQ(app->m_hwndTransfers, list->m_hWnd);
    EXPECT_TRUE(platform::IsWindow(list->m_hWnd));
    const HWND window = list->m_hWnd;
    // Destroying the frame releases the list, clears the app's handle and destroys the window.
    frame->OnDestroy();
    EXPECT_EQ(frame->m_pTransfersList, nullptr);
    EXPECT_EQ(app->m_hwndTransfers, 0u);
    EXPECT_FALSE(platform::IsWindow(window));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Change notification

class RecordingObserver : public CTransfersListObserver {
public:
    // Each call is kept as text in order: "?" marks the notice before a change, then the first and
    // last row.
    void OnRowsAboutToBeInserted(std::size_t first, std::size_t last) override { Note("insert?", first, last); }
    void OnRowsInserted(std::size_t first, std::size_t last) override { Note("insert", first, last); }
    void OnRowsAboutToBeRemoved(std::size_t first, std::size_t last) override { Note("remove?", first, last); }
    void OnRowsRemoved(std::size_t first, std::size_t last) override { Note("remove", first, last); }
    void OnAboutToReset() override { calls.push_back("reset?"); }
    void OnReset() override { calls.push_back("reset"); }
    // A change notice becomes "changed" followed by its rows, in the order given.
    void OnRowsChanged(const std::vector<std::size_t>& rows) override
    {
        std::string text = "changed";
        for (std::size_t row : rows)
            text += " " + std::to_string(row);
        calls.push_back(text);
    }
    // Every event the list handles is kept as file name and code, including adds.
    void OnTransferEvent(const CTransferRecord& record, int event) override
    {
        events.push_back(record.csFileName + ":" + std::to_string(event));
    }
    void Note(const char* what, std::size_t first, std::size_t last)
    {
        calls.push_back(std::string(what) + " " + std::to_string(first) + "-" + std::to_string(last));
    }
    std::vector<std::string> calls;
    std::vector<std::string> events;
};

TEST_F(TransfersListTest, ObserversSeeRowsAddedAndRemovedAtOnceAndChangesOncePerBurst)
{
    Start();
    RecordingObserver observer;
    list->AddObserver(&observer);
    // Each add sent to the list is reported at once as a notice before and a notice after
    // inserting that single row.
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
        CTransferRecord record = FtpDownload(name, TRANSFER_STATE_PAUSED);
        Message add;
        add.message = WM_TRANSFERS_ADD;
        add.wParam = reinterpret_cast<platform::WPARAM>(&record);
        platform::SendMessage(list->m_hWnd, add);
    }
    ASSERT_EQ(list->GetCount(), 3u);
    EXPECT_EQ(observer.calls, (std::vector<std::string>{"insert? 0-0", "insert 0-0", "insert? 1-1", "insert 1-1",
                                                        "insert? 2-2", "insert 2-2"}));
    // Their texts were set as they came: one change for the three.
    ASSERT_TRUE(WaitUntil([&] { return observer.calls.size() == 7; }));
    // The texts of new rows are reported later, as one change for all three rows, so the test
    // waits for the seventh call.
    EXPECT_EQ(observer.calls.back(), "changed 0 1 2");
    observer.calls.clear();

    // A burst of progress on two rows, one of them twice: one call, sorted and unique.
    for (const char* name : {"c.bin", "a.bin", "c.bin"}) {
        CTransferRecord record = list->Row(static_cast<std::size_t>(RowOf(name)));
        record.nTransfersState = TRANSFER_STATE_RUNNING;
        record.dwDownloaded = 500;
        Event(record, TRANSFER_EVENT_DATA_START);
    }
    ASSERT_TRUE(WaitUntil([&] { return !observer.calls.empty(); }));
    EXPECT_EQ(observer.calls, (std::vector<std::string>{"changed 0 2"}));
    // The three adds report one event code, and the three data starts another, in the order they
    // were sent.
    EXPECT_EQ(observer.events, (std::vector<std::string>{"a.bin:4", "b.bin:4", "c.bin:4", "c.bin:9", "a.bin:9", "c.bin:9"}));
    observer.calls.clear();

    // A row removed while a change of a later row waits: the change follows the row.
    CTransferRecord record = list->Row(2);
    // The failed event leaves a change of row 2 waiting.
    Event(record, TRANSFER_EVENT_FAILED);
    list->Delete({0});
    ASSERT_TRUE(WaitUntil([&] { return observer.calls.size() >= 3; }));
    // Removing row 0 shifts c.bin to row 1, and the waiting change is reported for that new row.
    EXPECT_EQ(observer.calls, (std::vector<std::string>{"remove? 0-0", "remove 0-0", "changed 1"}));
    observer.calls.clear();

    // Reloading the list is announced as a reset, before and after, rather than row by row.
    list->LoadTransfers(false);
    ASSERT_GE(observer.calls.size(), 2u);
    EXPECT_EQ(observer.calls[0], "reset?");
    EXPECT_EQ(observer.calls[1], "reset");
    list->RemoveObserver(&observer);
}

TEST_F(TransfersListTest, AFailureShowsErrorWithItsReasonAndStartTriesAgain)
{
    Start();
    CTransferRecord record = FtpDownload("refused.bin");
    ASSERT_EQ(list->AddTransfer(record), 1);
    // AddTransfer writes the new row's key into the record it is given.
    ASSERT_GT(record.nKey, 0);
    const int row = list->RowOfKey(record.nKey);
    ASSERT_EQ(row, 0);
    record.m_csStatusText = "The login to ftp.example.org was refused";
    Event(record, TRANSFER_EVENT_FAILED);
    EXPECT_EQ(list->StatusText(0), "Error");
    EXPECT_EQ(list->FailureReason(0), record.m_csStatusText);

    // Its key names it in every later event, whatever else changed (here the size).
    CTransferRecord later = list->Row(0);
    later.qwFileSize = 77;
    later.dwDownloaded = 77;
    // The size differs from the row's, which matching by file name and size would reject; the key
    // still finds the row.
    Event(later, TRANSFER_EVENT_COMPLETE);
    EXPECT_EQ(list->GetCount(), 1u);
    EXPECT_EQ(list->StatusText(0), "Complete");
    // Once 77 of 77 bytes are done, the row shows complete and 100%.
    EXPECT_EQ(list->RowText(0, CTransfersList::COLUMN_TRANSFERRED).find("100%") != std::string::npos, true);
}

TEST_F(TransfersListTest, ConnectionsPerServerKeepTheRestQueuedUntilAWorkerOfThatServerEnds)
{
    Start();
    CTransferScheduler& scheduler = frame->Scheduler();
    // 0 means no limit per server.
    EXPECT_EQ(scheduler.ConnectionsPerServer(), 0);   // no limit unless the user sets one
    scheduler.SetConnectionsPerServer(2);
    // Add gives the record a key and a row; Request with true asks the scheduler to start it or
    // queue it.
    auto add = [&](const std::string& name, const std::string& server) {
        CTransferRecord record = FtpDownload(name);
        record.csHostAddress = server;
        EXPECT_GT(scheduler.Add(record), 0);
        scheduler.Request(record, true);
    };
    // The same server in another case is the same server.
    for (const auto& [name, server] : std::vector<std::pair<std::string, std::string>>{
             {"a1", "ftp.example.org"}, {"a2", "FTP.example.org"}, {"a3", "ftp.example.org"}, {"b1", "other.example.org"},
             {"a4", "ftp.example.org"}})
        add(name, server);
    // Host names are compared without case, so a1 and a2 fill the limit of 2. a3 and a4 wait,
    // while b1 on the other server starts.
    EXPECT_EQ(workers.StartedNames(), (std::vector<std::string>{"a1", "a2", "b1"}));
    EXPECT_EQ(QueuedNames(), (std::vector<std::string>{"a3", "a4"}));
    EXPECT_EQ(list->StatusText(2), "Queued");

    // Replacing a worker destroys it, which ends its thread; the new worker is not counted as a
    // start.
    auto endWorker = [&](std::size_t index) { workers.workers[index] = std::make_unique<RecordingWorker>(); };
    auto newestName = [&] {
        auto got = workers.workers.back()->WaitFor(1);
        return got.empty() ? std::string() : got[0].second;
    };
    // The other server's worker ends: the full server still waits.
    endWorker(2);
    // The worker that ended is b1's, and the full server still has two running, so nothing starts
    // and WorkerEnded returns false.
    EXPECT_FALSE(scheduler.WorkerEnded());
    EXPECT_EQ(QueuedNames(), (std::vector<std::string>{"a3", "a4"}));
    // One of its own ends: the next of its transfers starts.
    const std::size_t before = workers.workers.size();
    endWorker(0);
    // a1's worker ended, so a3 starts on one new worker and WorkerEnded returns true.
    EXPECT_TRUE(scheduler.WorkerEnded());
    ASSERT_EQ(workers.workers.size(), before + 1);
    EXPECT_EQ(newestName(), "a3");
    // A worker ended without telling (or before its thread was gone): the periodic work
    // starts what waited for the server.
    endWorker(1);
    // a2 ended without WorkerEnded being called, and Tick notices the free place and starts a4.
    scheduler.Tick();
    ASSERT_EQ(workers.workers.size(), before + 2);
    EXPECT_EQ(newestName(), "a4");
    EXPECT_TRUE(QueuedNames().empty());
}

TEST_F(TransfersListTest, ElevenTransfersToOneServerRunTenAndQueueOneAndTheQueueOrderSurvivesARestart)
{
    Start();
    // The frame (and its scheduler) of the running start.
    auto add = [&](int i) {
        CTransferRecord record = FtpDownload("file" + std::to_string(i));
        EXPECT_GT(frame->Scheduler().Add(record), 0);
        frame->Scheduler().Request(record, true);
    };
    auto queuedNames = [&] {
        std::vector<std::string> names;
        for (const CTransferRecord& queued : frame->Scheduler().Queue())
            names.push_back(queued.csFileName);
        return names;
    };
    std::vector<std::string> running;
    for (int i = 0; i < 10; ++i)
        running.push_back("file" + std::to_string(i));

    // With no per-server limit, the overall limit of ten still applies, so file0 to file9 start
    // and file10 waits.
    for (int i = 0; i < 11; ++i)
        add(i);
    EXPECT_EQ(workers.StartedNames(), running);
    EXPECT_EQ(queuedNames(), std::vector<std::string>{"file10"});
    add(11);
    add(12);
    EXPECT_EQ(queuedNames(), (std::vector<std::string>{"file10", "file11", "file12"}));
    EXPECT_EQ(list->GetCount(), 13u);

    Stop();
    workers.workers.clear();
    Start();
    // Start-up starts only a batch; calling StartWaiting until it returns false starts the rest.
    while (list->StartWaiting()) {
    }
    EXPECT_EQ(list->GetCount(), 13u);
    // The same ten start again and the queue keeps its order, so the order was saved with the
    // rows.
    EXPECT_EQ(workers.StartedNames(), running);
    EXPECT_EQ(queuedNames(), (std::vector<std::string>{"file10", "file11", "file12"}));
}

namespace {

// Stored ranges by transfer key, in memory.
class MemoryJournal : public CSegmentJournal {
public:
    // Returns false for a key with no stored ranges; otherwise it copies them into map.
    bool Load(std::int64_t key, CSegmentMap& map) override
    {
        const auto found = maps.find(key);
        if (found == maps.end())
            return false;
        map = found->second;
        return true;
    }
    bool Save(std::int64_t key, const CSegmentMap& map) override
    {
        maps[key] = map;
        return true;
    }
    // Dropping the ranges of a key that has none does nothing.
    void Forget(std::int64_t key) override { maps.erase(key); }
    std::map<std::int64_t, CSegmentMap> maps;
};

}  // namespace

// A transfer without a stored offset goes on from the bytes on disk, except where the
// file's size says nothing: a download over several connections makes its file at full
// size at once, so its stored ranges are what arrived.
TEST(TakeOffsetFromDisk, GoesOnFromTheFileOnlyWhereItsSizeIsWhatArrived)
{
    testsupport::TempFolder folder;
    const std::string downloads = folder / "d/";
    fs::create_directories(downloads);
    {
        // The temporary stream is closed at the end of the statement, so the 300 bytes are on disk
        // before the cases run.
        std::ofstream(downloads + "f.bin", std::ios::binary) << std::string(300, 'x');
    }
    auto journal = std::make_shared<MemoryJournal>();
    // InstallSegmentJournal replaces the journal that SegmentJournal returns; the previous one is
    // kept so it can be put back at the end.
    const auto previous = SegmentJournal();
    InstallSegmentJournal(journal);
    CSegmentMap ranges;
    ranges.qwFileSize = 1000;
    // Ranges are stored only for key 7, so key 6 finds none.
    ranges.segments.push_back({0, 10, 500});
    ranges.segments.push_back({500, 520, 1000});
    journal->Save(7, ranges);

    // Every case points at the same 300-byte file with a 1000-byte size; only the protocol, the
    // key and the validator vary.
    const struct {
        const char* protocol;
        std::int64_t key;
        const char* modified;
        std::uint64_t expected;
    } cases[] = {
        {"FTP", 6, "", 300},                  // the file's bytes are what arrived
        {"FTP", 7, "", 0},                    // stored ranges: the size is the allocation
        {"HTTP", 6, "", 0},                   // no validator: never continued
        {"HTTP", 6, "\"v1\"", 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.protocol) + " key " + std::to_string(c.key));
        CTransferRecord record;
        record.nKey = c.key;
        record.csProtocol = c.protocol;
        record.csDestinProtocol = "FILE";
        record.csFileName = "f.bin";
        record.csDownloadTo = downloads;
        record.csRealDownloadTo = downloads;
        record.csModified = c.modified;
        record.qwFileSize = 1000;
        record.FtpAttributes = "-rw-r--r--";
        // The call sets dwDownloaded in the record it is given.
        TakeOffsetFromDisk(record);
        EXPECT_EQ(record.dwDownloaded, c.expected);
    }
    // The previous journal is put back so later tests see the one they expect.
    InstallSegmentJournal(previous);
}
