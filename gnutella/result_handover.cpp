/*
 * Carries one connection's parsed results to the find-result thread while holding the named mutex.
 * The steps run in order: LockInterruptible, a check that the view still shows the query, the
 * context's current search, a wait for the find-result thread to be idle, a posted
 * WM_STORE_RESULTS that moves the batch away, a second idle wait, and finally a
 * WM_RESULTS_RECEIVED sent to the view.
 */
#include "gnutella/result_handover.h"

#include <chrono>
#include <memory>
#include <thread>

#include "gnutella/lock_wait.h"
#include "net/base_connection.h"
#include "net/messages.h"
#include "platform/named_mutex.h"
#include "platform/thread.h"
#include "platform/window_table.h"

namespace {

constexpr std::uint32_t LOOKUP_TIMEOUT_MS = 1000;
constexpr std::uint32_t RECEIVED_TIMEOUT_MS = 100;

// Takes the mutex in steps of 100 ms; false as soon as the thread is told to shut down.
bool LockInterruptible(platform::NamedMutex& mutex)
{
    for (;;) {
        if (LockWithin(mutex, std::chrono::milliseconds(100)))
            return true;
        if (platform::PeekMessage(WM_THREAD_SHUTDOWN))
            return false;
    }
}

void Pause(std::uint32_t ms)
{
    if (ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A view that does not answer counts as no longer showing the query.
bool ViewStillShows(platform::HWND view, const std::string& query)
{
    std::string current;
    return AskCurrentQuery(view, current) && current == query;
}

}  // namespace

// A reply without a text payload still counts as an answer and yields an empty text.
bool AskCurrentQuery(platform::HWND view, std::string& text)
{
    platform::Message ask;
    ask.message = WM_GET_CURRENT_QUERY;
    if (!platform::SendMessageTimeout(view, ask, LOOKUP_TIMEOUT_MS))
        return false;
    const auto* answer = ask.ReplyAs<platform::TextPayload>();
    text = answer ? answer->m_csText : std::string();
    return true;
}

bool HandOverResults(CGnutellaContext& context, platform::HWND mainFrame, CTransferRecordArray& results,
                     const std::string& query)
{
    // Posting the shutdown to this same thread makes LockInterruptible give up the next time a 100
    // ms attempt fails, so a closing program stops waiting for the mutex.
    if (context.m_bClosing || !platform::IsWindow(mainFrame))
        platform::PostThreadMessage(platform::CurrentThreadId(), WM_THREAD_SHUTDOWN);

    platform::NamedMutex handOver("BEFORE_QUERYHIT");
    if (!LockInterruptible(handOver))
        return false;
    // The lock adopts the mutex that is already held, so every return below releases it.
    std::unique_lock lock(handOver, std::adopt_lock);

    const platform::HWND view = context.m_hwndResultView;
    Pause(context.m_timings.dwHandoverPauseMs);
    if (!ViewStillShows(view, query))
        return false;

    std::string searched;
    CTransferRecord templateRecord;
    if (!context.Search(searched, templateRecord) || searched != query)
        return false;

    const platform::ThreadId findResult = context.m_findResultThread;
    // Without a find-result thread there is nothing to hand over, yet the connection goes on.
    if (findResult == 0 || !context.m_pFindResultIdle)
        return true;
    if (!ViewStillShows(view, query))
        return false;
    if (WaitInterruptible(*context.m_pFindResultIdle, 100, platform::INFINITE) < 0)
        return false;

    Pause(context.m_timings.dwHandoverPauseMs);
    auto batch = std::make_unique<CTransferRecordArray>(std::move(results));
    results = CTransferRecordArray();
    (*batch)[0].csFindQuery = query;
    if (!platform::PostThreadMessage(findResult, WM_STORE_RESULTS, view, 0, std::move(batch)))
        return true;

    // The second wait lets the find-result thread finish storing before the view is told; the
    // view's reply is not checked.
    if (WaitInterruptible(*context.m_pFindResultIdle, 100, platform::INFINITE) < 0)
        return false;
    platform::Message received;
    received.message = WM_RESULTS_RECEIVED;
    received.payload = std::make_unique<platform::TextPayload>(query);
    platform::SendMessageTimeout(view, received, RECEIVED_TIMEOUT_MS);
    return true;
}
