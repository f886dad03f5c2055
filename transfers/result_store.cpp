// The find-result thread's storing of result batches and regrouping for the result view.

#include <sqlite3.h>

#include <chrono>
#include <thread>
#include <vector>

#include "gnutella/query_hits.h"
#include "net/messages.h"
#include "platform/log_sink.h"
#include "platform/named_mutex.h"
#include "platform/thread.h"
#include "platform/window_table.h"
#include "transfers/find_result_query.h"
#include "transfers/find_result_thread.h"

namespace {

// How long a synchronous query to a result view may wait before it counts as failed.
constexpr std::uint32_t VIEW_TIMEOUT_MS = 1000;
constexpr std::uint32_t RELOAD_TIMEOUT_MS = 2000;
// At most this many further queued batches are stored in one StoreBatches call after the one it
// was called for.
constexpr int MORE_BATCHES = 10;
// At most this many queued batches are searched for one of the shown search when none of the
// stored ones was of it.
constexpr int LOOK_AHEAD_BATCHES = 1000;

// A shown query equal to this, or an empty one, means no search is shown, and StoreBatches drops
// waiting batches instead of storing them.
const char* const NO_SEARCH = "\r\n";

void Pause(std::uint32_t ms)
{
    // A zero pacing value means no pause at all.
    if (ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Returns false only when the view does not answer in time. An answer without a CShownSearch gives
// a search with an empty query.
bool AskShownSearch(platform::HWND view, CResultSearch& search)
{
    platform::Message ask;
    ask.message = WM_GET_CURRENT_QUERY;
    if (!platform::SendMessageTimeout(view, ask, VIEW_TIMEOUT_MS))
        return false;
    const auto* answer = ask.ReplyAs<CShownSearch>();
    search = answer ? answer->Search() : CResultSearch(std::string());
    return true;
}

const CTransferRecordArray* Batch(const platform::Message& msg) { return msg.PayloadAs<CTransferRecordArray>(); }

std::string BatchQuery(const platform::Message& msg)
{
    const CTransferRecordArray* batch = Batch(msg);
    // A batch's query is the csFindQuery of its first record. A missing or empty batch gives an
    // empty string.
    return batch && !batch->IsEmpty() ? (*batch)[0].csFindQuery : std::string();
}

}  // namespace

bool CthFillFindResult::TakeWaitingClear()
{
    platform::Message clear;
    bool cleared = false;
    // All queued clear requests are drained so that several "Remove All" clicks cause a single
    // ClearResults.
    while (platform::TakeMessage(WM_CLEAR_RESULTS, clear)) {
        clear = platform::Message();
        cleared = true;
    }
    if (cleared)
        ClearResults();
    return cleared;
}

// Returns false when a clear request came before or during the batch, which tells callers to stop
// storing. A closed database counts as stored.
bool CthFillFindResult::StoreBatch(const CTransferRecordArray& batch, const CResultSearch& shown)
{
    if (TakeWaitingClear())
        return false;
    if (!m_database.IsOpen())
        return true;
    sqlite3* db = m_database.Handle();
    // A single transaction is used only when pacing asks for it and BEGIN succeeds. Otherwise each
    // insert commits on its own.
    const bool transaction = m_pacing.bOneTransaction && sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    bool interrupted = false;
    for (const CTransferRecord& record : batch) {
        Pause(m_pacing.dwRecordPauseMs);
        // "Remove All" stops the batch in progress; the rest of it is not stored.
        if (platform::PeekMessage(WM_CLEAR_RESULTS)) {
            interrupted = true;
            break;
        }
        platform::Message refresh;
        // Refresh requests are served between records, so views stay current during a long batch.
        if (platform::TakeMessage(WM_REFRESH_RESULTS, refresh))
            RefreshViews(refresh);
        // A name that could end a request line or a log line is never stored.
        if (HasControlCharacter(record.csFileName))
            continue;
        // FindStoredResult gives the key of an equal stored result, or 0 when there is none.
        if (const std::int64_t stored = m_database.FindStoredResult(record)) {
            // Stored before the shown search of this text started: received again, it is
            // stored anew, so that search lists it as found.
            if (record.csFindQuery != shown.csQuery || stored >= shown.nFirstKey)
                continue;
            // Deleting and inserting again gives the row a new, higher key, which puts it at or
            // above shown.nFirstKey.
            m_database.DeleteRow(ETransferTable::FindResult, stored);
        }
        m_database.InsertRecord(ETransferTable::FindResult, record);
    }
    if (transaction && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        WriteLogLine(std::string("Find results: a batch could not be stored: ") + sqlite3_errmsg(db), MAIN_LOG_FILE);
        // After a failed COMMIT, the batch's inserts are rolled back, so none of this batch stays
        // stored.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    if (interrupted) {
        TakeWaitingClear();
        return false;
    }
    return true;
}

void CthFillFindResult::StoreBatches(platform::Message& msg)
{
    Pause(m_pacing.dwBatchPauseMs);
    // The sender puts the view window in wParam.
    const auto view = static_cast<platform::HWND>(msg.wParam);
    CResultSearch shown(std::string{});
    if (!Batch(msg) || !AskShownSearch(view, shown))
        return;
    const std::string& current = shown.csQuery;
    if (current.empty() || current == NO_SEARCH) {
        platform::Message dropped;
        // With no search shown, up to MORE_BATCHES further waiting batches are discarded along
        // with this one.
        for (int i = 0; i < MORE_BATCHES && platform::TakeMessage(WM_STORE_RESULTS, dropped); ++i)
            dropped = platform::Message();
        return;
    }
    std::string stored = BatchQuery(msg);
    if (!StoreBatch(*Batch(msg), shown) || !platform::IsWindow(view))
        return;
    // The batch is stored, so its records are freed now instead of when the message goes away.
    msg.payload.reset();

    for (int i = 0; i < MORE_BATCHES; ++i) {
        platform::Message next;
        if (!platform::TakeMessage(WM_STORE_RESULTS, next))
            break;
        const std::string query = BatchQuery(next);
        // stored becomes the shown query once any batch of it is stored. Batches of other queries
        // are still stored, only not counted.
        if (stored != current && query == current)
            stored = query;
        if (Batch(next) && !StoreBatch(*Batch(next), shown))
            return;
    }
    if (stored != current) {
        // Results of the shown search go before older ones still waiting.
        std::vector<platform::Message> aside;
        // Batches of other queries are set aside until the first one of the shown search is found
        // and stored. Searching stops there or after LOOK_AHEAD_BATCHES.
        for (int i = 0; i < LOOK_AHEAD_BATCHES; ++i) {
            platform::Message next;
            if (!platform::TakeMessage(WM_STORE_RESULTS, next))
                break;
            platform::Message refresh;
            if (platform::TakeMessage(WM_REFRESH_RESULTS, refresh))
                RefreshViews(refresh);
            if (BatchQuery(next) == current && Batch(next)) {
                if (!StoreBatch(*Batch(next), shown))
                    return;
                break;
            }
            aside.push_back(std::move(next));
        }
        // Set-aside batches are posted back to this thread in the order they were taken, behind
        // anything queued meanwhile.
        for (platform::Message& back : aside)
            platform::PostThreadMessage(m_nThreadID, std::move(back));
    }
    RegroupForView(view);
    // The reload is sent synchronously after regrouping, so the view reads the rows just sent by
    // RegroupForView.
    platform::SendMessageTimeout(view, WM_RELOAD_RESULTS, 0, 0, RELOAD_TIMEOUT_MS);
}

void CthFillFindResult::RefreshViews(platform::Message& msg)
{
    const auto view = static_cast<platform::HWND>(msg.wParam);
    // A nonzero lParam asks the view to reload after regrouping.
    bool reload = msg.lParam != 0;
    platform::Message other;
    std::vector<platform::Message> others;
    // All queued refresh requests are merged with this one. For the same view only the reload
    // flags are combined; requests for other views are handled one by one below.
    while (platform::TakeMessage(WM_REFRESH_RESULTS, other)) {
        if (static_cast<platform::HWND>(other.wParam) == view)
            reload = reload || other.lParam != 0;
        else
            others.push_back(std::move(other));
        other = platform::Message();
    }
    for (const platform::Message& request : others) {
        const auto otherView = static_cast<platform::HWND>(request.wParam);
        RegroupForView(otherView);
        if (request.lParam)
            platform::PostMessage(otherView, WM_RELOAD_RESULTS, 1);
    }
    // The requesting view is regrouped last, after the other views.
    RegroupForView(view);
    if (reload)
        platform::PostMessage(view, WM_RELOAD_RESULTS, 1);
}

void CthFillFindResult::RegroupForView(platform::HWND view)
{
    CResultSearch query(std::string{});
    if (!m_database.IsOpen() || !AskShownSearch(view, query))
        return;
    platform::Message ask;
    ask.message = WM_GET_RESULT_SELECTION;
    if (!platform::SendMessageTimeout(view, ask, VIEW_TIMEOUT_MS))
        return;
    CResultSelection selection;
    // A view that answers without a selection gets the default CResultSelection.
    if (const auto* answer = ask.ReplyAs<CResultSelection>())
        selection = *answer;

    auto rows = std::make_unique<CResultRows>();
    std::int64_t count = 0;
    {
        // The row query and the count run under the named mutex "UpdateRecordset", so they do not
        // overlap other code that takes the same mutex. Either one failing leaves the view without
        // an update.
        platform::NamedMutex guard("UpdateRecordset");
        std::lock_guard lock(guard);
        if (!FindResultRows(m_database.Handle(), query, selection.m_sort, selection.m_aKeys, rows->m_aRows) ||
            !CountDistinctResults(m_database.Handle(), query, count))
            return;
    }
    platform::Message set;
    set.message = WM_SET_RESULT_COUNT;
    set.wParam = static_cast<platform::WPARAM>(count);
    // The rows move into the message payload, so the view receives them together with the count of
    // distinct results.
    set.payload = std::move(rows);
    platform::SendMessageTimeout(view, set, VIEW_TIMEOUT_MS);
}
