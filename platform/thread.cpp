/*
 * Gives threads numbered message queues. QueueTable maps each ThreadId to a MessageQueue,
 * PostThreadMessage finds a queue by its id, and the thread-local t_queue lets the owning thread
 * pop, peek and take from its own queue. StartThread, StartPooledThread and ThreadQueueScope
 * register the queue before returning the id. When the body or the scope ends, they remove and
 * close the queue, so later posts fail. Threads started here then run the functions given to
 * AtEveryThreadEnd, store the exit code and set the ended event that ThreadHandle waits on.
 */
#include "platform/thread.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

namespace platform {

namespace {

class MessageQueue {
public:
    bool Push(Message&& msg)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_bClosed)
                return false;
            m_messages.push_back(std::move(msg));
        }
        // The notify comes after the lock is released, so the woken thread does not have to wait
        // for this one to drop the mutex.
        m_cv.notify_one();
        return true;
    }

    // Puts a message taken from this queue back in front of the others.
    void PushFront(Message&& msg)
    {
        {
            std::lock_guard lock(m_mutex);
            // After Close the message is destroyed here, payload included.
            if (m_bClosed)
                return;
            m_messages.push_front(std::move(msg));
        }
        m_cv.notify_one();
    }

    // Waits for a message; timeoutMs INFINITE waits without limit.
    bool Pop(Message& out, std::uint32_t timeoutMs)
    {
        std::unique_lock lock(m_mutex);
        auto ready = [this] { return !m_messages.empty(); };
        if (timeoutMs == INFINITE)
            m_cv.wait(lock, ready);
        else if (!m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready))
            return false;
        out = std::move(m_messages.front());
        m_messages.pop_front();
        return true;
    }

    bool Contains(std::uint32_t message)
    {
        std::lock_guard lock(m_mutex);
        for (const Message& msg : m_messages)
            if (msg.message == message)
                return true;
        return false;
    }

    bool Take(std::uint32_t message, Message& out)
    {
        std::lock_guard lock(m_mutex);
        // Takes the oldest matching message and keeps the rest in their order.
        for (auto it = m_messages.begin(); it != m_messages.end(); ++it) {
            if (it->message == message) {
                out = std::move(*it);
                m_messages.erase(it);
                return true;
            }
        }
        return false;
    }

    std::size_t Size()
    {
        std::lock_guard lock(m_mutex);
        return m_messages.size();
    }

    // Later posts fail; messages still waiting are freed here, with their payloads.
    void Close()
    {
        std::deque<Message> dropped;
        {
            std::lock_guard lock(m_mutex);
            m_bClosed = true;
            // The messages are swapped out so that their payloads are destroyed with dropped,
            // after the mutex is released.
            dropped.swap(m_messages);
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Message> m_messages;
    bool m_bClosed = false;
};

class QueueTable {
public:
    ThreadId Add(std::shared_ptr<MessageQueue> queue)
    {
        std::unique_lock lock(m_mutex);
        // Ids start at 1 and are not reused, so 0 can mean no queue and a stale id finds nothing.
        ThreadId id = ++m_lastId;
        m_queues.emplace(id, std::move(queue));
        return id;
    }

    void Remove(ThreadId id)
    {
        std::shared_ptr<MessageQueue> queue;
        {
            std::unique_lock lock(m_mutex);
            auto it = m_queues.find(id);
            if (it == m_queues.end())
                return;
            queue = std::move(it->second);
            m_queues.erase(it);
        }
        // The queue is closed outside the table lock, so payload destructors run without holding
        // it; a poster that found the queue just before sees Push fail.
        queue->Close();
    }

    std::shared_ptr<MessageQueue> Find(ThreadId id)
    {
        std::shared_lock lock(m_mutex);
        auto it = m_queues.find(id);
        // The returned shared pointer keeps the queue alive for a post that races with Remove.
        return it == m_queues.end() ? nullptr : it->second;
    }

private:
    std::shared_mutex m_mutex;
    std::unordered_map<ThreadId, std::shared_ptr<MessageQueue>> m_queues;
    ThreadId m_lastId = 0;
};

QueueTable& Queues()
{
    static QueueTable* table = new QueueTable;   // outlives threads that end after main
    return *table;
}

thread_local std::shared_ptr<MessageQueue> t_queue;
thread_local ThreadId t_threadId = 0;

}  // namespace

class ThreadState {
public:
    ThreadId m_id = 0;
    Event m_ended{true, false};
    std::atomic<int> m_exitCode{0};
};

ThreadHandle::ThreadHandle(std::shared_ptr<ThreadState> state) : m_state(std::move(state)) {}

std::uint32_t ThreadHandle::Wait(std::uint32_t timeoutMs)
{
    // A handle without state gives WAIT_FAILED; HasEnded then reports true and ExitCode 0.
    return m_state ? m_state->m_ended.Wait(timeoutMs) : WAIT_FAILED;
}

bool ThreadHandle::HasEnded() const { return !m_state || m_state->m_ended.IsSet(); }
int ThreadHandle::ExitCode() const { return m_state ? m_state->m_exitCode.load() : 0; }
ThreadId ThreadHandle::Id() const { return m_state ? m_state->m_id : 0; }

namespace {

constexpr std::size_t MAX_THREAD_END_WORK = 4;
std::array<std::atomic<void (*)()>, MAX_THREAD_END_WORK> g_threadEndWork{};

void DoThreadEndWork()
{
    for (const auto& slot : g_threadEndWork)
        if (void (*work)() = slot.load(std::memory_order_acquire))
            work();
}

}  // namespace

void AtEveryThreadEnd(void (*work)())
{
    for (auto& slot : g_threadEndWork) {
        void (*expected)() = nullptr;
        // Registering the same function again does nothing, because the failed exchange leaves
        // expected equal to work. With A in the first slot, registering B fails there and lands in
        // the second slot.
        if (slot.compare_exchange_strong(expected, work, std::memory_order_acq_rel) || expected == work)
            return;
    }
    std::abort();   // more kinds of thread-end work than slots: a programming error
}

StartedThread StartThread(std::function<int()> body, ThreadPriority priority)
{
    auto queue = std::make_shared<MessageQueue>();
    auto state = std::make_shared<ThreadState>();
    // The queue is registered before the thread starts, so messages posted to the returned id wait
    // for it.
    state->m_id = Queues().Add(queue);
    ThreadId id = state->m_id;

    try {
        std::thread([body = std::move(body), queue, state, priority]() mutable {
            t_queue = queue;
            t_threadId = state->m_id;
            if (priority == ThreadPriority::Lowest)
                setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
            int code = body();
            body = nullptr;   // the worker object goes before the end is announced
            DoThreadEndWork();
            Queues().Remove(state->m_id);
            t_queue.reset();
            // The exit code is stored before the event is set, so a waiter that sees the end reads
            // the final code.
            state->m_exitCode = code;
            state->m_ended.Set();
        }).detach();
    } catch (const std::system_error&) {
        // When no thread can be made, the queue is unregistered and an empty StartedThread is
        // returned.
        Queues().Remove(id);
        return {};
    }
    return {ThreadHandle(state), id};
}

namespace {

// Threads kept for StartPooledThread: each runs a task, then waits a while for the next.
class ThreadPool {
public:
    static constexpr auto IDLE_LIMIT = std::chrono::seconds(5);

    bool Run(std::function<void()> task)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_nIdle > 0) {
                --m_nIdle;   // that thread is no longer idle once it takes the task
                m_tasks.push_back(std::move(task));
                m_cv.notify_one();
                return true;
            }
        }
        // With no idle thread, a new one is made; it runs this task first and counts as idle only
        // after it.
        try {
            std::thread([this, task = std::move(task)]() mutable { Serve(std::move(task)); }).detach();
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

private:
    void Serve(std::function<void()> task)
    {
        for (;;) {
            task();
            // Releasing the task frees what it captured before the thread sits idle.
            task = nullptr;
            std::unique_lock lock(m_mutex);
            ++m_nIdle;
            // After IDLE_LIMIT with no task, the thread leaves the idle count and ends.
            if (!m_cv.wait_for(lock, IDLE_LIMIT, [this] { return !m_tasks.empty(); })) {
                --m_nIdle;
                return;
            }
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_tasks;
    int m_nIdle = 0;
};

ThreadPool& Pool()
{
    static ThreadPool* pool = new ThreadPool;   // its idle threads may outlive main
    return *pool;
}

}  // namespace

StartedThread StartPooledThread(std::function<int()> body)
{
    auto queue = std::make_shared<MessageQueue>();
    auto state = std::make_shared<ThreadState>();
    state->m_id = Queues().Add(queue);
    const ThreadId id = state->m_id;
    const bool started = Pool().Run([body = std::move(body), queue, state]() mutable {
        t_queue = queue;
        t_threadId = state->m_id;
        const int code = body();
        body = nullptr;
        DoThreadEndWork();   // the thread lives on, but what a body leaves must go with it
        Queues().Remove(state->m_id);
        t_queue.reset();
        // The id is reset because the pooled thread goes on to run other tasks, which must not see
        // it.
        t_threadId = 0;
        state->m_exitCode = code;
        state->m_ended.Set();
    });
    if (!started) {
        Queues().Remove(id);
        return {};
    }
    return {ThreadHandle(state), id};
}

ThreadQueueScope::ThreadQueueScope()
{
    // Gives a thread not started here a queue for the life of this object; no thread-end work is
    // run for it.
    t_queue = std::make_shared<MessageQueue>();
    m_id = Queues().Add(t_queue);
    t_threadId = m_id;
}

ThreadQueueScope::~ThreadQueueScope()
{
    Queues().Remove(m_id);
    t_queue.reset();
    t_threadId = 0;
}

ThreadId CurrentThreadId() { return t_threadId; }

bool PostThreadMessage(ThreadId thread, std::uint32_t message, WPARAM wParam, LPARAM lParam,
                       std::unique_ptr<MessagePayload> payload)
{
    std::shared_ptr<MessageQueue> queue = Queues().Find(thread);
    if (!queue)
        return false;
    Message msg;
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    msg.payload = std::move(payload);
    return queue->Push(std::move(msg));
}

bool PostThreadMessage(ThreadId thread, Message&& msg)
{
    std::shared_ptr<MessageQueue> queue = Queues().Find(thread);
    return queue && queue->Push(std::move(msg));
}

void PutBackMessage(Message&& msg)
{
    // A thread without a queue drops the message.
    if (t_queue)
        t_queue->PushFront(std::move(msg));
}

bool GetMessage(Message& out)
{
    if (!t_queue)
        return false;
    // An infinite Pop always yields a message, so only WM_QUIT or the lack of a queue returns
    // false.
    t_queue->Pop(out, INFINITE);
    return out.message != WM_QUIT;
}

bool GetMessageTimeout(Message& out, std::uint32_t timeoutMs, bool& isQuit)
{
    isQuit = false;
    // False means a timeout or no queue; a WM_QUIT is returned as a message with isQuit set.
    if (!t_queue || !t_queue->Pop(out, timeoutMs))
        return false;
    isQuit = out.message == WM_QUIT;
    return true;
}

bool PeekMessage(std::uint32_t message) { return t_queue && t_queue->Contains(message); }

bool TakeMessage(std::uint32_t message, Message& out) { return t_queue && t_queue->Take(message, out); }

std::size_t PendingMessageCount() { return t_queue ? t_queue->Size() : 0; }

}  // namespace platform
