/*
 * Tests CTransferDatabase itself. Opening creates Data/Info.mdb with two tables of 48 columns,
 * readable only by its owner. Records round-trip through both tables, keys keep growing, and a
 * failed row's reason is kept in a separate table. Deletes, duplicate checks and search-result
 * queries compare exact values. The file tests show that a damaged file is set aside and replaced,
 * that an open fails only when no file can be created, and that Compact folds the journal but
 * gives up while another connection writes. Two connections can write and read at once. Most tests
 * use a fixture with a fresh temporary folder, and SQLite is queried directly to check what the
 * file itself holds.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/transfer_codes.h"
#include "support/temp_folder.h"
#include "transfers/find_result_query.h"
#include "transfers/record_fixtures.h"
#include "transfers/transfer_database.h"

using testsupport::ReadWholeFile;
using testsupport::TempFolder;
using testsupport::WriteWholeFile;
using transfertest::EveryFieldSet;
using transfertest::ExpectSameStoredFields;
using transfertest::ExtremeValues;

namespace {

namespace fs = std::filesystem;

// The two tables the record functions accept; tests that hold for both tables loop over this list.
const ETransferTable BOTH_TABLES[] = {ETransferTable::Transfers, ETransferTable::FindResult};

std::vector<std::string> ColumnsOf(sqlite3* db, const std::string& table)
{
    std::vector<std::string> names;
    sqlite3_stmt* statement = nullptr;
    const std::string sql = "PRAGMA table_info(" + table + ")";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW)
            names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)));
    }
    sqlite3_finalize(statement);
    return names;
}

// Splits on commas and drops each name's leading spaces, so "a, b" gives "a" and "b".
std::vector<std::string> SplitList(const std::string& list)
{
    std::vector<std::string> names;
    std::stringstream in(list);
    std::string name;
    while (std::getline(in, name, ','))
        names.push_back(name.substr(name.find_first_not_of(' ')));
    return names;
}

// Returns the full paths of the entries whose file name starts with the prefix; rfind(prefix, 0)
// == 0 is a starts-with test. The order is the directory iterator's, which is not specified.
std::vector<std::string> FilesStartingWith(const std::string& folder, const std::string& prefix)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0)
            found.push_back(entry.path().string());
    }
    return found;
}

// Returns file names in the order LoadRecords gives them, which is the order the tests compare
// against.
std::vector<std::string> LoadedNames(CTransferDatabase& db, ETransferTable table)
{
    CTransferRecordArray rows;
    EXPECT_TRUE(db.LoadRecords(table, rows));
    std::vector<std::string> names;
    for (const CTransferRecord& row : rows)
        names.push_back(row.csFileName);
    return names;
}

class TransferDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_db.OpenDatabase(m_folder.Path())) << m_db.Error(); }

    // OpenDatabase puts Info.mdb in this subfolder of the folder it is given.
    std::string DataFolder() const { return m_folder / "Data"; }

    TempFolder m_folder;
    CTransferDatabase m_db;
};

}  // namespace

TEST_F(TransferDatabaseTest, FirstOpenCreatesTheFileAndBothTablesWithTheirColumns)
{
    EXPECT_TRUE(fs::exists(DataFolder() + "/Info.mdb"));
    EXPECT_EQ(m_db.Path(), DataFolder() + "/Info.mdb");
    // An open that found nothing wrong has set nothing aside.
    EXPECT_TRUE(m_db.SetAsidePath().empty());
    // It holds passwords, so only its owner may read it.
    for (const char* suffix : {"", "-wal"}) {
        // Masked with perms::all so that only the permission bits are compared: read and write for
        // the owner, nothing for anyone else, on the journal as well.
        EXPECT_EQ(fs::status(m_db.Path() + suffix).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << suffix;
    }

    // The 47 stored fields plus nKey, in the table's own column order; both tables must have
    // exactly this list.
    std::vector<std::string> expected = SplitList(
        "bDeleted, bDownloadToTemp, bGnutGroupMember, bUpload, csAddress, csDestinAddress, csDestinProtocol, "
        "csDownloadTo, csExBlock, FtpAttributes, csFileName, csFindQuery, csFolder, csFullFromAddress, "
        "csHostAddress, csHostPort, csModified, csPassword, csPasswordSource, csProtocol, csRealDownloadTo, "
        "csOldSource, csUser, csUserSource, dwCurrentGroupIndex, dwDownloaded, dwFileIndex, qwFileSize, "
        "dwFindListIndex, dwMinSize, dwMaxSize, dwParentFolder, dwTransfersIndex, dwTryConnecting, ipGlobalIndex, "
        "nDay, nDestinPort, nFileNumber, nFolderAction, nGlobalFileIndex, nHour, nLoadFlag, nMin, nMonth, "
        "nTransfersState, nYar, bSsl, nKey");
    // Checks the list itself, so a lost comma cannot make the comparison below pass or fail for
    // the wrong reason.
    ASSERT_EQ(expected.size(), 48u);
    EXPECT_EQ(ColumnsOf(m_db.Handle(), "Transfers"), expected);
    EXPECT_EQ(ColumnsOf(m_db.Handle(), "Find_Result"), expected);

    for (ETransferTable table : BOTH_TABLES)
        EXPECT_TRUE(LoadedNames(m_db, table).empty());

    // Opening again, tables and all, keeps what is stored.
    ASSERT_TRUE(m_db.InsertRecord(ETransferTable::Transfers, EveryFieldSet()));
    // A second open of an existing file must keep the row stored through the first connection and
    // not recreate the tables.
    CTransferDatabase again;
    ASSERT_TRUE(again.OpenDatabase(m_folder.Path()));
    EXPECT_EQ(LoadedNames(again, ETransferTable::Transfers).size(), 1u);
}

TEST_F(TransferDatabaseTest, EveryStoredFieldRoundTripsInBothTables)
{
    CTransferRecord defaults;
    // Working fields are set on purpose, to show that insert ignores them.
    CTransferRecord withWorkingFields = EveryFieldSet();
    withWorkingFields.m_csStatusText = "Running";
    withWorkingFields.m_dwSpeed = 1000;
    withWorkingFields.m_nSocketKey = 3;
    withWorkingFields.m_dwWorkerThreadId = 9;
    withWorkingFields.m_hwndLocalPane = 5;
    withWorkingFields.m_bExactPhrase = 1;
    withWorkingFields.m_nResultKey = 44;
    withWorkingFields.m_csQueryString = "/get/1/x";
    withWorkingFields.m_csOwner = "anna";
    // defaults covers a record left as constructed, so empty and zero values round-trip as well.
    const std::vector<CTransferRecord> records = {withWorkingFields, ExtremeValues(), defaults};

    for (ETransferTable table : BOTH_TABLES) {
        SCOPED_TRACE(TransferTableName(table));
        for (const CTransferRecord& r : records)
            ASSERT_TRUE(m_db.InsertRecord(table, r)) << m_db.Error();

        CTransferRecordArray loaded;
        ASSERT_TRUE(m_db.LoadRecords(table, loaded));
        ASSERT_EQ(loaded.GetSize(), records.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            SCOPED_TRACE("record " + std::to_string(i));
            ExpectSameStoredFields(records[i], loaded[i]);
            // Working fields are not stored: they come back as a new record has them.
            EXPECT_EQ(loaded[i].m_csStatusText, defaults.m_csStatusText);
            EXPECT_EQ(loaded[i].m_dwSpeed, defaults.m_dwSpeed);
            EXPECT_EQ(loaded[i].m_nSocketKey, defaults.m_nSocketKey);
            EXPECT_EQ(loaded[i].m_dwWorkerThreadId, defaults.m_dwWorkerThreadId);
            EXPECT_EQ(loaded[i].m_hwndLocalPane, defaults.m_hwndLocalPane);
            EXPECT_EQ(loaded[i].m_bExactPhrase, defaults.m_bExactPhrase);
            EXPECT_EQ(loaded[i].m_nResultKey, defaults.m_nResultKey);
            EXPECT_EQ(loaded[i].m_csQueryString, defaults.m_csQueryString);
            EXPECT_EQ(loaded[i].m_csOwner, defaults.m_csOwner);
        }
    }

    // The sizes are whole 64-bit values in the file itself, not only after the round trip.
    sqlite3_stmt* statement = nullptr;
    // The first row by nKey is the copy of EveryFieldSet in Transfers. Reading its sizes as 64-bit
    // integers shows they are stored whole, not cut to 32 bits.
    ASSERT_EQ(sqlite3_prepare_v2(m_db.Handle(), "SELECT qwFileSize, dwDownloaded FROM Transfers ORDER BY nKey", -1,
                                 &statement, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(statement, 0), static_cast<sqlite3_int64>(EveryFieldSet().qwFileSize));
    EXPECT_EQ(sqlite3_column_int64(statement, 1), static_cast<sqlite3_int64>(EveryFieldSet().dwDownloaded));
    sqlite3_finalize(statement);
}

TEST_F(TransferDatabaseTest, RowsComeBackInInsertionOrderAndKeysAreNeverReused)
{
    std::int64_t firstKey = 0;
    std::int64_t key = 0;
    for (const char* name : {"z", "a", "m"}) {
        CTransferRecord r;
        r.csFileName = name;
        ASSERT_TRUE(m_db.InsertRecord(ETransferTable::Transfers, r, &key));
        // 0 marks that no key has been taken yet, so only the first insert's key is kept.
        if (firstKey == 0)
            firstKey = key;
    }
    EXPECT_EQ(LoadedNames(m_db, ETransferTable::Transfers), (std::vector<std::string>{"z", "a", "m"}));

    ASSERT_TRUE(m_db.DeleteAll(ETransferTable::Transfers));
    std::int64_t afterDelete = 0;
    ASSERT_TRUE(m_db.InsertRecord(ETransferTable::Transfers, CTransferRecord(), &afterDelete));
    // A key taken after DeleteAll is above every key handed out before, so keys are not reused
    // even once the table is empty.
    EXPECT_GT(afterDelete, key);
    EXPECT_GT(key, firstKey);
}

// Why a transfer failed comes back with its failed row, kept beside the Transfers table,
// whose columns stay as they are; deleting the row deletes its reason.
TEST_F(TransferDatabaseTest, AFailedRowsReasonComesBackWithItAfterAReopen)
{
    CTransferRecord failed;
    failed.csFileName = "failed.bin";
    CTransferRecord done;
    done.csFileName = "done.bin";
    // The returned keys go into nKey, so the update below writes each record to its own row.
    ASSERT_TRUE(m_db.InsertRecord(ETransferTable::Transfers, failed, &failed.nKey));
    ASSERT_TRUE(m_db.InsertRecord(ETransferTable::Transfers, done, &done.nKey));
    failed.nTransfersState = TRANSFER_STATE_FAILED;
    // The status text is a working field, not a column; after a reopen, only the failed row brings
    // it back.
    failed.m_csStatusText = "the login as anna to example.org was refused: 530 Login incorrect.";
    done.nTransfersState = TRANSFER_STATE_COMPLETE;
    done.m_csStatusText = "a passing note";
    CTransferRecordArray rows;
    rows.Add(failed);
    rows.Add(done);
    platform::Event idle(true, true);
    ASSERT_EQ(m_db.UpdateTableFromRecords(rows, ETransferTable::Transfers, idle).eResult, ETableUpdate::Updated);

    CTransferDatabase again;
    ASSERT_TRUE(again.OpenDatabase(m_folder.Path()));
    CTransferRecordArray loaded;
    ASSERT_TRUE(again.LoadRecords(ETransferTable::Transfers, loaded));
    ASSERT_EQ(loaded.GetSize(), 2u);
    EXPECT_EQ(loaded[0].nTransfersState, TRANSFER_STATE_FAILED);
    EXPECT_EQ(loaded[0].m_csStatusText, failed.m_csStatusText);
    // The completed row's note is not kept.
    EXPECT_EQ(loaded[1].m_csStatusText, "");
    // The reason is stored outside Transfers, whose 48 columns stay as they were.
    EXPECT_EQ(ColumnsOf(again.Handle(), "Transfers").size(), 48u);

    // Deleting the failed row must also remove its entry in TransferFailures, leaving the count at
    // 0.
    ASSERT_TRUE(again.DeleteTransfer(ETransferTable::Transfers, loaded[0]));
    sqlite3_stmt* count = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(again.Handle(), "SELECT COUNT(*) FROM TransferFailures", -1, &count, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(count, 0), 0);
    sqlite3_finalize(count);
}

TEST_F(TransferDatabaseTest, CopyRecordFromRecordsetReadsByColumnName)
{
    ASSERT_TRUE(m_db.InsertRecord(ETransferTable::FindResult, ExtremeValues()));

    // Columns in another order than the table's, plus one that is not a record field.
    sqlite3_stmt* statement = nullptr;
    // nKey, bSsl and csFileName appear twice, ahead of every table column, so only reading by
    // column name can give back the right values.
    ASSERT_EQ(sqlite3_prepare_v2(m_db.Handle(), "SELECT nKey, bSsl, csFileName, * FROM Find_Result", -1, &statement,
                                 nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    CTransferRecord record;
    EXPECT_TRUE(CopyRecordFromRecordset(statement, record));
    ExpectSameStoredFields(ExtremeValues(), record);
    sqlite3_finalize(statement);

    // A row without all 47 columns is refused.
    ASSERT_EQ(sqlite3_prepare_v2(m_db.Handle(), "SELECT csFileName, csAddress FROM Find_Result", -1, &statement,
                                 nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_FALSE(CopyRecordFromRecordset(statement, record));
    sqlite3_finalize(statement);
}

TEST_F(TransferDatabaseTest, DuplicateTestComparesTheThreeValuesExactly)
{
    CTransferRecord stored;
    stored.csAddress = "10.0.0.1:6346";
    stored.csExBlock = "urn:sha1:ABC";
    stored.csFileName = "Don't Stop.mp3";
    ASSERT_TRUE(m_db.InsertRecord(ETransferTable::FindResult, stored));

    struct Case {
        const char* address;
        const char* exBlock;
        const char* fileName;
        bool found;
    };
    // Only an exact match of all three values is a duplicate. A change of case, a doubled
    // apostrophe, another address, an empty block, or a block with quote-laden text appended all
    // miss.
    const Case cases[] = {
        {"10.0.0.1:6346", "urn:sha1:ABC", "Don't Stop.mp3", true},
        {"10.0.0.1:6346", "urn:sha1:ABC", "don't stop.mp3", false},
        {"10.0.0.1:6346", "urn:sha1:ABC", "Don''t Stop.mp3", false},
        {"10.0.0.2:6346", "urn:sha1:ABC", "Don't Stop.mp3", false},
        {"10.0.0.1:6346", "", "Don't Stop.mp3", false},
        {"10.0.0.1:6346", "urn:sha1:ABC' OR '1'='1", "Don't Stop.mp3", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(m_db.HasDuplicate(ETransferTable::FindResult, c.address, c.exBlock, c.fileName), c.found)
            << c.address << " " << c.exBlock << " " << c.fileName;
    }
    // The same values in the other table are not a duplicate, because only FindResult holds the
    // row.
    EXPECT_FALSE(m_db.HasDuplicate(ETransferTable::Transfers, stored.csAddress, stored.csExBlock, stored.csFileName));
}

TEST_F(TransferDatabaseTest, DeleteTransferWithoutExtensionBlock)
{
    auto row = [](const char* name, const char* address, const char* to, const char* realTo) {
        CTransferRecord r = transfertest::Row(name, to, realTo);
        r.csAddress = address;
        return r;
    };
    const CTransferRecord target = row("It's.txt", "ftp.example.org", "/tmp/TEMP/", "/home/a/");
    // With no extension block, a row goes when its name and address match the target and it has
    // either the same destination or the same final place: rows 0, 1 and 2.
    const std::vector<CTransferRecord> rows = {
        target,
        row("It's.txt", "ftp.example.org", "/elsewhere/", "/home/a/"),   // other temp folder, same final place
        row("It's.txt", "ftp.example.org", "/tmp/TEMP/", "/other/"),     // same temp folder
        row("It's.txt", "ftp.example.org", "/x/", "/y/"),                // other destination
        row("It's.txt", "ftp.other.org", "/tmp/TEMP/", "/home/a/"),      // other source
        row("Its.txt", "ftp.example.org", "/tmp/TEMP/", "/home/a/"),     // other name
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        CTransferRecord r = rows[i];
        // Each row's folder holds its index, so the surviving rows read as a string of digits.
        r.csFolder = std::to_string(i);
        ASSERT_TRUE(m_db.InsertRecord(ETransferTable::Transfers, r));
    }

    std::size_t deleted = 0;
    ASSERT_TRUE(m_db.DeleteTransfer(ETransferTable::Transfers, target, &deleted));
    EXPECT_EQ(deleted, 3u);
    CTransferRecordArray left;
    ASSERT_TRUE(m_db.LoadRecords(ETransferTable::Transfers, left));
    std::string folders;
    for (const CTransferRecord& r : left)
        folders += r.csFolder;
    // Rows 3 (other places), 4 (other source) and 5 (other name) remain.
    EXPECT_EQ(folders, "345");
}

TEST_F(TransferDatabaseTest, DeleteTransferWithExtensionBlock)
{
    auto row = [](const char* query, const char* exBlock, const char* to, const char* realTo) {
        CTransferRecord r = transfertest::Row("song.mp3", to, realTo, exBlock);
        r.csFindQuery = query;
        r.csAddress = "1.2.3.4:6346";
        return r;
    };
    const CTransferRecord target = row("rock 'n' roll", "urn:sha1:AAA", "/tmp/TEMP/", "/music/");
    // With an extension block, a row goes when its find query and block match the target and it
    // has either the same destination or the same final place: rows 0 and 1. Rows 2, 3 and 4 stay.
    const std::vector<CTransferRecord> rows = {
        target,
        row("rock 'n' roll", "urn:sha1:AAA", "/x/", "/music/"),         // same final place
        row("rock 'n' roll", "urn:sha1:AAA", "/x/", "/y/"),             // other destination
        row("rock 'n' roll", "urn:sha1:BBB", "/tmp/TEMP/", "/music/"),  // other file
        row("jazz", "urn:sha1:AAA", "/tmp/TEMP/", "/music/"),           // other search
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        CTransferRecord r = rows[i];
        r.csFolder = std::to_string(i);
        ASSERT_TRUE(m_db.InsertRecord(ETransferTable::Transfers, r));
    }

    std::size_t deleted = 0;
    ASSERT_TRUE(m_db.DeleteTransfer(ETransferTable::Transfers, target, &deleted));
    EXPECT_EQ(deleted, 2u);
    CTransferRecordArray left;
    ASSERT_TRUE(m_db.LoadRecords(ETransferTable::Transfers, left));
    std::string folders;
    for (const CTransferRecord& r : left)
        folders += r.csFolder;
    EXPECT_EQ(folders, "234");
}

TEST_F(TransferDatabaseTest, SearchResultsBySourcesQueryAndAll)
{
    struct Result {
        const char* query;
        const char* exBlock;
        const char* address;
    };
    const Result results[] = {
        {"it's", "urn:sha1:A", "1.1.1.1:1"}, {"it's", "urn:sha1:B", "2.2.2.2:2"}, {"other", "urn:sha1:A", "3.3.3.3:3"},
        {"it's", "urn:sha1:A", "4.4.4.4:4"}, {"its", "urn:sha1:A", "5.5.5.5:5"},
    };
    for (const Result& result : results) {
        CTransferRecord r;
        r.csFindQuery = result.query;
        r.csExBlock = result.exBlock;
        r.csAddress = result.address;
        ASSERT_TRUE(m_db.InsertRecord(ETransferTable::FindResult, r));
    }

    CTransferRecordArray sources;
    ASSERT_TRUE(m_db.SelectSources(ETransferTable::FindResult, "it's", "urn:sha1:A", sources));
    ASSERT_EQ(sources.GetSize(), 2u);
    EXPECT_EQ(sources[0].csAddress, "1.1.1.1:1");
    EXPECT_EQ(sources[1].csAddress, "4.4.4.4:4");

    // Deletes all three rows whose query is exactly "it's", whatever their block, so only "other"
    // and "its" remain, in their stored order.
    ASSERT_TRUE(m_db.DeleteByFindQuery(ETransferTable::FindResult, "it's"));
    CTransferRecordArray left;
    ASSERT_TRUE(m_db.LoadRecords(ETransferTable::FindResult, left));
    ASSERT_EQ(left.GetSize(), 2u);
    EXPECT_EQ(left[0].csFindQuery, "other");
    EXPECT_EQ(left[1].csFindQuery, "its");

    ASSERT_TRUE(m_db.DeleteAll(ETransferTable::FindResult));
    EXPECT_TRUE(LoadedNames(m_db, ETransferTable::FindResult).empty());
}

TEST(TransferTableName, OnlyTheTwoTablesAreAccepted)
{
    // Starts at the other table, so the first success proves the name set the output.
    ETransferTable table = ETransferTable::FindResult;
    EXPECT_TRUE(TransferTableFromName("Transfers", table));
    EXPECT_EQ(table, ETransferTable::Transfers);
    EXPECT_TRUE(TransferTableFromName("Find_Result", table));
    EXPECT_EQ(table, ETransferTable::FindResult);
    // Only the two exact table names are accepted; a change of case, appended statement text, an
    // empty name and SQLite's own table are all refused.
    for (const char* other : {"transfers", "Transfers; DROP TABLE Find_Result", "", "sqlite_master"})
        EXPECT_FALSE(TransferTableFromName(other, table)) << other;
}

// ---------------------------------------------------------------------------------------
// A file that is not a usable database.

TEST(TransferDatabaseDamagedFile, DamagedFileIsSetAsideAndANewDatabaseCreated)
{
    // The literal holds a NUL, so the length argument is needed to keep all 16 header bytes. The
    // filler brings the file to 4096 bytes, so it starts like a database without being one.
    std::string sqliteHeaderThenGarbage("SQLite format 3\0", 16);
    sqliteHeaderThenGarbage += std::string(4080, '\xA5');
    // Plain text with no database header at all.
    const std::string texts = std::string(2000, 'x') + "this is not a database";

    // Each kind of garbage gets its own folder, so the two runs cannot see each other's set-aside
    // files.
    for (const std::string& garbage : {texts, sqliteHeaderThenGarbage}) {
        TempFolder folder;
        fs::create_directories(folder / "Data");
        const std::string path = folder / "Data/Info.mdb";
        WriteWholeFile(path, garbage);
        // A stale journal beside the damaged file; it must be moved aside along with the file, not
        // replayed into the new database.
        WriteWholeFile(path + "-wal", "old journal");

        CTransferDatabase db;
        ASSERT_TRUE(db.OpenDatabase(folder.Path())) << db.Error();
        EXPECT_TRUE(LoadedNames(db, ETransferTable::Transfers).empty());
        // The new database accepts writes straight away.
        EXPECT_TRUE(db.InsertRecord(ETransferTable::Transfers, EveryFieldSet()));

        const std::vector<std::string> aside = FilesStartingWith(folder / "Data", "Info.mdb.damaged-");
        ASSERT_FALSE(db.SetAsidePath().empty());
        // Set-aside names start with "Info.mdb.damaged-". The copy must hold the damaged bytes
        // unchanged, and its "-wal" file must hold the old journal.
        EXPECT_EQ(aside.front().rfind(db.SetAsidePath(), 0), 0u);
        EXPECT_EQ(ReadWholeFile(db.SetAsidePath()), garbage);
        EXPECT_EQ(ReadWholeFile(db.SetAsidePath() + "-wal"), "old journal");
    }
}

TEST(TransferDatabaseDamagedFile, SecondDamageInTheSameSecondKeepsTheFirstSetAsideFile)
{
    TempFolder folder;
    fs::create_directories(folder / "Data");
    const std::string path = folder / "Data/Info.mdb";

    std::vector<std::string> asidePaths;
    // Two damaged files opened one right after the other must get distinct set-aside names, so the
    // second does not overwrite the first.
    for (const char* garbage : {"first garbage, not a database at all......", "second garbage, not a database"}) {
        WriteWholeFile(path, std::string(garbage) + std::string(1000, '!'));
        CTransferDatabase db;
        ASSERT_TRUE(db.Open(path));
        asidePaths.push_back(db.SetAsidePath());
    }
    ASSERT_EQ(asidePaths.size(), 2u);
    EXPECT_NE(asidePaths[0], asidePaths[1]);
    EXPECT_EQ(ReadWholeFile(asidePaths[0]).rfind("first garbage", 0), 0u);
    EXPECT_EQ(ReadWholeFile(asidePaths[1]).rfind("second garbage", 0), 0u);
}

TEST(TransferDatabaseDamagedFile, EmptyFileIsAnEmptyDatabaseNotADamagedOne)
{
    TempFolder folder;
    fs::create_directories(folder / "Data");
    // A zero-byte file opens as an empty database; nothing is set aside.
    WriteWholeFile(folder / "Data/Info.mdb", "");
    CTransferDatabase db;
    ASSERT_TRUE(db.OpenDatabase(folder.Path()));
    EXPECT_TRUE(db.SetAsidePath().empty());
    EXPECT_TRUE(FilesStartingWith(folder / "Data", "Info.mdb.damaged").empty());
}

TEST(TransferDatabaseDamagedFile, OpenFailsOnlyWhenNoDatabaseCanBeCreated)
{
    TempFolder folder;
    CTransferDatabase db;
    // The folder does not exist, and Open must neither create it nor report success.
    EXPECT_FALSE(db.Open(folder / "missing folder/Info.mdb"));
    EXPECT_FALSE(db.IsOpen());
    EXPECT_FALSE(db.Error().empty());
    EXPECT_FALSE(fs::exists(folder / "missing folder"));
    EXPECT_STREQ(DATABASE_FATAL_ERROR_TEXT, "Fatal error: could not open program's database.");

    // A closed connection fails every statement without harm.
    EXPECT_FALSE(db.InsertRecord(ETransferTable::Transfers, CTransferRecord()));
    CTransferRecordArray rows;
    EXPECT_FALSE(db.LoadRecords(ETransferTable::Transfers, rows));
    EXPECT_FALSE(db.Compact());
}

// ---------------------------------------------------------------------------------------

TEST_F(TransferDatabaseTest, NewFileKeepsFlushingAfterItsSetUpAndCompactWithoutFreePagesStillFoldsTheJournal)
{
    // The new file is set up without flushes; the connection must not stay that way.
    auto synchronous = [](sqlite3* db) {
        sqlite3_stmt* query = nullptr;
        int value = -1;
        if (sqlite3_prepare_v2(db, "PRAGMA synchronous", -1, &query, nullptr) == SQLITE_OK &&
            sqlite3_step(query) == SQLITE_ROW)
            value = sqlite3_column_int(query, 0);
        sqlite3_finalize(query);
        return value;
    };
    // SQLite reports synchronous as 1 for NORMAL; the connection must be left at that level after
    // the new file has been set up.
    EXPECT_EQ(synchronous(m_db.Handle()), 1);   // NORMAL
    ASSERT_TRUE(m_db.InsertRecord(ETransferTable::Transfers, EveryFieldSet()));
    // The insert goes to the journal first, which the size checks below rely on.
    ASSERT_GT(fs::file_size(m_db.Path() + "-wal"), 0u);

    EXPECT_TRUE(m_db.Compact());
    // Even with no free pages to reclaim, Compact folds the journal into the file and leaves it at
    // zero bytes.
    EXPECT_EQ(fs::file_size(m_db.Path() + "-wal"), 0u);
    CTransferDatabase reopened;
    ASSERT_TRUE(reopened.OpenDatabase(m_folder.Path()));
    EXPECT_EQ(synchronous(reopened.Handle()), 1);
    EXPECT_EQ(LoadedNames(reopened, ETransferTable::Transfers).size(), 1u);
}

TEST_F(TransferDatabaseTest, CompactShrinksTheFileAndGivesUpWhenAnotherConnectionWrites)
{
    const std::string path = m_db.Path();
    // The main file plus its journal. file_size with an error_code returns
    // static_cast<uintmax_t>(-1) on failure, so a missing journal counts as 0.
    auto fileBytes = [&] {
        std::error_code ignored;
        auto wal = fs::file_size(path + "-wal", ignored);
        return fs::file_size(path) + (wal == static_cast<std::uintmax_t>(-1) ? 0 : wal);
    };

    // One transaction around the 1000 inserts of rows carrying 2000-character folders, so they
    // commit together and the file grows to a few megabytes.
    ASSERT_EQ(sqlite3_exec(m_db.Handle(), "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    CTransferRecord big = EveryFieldSet();
    big.csFolder = std::string(2000, 'f');
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(m_db.InsertRecord(ETransferTable::FindResult, big));
    ASSERT_EQ(sqlite3_exec(m_db.Handle(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_TRUE(m_db.InsertRecord(ETransferTable::Transfers, EveryFieldSet()));
    // Deleting every search result leaves mostly free pages for Compact to reclaim.
    ASSERT_TRUE(m_db.DeleteAll(ETransferTable::FindResult));
    const auto before = fileBytes();

    CTransferDatabase other;
    ASSERT_TRUE(other.Open(path));
    // BEGIN IMMEDIATE takes the write lock at once. Compact(50) must give up and return false
    // within two seconds, instead of waiting for the lock.
    ASSERT_EQ(sqlite3_exec(other.Handle(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(m_db.Compact(50));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    ASSERT_EQ(sqlite3_exec(other.Handle(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    other.Close();

    EXPECT_TRUE(m_db.Compact());
    // With the lock released, Compact brings the file and journal below a tenth of their earlier
    // size, and the one kept row is unchanged.
    EXPECT_LT(fileBytes(), before / 10);
    CTransferRecordArray rows;
    ASSERT_TRUE(m_db.LoadRecords(ETransferTable::Transfers, rows));
    ASSERT_EQ(rows.GetSize(), 1u);
    ExpectSameStoredFields(EveryFieldSet(), rows[0]);
}

TEST_F(TransferDatabaseTest, TwoConnectionsWriteAndReadAtOnceWithoutBusyFailures)
{
    constexpr int ROWS = 1000;
    CTransferDatabase second;
    ASSERT_TRUE(second.Open(m_db.Path()));

    // The writer inserts 1000 rows through m_db while this thread loads and updates through a
    // second connection. The loop runs at least three rounds, and until the writer has finished.
    std::atomic<bool> writing{true};
    std::atomic<int> writeFailures{0};
    std::thread writer([&] {
        CTransferRecord r;
        for (int i = 0; i < ROWS; ++i) {
            r.csFileName = "file " + std::to_string(i);
            r.csDownloadTo = "/down/";
            if (!m_db.InsertRecord(ETransferTable::Transfers, r))
                ++writeFailures;
        }
        writing = false;
    });

    int readFailures = 0;
    int updateFailures = 0;
    int rounds = 0;
    platform::Event idle(true, true);
    while (writing || rounds < 3) {
        CTransferRecordArray rows;
        if (!second.LoadRecords(ETransferTable::Transfers, rows))
            ++readFailures;
        for (CTransferRecord& row : rows)
            row.nTransfersState = 4;
        // Sets each loaded row's state to 4 and writes it back while the other connection inserts;
        // every round must report Updated.
        if (second.UpdateTableFromRecords(rows, ETransferTable::Transfers, idle).eResult != ETableUpdate::Updated)
            ++updateFailures;
        ++rounds;
    }
    writer.join();

    EXPECT_EQ(writeFailures, 0) << m_db.Error();
    EXPECT_EQ(readFailures, 0) << second.Error();
    EXPECT_EQ(updateFailures, 0) << second.Error();
    CTransferRecordArray rows;
    ASSERT_TRUE(m_db.LoadRecords(ETransferTable::Transfers, rows));
    EXPECT_EQ(rows.GetSize(), static_cast<std::size_t>(ROWS));
}

TEST_F(TransferDatabaseTest, ResultsWithoutASha1AreOneFilePerNameAndSize)
{
    const std::string sha = "urn:sha1:PLSTHIPQGSSZTS5FJUPAKUZWUGYQYPFB";
    struct Result {
        std::string name;
        std::uint64_t size;
        std::string exBlock;
        const char* address;
    };
    // song.mp3 and its copy share a SHA-1, so they are one file with two sources. The a.txt
    // results of size 10 with a prefix-only block share name and size, so they are one file. b.txt
    // and the size-11 a.txt are one each, giving 4 files.
    const Result results[] = {
        {"song.mp3", 5000, sha, "1.1.1.1:1"},          {"song (copy).mp3", 5000, sha, "2.2.2.2:2"},
        {"a.txt", 10, "urn:sha1:", "3.3.3.3:3"},       {"b.txt", 20, "urn:sha1:", "3.3.3.3:3"},
        {"a.txt", 10, "urn:sha1:", "4.4.4.4:4"},       {"a.txt", 11, "urn:sha1:", "5.5.5.5:5"},
    };
    for (const Result& result : results) {
        CTransferRecord r;
        r.csFindQuery = "q";
        r.csFileName = result.name;
        r.qwFileSize = result.size;
        r.csExBlock = result.exBlock;
        r.csAddress = result.address;
        ASSERT_TRUE(m_db.InsertRecord(ETransferTable::FindResult, r));
    }
    std::int64_t count = 0;
    // Counts distinct files for the query "q" from the stored rows.
    ASSERT_TRUE(CountDistinctResults(m_db.Handle(), "q", count));
    EXPECT_EQ(count, 4);
    CTransferRecordArray rows;
    ASSERT_TRUE(ReadResultRows(m_db.Handle(), "q", CResultSort{}, 0, 100, rows));
    ASSERT_EQ(rows.GetSize(), 4u);
    // Each listed file keeps its first stored name, and dwCurrentGroupIndex + 1 is the number of
    // its sources: song.mp3 2, a.txt 2, b.txt 1, a.txt 1.
    const std::pair<std::string, int> expected[] = {{"song.mp3", 2}, {"a.txt", 2}, {"b.txt", 1}, {"a.txt", 1}};
    std::set<std::string> keys;
    for (std::size_t i = 0; i < rows.GetSize(); ++i) {
        EXPECT_EQ(rows[i].csFileName, expected[i].first) << i;
        EXPECT_EQ(rows[i].dwCurrentGroupIndex + 1, expected[i].second) << i;
        keys.insert(ResultGroupKey(rows[i]));
    }
    // Every listed file must have a group key of its own, including the two a.txt files that
    // differ only in size.
    EXPECT_EQ(keys.size(), 4u) << "one key per listed file";
}
