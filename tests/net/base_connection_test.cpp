/*
 * Tests cover the worker-thread base class and the ways a worker reaches the user-interface
 * thread. A worker handles posted messages in PreTranslateMessage and deletes itself when its loop
 * ends. Its exit code is WM_QUIT's wParam, the value given to EndLoop, -1 when an exception leaves
 * the loop, or -2 when one leaves ExitInstance. WaitInterruptible returns the wait result, or -1
 * while a WM_THREAD_SHUTDOWN is queued, and leaves that message in place. NotifyUi blocks until
 * the user-interface thread dispatches it and gives up after about a second; PostNotification
 * copies the record and never waits. The test thread itself plays the user-interface thread
 * through SetUiThread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/transfer_record.h"
#include "net/base_connection.h"
#include "net/messages.h"
#include "platform/named_mutex.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

// Incremented in the constructor and decremented in the destructor, so reaching 0 after the thread
// ends shows each worker object was deleted.
std::atomic<int> g_workersAlive = 0;

// Handles WM_USER by counting, WM_USER+1 by throwing, WM_USER+2 by ending its loop.
class TestWorker : public CBaseConnectionClass {
public:
    explicit TestWorker(std::atomic<int>* handled = nullptr, bool throwAtExit = false)
        : m_handled(handled), m_bThrowAtExit(throwAtExit)
    {
        ++g_workersAlive;
    }
    ~TestWorker() override { --g_workersAlive; }

    // Returning true marks a message as handled. Anything else goes to the base class, which drops
    // messages it does not know, such as WM_WORKER_PING.
    bool PreTranslateMessage(Message& msg) override
    {
        if (msg.message == WM_USER) {
            if (m_handled)
                ++*m_handled;
            return true;
        }
        if (msg.message == WM_USER + 1)
            throw std::runtime_error("handler failed");
        if (msg.message == WM_USER + 2) {
            // 9 becomes the thread's exit code.
            EndLoop(9);
            return true;
        }
        return CBaseConnectionClass::PreTranslateMessage(msg);
    }
    int ExitInstance() override
    {
        // An exception from the exit processing makes the exit code -2.
        if (m_bThrowAtExit)
            throw std::runtime_error("exit failed");
        return CBaseConnectionClass::ExitInstance();
    }

private:
    std::atomic<int>* m_handled;
    bool m_bThrowAtExit;
};

}  // namespace

TEST(Worker, HandlesItsMessagesAndDeletesItselfAtTheEnd)
{
    std::atomic<int> handled = 0;
    StartedThread worker = BeginWorkerThread(std::make_unique<TestWorker>(&handled));
    ASSERT_NE(worker.id, 0u);
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(PostThreadMessage(worker.id, WM_USER));
    ASSERT_TRUE(PostThreadMessage(worker.id, WM_WORKER_PING));   // unhandled: dropped
    ASSERT_TRUE(PostThreadMessage(worker.id, WM_QUIT, 5));
    ASSERT_EQ(worker.handle.Wait(5000), WAIT_OBJECT_0);
    EXPECT_EQ(worker.handle.ExitCode(), 5);
    EXPECT_EQ(handled, 100);
    EXPECT_EQ(g_workersAlive, 0);
    // Once the thread has ended, posting to its id fails.
    EXPECT_FALSE(PostThreadMessage(worker.id, WM_USER));
}

TEST(Worker, ExitCodesTellHowTheThreadEnded)
{
    struct Case {
        std::uint32_t lastMessage;
        bool throwAtExit;
        int exitCode;
    } cases[] = {
        {WM_USER + 1, false, -1},   // an exception left the loop
        {WM_QUIT, true, -2},        // an exception left the exit processing
        {WM_USER + 2, false, 9},    // the worker ended its own loop
    };
    for (const Case& c : cases) {
        StartedThread worker = BeginWorkerThread(std::make_unique<TestWorker>(nullptr, c.throwAtExit));
        ASSERT_TRUE(PostThreadMessage(worker.id, c.lastMessage));
        ASSERT_EQ(worker.handle.Wait(5000), WAIT_OBJECT_0);
        EXPECT_EQ(worker.handle.ExitCode(), c.exitCode) << "message " << c.lastMessage;
    }
    EXPECT_EQ(g_workersAlive, 0);
}

TEST(WaitInterruptible, ReturnsTheWaitResultOrMinusOneForAWaitingShutdown)
{
    // Gives the test thread a message queue, so a shutdown can be posted to it.
    ThreadQueueScope queue;
    Event never(true, false), already(true, true);

    EXPECT_EQ(WaitInterruptible(already, 10, 1000), static_cast<std::int64_t>(WAIT_OBJECT_0));
    auto start = std::chrono::steady_clock::now();
    // Nothing signals the event, so the wait returns a time-out after at least the 50 ms it was
    // given.
    EXPECT_EQ(WaitInterruptible(never, 10, 50), static_cast<std::int64_t>(WAIT_TIMEOUT));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

    ASSERT_TRUE(PostThreadMessage(queue.Id(), WM_THREAD_SHUTDOWN));
    start = std::chrono::steady_clock::now();
    // With a shutdown queued, the wait returns -1 long before its 60000 ms.
    EXPECT_EQ(WaitInterruptible(never, 20, 60000), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
    EXPECT_TRUE(PeekMessage(WM_THREAD_SHUTDOWN)) << "the shutdown stays for the loop";
    // Even a signalled object reports the waiting shutdown.
    EXPECT_EQ(WaitInterruptible(already, 10, 1000), -1);
}

TEST(WaitInterruptible, ShutdownPostedDuringTheWaitEndsItEarly)
{
    Event never(true, false);
    std::atomic<std::int64_t> result = 0;
    std::atomic<ThreadId> id = 0;
    StartedThread waiter = StartThread([&] {
        id = CurrentThreadId();
        result = WaitInterruptible(never, 10, 60000);
        return 0;
    });
    while (id == 0)
        std::this_thread::sleep_for(1ms);
    // The 30 ms sleep lets the wait begin before the shutdown is posted, so the early end happens
    // inside it.
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(PostThreadMessage(waiter.id, WM_THREAD_SHUTDOWN));
    ASSERT_EQ(waiter.handle.Wait(5000), WAIT_OBJECT_0);
    EXPECT_EQ(result, -1);
}

namespace {

class CountingWindow : public WindowTarget {
public:
    LRESULT WindowProc(Message&) override { return ++calls; }
    std::atomic<int> calls = 0;
};

}  // namespace

TEST(NotifyUi, ABusyUserInterfaceCostsEachNotificationAboutOneSecond)
{
    SetUiThread();
    CountingWindow window;
    HWND handle = RegisterWindow(&window);
    std::atomic<bool> delivered = true;
    auto start = std::chrono::steady_clock::now();
    // The test thread joins without dispatching, so the note can never run. NotifyUi returns false
    // after about a second, which the next checks bound from below (950 ms) and loosely from
    // above.
    std::thread worker([&] { delivered = NotifyUi(handle, WM_NOTIFY_PROGRESS, 0, 0); });
    worker.join();   // the user interface dispatches nothing meanwhile
    auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(delivered);
    EXPECT_GE(spent, 950ms);
    EXPECT_LT(spent, 30s) << "the worker gives up instead of waiting for ever";   // loose: a loaded machine is slow
    // A timed-out note is discarded, so nothing is left to dispatch later.
    EXPECT_EQ(DispatchPendingSends(), 0u) << "the lost notification never runs";
    EXPECT_EQ(window.calls, 0);
    UnregisterWindow(handle);
}

TEST(NotifyUi, NotificationsFromManyWorkersAreHandledOneAtATime)
{
    SetUiThread();
    // The quit state is reset before and after, so a quit from another test cannot end RunUiLoop
    // early or late.
    ResetQuit();
    CountingWindow window;
    HWND handle = RegisterWindow(&window);
    std::atomic<int> lost = 0;
    std::vector<std::thread> workers;
    for (int w = 0; w < 10; ++w)
        workers.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                if (!NotifyUi(handle, WM_NOTIFY_PROGRESS, 0, 0))
                    ++lost;
        });
    // The quit is posted only after all 10 workers have joined, so every one of the 10 × 200 =
    // 2000 notes is dispatched before the loop ends.
    std::thread closer([&] {
        for (auto& t : workers)
            t.join();
        PostQuitMessage(0);
    });
    RunUiLoop();
    closer.join();
    ResetQuit();
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(window.calls, 2000);
    UnregisterWindow(handle);
}

TEST(NotifyUi, AQueuedNotificationLeavesUpdateFreeAndIsHandledAfterTheUserInterfaceTookIt)
{
    // Deleting transfers takes "UPDATE" on the user-interface thread: a worker's note that
    // waits in the queue must neither hold that up nor be lost to it.
    SetUiThread();
    CountingWindow window;
    HWND handle = RegisterWindow(&window);
    std::atomic<bool> delivered = false;
    std::thread worker([&] { delivered = NotifyUi(handle, WM_NOTIFY_PROGRESS, 0, 0); });
    // Returns once the worker's note sits in the user-interface queue.
    ASSERT_TRUE(WaitForUiWork(10000)) << "the note is queued";
    NamedMutex update("UPDATE");
    bool locked = false;
    // Tries the lock for up to about 10 s at 1 ms steps. Getting it shows the queued note does not
    // hold UPDATE.
    for (int i = 0; i < 10000 && !(locked = update.try_lock()); ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(locked);
    EXPECT_EQ(window.calls, 0);
    // Dispatching while UPDATE is held shows the note runs after the mutex is taken and is still
    // delivered.
    DispatchPendingSends();
    update.unlock();
    worker.join();
    EXPECT_TRUE(delivered) << "taking the mutex did not cost the note its time-out";
    EXPECT_EQ(window.calls, 1);
    UnregisterWindow(handle);
}

namespace {

// Keeps the messages it is given with the record each one names (sent) or carries (posted).
class RecordWindow : public WindowTarget {
public:
    struct Got {
        std::uint32_t message;
        WPARAM wParam;
        std::uint64_t downloaded;
    };
    LRESULT WindowProc(Message& msg) override
    {
        // A non-zero wParam is the sender's own record. Otherwise the record comes from the posted
        // payload, and ~0 is logged when there is none.
        const CTransferRecord* record =
            msg.wParam != 0 ? reinterpret_cast<CTransferRecord*>(msg.wParam) : msg.PayloadAs<CTransferRecord>();
        got.push_back({msg.message, msg.wParam, record ? record->dwDownloaded : ~0ULL});
        return 1;
    }
    std::vector<Got> got;
};

}  // namespace

TEST(PostNotification, AWorkersNoteNeedsNoAnswerCarriesTheRecordAsItWasAndKeepsItsPlaceBeforeLaterSends)
{
    SetUiThread();
    RecordWindow window;
    HWND handle = RegisterWindow(&window);
    CTransferRecord record;
    record.dwDownloaded = 10;

    // The user interface dispatches nothing meanwhile: the worker goes on all the same.
    bool posted = false;
    // Returns at once even though the user-interface thread dispatches nothing.
    std::thread poster([&] { posted = PostNotification(handle, WM_NOTIFY_PROGRESS, record); });
    poster.join();
    EXPECT_TRUE(posted);
    EXPECT_TRUE(window.got.empty());

    // The change after posting must not reach the posted note, which keeps 10.
    record.dwDownloaded = 20;
    std::atomic<bool> sent = false;
    std::thread sender([&] { sent = NotifyUi(handle, WM_NOTIFY_COMPLETE, reinterpret_cast<WPARAM>(&record), 0); });
    // Dispatches until both notes are in, up to 10000 rounds of a 10 ms wait, so the blocked
    // sender can return.
    for (int i = 0; i < 10000 && window.got.size() < 2; ++i) {
        WaitForUiWork(10);
        DispatchPendingSends();
    }
    sender.join();
    EXPECT_TRUE(sent);
    ASSERT_EQ(window.got.size(), 2u);
    EXPECT_EQ(window.got[0].message, WM_NOTIFY_PROGRESS);
    EXPECT_EQ(window.got[0].wParam, 0u) << "a copy, not the worker's record";
    EXPECT_EQ(window.got[0].downloaded, 10u);
    EXPECT_EQ(window.got[1].message, WM_NOTIFY_COMPLETE);
    EXPECT_EQ(window.got[1].downloaded, 20u);

    // On the user-interface thread the note is handled at once, with the record itself.
    EXPECT_TRUE(PostNotification(handle, WM_NOTIFY_DATA_START, record));
    ASSERT_EQ(window.got.size(), 3u);
    EXPECT_EQ(window.got[2].wParam, reinterpret_cast<WPARAM>(&record));

    UnregisterWindow(handle);
    // Once the window is unregistered, the note has nowhere to go and the call returns false.
    EXPECT_FALSE(PostNotification(handle, WM_NOTIFY_PROGRESS, record)) << "the window is gone";
}
