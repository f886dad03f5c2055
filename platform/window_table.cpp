/*
 * Routes sends and posts from any thread to window targets that live on the user-interface thread.
 * Each send or post becomes a PendingWork in one mutex-guarded UiState queue: Enqueue adds it and
 * wakes the host, and DispatchPendingSends, on the user-interface thread, pops it and calls the
 * registered target's WindowProc without holding the lock. It then marks the work Done and signals
 * the waiting sender. A sender whose time-out passes while its work is still Waiting marks it
 * Cancelled, and the dispatcher drops it. RunUiLoop and WaitPumpingSends are loops built from
 * WaitForUiWork and DispatchPendingSends.
 */
#include "platform/window_table.h"

#include "platform/thread.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace platform {

WindowTarget::~WindowTarget() = default;

namespace {

// Waiting until the dispatcher takes it, Running while the handler runs, Done once the result is
// stored. Cancelled is set only by a sender whose time-out passed before Running.
enum class WorkState { Waiting, Running, Done, Cancelled };

// One queued send or post, shared through shared_ptr by the sender and the queue. state, sent,
// result and window are read and written only under UiState's mutex, and done is waited on with
// that mutex.
struct PendingWork {
    HWND window = 0;
    Message* sent = nullptr;   // a send: the sender's message, valid while the sender waits
    ThreadId sender = 0;       // the thread that sent it (0 for a post)
    Message posted;            // a post: owned here
    LRESULT result = 0;
    WorkState state = WorkState::Waiting;
    std::condition_variable done;
};

struct UiState {
    std::mutex mutex;
    std::condition_variable workArrived;
    std::deque<std::shared_ptr<PendingWork>> queue;
    std::unordered_map<HWND, WindowTarget*> windows;
    // Only grows, so handles are handed out from 1 upward and 0 never names a window.
    HWND lastHandle = 0;
    std::thread::id uiThread;
    std::function<void()> waker;
    bool quit = false;
    int quitCode = 0;
};

// The sender of the message the user-interface thread is handling now.
ThreadId g_handledSender = 0;

UiState& Ui()
{
    static UiState* state = new UiState;   // outlives worker threads that end after main
    return *state;
}

WindowTarget* FindTarget(HWND window)
{
    UiState& ui = Ui();
    std::lock_guard lock(ui.mutex);
    auto it = ui.windows.find(window);
    return it == ui.windows.end() ? nullptr : it->second;
}

// Queues work for the user-interface thread and wakes it when the queue was empty.
void Enqueue(const std::shared_ptr<PendingWork>& work)
{
    UiState& ui = Ui();
    std::function<void()> waker;
    {
        std::lock_guard lock(ui.mutex);
        bool wasEmpty = ui.queue.empty();
        ui.queue.push_back(work);
        // Only a push onto an empty queue copies the waker, so a burst of pushes costs the host
        // one wake-up.
        if (wasEmpty)
            waker = ui.waker;
    }
    // The waker runs after the lock is dropped, so it may call functions that take the
    // non-recursive ui.mutex without deadlocking.
    ui.workArrived.notify_all();
    if (waker)
        waker();
}

}  // namespace

void SetUiThread()
{
    UiState& ui = Ui();
    std::lock_guard lock(ui.mutex);
    ui.uiThread = std::this_thread::get_id();
}

bool IsUiThread()
{
    UiState& ui = Ui();
    std::lock_guard lock(ui.mutex);
    return ui.uiThread == std::this_thread::get_id();
}

void SetUiWaker(std::function<void()> waker)
{
    UiState& ui = Ui();
    std::lock_guard lock(ui.mutex);
    ui.waker = std::move(waker);
}

HWND RegisterWindow(WindowTarget* target)
{
    UiState& ui = Ui();
    std::lock_guard lock(ui.mutex);
    HWND handle = ++ui.lastHandle;
    ui.windows.emplace(handle, target);
    return handle;
}

void UnregisterWindow(HWND window)
{
    UiState& ui = Ui();
    std::lock_guard lock(ui.mutex);
    ui.windows.erase(window);
}

bool IsWindow(HWND window) { return window != 0 && FindTarget(window) != nullptr; }

ThreadId SendingThread() { return g_handledSender; }

LRESULT SendMessage(HWND window, Message& msg)
{
    LRESULT result = 0;
    SendMessageTimeout(window, msg, INFINITE, &result);
    return result;
}

LRESULT SendMessage(HWND window, std::uint32_t message, WPARAM wParam, LPARAM lParam)
{
    Message msg;
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    return SendMessage(window, msg);
}

bool SendMessageTimeout(HWND window, Message& msg, std::uint32_t timeoutMs, LRESULT* result)
{
    return SendMessageTimeout(window, msg, timeoutMs, result, {});
}

bool SendMessageTimeout(HWND window, Message& msg, std::uint32_t timeoutMs, LRESULT* result,
                        const std::function<void()>& queued)
{
    if (result)
        *result = 0;
    // On the user-interface thread the target is called at once, ahead of any work still queued,
    // and the time-out plays no part.
    if (IsUiThread()) {
        WindowTarget* target = FindTarget(window);
        if (!target)
            return false;
        if (queued)
            queued();
        LRESULT answer = target->WindowProc(msg);
        if (result)
            *result = answer;
        return true;
    }
    // An early check only: the window can still be unregistered before dispatch, and the
    // dispatcher then sets work->window to 0.
    if (!IsWindow(window))
        return false;

    auto work = std::make_shared<PendingWork>();
    work->window = window;
    work->sent = &msg;
    work->sender = CurrentThreadId();
    Enqueue(work);
    if (queued)
        queued();

    UiState& ui = Ui();
    std::unique_lock lock(ui.mutex);
    auto finished = [&] { return work->state == WorkState::Done; };
    if (timeoutMs == INFINITE) {
        work->done.wait(lock, finished);
    } else if (!work->done.wait_for(lock, std::chrono::milliseconds(timeoutMs), finished)) {
        // Under the lock the dispatcher cannot switch Waiting to Running meanwhile, so a Waiting
        // item cancelled here is never handled and msg may be freed once this returns.
        if (work->state == WorkState::Waiting) {
            work->state = WorkState::Cancelled;
            work->sent = nullptr;
            return false;
        }
        // Started already: the handler is reading the sender's data, so wait for its end.
        work->done.wait(lock, finished);
    }
    if (result)
        *result = work->result;
    // False when the dispatcher found no target for the window; the result is then 0.
    return work->window != 0;
}

bool SendMessageTimeout(HWND window, std::uint32_t message, WPARAM wParam, LPARAM lParam,
                        std::uint32_t timeoutMs, LRESULT* result)
{
    Message msg;
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    return SendMessageTimeout(window, msg, timeoutMs, result);
}

bool PostMessage(HWND window, std::uint32_t message, WPARAM wParam, LPARAM lParam,
                 std::unique_ptr<MessagePayload> payload)
{
    if (!IsWindow(window))
        return false;
    auto work = std::make_shared<PendingWork>();
    work->window = window;
    work->posted.message = message;
    work->posted.wParam = wParam;
    work->posted.lParam = lParam;
    work->posted.payload = std::move(payload);
    Enqueue(work);
    return true;
}

std::size_t DispatchPendingSends()
{
    UiState& ui = Ui();
    std::size_t handled = 0;
    for (;;) {
        std::shared_ptr<PendingWork> work;
        WindowTarget* target = nullptr;
        Message* msg = nullptr;
        ThreadId sender = 0;
        {
            std::lock_guard lock(ui.mutex);
            // Cancelled items are popped and dropped here, so one call may discard several of them
            // before it finds work. An empty queue ends the call with the count so far.
            while (!ui.queue.empty() && !work) {
                work = std::move(ui.queue.front());
                ui.queue.pop_front();
                if (work->state == WorkState::Cancelled)
                    work.reset();
            }
            if (!work)
                return handled;
            // Running, set under the lock, tells a timing-out sender to wait for the end instead
            // of withdrawing.
            work->state = WorkState::Running;
            auto it = ui.windows.find(work->window);
            target = it == ui.windows.end() ? nullptr : it->second;
            msg = work->sent ? work->sent : &work->posted;
            sender = work->sender;
        }
        // Handlers may dispatch again (WaitPumpingSends): the outer sender comes back after.
        const ThreadId outerSender = g_handledSender;
        g_handledSender = sender;
        // No lock is held here, so a handler may send, post, register windows or dispatch again.
        // With no target the answer is 0.
        LRESULT answer = target ? target->WindowProc(*msg) : 0;
        g_handledSender = outerSender;
        {
            std::lock_guard lock(ui.mutex);
            work->result = answer;
            // A zeroed window is how SendMessageTimeout learns that the target was gone.
            if (!target)
                work->window = 0;
            work->state = WorkState::Done;
        }
        // The sender holds its own shared_ptr, so the item outlives this iteration of the loop.
        work->done.notify_all();
        ++handled;
    }
}

bool WaitForUiWork(std::uint32_t timeoutMs)
{
    UiState& ui = Ui();
    std::unique_lock lock(ui.mutex);
    // True when work is queued and also after a quit request, so a waiting host wakes for either.
    auto ready = [&] { return !ui.queue.empty() || ui.quit; };
    if (timeoutMs == INFINITE) {
        ui.workArrived.wait(lock, ready);
        return true;
    }
    return ui.workArrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
}

void PostQuitMessage(int exitCode)
{
    UiState& ui = Ui();
    std::function<void()> waker;
    {
        std::lock_guard lock(ui.mutex);
        ui.quit = true;
        ui.quitCode = exitCode;
        waker = ui.waker;
    }
    ui.workArrived.notify_all();
    if (waker)
        waker();
}

bool IsQuitRequested()
{
    UiState& ui = Ui();
    std::lock_guard lock(ui.mutex);
    return ui.quit;
}

int QuitExitCode()
{
    UiState& ui = Ui();
    std::lock_guard lock(ui.mutex);
    return ui.quitCode;
}

void ResetQuit()
{
    UiState& ui = Ui();
    std::lock_guard lock(ui.mutex);
    ui.quit = false;
    ui.quitCode = 0;
}

int RunUiLoop()
{
    while (!IsQuitRequested()) {
        WaitForUiWork(INFINITE);
        DispatchPendingSends();
    }
    // Drains what was queued by the time the quit was seen, so those senders are not left blocked.
    DispatchPendingSends();
    return QuitExitCode();
}

std::uint32_t WaitPumpingSends(Waitable& object, std::uint32_t timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        DispatchPendingSends();
        // Polls in slices of at most 5 ms and dispatches before each one. With timeoutMs 12 the
        // slices are 5, 5 and 2 ms, then one Wait(0) at the deadline decides the result.
        std::uint32_t step = 5;
        if (timeoutMs != INFINITE) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return object.Wait(0);
            step = static_cast<std::uint32_t>(std::min<long long>(left, step));
        }
        if (object.Wait(step) == WAIT_OBJECT_0)
            return WAIT_OBJECT_0;
    }
}

}  // namespace platform
