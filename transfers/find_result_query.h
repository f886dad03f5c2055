#pragma once
// The grouped view of one search's results: one row per file (results naming one SHA-1,
// or without a SHA-1 the same block, name and size) with the columns of its first stored result and the number of sources, read a
// page at a time; the count of distinct files; and the indexes that keep both fast.
// Also the payloads the find-result thread and the result view exchange.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/transfer_record.h"
#include "gnutella/gnutella_context.h"
#include "platform/message.h"

struct sqlite3;

inline constexpr std::size_t RESULT_PAGE_ROWS = 100;

// Window messages of the find-result thread to the result view (payloads below).
inline constexpr std::uint32_t WM_GET_RESULT_SELECTION = platform::WM_USER + 155;
inline constexpr std::uint32_t WM_SET_RESULT_COUNT = platform::WM_USER + 156;
inline constexpr std::uint32_t WM_RELOAD_RESULTS = platform::WM_USER + 137;


// The view's sort: a column number of the grouped statement (1-based; 0 = the order in
// which the files were first stored) and its direction.
struct CResultSort {
    int nColumn = 0;
    bool bDescending = false;
};

// Column numbers of the grouped statement for the view's four columns.
inline constexpr int RESULT_COLUMN_FILE = 1;
inline constexpr int RESULT_COLUMN_ADDRESS = 3;
inline constexpr int RESULT_COLUMN_SIZE = 12;
inline constexpr int RESULT_COLUMN_DISTRIBUTION = 17;

// Which stored results a view lists: those of a search text, from a first key on. A search
// started in this run lists only the results stored since it started (its first key);
// one picked from the list of earlier searches lists all of them (first key 0).
struct CResultSearch {
    CResultSearch(std::string query, std::int64_t firstKey = 0) : csQuery(std::move(query)), nFirstKey(firstKey) {}
    CResultSearch(const char* query) : csQuery(query) {}
    std::string csQuery;
    std::int64_t nFirstKey = 0;
};

// The grouped statement for a search (its text and first key bound as parameters 1 and 2).
std::string GroupingSql(const CResultSort& sort);

// The key the next stored result gets at the least: one past the largest stored.
std::int64_t NextResultKey(sqlite3* db);

// Whether an extension block names a hash ("urn:sha1:" and at least 32 more characters):
// such results are one file whatever their names; the others share the empty block.
bool BlockNamesAHash(const std::string& block);
// What tells one listed file from another (the grouping of the view, in C++).
std::string ResultGroupKey(const CTransferRecord& row);

// Creates the indexes the duplicate test and the grouping use (once per database).
bool CreateResultIndexes(sqlite3* db);

// Number of distinct files of the search; false on a database error.
bool CountDistinctResults(sqlite3* db, const CResultSearch& search, std::int64_t& count);

// Rows offset .. offset+limit-1 of the grouped view: csFileName, csAddress, qwFileSize,
// csExBlock and the other columns of the group's first result, dwCurrentGroupIndex =
// sources - 1, m_nResultKey = that result's nKey.
bool ReadResultRows(sqlite3* db, const CResultSearch& search, const CResultSort& sort, std::size_t offset,
                    std::size_t limit, CTransferRecordArray& rows);

// Row numbers of the grouped view whose first result's nKey is among keys.
bool FindResultRows(sqlite3* db, const CResultSearch& search, const CResultSort& sort,
                    const std::vector<std::int64_t>& keys, std::vector<std::size_t>& rows);

// Answer of WM_GET_RESULT_SELECTION: the view's selected keys and its sort.
class CResultSelection : public platform::MessagePayload {
public:
    std::vector<std::int64_t> m_aKeys;
    CResultSort m_sort;
};

// Answer of WM_GET_CURRENT_QUERY: the text of the shown search (m_csText) and its first key.
class CShownSearch : public platform::TextPayload {
public:
    explicit CShownSearch(const CResultSearch& search) : platform::TextPayload(search.csQuery), m_nFirstKey(search.nFirstKey) {}
    CResultSearch Search() const { return {m_csText, m_nFirstKey}; }
    std::int64_t m_nFirstKey;
};

// Payload of WM_SET_RESULT_COUNT (the count is wParam): the selected rows' numbers.
class CResultRows : public platform::MessagePayload {
public:
    std::vector<std::size_t> m_aRows;
};
