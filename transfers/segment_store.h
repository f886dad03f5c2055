#pragma once
// The segment maps of downloads that run over several connections, in the table
// Transfer_Segments of the transfers database, one row per transfer (its nKey). The
// Transfers table itself is left as it is. Used from the download threads through the
// segment journal; its own connection to the file, safe on any thread.

#include <mutex>
#include <string>

#include "base/segment_map.h"

struct sqlite3;

inline constexpr const char* SEGMENT_TABLE_SQL =
    "CREATE TABLE IF NOT EXISTS Transfer_Segments "
    "(nKey INTEGER PRIMARY KEY, qwFileSize INTEGER, csModified TEXT, csSegments TEXT)";

class CSegmentStore : public CSegmentJournal {
public:
    ~CSegmentStore() override;
    // Opens the database file (made by the transfers database) and the table.
    bool Open(const std::string& path);

    bool Load(std::int64_t key, CSegmentMap& map) override;
    bool Save(std::int64_t key, const CSegmentMap& map) override;
    void Forget(std::int64_t key) override;

private:
    bool Fail(const std::string& what);

    std::mutex m_mutex;
    sqlite3* m_pDb = nullptr;
};
