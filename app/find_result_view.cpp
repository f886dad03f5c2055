/*
 * Keeps the state behind the find-result panel: the shown search text and first key, one page of
 * result rows read from the database, the result count, the sort, the selection, and the send and
 * receive times of each search. Messages that arrive through WindowProc change that state, and
 * every change ends in Changed, which calls m_onChanged so the front end redraws. Rows come only
 * from Reload, which reads one page under a named mutex. RequestResults only posts a refresh to
 * the find-result thread and never touches the rows itself. The selection is held as result keys
 * rather than row numbers, so it survives reloads.
 */
#include "app/find_result_view.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "net/messages.h"
#include "platform/named_mutex.h"
#include "platform/thread.h"

namespace {

const char* const SEARCH_WAIT_TEXT = "Connecting to P2P-network. Please wait...";
const char* const NO_RESULTS_TEXT = "No results";

// Formats a time as local hours, minutes and seconds; the eight characters and the terminator fit
// the 16-byte buffer.
std::string ClockText(std::time_t when)
{
    std::tm local{};
    localtime_r(&when, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

// Returns the text of a TextPayload message, or null when the message carries no payload of that
// type, so the handlers below ignore such messages.
const std::string* PayloadText(const platform::Message& msg)
{
    const auto* text = msg.PayloadAs<platform::TextPayload>();
    return text ? &text->m_csText : nullptr;
}

// Maps a panel column to the column the result query sorts by; any other value falls back to 0.
int SortColumnOf(int column)
{
    switch (column) {
    case CFindResultView::COLUMN_FILE:
        return RESULT_COLUMN_FILE;
    case CFindResultView::COLUMN_ADDRESS:
        return RESULT_COLUMN_ADDRESS;
    case CFindResultView::COLUMN_SIZE:
        return RESULT_COLUMN_SIZE;
    case CFindResultView::COLUMN_DISTRIBUTION:
        return RESULT_COLUMN_DISTRIBUTION;
    default:
        return 0;
    }
}

}  // namespace

const char* CFindResultView::ColumnHeader(int column)
{
    static const char* const HEADERS[COLUMN_COUNT] = {"File", "Address", "Size", "Distribution"};
    // Out-of-range columns, negative ones included, get an empty header instead of an index
    // outside the table.
    return column >= 0 && column < COLUMN_COUNT ? HEADERS[column] : "";
}

CFindResultView::CFindResultView(sqlite3* db, platform::ThreadId findResultThread, std::function<bool()> networkRunning)
    : m_pDb(db), m_findResultThread(findResultThread), m_networkRunning(std::move(networkRunning))
{
    // Registering gives the view its window handle, which RequestResults passes to the find-result
    // thread as the place to answer; the destructor unregisters it.
    m_hWnd = platform::RegisterWindow(this);
}

CFindResultView::~CFindResultView() { platform::UnregisterWindow(m_hWnd); }

platform::LRESULT CFindResultView::WindowProc(platform::Message& msg)
{
    switch (msg.message) {
    case WM_CLEAR_RESULT_LIST:
        Clear();
        return 0;
    case WM_REQUEST_RESULTS:
        RequestResults();
        return 0;
    case WM_RELOAD_RESULTS:
        Reload(msg.wParam != 0);
        return 0;
    case WM_SET_CURRENT_QUERY:
        if (const std::string* text = PayloadText(msg))
            SetCurrentQuery(*text);
        return 0;
    case WM_GET_CURRENT_QUERY:
        msg.reply = std::make_unique<CShownSearch>(ShownSearch());
        return 1;
    // The reply carries the selected keys and the sort, and the result value is the sort column,
    // so a caller can read the column without opening the reply.
    case WM_GET_RESULT_SELECTION: {
        auto selection = std::make_unique<CResultSelection>();
        selection->m_aKeys = m_aSelectedKeys;
        selection->m_sort = m_sort;
        const int column = m_sort.nColumn;
        msg.reply = std::move(selection);
        return column;
    }
    case WM_SET_RESULT_COUNT:
        // The new total of distinct results is not clamped here; PageCount treats a negative value
        // as zero.
        m_nCount = static_cast<std::int64_t>(msg.wParam);
        Changed();
        return 0;
    case WM_QUERY_SENT:
        // Times are kept per search text, so switching back to an earlier search still shows its
        // own times in StatusText.
        if (const std::string* text = PayloadText(msg))
            m_sentTimes[*text] = std::time(nullptr);
        Changed();
        return 0;
    case WM_RESULTS_RECEIVED:
        if (const std::string* text = PayloadText(msg))
            m_receivedTimes[*text] = std::time(nullptr);
        Changed();
        return 0;
    default:
        return 0;
    }
}

void CFindResultView::SetCurrentQuery(const std::string& text, std::int64_t firstKey)
{
    // With the same text and first key nothing changes, and the selection and page are kept.
    if (text == m_csCurrentQuery && firstKey == m_nFirstKey)
        return;
    m_csCurrentQuery = text;
    m_nFirstKey = firstKey;
    // A new search drops the selection, rows and count and returns to page 1 without reading the
    // database; rows appear only after a reload.
    m_aSelectedKeys.clear();
    m_aRows.RemoveAll();
    m_nCount = 0;
    m_nPage = 1;
    Changed();
}

void CFindResultView::RequestResults()
{
    platform::PostThreadMessage(m_findResultThread, WM_REFRESH_RESULTS, m_hWnd, 1);
}

void CFindResultView::Clear()
{
    m_aRows.RemoveAll();
    m_aSelectedKeys.clear();
    m_nCount = 0;
    m_nPage = 1;
    Changed();
}

void CFindResultView::Reload(bool firstPage)
{
    if (firstPage)
        m_nPage = 1;
    // Keeps the page in range after the count shrank: at page 5 with only 2 pages the view reads
    // page 2.
    m_nPage = std::min(m_nPage, PageCount());
    CTransferRecordArray rows;
    // Without a database or with an empty search the rows stay empty, so the list is cleared
    // rather than keeping the old page.
    if (m_pDb && !m_csCurrentQuery.empty()) {
        // Reads under the machine-wide mutex of this name, so they do not overlap other holders of
        // it.
        platform::NamedMutex guard("UpdateRecordset");
        std::lock_guard lock(guard);
        // The offset skips the earlier pages: page 3 starts after two full pages of
        // RESULT_PAGE_ROWS rows.
        ReadResultRows(m_pDb, ShownSearch(), m_sort, (m_nPage - 1) * RESULT_PAGE_ROWS, RESULT_PAGE_ROWS, rows);
    }
    m_aRows = std::move(rows);
    Changed();
}

void CFindResultView::Changed()
{
    if (m_onChanged)
        m_onChanged();
}

std::string CFindResultView::CellText(std::size_t row, int column) const
{
    if (row >= m_aRows.GetSize())
        return {};
    const CTransferRecord& record = m_aRows[row];
    switch (column) {
    case COLUMN_FILE:
        return record.csFileName;
    case COLUMN_ADDRESS:
        return record.csAddress;
    case COLUMN_SIZE:
        return std::to_string(record.qwFileSize);
    case COLUMN_DISTRIBUTION:
        // The stored group index starts at 0; index 0 is shown as "1 Host(s)".
        return std::to_string(record.dwCurrentGroupIndex + 1) + " Host(s)";
    default:
        return {};
    }
}

std::size_t CFindResultView::PageCount() const
{
    // If RESULT_PAGE_ROWS is 100, a count of 250 gives (250 + 99) / 100 = 3 pages; a count of 0 or
    // below gives 1 page.
    const auto count = static_cast<std::size_t>(std::max<std::int64_t>(m_nCount, 0));
    return std::max<std::size_t>(1, (count + RESULT_PAGE_ROWS - 1) / RESULT_PAGE_ROWS);
}

void CFindResultView::GoToPage(std::size_t page)
{
    // Requests outside the range land on the first or last page; the selection is dropped because
    // it belonged to the old page.
    m_nPage = std::clamp<std::size_t>(page, 1, PageCount());
    m_aSelectedKeys.clear();
    Reload(false);
}

std::string CFindResultView::StatusText() const
{
    // Without a callback the network counts as not running, and a search with no recorded times
    // then shows empty parts.
    const bool running = m_networkRunning && m_networkRunning();
    std::string sent;
    std::string received;
    if (auto found = m_sentTimes.find(m_csCurrentQuery); found != m_sentTimes.end())
        sent = " Last send time " + ClockText(found->second) + ";";
    else if (running)
        sent = SEARCH_WAIT_TEXT;
    if (auto found = m_receivedTimes.find(m_csCurrentQuery); found != m_receivedTimes.end())
        received = " Last results received at " + ClockText(found->second) + " ";
    else if (running)
        received = NO_RESULTS_TEXT;
    return std::to_string(m_nCount) + " unique results. " + sent + " " + received;
}

void CFindResultView::SetSort(int column, bool descending)
{
    // Changing the sort returns to the first page, because the old page number no longer shows the
    // same rows.
    m_sort.nColumn = SortColumnOf(column);
    m_sort.bDescending = descending;
    Reload(true);
}

void CFindResultView::SetSelection(const std::vector<std::size_t>& rows)
{
    m_aSelectedKeys.clear();
    for (std::size_t row : rows)
        if (row < m_aRows.GetSize())
            m_aSelectedKeys.push_back(m_aRows[row].m_nResultKey);
}

std::vector<std::size_t> CFindResultView::SelectedRows() const
{
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < m_aRows.GetSize(); ++i)
        if (std::find(m_aSelectedKeys.begin(), m_aSelectedKeys.end(), m_aRows[i].m_nResultKey) != m_aSelectedKeys.end())
            rows.push_back(i);
    return rows;
}
