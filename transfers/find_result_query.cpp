/*
 * Reads and pages search results stored in the Find_Result table, collapsed to one row per file.
 * GROUP_KEY defines what counts as one file, and GroupingSql builds the grouped, ordered select
 * that ReadResultRows pages with LIMIT and OFFSET. CountDistinctResults counts groups with the
 * same key, and FindResultRows maps chosen result keys to row positions in that same order.
 * ResultGroupKey applies the grouping split in C++ to a single record. Every query filters on the
 * search's query text and lowest key, bound by BindSearch, and failures are written to the main
 * log.
 */
#include "transfers/find_result_query.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>

#include "platform/log_sink.h"
#include "transfers/transfer_columns.h"

using transfercolumns::CStatement;

namespace {

// One file: a result naming a SHA-1 by its block; results without one by block, name
// and size (otherwise every hash-less result would be one file).
#define KORVALO_HASHED "(length(csExBlock) >= 41 AND upper(substr(csExBlock, 1, 9)) = 'URN:SHA1:')"
// A hashed result groups by its block alone, because name and size are replaced by '' and 0. Two
// results with the same 'urn:sha1:' block but different names are therefore one group, while
// unhashed results also need equal name and size.
constexpr const char* GROUP_KEY =
    "csExBlock, CASE WHEN " KORVALO_HASHED " THEN '' ELSE csFileName END, "
    "CASE WHEN " KORVALO_HASHED " THEN 0 ELSE qwFileSize END";
#undef KORVALO_HASHED

// The group's first result gives the columns: with exactly one min() aggregate, SQLite
// takes the other plain columns from the row that holds the minimum.
constexpr const char* GROUPED_COLUMNS =
    "SELECT csFileName AS csFileName1, bGnutGroupMember AS bGnutGroupMember1, csAddress AS csAddress1, "
    "csDestinAddress AS csDestinAddress1, csDestinProtocol AS csDestinProtocol1, FtpAttributes AS FtpAttributes1, "
    "csFindQuery AS csFindQuery1, csHostAddress AS csHostAddress1, csHostPort AS csHostPort1, "
    "csProtocol AS csProtocol1, dwFileIndex AS dwFileIndex1, qwFileSize AS qwFileSize1, "
    "nDestinPort AS nDestinPort1, nFileNumber AS nFileNumber1, MIN(nKey) AS nKey1, csExBlock, "
    "COUNT(csExBlock) AS CountExBlock FROM Find_Result WHERE csFindQuery=? AND nKey>=? GROUP BY ";
// Number of selected columns, the last being CountExBlock. sort.nColumn is clamped to this, so an
// ORDER BY ordinal always names an existing column.
constexpr int GROUPED_COLUMN_COUNT = 17;

// A NULL column yields an empty string; the length comes from sqlite3_column_bytes, so embedded
// NUL bytes are kept.
std::string Text(sqlite3_stmt* statement, int column)
{
    const unsigned char* text = sqlite3_column_text(statement, column);
    return text ? std::string(reinterpret_cast<const char*>(text),
                              static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
                : std::string();
}

// Binds the query text through BindTexts, then nFirstKey as parameter 2; false if either bind
// fails.
bool BindSearch(CStatement& select, const CResultSearch& search)
{
    return select.BindTexts({&search.csQuery}) &&
           sqlite3_bind_int64(select.Get(), 2, static_cast<sqlite3_int64>(search.nFirstKey)) == SQLITE_OK;
}

void LogFailure(sqlite3* db, const char* what)
{
    WriteLogLine(std::string("Find results: ") + what + " failed: " + sqlite3_errmsg(db), MAIN_LOG_FILE);
}

}  // namespace

std::string GroupingSql(const CResultSort& sort)
{
    std::string sql = std::string(GROUPED_COLUMNS) + GROUP_KEY;
    // Column 0 means storing order. For example, nColumn 12 descending gives "ORDER BY 12 DESC,
    // nKey1", i.e. by qwFileSize1; -3 clamps to 0, and 40 clamps to 17 (CountExBlock).
    const int column = std::clamp(sort.nColumn, 0, GROUPED_COLUMN_COUNT);
    const char* direction = sort.bDescending ? " DESC" : " ASC";
    if (column == 0)
        return sql + " ORDER BY nKey1" + direction;
    // Ties keep the storing order, so pages never overlap.
    return sql + " ORDER BY " + std::to_string(column) + direction + ", nKey1";
}

// Compares the first nine characters with each block character uppercased, so a lowercase
// "urn:sha1:" prefix matches as well.
bool BlockNamesAHash(const std::string& block)
{
    return block.size() >= EX_BLOCK_LENGTH &&
           std::equal(block.begin(), block.begin() + 9, "URN:SHA1:",
                      [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; });
}

std::string ResultGroupKey(const CTransferRecord& row)
{
    if (BlockNamesAHash(row.csExBlock))
        return row.csExBlock;
    // Fields are joined with newlines: block "", name "a.mp3" and size 100 give "\na.mp3\n100".
    return row.csExBlock + "\n" + row.csFileName + "\n" + std::to_string(row.qwFileSize);
}

bool CreateResultIndexes(sqlite3* db)
{
    // The query index covers the filter and grouping columns of the grouped selects; IF NOT EXISTS
    // lets this run repeatedly without error.
    const char* sql =
        "CREATE INDEX IF NOT EXISTS Find_Result_Query ON Find_Result (csFindQuery, csExBlock, nKey);"
        "CREATE INDEX IF NOT EXISTS Find_Result_Source ON Find_Result (csAddress, csExBlock, csFileName);";
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK)
        return true;
    LogFailure(db, "creating the indexes");
    return false;
}

std::int64_t NextResultKey(sqlite3* db)
{
    // COALESCE makes an empty table give 1; on failure the function returns 0.
    CStatement select(db, "SELECT COALESCE(MAX(nKey), 0) + 1 FROM Find_Result");
    if (!select.IsPrepared() || sqlite3_step(select.Get()) != SQLITE_ROW) {
        LogFailure(db, "reading the last key");
        return 0;
    }
    return sqlite3_column_int64(select.Get(), 0);
}

bool CountDistinctResults(sqlite3* db, const CResultSearch& search, std::int64_t& count)
{
    // Counts groups in a subquery with the same filter and GROUP_KEY as GroupingSql, so the count
    // matches the rows it pages; no row gives 0.
    CStatement select(db, std::string("SELECT COUNT(*) FROM (SELECT csExBlock FROM Find_Result WHERE csFindQuery=? "
                                      "AND nKey>=? GROUP BY ") +
                              GROUP_KEY + ")");
    if (!select.IsPrepared() || !BindSearch(select, search)) {
        LogFailure(db, "counting");
        return false;
    }
    count = sqlite3_step(select.Get()) == SQLITE_ROW ? sqlite3_column_int64(select.Get(), 0) : 0;
    return true;
}

bool ReadResultRows(sqlite3* db, const CResultSearch& search, const CResultSort& sort, std::size_t offset,
                    std::size_t limit, CTransferRecordArray& rows)
{
    // Limit and offset follow the two search parameters as parameters 3 and 4.
    CStatement select(db, GroupingSql(sort) + " LIMIT ? OFFSET ?");
    if (!select.IsPrepared() || !BindSearch(select, search) ||
        sqlite3_bind_int64(select.Get(), 3, static_cast<sqlite3_int64>(limit)) != SQLITE_OK ||
        sqlite3_bind_int64(select.Get(), 4, static_cast<sqlite3_int64>(offset)) != SQLITE_OK) {
        LogFailure(db, "reading the results");
        return false;
    }
    sqlite3_stmt* row = select.Get();
    int rc;
    while ((rc = sqlite3_step(row)) == SQLITE_ROW) {
        CTransferRecord record;
        record.csFileName = Text(row, 0);
        record.bGnutGroupMember = sqlite3_column_int(row, 1);
        record.csAddress = Text(row, 2);
        record.csDestinAddress = Text(row, 3);
        record.csDestinProtocol = Text(row, 4);
        record.FtpAttributes = Text(row, 5);
        record.csFindQuery = Text(row, 6);
        record.csHostAddress = Text(row, 7);
        record.csHostPort = Text(row, 8);
        record.csProtocol = Text(row, 9);
        record.dwFileIndex = sqlite3_column_int(row, 10);
        record.qwFileSize = static_cast<std::uint64_t>(sqlite3_column_int64(row, 11));
        record.nDestinPort = sqlite3_column_int(row, 12);
        record.nFileNumber = sqlite3_column_int(row, 13);
        record.m_nResultKey = sqlite3_column_int64(row, 14);
        record.csExBlock = Text(row, 15);
        // Stores the group size minus one, so a file found once gets 0.
        record.dwCurrentGroupIndex = sqlite3_column_int(row, 16) - 1;
        rows.Add(std::move(record));
    }
    // Stepping ends with SQLITE_DONE on success; on any other code the error is logged, and
    // records already added stay in rows.
    if (rc == SQLITE_DONE)
        return true;
    LogFailure(db, "reading the results");
    return false;
}

// Runs the full grouped query without paging and collects the zero-based positions of rows whose
// nKey1 is in keys. For example, keys {7} with nKey1 order 5, 7, 9 gives {1}. Each row is searched
// linearly in keys.
bool FindResultRows(sqlite3* db, const CResultSearch& search, const CResultSort& sort,
                    const std::vector<std::int64_t>& keys, std::vector<std::size_t>& rows)
{
    rows.clear();
    if (keys.empty())
        return true;
    CStatement select(db, "SELECT nKey1 FROM (" + GroupingSql(sort) + ")");
    if (!select.IsPrepared() || !BindSearch(select, search)) {
        LogFailure(db, "finding the selection");
        return false;
    }
    std::size_t number = 0;
    while (sqlite3_step(select.Get()) == SQLITE_ROW) {
        if (std::find(keys.begin(), keys.end(), sqlite3_column_int64(select.Get(), 0)) != keys.end())
            rows.push_back(number);
        ++number;
    }
    return true;
}
