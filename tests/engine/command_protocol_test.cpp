/*
 * Tests CCommandProtocol, the worker engine that takes transfer jobs through thread messages, runs
 * them and reports to the main frame. FakeFrame is registered as a window and plays that frame: it
 * copies every message it is sent and answers job starts and requests for a queued job. StubEngine
 * replaces the connection and data steps, and RecordingEngine replaces the handlers to observe the
 * dispatch order. The Engine fixture makes the test thread the engine's own thread through Adopt,
 * so Pump can feed queued messages to PreTranslateMessage one by one. Other tests start real
 * workers with BeginWorkerThread and serve their sends while waiting.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "support/folder_log_sink.h"
#include "engine/command_protocol.h"
#include "engine/connection_refusal.h"
#include "engine/server_criteria.h"
#include "net/messages.h"
#include "net/socket_registry.h"
#include "platform/thread.h"
#include "platform/window_table.h"
#include "support/fake_tcp_server.h"
#include "support/serve_sends.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::ReadWholeFile;
using testsupport::WriteWholeFile;

namespace {

// True when part occurs anywhere in text. Used to look for lines in transfer logs.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Stands in for the main frame: keeps a copy of every record it is sent, and lets every
// job start unless told otherwise.
class FakeFrame : public platform::WindowTarget {
public:
    // One message as the frame received it. The record is copied, so it can be read after the
    // message's payload is gone. at is the arrival time, which the pacing test measures.
    struct Sent {
        std::uint32_t message;
        platform::LPARAM lParam;
        CTransferRecord record;
        Clock::time_point at;
    };

    // A record comes either from a typed payload or from a pointer in wParam. The answer is 1,
    // except for a job start, which returns jobStartAnswer, and a request for a queued job when
    // there is nothing to hand out, which returns 0.
    platform::LRESULT WindowProc(platform::Message& msg) override
    {
        Sent entry{msg.message, msg.lParam, {}, Clock::now()};
        if (auto* record = msg.PayloadAs<CTransferRecord>())
            entry.record = *record;
        else if (msg.wParam != 0)
            entry.record = *reinterpret_cast<const CTransferRecord*>(msg.wParam);
        sent.push_back(std::move(entry));
        // A jobStartAnswer of 0 vetoes the start.
        if (msg.message == WM_TRANSFER_EVENT && msg.lParam == TRANSFER_EVENT_JOB_START)
            return jobStartAnswer;
        if (msg.message == WM_GET_QUEUED_TRANSFER) {
            // Hands out handOut as the frame does: taken over, and its start announced.
            auto* criteria = msg.PayloadAs<CServerCriteria>();
            // Without a job in handOut or criteria in the payload, the request gets 0 and no
            // reply.
            if (!handOut || !criteria)
                return 0;
            // When the criteria ask for the start to be announced, the frame's answer goes back
            // inside the criteria. The tests show the worker then sends no job-start event of its
            // own.
            if (criteria->m_bAnnounceStart)
                criteria->m_startAnswer = jobStartAnswer;
            auto reply = std::make_unique<CTransferRecordArray>();
            // std::exchange empties handOut, so only one request receives the job.
            reply->Add(*std::exchange(handOut, std::nullopt));
            msg.reply = std::move(reply);
        }
        return 1;
    }

    // The messages of one number, in the order they arrived, as copies.
    std::vector<Sent> Of(std::uint32_t message) const
    {
        std::vector<Sent> found;
        for (const Sent& entry : sent)
            if (entry.message == message)
                found.push_back(entry);
        return found;
    }

    std::vector<Sent> sent;
    // 1 lets every job start. Tests set 0 to veto.
    platform::LRESULT jobStartAnswer = 1;
    std::optional<CTransferRecord> handOut;   // the next WM_GET_QUEUED_TRANSFER's answer
};

// The engine with its two outward steps replaced. Without a step of the test, Connect
// succeeds and RunJob reports a started data phase.
class StubEngine : public CCommandProtocol {
public:
    // Records every address asked for. Without onConnect, connecting succeeds with 1.
    int Connect(const std::string& address) override
    {
        connectAddresses.push_back(address);
        return onConnect ? onConnect(*this, address) : 1;
    }
    // Counts the data phases started. Without onRunJob it returns 1.
    int RunJob() override
    {
        ++runJobCalls;
        return onRunJob ? onRunJob(*this) : 1;
    }
    using CCommandProtocol::ContinueWithQueuedJob;

    std::function<int(StubEngine&, const std::string&)> onConnect;
    std::function<int(StubEngine&)> onRunJob;
    std::vector<std::string> connectAddresses;
    int runJobCalls = 0;
};

// Handler calls in order, readable from another thread.
class Trace {
public:
    // Notes arrive from the worker thread while the test thread polls Calls, so both take the
    // mutex.
    void Note(const std::string& call)
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(call);
    }
    // Returns a copy, so the caller reads it without holding the lock.
    std::vector<std::string> Calls()
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

// The first record's file name, or "?" when there is no record array or it is empty.
std::string FirstName(const platform::Message& msg)
{
    auto* records = msg.PayloadAs<CTransferRecordArray>();
    return records && !records->IsEmpty() ? (*records)[0].csFileName : "?";
}

// Notes which handler each message reached. A WM_FILE_OPERATION with lParam 0 keeps the
// thread busy until `release` is set, so that messages can pile up behind it.
class RecordingEngine : public CCommandProtocol {
public:
    // busy and release are given together or not at all. Without them no handler blocks.
    explicit RecordingEngine(std::shared_ptr<Trace> trace, platform::Event* busy = nullptr,
                             platform::Event* release = nullptr)
        : m_trace(std::move(trace)), m_busy(busy), m_release(release)
    {
    }

    // Every handler only notes its call and returns 1, so the order of the trace is the order of
    // dispatch.
    int OnConnectSession(platform::HWND) override { return Note("connect"); }
    int OnDownloadEnd() override { return Note("end"); }
    // With m_bStopEnds false the base handler is skipped. The stop tests show the base posts
    // WM_QUIT, which would end Pump early.
    int OnStopWorker() override
    {
        Note("stop");
        return m_bStopEnds ? CCommandProtocol::OnStopWorker() : 1;
    }
    int OnStartTransfer(platform::Message& msg) override { return Note("start " + FirstName(msg)); }
    int OnRefreshList() override { return Note("refresh"); }
    int OnDirUp() override { return Note("up"); }
    int OnPauseTransfer(platform::Message& msg) override { return Note("pause " + FirstName(msg)); }
    int OnFileOperation(platform::Message& msg) override
    {
        Note("fileop " + std::to_string(msg.lParam));
        // The handler signals busy, then holds the worker for up to 5 s until release is set,
        // while later posts pile up behind it.
        if (msg.lParam == 0 && m_busy) {
            m_busy->Set();
            m_release->Wait(5000);
        }
        return 1;
    }
    int OnMakeDir(platform::Message& msg) override
    {
        auto* text = msg.PayloadAs<platform::TextPayload>();
        return Note("mkdir " + (text ? text->m_csText : std::string("?")));
    }
    int OnTransferProgress(std::uint64_t bytes) override { return Note("progress " + std::to_string(bytes)); }
    int OnDataSocket(SOCKET socket) override { return Note("socket " + std::to_string(socket)); }
    int OnTransferError() override { return Note("error"); }
    int OnContinueJob() override { return Note("continue"); }

    bool m_bStopEnds = true;

private:
    // Returns 1, the value a handler gives for success.
    int Note(const std::string& call)
    {
        m_trace->Note(call);
        return 1;
    }
    std::shared_ptr<Trace> m_trace;
    platform::Event* m_busy;
    platform::Event* m_release;
};

CTransferRecord MakeJob(const std::string& name, const std::string& protocol, const std::string& destinProtocol,
                        std::uint64_t size, std::uint64_t done = 0, std::uint16_t state = TRANSFER_STATE_RUNNING)
{
    CTransferRecord record;
    record.csFileName = name;
    record.csProtocol = protocol;
    record.csDestinProtocol = destinProtocol;
    record.qwFileSize = size;
    record.dwDownloaded = done;
    record.nTransfersState = state;
    record.csDownloadTo = "/dl/";
    record.csRealDownloadTo = "/dl/";
    record.FtpAttributes = "-rw-r--r--";
    return record;
}

std::unique_ptr<CTransferRecordArray> OneRecord(const CTransferRecord& record)
{
    auto records = std::make_unique<CTransferRecordArray>();
    records->Add(record);
    return records;
}

// The test thread is the user-interface thread (it registers the fake frame) and, for
// engines that are called directly, also the engine's own thread.
class Engine : public testing::Test {
protected:
    // SetUiThread comes before RegisterWindow, so the frame window belongs to the test thread.
    // Transfer logs are written into the logs folder, one per file name.
    void SetUp() override
    {
        platform::SetUiThread();
        app.m_csLogsDir = folder / "logs/";
        fs::create_directories(app.m_csLogsDir);
        tempDir = folder / "TEMP/";
        fs::create_directories(tempDir);
        frameWindow = platform::RegisterWindow(&frame);
    }
    void TearDown() override { platform::UnregisterWindow(frameWindow); }

    // Both thread ids point at the test thread's queue, so messages the engine posts to itself
    // wait where Pump reads. Must run before anything is posted or pumped.
    void Adopt(CCommandProtocol& engine)
    {
        engine.m_nThreadID = queue.Id();
        engine.m_dwOwnThreadId = queue.Id();
        engine.m_pMainWnd = frameWindow;
        engine.m_csTempDir = tempDir;
    }
    // Runs what waits in the test thread's queue through the engine's dispatcher, as its
    // loop would; returns the numbers of the messages taken. Stops at WM_QUIT (left out).
    std::vector<std::uint32_t> Pump(CCommandProtocol& engine, std::size_t limit = 1000)
    {
        std::vector<std::uint32_t> taken;
        platform::Message msg;
        bool quit = false;
        while (taken.size() < limit && platform::GetMessageTimeout(msg, 0, quit) && !quit) {
            taken.push_back(msg.message);
            engine.PreTranslateMessage(msg);
            msg = platform::Message();
        }
        return taken;
    }
    // Empties the queue without dispatching anything. Unlike Pump, it keeps WM_QUIT in the result,
    // which the stop tests count on.
    std::vector<std::uint32_t> Waiting()
    {
        std::vector<std::uint32_t> numbers;
        platform::Message msg;
        bool quit = false;
        while (platform::GetMessageTimeout(msg, 0, quit))
            numbers.push_back(msg.message);
        return numbers;
    }
    // A job's log is the file name with ".log" in the logs folder.
    std::string TransferLog(const std::string& name) { return ReadWholeFile(app.m_csLogsDir + name + ".log"); }
    // Serves the sends of other threads until done() or 10 s.
    static bool WaitUntil(const std::function<bool()>& done)
    {
        return testsupport::ServeSendsUntil(done, 10s);
    }

    testsupport::TempFolder folder;
    testsupport::CFolderLogSink app;
    std::string tempDir;
    platform::ThreadQueueScope queue;
    FakeFrame frame;
    // Set in SetUp, unregistered in TearDown.
    platform::HWND frameWindow = 0;
};

// --- Dispatch ---------------------------------------------------------------------------

TEST_F(Engine, PendingRefreshesRunFirstThenUpThenTheOthersInTheirOrder)
{
    // The trace is shared because the engine itself moves into the worker thread.
    auto trace = std::make_shared<Trace>();
    platform::Event busy(true, false), release(true, false);
    platform::StartedThread worker =
        BeginWorkerThread(std::make_unique<RecordingEngine>(trace, &busy, &release), frameWindow);
    ASSERT_NE(worker.id, 0u);
    // lParam 0 makes this handler block, so everything posted next arrives while the worker is
    // busy.
    platform::PostThreadMessage(worker.id, WM_FILE_OPERATION, 0, 0);
    // Waiting for busy proves the first handler is running before the others are posted.
    ASSERT_EQ(busy.Wait(5000), platform::WAIT_OBJECT_0);

    // All of these arrive while the first handler is still busy.
    platform::PostThreadMessage(worker.id, WM_MAKE_DIR, 0, 0, std::make_unique<platform::TextPayload>("new folder"));
    platform::PostThreadMessage(worker.id, WM_DIR_UP);
    platform::PostThreadMessage(worker.id, WM_REFRESH_LIST);
    platform::PostThreadMessage(worker.id, WM_FILE_OPERATION, 0, 2);
    platform::PostThreadMessage(worker.id, WM_REFRESH_LIST);
    release.Set();

    // Both pending refreshes run first, then the folder step up, then the remaining commands in
    // the order they were posted (mkdir before fileop 2).
    const std::vector<std::string> expected = {"fileop 0", "refresh",         "refresh",
                                               "up",       "mkdir new folder", "fileop 2"};
    // Polls for up to 5 s, since the worker runs on its own thread.
    const auto deadline = Clock::now() + 5s;
    while (trace->Calls().size() < expected.size() && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(trace->Calls(), expected);

    // The stop ends the worker's loop. The thread handle must then be signalled.
    platform::PostThreadMessage(worker.id, WM_STOP_WORKER);
    EXPECT_EQ(worker.handle.Wait(5000), platform::WAIT_OBJECT_0);
}

// Taking the refresh ahead must not swap the two commands around it: fileop 1 still runs before
// fileop 2.
TEST_F(Engine, ARefreshHandledFirstLeavesTheOtherCommandsInTheirOrder)
{
    auto trace = std::make_shared<Trace>();
    platform::Event busy(true, false), release(true, false);
    platform::StartedThread worker =
        BeginWorkerThread(std::make_unique<RecordingEngine>(trace, &busy, &release), frameWindow);
    ASSERT_NE(worker.id, 0u);
    platform::PostThreadMessage(worker.id, WM_FILE_OPERATION, 0, 0);
    ASSERT_EQ(busy.Wait(5000), platform::WAIT_OBJECT_0);

    // A selection to delete, a refresh the folder's watcher asked for, then the delete.
    platform::PostThreadMessage(worker.id, WM_FILE_OPERATION, 0, 1);
    platform::PostThreadMessage(worker.id, WM_REFRESH_LIST);
    platform::PostThreadMessage(worker.id, WM_FILE_OPERATION, 0, 2);
    release.Set();

    // The refresh moves ahead of the first queued command, and the two file operations keep their
    // order.
    const std::vector<std::string> expected = {"fileop 0", "refresh", "fileop 1", "fileop 2"};
    const auto deadline = Clock::now() + 5s;
    while (trace->Calls().size() < expected.size() && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(trace->Calls(), expected);

    platform::PostThreadMessage(worker.id, WM_STOP_WORKER);
    EXPECT_EQ(worker.handle.Wait(5000), platform::WAIT_OBJECT_0);
}

// While m_bReady is false, every command is put back in the queue with its payload. Three passes
// show nothing runs and nothing is lost. Once ready, refresh and up run first, and all 13 run
// exactly once; only their presence is compared, by sorting both lists.
TEST_F(Engine, WhileNotReadyEveryCommandWaitsInTheQueueWithItsPayloadAndRunsOnceReady)
{
    auto trace = std::make_shared<Trace>();
    RecordingEngine engine(trace);
    // Otherwise the stop command would post WM_QUIT and end the pumping before the rest.
    engine.m_bStopEnds = false;
    Adopt(engine);
    // Set after Adopt, so the engine starts not ready.
    engine.m_bReady = false;

    struct Command {
        std::uint32_t message;
        platform::WPARAM wParam;
        platform::LPARAM lParam;
        std::function<std::unique_ptr<platform::MessagePayload>()> payload;
        std::string call;
    };
    // Payloads are built by lambdas because each unique_ptr is moved into the queue when posted.
    const std::vector<Command> commands = {
        {WM_CONNECT_SESSION, 0, 0, nullptr, "connect"},
        {WM_DOWNLOAD_END, 0, 0, nullptr, "end"},
        {WM_STOP_WORKER, 0, 0, nullptr, "stop"},
        {WM_START_TRANSFER, 0, 0, [] { return OneRecord(MakeJob("a.bin", "FTP", "FILE", 1)); }, "start a.bin"},
        {WM_PAUSE_TRANSFER, 0, 0, [] { return OneRecord(MakeJob("b.bin", "FTP", "FILE", 1)); }, "pause b.bin"},
        {WM_FILE_OPERATION, 0, 7, nullptr, "fileop 7"},
        {WM_MAKE_DIR, 0, 0, [] { return std::make_unique<platform::TextPayload>("sub"); }, "mkdir sub"},
        {WM_TRANSFER_PROGRESS, 4096, 0, nullptr, "progress 4096"},
        {WM_DATA_SOCKET, 9, 0, nullptr, "socket 9"},
        {WM_TRANSFER_ERROR, 0, 0, nullptr, "error"},
        {WM_CONTINUE_JOB, 0, 0, nullptr, "continue"},
        {WM_REFRESH_LIST, 0, 0, nullptr, "refresh"},
        {WM_DIR_UP, 0, 0, nullptr, "up"},
    };
    for (const Command& command : commands)
        platform::PostThreadMessage(queue.Id(), command.message, command.wParam, command.lParam,
                                    command.payload ? command.payload() : nullptr);

    // Three rounds through the queue: nothing runs, nothing is lost.
    Pump(engine, 3 * commands.size());
    EXPECT_TRUE(trace->Calls().empty());
    // Exactly 13 wait: each put back once, none doubled or dropped.
    EXPECT_EQ(platform::PendingMessageCount(), commands.size());

    engine.m_bReady = true;
    Pump(engine);
    std::vector<std::string> calls = trace->Calls();
    ASSERT_EQ(calls.size(), commands.size());
    EXPECT_EQ(calls[0], "refresh");
    EXPECT_EQ(calls[1], "up");
    std::vector<std::string> expected;
    for (const Command& command : commands)
        expected.push_back(command.call);
    std::sort(calls.begin(), calls.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(calls, expected);
}

// Even while not ready, WM_SET_TRANSFER replaces the job and the ping is taken. A job handed over
// with WM_RESUME_TRANSFER goes to the frame as WM_QUEUE_TRANSFER with lParam 1 and is logged. Pump
// sees 3 messages, so none was put back, and no data phase starts.
TEST_F(Engine, WhileNotReadyAJobHandedOverGoesToTheQueueAndAReplacedJobTakesEffect)
{
    StubEngine engine;
    Adopt(engine);
    engine.m_bReady = false;

    platform::PostThreadMessage(queue.Id(), WM_SET_TRANSFER, 0, 0, OneRecord(MakeJob("set.bin", "FTP", "FILE", 5)));
    platform::PostThreadMessage(queue.Id(), WM_WORKER_PING);
    CTransferRecord handedOver = MakeJob("handed.bin", "FTP", "FILE", 5, 0, TRANSFER_STATE_QUEUED);
    // Another destination, so the handed-over job is clearly a different one.
    handedOver.csRealDownloadTo = "/elsewhere/";
    platform::PostThreadMessage(queue.Id(), WM_RESUME_TRANSFER, 0, 0, OneRecord(handedOver));
    EXPECT_EQ(Pump(engine).size(), 3u) << "none of them comes back";

    ASSERT_EQ(engine.m_aJob.GetSize(), 1u);
    EXPECT_EQ(engine.m_aJob[0].csFileName, "set.bin");
    const auto queued = frame.Of(WM_QUEUE_TRANSFER);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].record.csFileName, "handed.bin");
    EXPECT_EQ(queued[0].lParam, 1);
    const std::string log = TransferLog("handed.bin");
    EXPECT_TRUE(Has(log, "Enter to resume thread")) << log;
    EXPECT_TRUE(Has(log, "Add to queue and return TRUE")) << log;
    EXPECT_EQ(engine.runJobCalls, 0);
}

// --- Progress -----------------------------------------------------------------------------

TEST_F(Engine, WaitingProgressIsCollapsedIntoTheLastAndTheEndOfAFileIsReportedAtOnce)
{
    // OnTransferProgress is called directly while three progress messages wait. It takes them from
    // the queue and keeps the last, 1000. Since 1000 equals the size, the end is reported at once,
    // though the one-second timer has not fired. The refresh is left in the queue.
    StubEngine engine;
    Adopt(engine);
    engine.m_aJob.Add(MakeJob("collapse.bin", "HTTP", "FILE", 1000));
    platform::PostThreadMessage(queue.Id(), WM_TRANSFER_PROGRESS, 300);
    platform::PostThreadMessage(queue.Id(), WM_REFRESH_LIST);
    platform::PostThreadMessage(queue.Id(), WM_TRANSFER_PROGRESS, 700);
    platform::PostThreadMessage(queue.Id(), WM_TRANSFER_PROGRESS, 1000);

    // The one-second timer of this new engine has not fired: only the end of the file passes.
    EXPECT_EQ(engine.OnTransferProgress(100), 1);
    EXPECT_EQ(engine.Job()->dwDownloaded, 1000u);
    const auto reports = frame.Of(WM_NOTIFY_PROGRESS);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].record.dwDownloaded, 1000u);
    EXPECT_EQ(Waiting(), std::vector<std::uint32_t>{WM_REFRESH_LIST}) << "other messages stay";

    // A job that is not running takes the count but is not reported.
    StubEngine idle;
    Adopt(idle);
    idle.m_aJob.Add(MakeJob("idle.bin", "HTTP", "FILE", 1000, 0, TRANSFER_STATE_QUEUED));
    EXPECT_EQ(idle.OnTransferProgress(1000), 1);
    EXPECT_EQ(idle.Job()->dwDownloaded, 1000u);
    EXPECT_EQ(frame.Of(WM_NOTIFY_PROGRESS).size(), 1u);
}

// Progress arrives every 5 ms, 4096 bytes at a time, for 1.5 s. Only one report reaches the frame,
// no earlier than a second after the engine was built. The end of the file then passes at once,
// inside the next second.
TEST_F(Engine, ProgressReachesTheFrameAtMostOnceASecond)
{
    const Clock::time_point before = Clock::now();
    StubEngine engine;
    Adopt(engine);
    // 1 TiB, so the loop never reaches the end of the file.
    const std::uint64_t size = 1ULL << 40;
    engine.m_aJob.Add(MakeJob("paced.bin", "HTTP", "FILE", size));

    std::uint64_t bytes = 0;
    while (Clock::now() - before < 1500ms) {
        bytes += 4096;
        engine.OnTransferProgress(bytes);
        std::this_thread::sleep_for(5ms);
    }
    auto reports = frame.Of(WM_NOTIFY_PROGRESS);
    ASSERT_EQ(reports.size(), 1u) << "about 250 progress messages in 1.5 s";
    EXPECT_GE(reports[0].at - before, 1000ms);
    EXPECT_GT(reports[0].record.dwDownloaded, 0u);

    // The end of the file comes well within the next second and is not held back.
    engine.OnTransferProgress(size);
    reports = frame.Of(WM_NOTIFY_PROGRESS);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].record.dwDownloaded, size);
}

// The shown rate moves only when the new measurement differs from it by more than 10%: 103% and
// 97% keep the old value, while 125% and 50% replace it. An unmeasured rate (-1) always takes the
// first value. After a resume, only the bytes of this data phase count, not the 5 GiB before it.
TEST_F(Engine, TheShownRateChangesOnlyWhenItMovedByMoreThanTenPercent)
{
    struct Case {
        const char* name;
        std::int64_t shown;      // m_dwSpeed before the report; -1 not measured yet
        int percentOfBase;       // the rate the next report measures, in % of 1 MB/s
        std::uint64_t resumeAt;  // dwDownloaded when the data phase starts
        bool changes;
    };
    const std::int64_t base = 1'000'000;
    const std::vector<Case> cases = {
        {"3 % faster", base, 103, 0, false},
        {"3 % slower", base, 97, 0, false},
        {"25 % faster", base, 125, 0, true},
        {"halved", base, 50, 0, true},
        {"first measurement", -1, 100, 0, true},
        {"resumed at 5 GiB: only this data phase counts", -1, 100, 5ULL << 30, true},
    };

    // One engine per case, so all share one wait for the one-second timer.
    std::vector<std::unique_ptr<StubEngine>> engines;
    // OnDataSocket starts the measurement at some moment inside the call, so each engine's start
    // is bracketed by startLow and startHigh.
    std::vector<Clock::time_point> startLow, startHigh;
    for (const Case& c : cases) {
        startLow.push_back(Clock::now());
        engines.push_back(std::make_unique<StubEngine>());
        StubEngine& engine = *engines.back();
        Adopt(engine);
        engine.m_aJob.Add(MakeJob(c.name, "HTTP", "FILE", 1ULL << 40, c.resumeAt, TRANSFER_STATE_QUEUED));
        // OnDataSocket starts the data phase. The report counted below shows the job is reported
        // afterwards, though it was added as queued.
        engine.OnDataSocket(1234);
        startHigh.push_back(Clock::now());
        // Set after OnDataSocket, so the report compares against the case's value.
        engine.Job()->m_dwSpeed = c.shown;
    }
    // 1050 ms takes every engine past its one-second timer at once.
    std::this_thread::sleep_for(1050ms);

    auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        StubEngine& engine = *engines[i];
        const Clock::time_point callStart = Clock::now();
        const auto elapsedUs =
            std::chrono::duration_cast<std::chrono::microseconds>(callStart - startLow[i]).count();
        // Bytes at the case's rate for the time since startLow. At 125% and 1,100,000 µs this is
        // 1,250,000 × 1.1 = 1,375,000 bytes.
        const std::uint64_t delta = static_cast<std::uint64_t>(base * c.percentOfBase / 100 * elapsedUs / 1'000'000);
        const std::size_t reportsBefore = frame.Of(WM_NOTIFY_PROGRESS).size();
        engine.OnTransferProgress(c.resumeAt + delta);
        const Clock::time_point callEnd = Clock::now();
        EXPECT_EQ(frame.Of(WM_NOTIFY_PROGRESS).size(), reportsBefore + 1) << c.name;

        // The engine measured from some moment of OnDataSocket to some moment of the call.
        auto rateOver = [&](Clock::duration d) {
            // Bytes per second over d in whole milliseconds, with at least 1 ms so it never
            // divides by zero.
            return static_cast<std::int64_t>(delta * 1000 / static_cast<std::uint64_t>(std::max<std::int64_t>(1, ms(d))));
        };
        // The longest possible interval gives the slowest rate the engine could have measured, the
        // shortest gives the fastest, and the shown rate must lie between them.
        const std::int64_t slowest = rateOver(callEnd - startLow[i]);
        const std::int64_t fastest = rateOver(callStart - startHigh[i]);
        const std::int64_t speed = engine.Job()->m_dwSpeed;
        if (c.changes) {
            EXPECT_GE(speed, slowest) << c.name;
            EXPECT_LE(speed, fastest) << c.name;
        } else {
            // An unchanged rate must keep the shown value exactly.
            EXPECT_EQ(speed, c.shown) << c.name;
        }
    }
}

// The data phase ran on the engine thread itself (as with TLS on HTTP): when its end is
// handled, its progress still waits in the queue, and a second WM_DOWNLOAD_END behind it.
TEST_F(Engine, ADataPhaseOnTheEngineThreadCompletesAndTheSecondEndChangesNothing)
{
    StubEngine engine;
    Adopt(engine);
    const std::uint64_t size = 3 * 65536;
    engine.onRunJob = [&](StubEngine& self) {
        platform::PostThreadMessage(queue.Id(), WM_DATA_SOCKET, 77);
        for (std::uint64_t done = 65536; done <= size; done += 65536)
            platform::PostThreadMessage(queue.Id(), WM_TRANSFER_PROGRESS, done);
        platform::PostThreadMessage(self.m_dwOwnThreadId, WM_DOWNLOAD_END);
        return 0;
    };
    CTransferRecord job = MakeJob("inline.bin", "HTTP", "FILE", size, 0, TRANSFER_STATE_QUEUED);
    job.csAddress = "https://www.example.org/update/";
    job.bSsl = 1;
    platform::PostThreadMessage(queue.Id(), WM_START_TRANSFER, 0, 0, OneRecord(job));
    // Start posts the session. The session connects, runs the job and handles its end, all within
    // these two messages.
    ASSERT_EQ(Pump(engine, 2), (std::vector<std::uint32_t>{WM_START_TRANSFER, WM_CONNECT_SESSION}));

    // The host comes from csAddress and the TLS flag from bSsl.
    EXPECT_EQ(engine.connectAddresses, std::vector<std::string>{"www.example.org"});
    EXPECT_TRUE(engine.m_control.m_bTls);
    EXPECT_EQ(engine.runJobCalls, 1);
    EXPECT_TRUE(engine.m_aJob.IsEmpty());
    const auto complete = frame.Of(WM_NOTIFY_COMPLETE);
    ASSERT_EQ(complete.size(), 1u) << "a file that arrived whole is complete";
    EXPECT_EQ(complete[0].record.nTransfersState, TRANSFER_STATE_COMPLETE);
    // The progress still queued counted, so the job completed at its full size instead of being
    // queued again.
    EXPECT_EQ(complete[0].record.dwDownloaded, size);
    EXPECT_TRUE(frame.Of(WM_QUEUE_TRANSFER).empty()) << "and not queued again";
    const std::string log = TransferLog("inline.bin");
    EXPECT_TRUE(Has(log, "send 'transfers complete'")) << log;

    // What is left (the second end among it), and a failure report after it, find no job.
    const std::size_t sentBefore = frame.sent.size();
    platform::PostThreadMessage(queue.Id(), WM_TRANSFER_ERROR);
    const std::vector<std::uint32_t> rest = Pump(engine);
    EXPECT_EQ(std::count(rest.begin(), rest.end(), WM_DOWNLOAD_END), 1);
    EXPECT_EQ(std::count(rest.begin(), rest.end(), WM_CONTINUE_JOB), 1) << "the one the first end posted";
    // Neither the second end nor the error finds a job, so the frame hears nothing and the log is
    // unchanged.
    EXPECT_EQ(frame.sent.size(), sentBefore);
    EXPECT_TRUE(engine.m_aJob.IsEmpty());
    EXPECT_TRUE(Waiting().empty());
    EXPECT_EQ(TransferLog("inline.bin"), log);
}

TEST_F(Engine, TheLastProgressBehindTheEndOfTheDataPhaseStillCounts)
{
    // A refresh from the pane arrives behind the data thread's last messages: taking it
    // first puts the final progress behind the end of the data phase.
    StubEngine engine;
    Adopt(engine);
    // 600 of 1000 done, so without the last progress the end would look early.
    engine.m_aJob.Add(MakeJob("late.bin", "FTP", "FILE", 1000, 600));
    platform::PostThreadMessage(queue.Id(), WM_TRANSFER_PROGRESS, 1000);
    platform::PostThreadMessage(queue.Id(), WM_DOWNLOAD_END);
    // Posted last, but pending refreshes are handled first.
    platform::PostThreadMessage(queue.Id(), WM_REFRESH_LIST);
    Pump(engine);

    EXPECT_EQ(frame.Of(WM_NOTIFY_COMPLETE).size(), 1u);
    EXPECT_TRUE(frame.Of(WM_QUEUE_TRANSFER).empty());
    const auto reports = frame.Of(WM_NOTIFY_PROGRESS);
    ASSERT_FALSE(reports.empty());
    // The final progress behind the end still counted: complete at 1000 and not queued again.
    EXPECT_EQ(reports.back().record.dwDownloaded, 1000u);
}

TEST_F(Engine, HandlersWithoutAJobLeaveEverythingAsItWas)
{
    // Without a job, each handler leaves things as they were. Their return values differ: download
    // end, pause and complete give 1, error, progress and data socket give 0, and
    // SetStateAndNotify gives false.
    StubEngine engine;
    Adopt(engine);
    auto paused = std::make_unique<CTransferRecordArray>();
    paused->Add(MakeJob("other.bin", "FTP", "FILE", 10));
    platform::Message pause;
    pause.message = WM_PAUSE_TRANSFER;
    pause.payload = std::move(paused);

    EXPECT_EQ(engine.OnDownloadEnd(), 1);
    EXPECT_EQ(engine.OnDownloadEnd(), 1);
    EXPECT_EQ(engine.OnTransferError(), 0);
    EXPECT_EQ(engine.OnTransferProgress(10), 0);
    EXPECT_EQ(engine.OnDataSocket(5), 0);
    EXPECT_EQ(engine.OnPauseTransfer(pause), 1);
    EXPECT_EQ(engine.OnTransferComplete(), 1);
    EXPECT_FALSE(engine.SetStateAndNotify(TRANSFER_STATE_FAILED));

    EXPECT_TRUE(engine.m_aJob.IsEmpty());
    EXPECT_TRUE(frame.sent.empty());
    EXPECT_TRUE(Waiting().empty());
    // Nothing went to the frame or the queue, and no transfer log was created.
    EXPECT_TRUE(fs::is_empty(app.m_csLogsDir)) << "no transfer log was written";
}

// --- Handing over a job ----------------------------------------------------------------

TEST_F(Engine, AJobHandedOverWhileTheDataThreadRunsWaitsInTheQueueUnlessItIsTheRunningOne)
{
    StubEngine engine;
    Adopt(engine);
    CTransferRecord running = MakeJob("running.bin", "FTP", "FILE", 10, 4);
    engine.m_aJob.Add(running);
    platform::Event finish(true, false);
    const platform::ThreadId me = queue.Id();
    platform::StartedThread data = platform::StartThread([&finish, me] {
        finish.Wait(5000);
        platform::PostThreadMessage(me, WM_TRANSFER_PROGRESS, 10);
        platform::PostThreadMessage(me, WM_DOWNLOAD_END);
        return 0;
    });
    // These tell the engine a data thread is running.
    engine.m_hDataThread = data.handle;
    engine.m_dwDataThreadId = data.id;

    CTransferRecord next = MakeJob("next.bin", "FTP", "FILE", 20, 0, TRANSFER_STATE_QUEUED);
    next.csRealDownloadTo = "/other/";
    // A different job handed over while the data thread runs: the engine's wait for the thread
    // times out, and the job goes to the frame's queue with its own destination.
    platform::PostThreadMessage(queue.Id(), WM_RESUME_TRANSFER, 0, 0, OneRecord(next));
    // The running job handed over again is recognised after the same timeout and is not queued.
    platform::PostThreadMessage(queue.Id(), WM_RESUME_TRANSFER, 0, 0, OneRecord(running));
    Pump(engine);

    const std::string nextLog = TransferLog("next.bin");
    EXPECT_TRUE(Has(nextLog, "wait timeout")) << nextLog;
    EXPECT_TRUE(Has(nextLog, "Add to queue for destination: /other/")) << nextLog;
    const std::string runningLog = TransferLog("running.bin");
    EXPECT_TRUE(Has(runningLog, "wait timeout")) << runningLog;
    EXPECT_FALSE(Has(runningLog, "Add to queue")) << runningLog;
    const auto queued = frame.Of(WM_QUEUE_TRANSFER);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].record.csFileName, "next.bin");
    ASSERT_EQ(engine.m_aJob.GetSize(), 1u);
    EXPECT_EQ(engine.m_aJob[0].csFileName, "running.bin") << "the running job keeps the connection";
    EXPECT_EQ(engine.runJobCalls, 0);

    // The data thread ends behind the next hand-over: its end is handled first (the file
    // arrived whole), then the new job takes over the connection.
    platform::PostThreadMessage(queue.Id(), WM_RESUME_TRANSFER, 0, 0, OneRecord(next));
    finish.Set();
    // Waiting for the thread makes sure its posts are in the queue before pumping.
    ASSERT_EQ(data.handle.Wait(5000), platform::WAIT_OBJECT_0);
    Pump(engine);
    EXPECT_EQ(frame.Of(WM_NOTIFY_COMPLETE).size(), 1u) << "running.bin arrived whole";
    ASSERT_EQ(engine.m_aJob.GetSize(), 1u);
    EXPECT_EQ(engine.m_aJob[0].csFileName, "next.bin");
    // The new job took the connection with one data phase, and nothing more was queued.
    EXPECT_EQ(engine.runJobCalls, 1);
    EXPECT_EQ(frame.Of(WM_QUEUE_TRANSFER).size(), 1u);
}

TEST_F(Engine, AJobTakenOverFromTheQueueRunsOnTheStartTheFrameAnnouncedWithoutAnnouncingItAgain)
{
    // ContinueWithQueuedJob asks the frame for a queued job, with the start announced through the
    // criteria. Either way the worker sends no job-start event. An answer of 1 runs the job on
    // this thread, while 0 leaves it unstarted. The log is written in both rounds.
    for (platform::LRESULT answer : {1, 0}) {
        StubEngine engine;
        Adopt(engine);
        engine.m_bAutoMode = true;
        // The frame is shared by both rounds, so its record is cleared.
        frame.sent.clear();
        frame.jobStartAnswer = answer;
        frame.handOut = MakeJob("taken.bin", "FTP", "FILE", 10, 0, TRANSFER_STATE_QUEUED);
        EXPECT_EQ(engine.ContinueWithQueuedJob("host.example", "21", "try resume from queue"), 1);
        Pump(engine);
        EXPECT_TRUE(frame.Of(WM_TRANSFER_EVENT).empty()) << "answer " << answer;
        EXPECT_TRUE(Has(TransferLog("taken.bin"), "Enter to resume thread"));
        if (answer) {
            EXPECT_EQ(engine.runJobCalls, 1);
            ASSERT_EQ(engine.m_aJob.GetSize(), 1u);
            EXPECT_EQ(engine.m_aJob[0].csFileName, "taken.bin");
            EXPECT_EQ(engine.m_aJob[0].m_dwWorkerThreadId, queue.Id());
        } else {
            EXPECT_EQ(engine.runJobCalls, 0) << "the list refused the start";
        }
    }

    // A job handed over without an announcement is announced by the worker, as before.
    StubEngine engine;
    Adopt(engine);
    frame.sent.clear();
    frame.jobStartAnswer = 1;
    platform::PostThreadMessage(queue.Id(), WM_RESUME_TRANSFER, 0, 0,
                                OneRecord(MakeJob("plain.bin", "FTP", "FILE", 10, 0, TRANSFER_STATE_QUEUED)));
    Pump(engine);
    const auto events = frame.Of(WM_TRANSFER_EVENT);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].lParam, TRANSFER_EVENT_JOB_START);
    EXPECT_EQ(engine.runJobCalls, 1);
}

// --- Addresses and protocols -------------------------------------------------------------

TEST(ParseAddress, TakesHostAndPortFromTheAuthority)
{
    struct Case {
        const char* url;
        const char* host;
        const char* port;
    };
    // Rows cover these rules. The host keeps any user in front of it. The port is the text after a
    // colon in the authority, empty when missing or empty. A colon in the path does not count.
    // Text without a scheme gives both empty.
    const Case cases[] = {
        {"ftp://host.example", "host.example", ""},
        {"ftp://host.example/", "host.example", ""},
        {"ftp://host.example/pub/file.bin", "host.example", ""},
        {"ftp://host.example:2121", "host.example", "2121"},
        {"ftp://host.example:2121/pub/file.bin", "host.example", "2121"},
        {"ftps://user@host.example:990/in/", "user@host.example", "990"},
        {"ftp://host.example:", "host.example", ""},
        {"ftp://host.example/at 10:30/file", "host.example", ""},
        {"ftp://host.example:21/at 10:30/", "host.example", "21"},
        {"host.example/pub", "", ""},
        {"/home/user/file", "", ""},
        {"", "", ""},
    };
    CCommandProtocol engine;
    for (const Case& c : cases) {
        // "stale" proves that both outputs are written on every row, empty ones included.
        std::string host = "stale", port = "stale";
        EXPECT_EQ(engine.ParseAddress(c.url, host, port), 1);
        EXPECT_EQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
    }
}

TEST(NormaliseProtocols, NamesTheProtocolsByTheAddresses)
{
    const std::string temp = "/var/korvalo/TEMP/";
    struct Case {
        const char* name;
        const char* protocol;
        const char* destinProtocol;
        const char* from;
        const char* to;
        int ssl;
        // expected
        const char* protocolAfter;
        const char* destinProtocolAfter;
        int sslAfter;
        int toTemp;
    };
    // A side written as an ftp address takes FTP or FTPS from its scheme, in any case. bSsl
    // follows that scheme, and is cleared for a local copy too. HTTP keeps its protocol and flag.
    // Folder names containing "ftp" never count. Only a copy between two servers goes through the
    // temporary folder.
    const Case cases[] = {
        {"ftps download", "FTP", "FILE", "ftps://host/dir/file", "/home/u/", 0, "FTPS", "FILE", 1, 0},
        {"ftp download drops a stale TLS flag", "", "FILE", "FTP://host/dir/file", "/home/u/", 1, "FTP", "FILE", 0, 0},
        {"HTTP is left alone", "HTTP", "FILE", "https://host/ftps/file", "/home/u/ftp/", 1, "HTTP", "FILE", 1, 0},
        {"ftps upload", "FILE", "", "/home/u/file", "ftps://host/in/", 0, "FILE", "FTPS", 1, 0},
        {"between servers", "FTP", "FTP", "ftp://a/x", "ftp://b/y", 0, "FTP", "FTP", 0, 1},
        {"from ftps to ftp", "FTP", "FTP", "ftps://a/x", "ftp://b/y", 0, "FTPS", "FTP", 1, 1},
        {"local folders named ftp", "FILE", "FILE", "/srv/ftp/pub/file", "/home/u/ftps/", 1, "FILE", "FILE", 0, 0},
        {"upload from a folder named ftp", "FILE", "FTP", "/srv/ftp/pub/file", "ftp://host/in/", 0, "FILE", "FTP", 0,
         0},
        {"a plain server with an ftps folder", "FTP", "FILE", "ftp://host/ftps-mirror/file", "/home/u/", 0, "FTP",
         "FILE", 0, 0},
    };
    for (const Case& c : cases) {
        CCommandProtocol engine;
        engine.m_csTempDir = temp;
        CTransferRecord record;
        record.csProtocol = c.protocol;
        record.csDestinProtocol = c.destinProtocol;
        record.csFullFromAddress = c.from;
        record.csRealDownloadTo = c.to;
        record.csDownloadTo = c.to;
        record.bSsl = c.ssl;
        engine.m_aJob.Add(record);
        engine.NormaliseProtocols();
        const CTransferRecord& job = engine.m_aJob[0];
        EXPECT_EQ(job.csProtocol, c.protocolAfter) << c.name;
        EXPECT_EQ(job.csDestinProtocol, c.destinProtocolAfter) << c.name;
        EXPECT_EQ(job.bSsl, c.sslAfter) << c.name;
        EXPECT_EQ(job.bDownloadToTemp, c.toTemp) << c.name;
        // Only a copy between servers has csDownloadTo replaced by the temporary folder. Source
        // and real destination stay unchanged.
        EXPECT_EQ(job.csDownloadTo, c.toTemp ? temp : std::string(c.to)) << c.name;
        EXPECT_EQ(job.csFullFromAddress, c.from) << c.name;
        EXPECT_EQ(job.csRealDownloadTo, c.to) << c.name;
    }
}

// The engine connects to where the job needs a server. A download uses the source server, with
// user and port as written. An upload uses the destination, HTTP uses the host in csAddress, a
// local copy uses the destination folder itself, and a share path gives its server name. The user
// is the source user except for an upload. Jobs run in auto mode with no logging to the window.
TEST_F(Engine, AnUnattendedJobConnectsToItsServerAndStartsUnlessTheFrameVetoes)
{
    struct Case {
        const char* name;
        CTransferRecord job;
        const char* address;
        bool tls;
        const char* user;
    };
    // Both users are filled in, so each case shows which one the engine picked.
    auto job = [](const char* protocol, const char* destin, const char* from, const char* to) {
        CTransferRecord record = MakeJob("f.bin", protocol, destin, 10, 0, TRANSFER_STATE_QUEUED);
        record.csFullFromAddress = from;
        record.csRealDownloadTo = to;
        record.csDownloadTo = to;
        record.csUser = "destination user";
        record.csUserSource = "source user";
        return record;
    };
    CTransferRecord http = job("HTTP", "FILE", "", "/home/u/dl/");
    http.csAddress = "http://www.example.org/update/";
    // A share path with backslashes, to show the server name taken from it.
    CTransferRecord share = job("FILE", "FILE", "/home/u/f.bin", "\\\\server\\share\\dir\\");
    const std::vector<Case> cases = {
        {"download", job("FTP", "FILE", "ftp://anon@host.example:2121/pub/f.bin", "/home/u/dl/"),
         "anon@host.example:2121", false, "source user"},
        {"ftps download", job("FTP", "FILE", "ftps://host.example/pub/f.bin", "/home/u/dl/"), "host.example", true,
         "source user"},
        {"upload", job("FILE", "FTP", "/home/u/f.bin", "ftp://up.example/in/"), "up.example", false,
         "destination user"},
        {"http", http, "www.example.org", false, "source user"},
        {"local copy", job("FILE", "FILE", "/home/u/f.bin", "/home/u/dl/"), "/home/u/dl/", false, "source user"},
        {"local copy to a share", share, "server", false, "source user"},
    };
    for (const Case& c : cases) {
        StubEngine engine;
        Adopt(engine);
        platform::PostThreadMessage(queue.Id(), WM_START_TRANSFER, 0, 0, OneRecord(c.job));
        Pump(engine);
        EXPECT_EQ(engine.connectAddresses, std::vector<std::string>{c.address}) << c.name;
        EXPECT_EQ(engine.m_control.m_bTls, c.tls) << c.name;
        EXPECT_EQ(engine.m_csUser, c.user) << c.name;
        EXPECT_TRUE(engine.m_bAutoMode) << c.name;
        EXPECT_FALSE(engine.m_bLogToWindow) << c.name;
        ASSERT_EQ(engine.m_aJob.GetSize(), 1u) << c.name;
        EXPECT_EQ(engine.m_aJob[0].m_dwWorkerThreadId, queue.Id()) << c.name;
        EXPECT_EQ(engine.runJobCalls, 1) << c.name;
    }
    EXPECT_EQ(frame.Of(WM_TRANSFER_EVENT).size(), cases.size()) << "each file job was announced (event 13)";

    // The frame vetoes the start, so no data phase runs.
    StubEngine vetoed;
    Adopt(vetoed);
    frame.jobStartAnswer = 0;
    platform::PostThreadMessage(queue.Id(), WM_START_TRANSFER, 0, 0, OneRecord(cases[0].job));
    Pump(vetoed);
    EXPECT_EQ(vetoed.runJobCalls, 0);

    StubEngine unreachable;
    Adopt(unreachable);
    // Connecting fails. The session returns 0, becomes ready again and posts a stop with lParam 1,
    // with no data phase.
    unreachable.onConnect = [](StubEngine&, const std::string&) { return 0; };
    unreachable.m_bReady = false;
    EXPECT_EQ(unreachable.OnConnectSession(0), 0);
    EXPECT_TRUE(unreachable.m_bReady);
    EXPECT_EQ(unreachable.runJobCalls, 0);
    platform::Message stop;
    // TakeMessage removes the stop from the queue, so it can be inspected.
    ASSERT_TRUE(platform::TakeMessage(WM_STOP_WORKER, stop));
    EXPECT_EQ(stop.lParam, 1);
}

// --- End of a data phase -----------------------------------------------------------------

TEST_F(Engine, TheFirstLegOfACopyBetweenServersComesBackAsAnUploadFromTheTemporaryFile)
{
    // At the end of the first leg of a copy between servers, the job is not reported complete. It
    // comes back as an upload from the temporary file, both queued and as a resume request whose
    // lParam says whether the engine ran in auto mode. Destination host and port are parsed from
    // the real destination, the count starts at 0, and no worker owns it yet.
    for (bool autoMode : {true, false}) {
        frame.sent.clear();
        StubEngine engine;
        Adopt(engine);
        engine.m_bAutoMode = autoMode;
        // All 10 of 10 bytes arrived.
        CTransferRecord job = MakeJob("copy.bin", "FTPS", "FTP", 10, 10);
        job.csFullFromAddress = "ftps://a.example/x/copy.bin";
        job.csRealDownloadTo = "ftp://b.example:2121/y/";
        job.csDownloadTo = tempDir;
        job.bDownloadToTemp = 1;
        job.m_dwWorkerThreadId = queue.Id();
        engine.m_aJob.Add(job);

        EXPECT_EQ(engine.OnDownloadEnd(), 1);
        EXPECT_TRUE(engine.m_aJob.IsEmpty());
        EXPECT_TRUE(frame.Of(WM_NOTIFY_COMPLETE).empty());
        ASSERT_EQ(frame.Of(WM_QUEUE_TRANSFER).size(), 1u);
        const auto resumed = frame.Of(WM_RESUME_REQUEST);
        ASSERT_EQ(resumed.size(), 1u);
        EXPECT_EQ(resumed[0].lParam, autoMode ? 1 : 0);
        for (const CTransferRecord& upload : {frame.Of(WM_QUEUE_TRANSFER)[0].record, resumed[0].record}) {
            EXPECT_EQ(upload.bDownloadToTemp, 0);
            EXPECT_EQ(upload.csFullFromAddress, tempDir + "copy.bin");
            EXPECT_EQ(upload.csDownloadTo, "ftp://b.example:2121/y/");
            EXPECT_EQ(upload.csRealDownloadTo, "ftp://b.example:2121/y/");
            EXPECT_EQ(upload.csProtocol, "FILE");
            EXPECT_EQ(upload.csDestinProtocol, "FTP");
            EXPECT_EQ(upload.dwDownloaded, 0u);
            EXPECT_EQ(upload.csHostAddress, "b.example");
            EXPECT_EQ(upload.csHostPort, "2121");
            EXPECT_EQ(upload.m_dwWorkerThreadId, 0u);
        }
        EXPECT_TRUE(Has(TransferLog("copy.bin"), "add to queue for upload"));
        // The end also posts WM_CONTINUE_JOB, so the worker moves on.
        EXPECT_EQ(Waiting(), std::vector<std::uint32_t>{WM_CONTINUE_JOB});
    }
}

// Each end of a data phase empties the job and posts WM_CONTINUE_JOB, with no resume request. A
// second leg read whole from the temporary folder completes and deletes that file. A local copy
// completes and keeps its source, as does a name that climbs out of the temporary folder. A job
// ended early (4 of 10) is queued again with its temporary flag. A paused one is neither completed
// nor queued.
TEST_F(Engine, TheEndOfADataPhaseCompletesTheJobOrQueuesItAgain)
{
    fs::create_directories(folder / "src");
    struct Case {
        const char* name;
        std::string from;  // a local source is created first
        int toTemp;
        std::uint64_t done;  // of 10
        std::uint16_t state;
        // expected
        bool completed;
        bool queued;
        const char* logLine;
        bool sourceRemains;
    };
    const std::string temp = tempDir;
    const std::vector<Case> cases = {
        {"second leg of a copy", temp + "leg2.bin", 0, 10, TRANSFER_STATE_RUNNING, true, false, "DeleteFile", false},
        {"local copy", folder / "src/local.bin", 0, 10, TRANSFER_STATE_RUNNING, true, false, "send 'transfers complete'", true},
        {"a name that climbs out of the temporary folder", temp + "../outside.bin", 0, 10, TRANSFER_STATE_RUNNING, true, false,
         "send 'transfers complete'", true},
        {"download ended early", "ftp://a.example/f.bin", 0, 4, TRANSFER_STATE_RUNNING, false, true,
         "add to queue for download or upload for file with destination: /dl/", true},
        {"first leg ended early", "ftp://a.example/f.bin", 1, 4, TRANSFER_STATE_RUNNING, false, true,
         "add to queue for download or upload for file with destination: /dl/", true},
        {"paused job ended early", "ftp://a.example/f.bin", 0, 4, TRANSFER_STATE_PAUSED, false, false,
         "add to queue for download or upload", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        frame.sent.clear();
        const std::string name = "job" + std::to_string(n++) + ".bin";
        // Local sources are written with 10 bytes first, so their deletion can be checked.
        if (c.from[0] == '/')
            WriteWholeFile(c.from, "0123456789");
        StubEngine engine;
        Adopt(engine);
        // A path starting with "/" is a local source (FILE), anything else an FTP source.
        CTransferRecord job = MakeJob(name, c.from[0] == '/' ? "FILE" : "FTP", "FILE", 10, c.done, c.state);
        job.csFullFromAddress = c.from;
        job.bDownloadToTemp = c.toTemp;
        engine.m_aJob.Add(job);

        EXPECT_EQ(engine.OnDownloadEnd(), 1) << c.name;
        EXPECT_TRUE(engine.m_aJob.IsEmpty()) << c.name;
        EXPECT_EQ(Waiting(), std::vector<std::uint32_t>{WM_CONTINUE_JOB}) << c.name;
        const auto complete = frame.Of(WM_NOTIFY_COMPLETE);
        ASSERT_EQ(complete.size(), c.completed ? 1u : 0u) << c.name;
        if (c.completed) {
            EXPECT_EQ(complete[0].record.nTransfersState, TRANSFER_STATE_COMPLETE) << c.name;
        }
        const auto queued = frame.Of(WM_QUEUE_TRANSFER);
        ASSERT_EQ(queued.size(), c.queued ? 1u : 0u) << c.name;
        if (c.queued) {
            EXPECT_EQ(queued[0].record.bDownloadToTemp, c.toTemp) << c.name;
        }
        EXPECT_TRUE(frame.Of(WM_RESUME_REQUEST).empty()) << c.name;
        const std::string log = TransferLog(name);
        EXPECT_TRUE(Has(log, c.logLine)) << c.name << ": " << log;
        // A "DeleteFile" line in the log shows exactly when the source is removed.
        EXPECT_EQ(Has(log, "DeleteFile"), !c.sourceRemains) << c.name;
        if (c.from[0] == '/') {
            EXPECT_EQ(fs::exists(c.from), c.sourceRemains) << c.name;
        }
    }
}

// Stopping the worker queues a running HTTP job that is not complete, with state and event QUEUED.
// A running FTP job or a complete HTTP job stays running and is reported with CHANGED. Those three
// have their socket closed. A paused job and a detached one (bDeleted) get no event and keep their
// socket. Every case posts WM_QUIT.
TEST_F(Engine, StoppingTheWorkerQueuesAnUnfinishedHttpJobAndLeavesFtpJobsInTheirState)
{
    struct Case {
        const char* name;
        const char* protocol;
        std::uint64_t done;  // of 1000
        std::uint16_t state;
        int deleted;
        // expected
        bool queued;
        std::uint16_t stateAfter;
        int event;  // lParam of WM_TRANSFER_EVENT, -1 for none
        bool socketClosed;
    };
    const Case cases[] = {
        {"http at half its size", "HTTP", 500, TRANSFER_STATE_RUNNING, 0, true, TRANSFER_STATE_QUEUED, TRANSFER_EVENT_QUEUED, true},
        {"ftp at half its size", "FTP", 500, TRANSFER_STATE_RUNNING, 0, false, TRANSFER_STATE_RUNNING, TRANSFER_EVENT_CHANGED, true},
        {"http complete", "HTTP", 1000, TRANSFER_STATE_RUNNING, 0, false, TRANSFER_STATE_RUNNING, TRANSFER_EVENT_CHANGED, true},
        {"http paused", "HTTP", 500, TRANSFER_STATE_PAUSED, 0, false, TRANSFER_STATE_PAUSED, -1, false},
        {"http detached", "HTTP", 500, TRANSFER_STATE_RUNNING, 1, false, TRANSFER_STATE_RUNNING, -1, false},
    };
    for (const Case& c : cases) {
        frame.sent.clear();
        StubEngine engine;
        Adopt(engine);
        CTransferRecord job = MakeJob("stop.bin", c.protocol, "FILE", 1000, c.done, c.state);
        job.bDeleted = c.deleted;
        // A real socket, so closing can be seen through IsRegisteredSocket.
        job.m_nSocketKey = CreateSocket(AF_INET, SOCK_STREAM, 0);
        ASSERT_NE(job.m_nSocketKey, INVALID_SOCKET);
        engine.m_aJob.Add(job);

        EXPECT_EQ(engine.OnStopWorker(), 1) << c.name;
        EXPECT_EQ(frame.Of(WM_QUEUE_TRANSFER).size(), c.queued ? 1u : 0u) << c.name;
        EXPECT_EQ(engine.Job()->nTransfersState, c.stateAfter) << c.name;
        const auto events = frame.Of(WM_TRANSFER_EVENT);
        ASSERT_EQ(events.size(), c.event < 0 ? 0u : 1u) << c.name;
        if (c.event >= 0) {
            EXPECT_EQ(events[0].lParam, c.event) << c.name;
            EXPECT_EQ(events[0].record.nTransfersState, c.stateAfter) << c.name;
        }
        EXPECT_EQ(!IsRegisteredSocket(job.m_nSocketKey), c.socketClosed) << c.name;
        // Each case closes its own socket, so none outlives the case.
        CloseSocket(job.m_nSocketKey);
        EXPECT_EQ(Waiting(), std::vector<std::uint32_t>{platform::WM_QUIT}) << c.name;
    }
}

// --- The whole road ------------------------------------------------------------------

// Notes the addresses workers were asked to connect to.
struct Addresses {
    std::mutex mutex;
    std::vector<std::string> list;
};

// A worker whose Connect opens the job's data socket to a loopback server, as a protocol's
// log-in and data-channel set-up would; the data phase is the engine's own.
std::unique_ptr<StubEngine> LoopbackWorker(int port, bool upload, std::shared_ptr<Addresses> addresses,
                                           const std::string& tempDir)
{
    auto worker = std::make_unique<StubEngine>();
    worker->m_csTempDir = tempDir;
    worker->onConnect = [port, upload, addresses](StubEngine& self, const std::string& address) {
        {
            std::lock_guard lock(addresses->mutex);
            addresses->list.push_back(address);
        }
        SOCKET socket = INVALID_SOCKET;
        if (!self.m_control.Connect1("127.0.0.1", port, socket, 5000, false))
            return 0;
        self.Job()->m_nSocketKey = socket;
        self.Job()->bUpload = upload ? 1 : 0;
        return 1;
    };
    // The qualified call runs the base RunJob, not the override.
    worker->onRunJob = [](StubEngine& self) { return self.CCommandProtocol::RunJob(); };
    return worker;
}

// A whole copy between servers. The source sends 600 KiB, and the first worker downloads it into
// the temporary folder. The frame receives the upload as a resume request, and a second worker
// started with it sends the file to the destination. The job completes, the temporary file is
// deleted, and the two connections went to the two servers.
TEST_F(Engine, ACopyBetweenTwoServersGoesThroughTheTemporaryFolderAndCleansUp)
{
    // A fixed seed (7) gives the same data on every run.
    std::mt19937 random(7);
    std::string data(600 * 1024, '\0');
    for (char& c : data)
        c = static_cast<char>(random());
    // The source sends everything to each client. The destination reads until the client closes,
    // for at most 10 s.
    testsupport::FakeTcpServer source([&data](int client) { testsupport::SendAll(client, data); });
    std::mutex receivedMutex;
    std::string received;
    testsupport::FakeTcpServer destination([&](int client) {
        std::string got = testsupport::ReceiveUntilClosed(client, 10000);
        std::lock_guard lock(receivedMutex);
        received = got;
    });
    auto addresses = std::make_shared<Addresses>();

    CTransferRecord job = MakeJob("copy.bin", "FTP", "FTP", data.size(), 0, TRANSFER_STATE_QUEUED);
    job.csFullFromAddress = "ftp://a.example/x/copy.bin";
    job.csRealDownloadTo = "ftp://b.example:2121/y/";
    job.csDownloadTo = job.csRealDownloadTo;

    // First leg: the download into the temporary folder.
    platform::StartedThread first =
        BeginWorkerThread(LoopbackWorker(source.Port(), false, addresses, tempDir), frameWindow);
    platform::PostThreadMessage(first.id, WM_START_TRANSFER, 0, 0, OneRecord(job));
    // Waits, serving the worker's sends, until the first leg is handed back as an upload.
    ASSERT_TRUE(WaitUntil([&] { return !frame.Of(WM_RESUME_REQUEST).empty(); }));
    EXPECT_EQ(ReadWholeFile(tempDir + "copy.bin"), data);
    const auto progress = frame.Of(WM_NOTIFY_PROGRESS);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().record.dwDownloaded, data.size()) << "the end of the file is reported at once";
    EXPECT_TRUE(frame.Of(WM_NOTIFY_COMPLETE).empty());
    // The upload record as the frame got it, restarted as the frame would.
    const CTransferRecord upload = frame.Of(WM_RESUME_REQUEST)[0].record;
    platform::PostThreadMessage(first.id, WM_STOP_WORKER);
    ASSERT_TRUE(WaitUntil([&] { return first.handle.HasEnded(); }));

    // Second leg, started as the frame would: the upload from the temporary file.
    platform::StartedThread second =
        BeginWorkerThread(LoopbackWorker(destination.Port(), true, addresses, tempDir), frameWindow);
    platform::PostThreadMessage(second.id, WM_START_TRANSFER, 0, 0, OneRecord(upload));
    auto receivedSize = [&] {
        std::lock_guard lock(receivedMutex);
        return received.size();
    };
    // Waits for the completion and for all bytes at the server.
    ASSERT_TRUE(WaitUntil([&] { return !frame.Of(WM_NOTIFY_COMPLETE).empty() && receivedSize() >= data.size(); }))
        << receivedSize() << " bytes arrived";
    {
        std::lock_guard lock(receivedMutex);
        EXPECT_TRUE(received == data);
    }
    EXPECT_EQ(frame.Of(WM_NOTIFY_COMPLETE)[0].record.nTransfersState, TRANSFER_STATE_COMPLETE);
    platform::PostThreadMessage(second.id, WM_STOP_WORKER);
    ASSERT_TRUE(WaitUntil([&] { return second.handle.HasEnded(); }));
    // The temporary file is removed once the upload is reported.
    EXPECT_FALSE(fs::exists(tempDir + "copy.bin")) << "the temporary file is deleted after the report";

    std::lock_guard lock(addresses->mutex);
    EXPECT_EQ(addresses->list, (std::vector<std::string>{"a.example", "b.example:2121"}));
    const std::string log = TransferLog("copy.bin");
    EXPECT_TRUE(Has(log, "download created")) << log;
    EXPECT_TRUE(Has(log, "add to queue for upload")) << log;
    EXPECT_TRUE(Has(log, "DeleteFile")) << log;
}

}  // namespace

// Only replies that start with 421 or 530 and speak of a connection limit count as a full server.
// Plain login failures and a demand for encryption are refused credentials. A 550 with the same
// words and an empty reply don't count.
TEST(ConnectionRefusal, ServersFullWithConnectionsAreToldFromRefusedCredentials)
{
    const struct {
        const char* reply;
        bool full;
    } cases[] = {
        {"421 There are too many connections from your internet address.\r\n", true},   // vsftpd
        {"421 Too many connections (2) from this IP\r\n", true},                         // pure-ftpd
        {"530 Sorry, the maximum number of connections (1) for your host are already connected.\r\n", true},
        {"530 Login incorrect.\r\n", false},
        {"530 Non-anonymous sessions must use encryption.\r\n", false},
        {"550 Too many connections\r\n", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsConnectionLimitRefusal(c.reply), c.full) << c.reply;
}
