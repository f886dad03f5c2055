/*
 * Keeps segment maps in SQLite's Transfer_Segments table through CSegmentStore, which implements
 * CSegmentJournal. Open must succeed before Load, Save or Forget are used. Each call takes
 * m_mutex, prepares its statement anew through a local CStatement that is finalized on every
 * return path, and reads or writes the one row of the given nKey. Errors go to the main log
 * through Fail.
 */
#include "transfers/segment_store.h"

#include <sqlite3.h>

#include "platform/log_sink.h"

namespace {

// A connection that finds the file locked by another one retries for up to 5 seconds before
// SQLITE_BUSY.
constexpr int BUSY_TIMEOUT_MS = 5000;

class CStatement {
public:
    // When preparing fails, the pointer stays null, and callers check Get() before binding.
    CStatement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &m_pStatement, nullptr); }
    ~CStatement() { sqlite3_finalize(m_pStatement); }
    sqlite3_stmt* Get() const { return m_pStatement; }

private:
    sqlite3_stmt* m_pStatement = nullptr;
};

}  // namespace

CSegmentStore::~CSegmentStore()
{
    // sqlite3_close_v2 lets the handle close once any statements still open are finalized.
    if (m_pDb)
        sqlite3_close_v2(m_pDb);
}

bool CSegmentStore::Fail(const std::string& what)
{
    // The message uses SQLite's last error text for this connection. Fail always returns false, so
    // callers can return its result directly.
    WriteLogLine("Database error in " + what + " (Transfer_Segments): " +
                     (m_pDb ? sqlite3_errmsg(m_pDb) : "database not open"),
                 MAIN_LOG_FILE);
    return false;
}

bool CSegmentStore::Open(const std::string& path)
{
    std::lock_guard lock(m_mutex);
    // Without SQLITE_OPEN_CREATE, a missing file is an error rather than a new empty database.
    // FULLMUTEX serializes use of the handle across threads.
    if (sqlite3_open_v2(path.c_str(), &m_pDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK)
        return Fail("opening " + path);
    sqlite3_busy_timeout(m_pDb, BUSY_TIMEOUT_MS);
    // The file is in WAL mode: without a flush per commit a map costs little, and a
    // program that is killed loses none of it (only a lost machine may).
    sqlite3_exec(m_pDb, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    // A failed CREATE TABLE is logged and makes Open return false.
    return sqlite3_exec(m_pDb, SEGMENT_TABLE_SQL, nullptr, nullptr, nullptr) == SQLITE_OK || Fail("CREATE TABLE");
}

bool CSegmentStore::Load(std::int64_t key, CSegmentMap& map)
{
    std::lock_guard lock(m_mutex);
    CStatement select(m_pDb, "SELECT qwFileSize, csModified, csSegments FROM Transfer_Segments WHERE nKey=?");
    if (!select.Get() || sqlite3_bind_int64(select.Get(), 1, key) != SQLITE_OK)
        return Fail("SELECT");
    const int rc = sqlite3_step(select.Get());
    // No row for the key returns false without logging. Any other step result is logged as an
    // error.
    if (rc != SQLITE_ROW)
        return rc == SQLITE_DONE ? false : Fail("SELECT");
    // The map is reset first, so no field from an earlier use remains.
    map = CSegmentMap();
    map.qwFileSize = static_cast<std::uint64_t>(sqlite3_column_int64(select.Get(), 0));
    const auto* validator = sqlite3_column_text(select.Get(), 1);
    const auto* segments = sqlite3_column_text(select.Get(), 2);
    // A NULL csModified value reads as an empty validator.
    map.csValidator = validator ? reinterpret_cast<const char*>(validator) : "";
    // A NULL segments column, or text ParseSegments rejects, gives false, even though the size and
    // validator are already filled in.
    return segments && ParseSegments(reinterpret_cast<const char*>(segments), map.segments);
}

bool CSegmentStore::Save(std::int64_t key, const CSegmentMap& map)
{
    std::lock_guard lock(m_mutex);
    CStatement insert(m_pDb,
                      "INSERT OR REPLACE INTO Transfer_Segments (nKey, qwFileSize, csModified, csSegments) "
                      "VALUES (?, ?, ?, ?)");
    const std::string segments = FormatSegments(map.segments);
    if (!insert.Get() || sqlite3_bind_int64(insert.Get(), 1, key) != SQLITE_OK ||
        sqlite3_bind_int64(insert.Get(), 2, static_cast<sqlite3_int64>(map.qwFileSize)) != SQLITE_OK ||
        sqlite3_bind_text(insert.Get(), 3, map.csValidator.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK ||
        sqlite3_bind_text(insert.Get(), 4, segments.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK ||
        sqlite3_step(insert.Get()) != SQLITE_DONE)
        return Fail("INSERT");
    return true;
}

void CSegmentStore::Forget(std::int64_t key)
{
    std::lock_guard lock(m_mutex);
    CStatement remove(m_pDb, "DELETE FROM Transfer_Segments WHERE nKey=?");
    // Deleting a key with no row is not an error. Failures are only logged.
    if (!remove.Get() || sqlite3_bind_int64(remove.Get(), 1, key) != SQLITE_OK || sqlite3_step(remove.Get()) != SQLITE_DONE)
        Fail("DELETE");
}
