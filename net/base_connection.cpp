/*
 * Runs worker objects on threads of their own and carries their notifications to the
 * user-interface window. BeginWorkerThread moves the object into the thread's closure and records
 * the new thread's id and handle while the thread waits on an event. The thread then calls
 * InitInstance and Run, and Run takes messages until GetMessage returns false or EndLoop is
 * called, ending with ExitInstance. WaitInterruptible gives up a wait as soon as a shutdown
 * message waits, and the notify functions put their messages in order through the named mutex
 * "UPDATE".
 */
#include "net/base_connection.h"

#include <mutex>

#include "base/transfer_record.h"
#include "net/messages.h"
#include "platform/named_mutex.h"

CBaseConnectionClass::~CBaseConnectionClass() = default;

bool CBaseConnectionClass::InitInstance() { return true; }

int CBaseConnectionClass::Run()
{
    try {
        platform::Message msg;
        // m_bEndLoop is checked before each take, so a handler that calls EndLoop ends the loop
        // before the next message is taken.
        while (!m_bEndLoop && platform::GetMessage(msg)) {
            PreTranslateMessage(msg);
            msg = platform::Message();   // the receiver frees what the message carried
        }
        // The wParam of the message that ended the loop becomes the exit code only when EndLoop
        // did not set one first.
        if (!m_bEndLoop)
            m_nQuitCode = static_cast<int>(msg.wParam);
    } catch (...) {
        return -1;
    }
    try {
        return ExitInstance();
    } catch (...) {
        return -2;
    }
}

void CBaseConnectionClass::EndLoop(int exitCode)
{
    m_bEndLoop = true;
    m_nQuitCode = exitCode;
}

bool CBaseConnectionClass::PreTranslateMessage(platform::Message&) { return false; }

int CBaseConnectionClass::ExitInstance() { return m_nQuitCode; }

platform::StartedThread BeginWorkerThread(std::unique_ptr<CBaseConnectionClass> worker, platform::HWND mainWindow,
                                          platform::ThreadPriority priority)
{
    worker->m_pMainWnd = mainWindow;
    // The object's thread id and handle are filled in before its first message is taken.
    auto ready = std::make_shared<platform::Event>(true, false);
    CBaseConnectionClass* object = worker.get();
    platform::StartedThread started = platform::StartThread(
        [owned = std::shared_ptr<CBaseConnectionClass>(std::move(worker)), ready]() -> int {
            ready->Wait(platform::INFINITE);
            CBaseConnectionClass& self = *owned;
            if (!self.InitInstance())
                return 0;
            return self.Run();
        },
        priority);
    // Written only when a thread started; the thread's closure then keeps the object alive, and
    // the thread is held at ready until these fields are set.
    if (started.id != 0) {
        object->m_nThreadID = started.id;
        object->m_hThread = started.handle;
    }
    ready->Set();
    return started;
}

std::int64_t WaitInterruptible(platform::Waitable& object, std::uint32_t stepMs, std::uint32_t limitMs)
{
    std::uint32_t spent = 0;
    std::uint32_t result = platform::WAIT_TIMEOUT;
    for (;;) {
        result = object.Wait(stepMs);
        if (result != platform::WAIT_TIMEOUT)
            break;
        if (platform::PeekMessage(WM_THREAD_SHUTDOWN))
            return -1;
        // Time is counted in whole steps, so the wait may pass limitMs by up to one step: stepMs
        // 100 and limitMs 250 give three waits, 300 ms.
        spent += stepMs;
        if (spent >= limitMs)
            break;
    }
    // Checked once more so that a shutdown arriving during the last wait wins over a signalled
    // object.
    return platform::PeekMessage(WM_THREAD_SHUTDOWN) ? -1 : static_cast<std::int64_t>(result);
}

bool NotifyUi(platform::HWND window, platform::Message& msg, platform::LRESULT* result)
{
    // The notifications enter the frame's queue one at a time under "UPDATE"; the wait for
    // the frame's answer needs no lock, so the next worker queues its own meanwhile.
    platform::NamedMutex update("UPDATE");
    std::unique_lock lock(update);
    return platform::SendMessageTimeout(window, msg, NOTIFY_TIMEOUT_MS, result, [&lock] { lock.unlock(); });
}

bool NotifyUi(platform::HWND window, std::uint32_t message, platform::WPARAM wParam, platform::LPARAM lParam,
              platform::LRESULT* result)
{
    platform::Message msg;
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    return NotifyUi(window, msg, result);
}

bool PostNotification(platform::HWND window, std::uint32_t message, CTransferRecord& record)
{
    // Only here does wParam carry the record's address, since the call is handled before it
    // returns; a post carries a copy owned by the message instead.
    if (platform::IsUiThread())
        return NotifyUi(window, message, reinterpret_cast<platform::WPARAM>(&record), 0);
    platform::NamedMutex update("UPDATE");
    std::lock_guard lock(update);
    return platform::PostMessage(window, message, 0, 0, std::make_unique<CTransferRecord>(record));
}
