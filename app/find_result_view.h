#pragma once
// The result view: the model of the "Find result" panel, without widgets. It holds the
// search the panel shows, the number of distinct files, the current page of at most 100
// rows (one per file, with its number of sources), the selection and the sort, and the
// times a search was last sent and answered; it answers the find-result thread and the
// peer connections through its window messages.
//
// Usage (user-interface thread):
//   CFindResultView& view = *frame.m_pPeerSearch->m_pResultView;
//   view.m_onChanged = [&] { redraw(); };          // after every reload or count change
//   for (std::size_t i = 0; i < view.Rows().GetSize(); ++i)
//       draw(view.CellText(i, CFindResultView::COLUMN_FILE), ...);
//   view.StatusText();  view.Page(); view.PageCount(); view.GoToPage(p);
//   view.SetSort(CFindResultView::COLUMN_SIZE, true); view.SetSelection({row, ...});
//
// Window messages (numbers here, in gnutella/gnutella_context.h and in
// transfers/find_result_query.h): WM_CLEAR_RESULT_LIST, WM_REQUEST_RESULTS,
// WM_RELOAD_RESULTS (wParam: from the first page), WM_SET_CURRENT_QUERY (TextPayload),
// WM_GET_CURRENT_QUERY (reply: CShownSearch, a TextPayload), WM_GET_RESULT_SELECTION (reply:
// CResultSelection), WM_SET_RESULT_COUNT (wParam count, CResultRows), WM_QUERY_SENT and
// WM_RESULTS_RECEIVED (TextPayload).

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/transfer_record.h"
#include "platform/window_table.h"
#include "transfers/find_result_query.h"

struct sqlite3;

// The result view's own window messages (from the panels of the window).
// Window messages of the find-result view and the find tab.
inline constexpr std::uint32_t WM_CLEAR_RESULT_LIST = platform::WM_USER + 135;
inline constexpr std::uint32_t WM_REQUEST_RESULTS = platform::WM_USER + 136;
inline constexpr std::uint32_t WM_SET_CURRENT_QUERY = platform::WM_USER + 138;

class CFindResultView : public platform::WindowTarget {
public:
    enum EColumn { COLUMN_FILE, COLUMN_ADDRESS, COLUMN_SIZE, COLUMN_DISTRIBUTION, COLUMN_COUNT };
    static const char* ColumnHeader(int column);   // "File", "Address", "Size", "Distribution"
    static constexpr int COLUMN_WIDTH = 100;

    // db: the main connection (rows are read on it); findResultThread: where refreshes go;
    // networkRunning: whether the peer network runs (for the status line).
    CFindResultView(sqlite3* db, platform::ThreadId findResultThread, std::function<bool()> networkRunning);
    ~CFindResultView() override;

    platform::HWND Window() const { return m_hWnd; }
    platform::LRESULT WindowProc(platform::Message& msg) override;

    const std::string& CurrentQuery() const { return m_csCurrentQuery; }
    // Makes the text the shown search (the list is emptied) when it differs; firstKey
    // leaves out the results stored before it (CResultSearch).
    void SetCurrentQuery(const std::string& text, std::int64_t firstKey = 0);
    CResultSearch ShownSearch() const { return {m_csCurrentQuery, m_nFirstKey}; }
    // Asks the find-result thread to regroup and reload the shown search.
    void RequestResults();
    void Clear();

    const CTransferRecordArray& Rows() const { return m_aRows; }
    std::string CellText(std::size_t row, int column) const;
    std::int64_t Count() const { return m_nCount; }
    // Pages are numbered from 1; there is always at least one.
    std::size_t Page() const { return m_nPage; }
    std::size_t PageCount() const;
    void GoToPage(std::size_t page);
    // "%i unique results. %s %s"
    std::string StatusText() const;

    void SetSort(int column, bool descending);
    // Rows of the current page; kept as result keys across reloads.
    void SetSelection(const std::vector<std::size_t>& rows);
    std::vector<std::size_t> SelectedRows() const;

    std::function<void()> m_onChanged;

private:
    void Reload(bool firstPage);
    void Changed();

    sqlite3* m_pDb;
    platform::ThreadId m_findResultThread;
    std::function<bool()> m_networkRunning;
    platform::HWND m_hWnd = 0;
    std::string m_csCurrentQuery;
    std::int64_t m_nFirstKey = 0;
    std::int64_t m_nCount = 0;
    std::size_t m_nPage = 1;
    CTransferRecordArray m_aRows;
    CResultSort m_sort;
    std::vector<std::int64_t> m_aSelectedKeys;
    std::map<std::string, std::time_t> m_sentTimes;
    std::map<std::string, std::time_t> m_receivedTimes;
};
