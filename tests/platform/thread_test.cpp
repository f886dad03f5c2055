/*
 * Tests the platform message queues. StartThread and StartPooledThread return a StartedThread
 * whose id takes posts and whose handle can be waited on and asked for an exit code. Posting,
 * getting, peeking, taking and putting back messages are checked for ordering per sender, for
 * failure once a thread or body has ended, and for freeing payloads that are never received.
 * CountedPayload probes that last point by keeping a live count in a shared atomic. A count of
 * zero after a thread ends means every queued payload was destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.h"

using namespace platform;

namespace {

// Raises the shared counter on construction and lowers it on destruction; the counter must outlive
// every instance.
class CountedPayload : public MessagePayload {
public:
    explicit CountedPayload(std::atomic<int>& alive) : m_alive(alive) { ++m_alive; }
    ~CountedPayload() override { --m_alive; }
    std::atomic<int>& m_alive;
};

// A thread that collects its messages until WM_QUIT and reports them through the handle.
struct Collector {
    std::vector<std::pair<WPARAM, LPARAM>> received;
    StartedThread thread;

    // The lambda captures this, so the Collector must stay in place until the thread ends. The
    // thread fills received, and the test reads it only after waiting on the handle.
    void Start()
    {
        thread = StartThread([this] {
            Message msg;
            while (GetMessage(msg))
                received.emplace_back(msg.wParam, msg.lParam);
            // GetMessage returns false on WM_QUIT and leaves it in msg, so the quit message's
            // wParam becomes the thread's exit code.
            return static_cast<int>(msg.wParam);
        });
    }
};

}  // namespace

TEST(ThreadQueue, MessagesArriveInPostingOrderPerSender)
{
    constexpr int SENDERS = 8, PER_SENDER = 5000;
    Collector collector;
    collector.Start();
    std::vector<std::thread> senders;
    for (int s = 0; s < SENDERS; ++s)
        senders.emplace_back([&, s] {
            for (int i = 0; i < PER_SENDER; ++i)
                ASSERT_TRUE(PostThreadMessage(collector.thread.id, WM_USER, s, i));
        });
    for (auto& t : senders)
        t.join();
    // Posted after all senders have joined, so WM_QUIT is behind every user message; its wParam 7
    // comes back as the exit code.
    ASSERT_TRUE(PostThreadMessage(collector.thread.id, WM_QUIT, 7));
    ASSERT_EQ(collector.thread.handle.Wait(10000), WAIT_OBJECT_0);
    EXPECT_EQ(collector.thread.handle.ExitCode(), 7);

    ASSERT_EQ(collector.received.size(), static_cast<std::size_t>(SENDERS * PER_SENDER));
    // Senders may interleave, but each sender's values must arrive as 0, 1, 2, … in its own order.
    std::vector<LPARAM> next(SENDERS, 0);
    for (auto [sender, value] : collector.received)
        ASSERT_EQ(value, next[sender]++) << "sender " << sender;
}

TEST(ThreadQueue, PostToEndedThreadFailsAndFreesThePayload)
{
    std::atomic<int> alive = 0;
    StartedThread thread = StartThread([] { return 3; });
    ASSERT_NE(thread.id, 0u);
    ASSERT_EQ(thread.handle.Wait(5000), WAIT_OBJECT_0);
    EXPECT_EQ(thread.handle.ExitCode(), 3);

    // The failed post must still destroy the payload it was handed, bringing the live count back
    // to 0.
    EXPECT_FALSE(PostThreadMessage(thread.id, WM_USER, 0, 0, std::make_unique<CountedPayload>(alive)));
    EXPECT_EQ(alive, 0);
    // Id 0 and an arbitrary id with no queue behind it are refused as well.
    EXPECT_FALSE(PostThreadMessage(0, WM_USER));
    EXPECT_FALSE(PostThreadMessage(0xFFFFFFF0u, WM_USER));
}

TEST(ThreadQueue, MessagesLeftInTheQueueOfAnEndedThreadAreFreed)
{
    std::atomic<int> alive = 0;
    Event go(true, false);
    // The thread blocks on go, so all ten posts are queued before it can end, and it ends without
    // reading any of them.
    StartedThread thread = StartThread([&] {
        go.Wait(INFINITE);
        return 0;
    });
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(PostThreadMessage(thread.id, WM_USER, 0, 0, std::make_unique<CountedPayload>(alive)));
    EXPECT_EQ(alive, 10);
    go.Set();
    ASSERT_EQ(thread.handle.Wait(5000), WAIT_OBJECT_0);
    // Ending the thread frees the ten unread payloads.
    EXPECT_EQ(alive, 0);
}

TEST(ThreadQueue, ThreadIdsAreNeverReused)
{
    StartedThread first = StartThread([] { return 0; });
    first.handle.Wait(INFINITE);
    // Started only after the first has ended, so a recycled id would show up here.
    StartedThread second = StartThread([] { return 0; });
    second.handle.Wait(INFINITE);
    EXPECT_NE(first.id, second.id);
    EXPECT_FALSE(PostThreadMessage(first.id, WM_USER));
}

TEST(ThreadQueue, PeekFindsOneMessageNumberWithoutRemovingIt)
{
    // Gives the test's own thread a queue, so the calls below without a thread id act on it.
    ThreadQueueScope queue;
    ASSERT_TRUE(PostThreadMessage(queue.Id(), WM_USER + 1, 1));
    ASSERT_TRUE(PostThreadMessage(queue.Id(), WM_USER + 2, 2));
    ASSERT_TRUE(PostThreadMessage(queue.Id(), WM_USER + 1, 3));

    // PeekMessage looks for one message number anywhere in the queue and removes nothing, as the
    // count of 3 confirms.
    EXPECT_TRUE(PeekMessage(WM_USER + 2));
    EXPECT_FALSE(PeekMessage(WM_USER + 3));
    EXPECT_EQ(PendingMessageCount(), 3u);

    Message taken;
    // TakeMessage removes the first message with that number even though it is not at the front.
    ASSERT_TRUE(TakeMessage(WM_USER + 2, taken));
    EXPECT_EQ(taken.wParam, 2u);
    EXPECT_FALSE(PeekMessage(WM_USER + 2));

    Message msg;
    ASSERT_TRUE(GetMessage(msg));
    EXPECT_EQ(msg.wParam, 1u);
    // A message taken and put back comes next again, before the ones behind it.
    PutBackMessage(std::move(msg));
    ASSERT_TRUE(GetMessage(msg));
    EXPECT_EQ(msg.wParam, 1u);
    ASSERT_TRUE(GetMessage(msg));
    EXPECT_EQ(msg.wParam, 3u);

    bool isQuit = true;
    // With the queue empty, the 10 ms wait times out and returns false.
    EXPECT_FALSE(GetMessageTimeout(msg, 10, isQuit));
    ASSERT_TRUE(PostThreadMessage(queue.Id(), WM_QUIT, 5));
    // WM_QUIT makes GetMessage return false, with the quit message still delivered in msg.
    EXPECT_FALSE(GetMessage(msg));
    EXPECT_EQ(msg.message, WM_QUIT);
}

TEST(ThreadQueue, PostsSucceedRightAfterStart)
{
    // The queue exists before the thread runs, so the first post never races its start.
    for (int round = 0; round < 200; ++round) {
        Collector collector;
        collector.Start();
        // Posted right after Start with no wait; over 200 rounds, a queue made only once the
        // thread runs would lose this post.
        ASSERT_TRUE(PostThreadMessage(collector.thread.id, WM_USER, 1, 1));
        ASSERT_TRUE(PostThreadMessage(collector.thread.id, WM_QUIT));
        collector.thread.handle.Wait(INFINITE);
        // Only the WM_USER message is stored; WM_QUIT ends the loop without being added.
        ASSERT_EQ(collector.received.size(), 1u);
    }
}

TEST(PooledThread, EachBodyHasItsOwnQueueAndEndAlsoOnAKeptThread)
{
    // Bodies one after the other, as a worker's data transfers are: what is left in an
    // ended body's queue never reaches the next body, and posts to it fail.
    std::atomic<int> alive = 0;
    ThreadId previous = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Event go(true, false);
        std::atomic<ThreadId> seenId = 0;
        std::atomic<int> firstValue = -1;
        // The body may run on a thread kept from an earlier body, yet CurrentThreadId inside it
        // must return this body's own id.
        StartedThread body = StartPooledThread([&] {
            seenId = CurrentThreadId();
            go.Wait(INFINITE);
            Message msg;
            if (GetMessage(msg))
                firstValue = static_cast<int>(msg.wParam);
            return round;
        });
        ASSERT_NE(body.id, 0u);
        ASSERT_NE(body.id, previous);
        // The previous body has ended, so posting to its id fails and the payload is freed at
        // once.
        EXPECT_FALSE(PostThreadMessage(previous, WM_USER, 99, 0, std::make_unique<CountedPayload>(alive)));
        // Posted before go is set, so the body's first GetMessage must return this round's number;
        // a leftover from an earlier body would show here.
        ASSERT_TRUE(PostThreadMessage(body.id, WM_USER, static_cast<WPARAM>(round)));
        // Left behind: freed with the body's queue, not handed to a later body.
        ASSERT_TRUE(PostThreadMessage(body.id, WM_USER, 1000, 0, std::make_unique<CountedPayload>(alive)));
        go.Set();
        ASSERT_EQ(body.handle.Wait(5000), WAIT_OBJECT_0);
        // HasEnded reports the body as finished, even when it ran on a kept thread.
        EXPECT_TRUE(body.handle.HasEnded());
        EXPECT_EQ(body.handle.ExitCode(), round);
        EXPECT_EQ(seenId.load(), body.id);
        EXPECT_EQ(firstValue.load(), round);
        // The payload posted with 1000 was never read and is freed when the body ends.
        EXPECT_EQ(alive.load(), 0);
        previous = body.id;
    }
}
