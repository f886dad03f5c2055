/*
 * Tests UpdateTableFromRecords on the Transfers table. A stored row takes the first record in the
 * batch whose file name matches, or whose non-empty extension block matches, and which also has
 * the same non-empty destination or the same final place. A record that carries a row's key is
 * written to that row. A fixture opens a fresh database in a temporary folder, stores rows with
 * InsertRecord, runs the update with an idle event, and reads the rows back in insertion order
 * with LoadRecords. The tests check which rows match, which five fields are kept, that no row is
 * ever added, which record wins a tie, and how the idle event makes the update skip.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "support/temp_folder.h"
#include "transfers/record_fixtures.h"
#include "transfers/transfer_database.h"

using testsupport::TempFolder;
using transfertest::EveryFieldSet;
using transfertest::ExpectSameStoredFields;
using transfertest::ExtremeValues;
using transfertest::Row;

namespace {

constexpr auto TRANSFERS = ETransferTable::Transfers;

class TableUpdateTest : public ::testing::Test {
protected:
    // Every test starts from a newly created database in its own temporary folder; the stream only
    // adds the database's error text when the open fails.
    void SetUp() override { ASSERT_TRUE(m_db.OpenDatabase(m_folder.Path())) << m_db.Error(); }

    // Inserts in the given order. A failing ASSERT inside this void helper returns from the helper
    // only, so the calling test keeps running.
    void Store(const std::vector<CTransferRecord>& rows)
    {
        for (const CTransferRecord& row : rows)
            ASSERT_TRUE(m_db.InsertRecord(TRANSFERS, row)) << m_db.Error();
    }

    // Returns rows in insertion order, so tests can index them by when they were stored. It uses
    // EXPECT because gtest's ASSERT cannot be used in a function that returns a value.
    CTransferRecordArray Stored()
    {
        CTransferRecordArray rows;
        EXPECT_TRUE(m_db.LoadRecords(TRANSFERS, rows));
        return rows;
    }

    // Copies the records into the array type the database takes, and passes the fixture's idle
    // event, so the update runs unless a test has reset the event.
    CTableUpdateResult Update(const std::vector<CTransferRecord>& records)
    {
        CTransferRecordArray array;
        for (const CTransferRecord& r : records)
            array.Add(r);
        return m_db.UpdateTableFromRecords(array, TRANSFERS, m_idle);
    }

    TempFolder m_folder;
    CTransferDatabase m_db;
    // Starts set, which lets updates run; only the busy-database test resets it.
    platform::Event m_idle{true, true};
};

// Takes the record by value and returns a changed copy. The state value is the marker the tests
// read to see whether the update wrote a row.
CTransferRecord WithState(CTransferRecord r, std::uint16_t state)
{
    r.nTransfersState = state;
    return r;
}

}  // namespace

// Each case stores one row with state 1 and updates with one record of state 4. The row ends at 4
// only when the record matches, and the result is Updated in both outcomes.
TEST_F(TableUpdateTest, MatchingRules)
{
    struct Case {
        const char* what;
        CTransferRecord row;
        CTransferRecord record;
        bool matches;
    };
    // Comparisons are exact, so a change of case, a trailing slash or a doubled apostrophe is a
    // miss. An empty extension block, destination or final place counts as equal only when the
    // other place matches on a non-empty value.
    const Case cases[] = {
        {"same name and destination", Row("a.iso", "/d/", "/r/"), Row("a.iso", "/d/", "/x/"), true},
        {"same name and final place", Row("a.iso", "/d/", "/r/"), Row("a.iso", "/x/", "/r/"), true},
        {"same name, other places", Row("a.iso", "/d/", "/r/"), Row("a.iso", "/x/", "/y/"), false},
        {"name differs in case", Row("a.iso", "/d/", "/r/"), Row("A.iso", "/d/", "/r/"), false},
        {"destination differs by a slash", Row("a.iso", "/d/", "/r/"), Row("a.iso", "/d", "/r"), false},
        {"apostrophes", Row("it's.iso", "/o'neil/", "/r/"), Row("it's.iso", "/o'neil/", "/x/"), true},
        {"doubled apostrophe is another name", Row("it's.iso", "/d/", "/r/"), Row("it''s.iso", "/d/", "/r/"), false},
        {"extension block and destination", Row("a.iso", "/d/", "/r/", "urn:sha1:X"),
         Row("b.iso", "/d/", "/y/", "urn:sha1:X"), true},
        {"extension block and final place", Row("a.iso", "/d/", "/r/", "urn:sha1:X"),
         Row("b.iso", "/x/", "/r/", "urn:sha1:X"), true},
        {"extension block, other places", Row("a.iso", "/d/", "/r/", "urn:sha1:X"),
         Row("b.iso", "/x/", "/y/", "urn:sha1:X"), false},
        {"other extension block", Row("a.iso", "/d/", "/r/", "urn:sha1:X"), Row("b.iso", "/d/", "/r/", "urn:sha1:Y"),
         false},
        {"empty extension blocks never match", Row("a.iso", "/d/", "/r/", ""), Row("b.iso", "/d/", "/r/", ""), false},
        {"empty final places never match", Row("a.iso", "/d/", ""), Row("a.iso", "/x/", ""), false},
        {"empty destinations never match", Row("a.iso", "", "/r/"), Row("a.iso", "", "/y/"), false},
        {"an empty final place still matches by destination", Row("a.iso", "/d/", ""), Row("a.iso", "/d/", ""), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each case so that every case starts with exactly one row.
        ASSERT_TRUE(m_db.DeleteAll(TRANSFERS));
        Store({WithState(c.row, 1)});
        const CTableUpdateResult result = Update({WithState(c.record, 4)});
        EXPECT_EQ(result.eResult, ETableUpdate::Updated);
        EXPECT_EQ(result.nRowsWritten, c.matches ? 1u : 0u);
        const CTransferRecordArray stored = Stored();
        // Still one row even when nothing matched: the update never inserts records that match no
        // row.
        ASSERT_EQ(stored.GetSize(), 1u);
        EXPECT_EQ(stored[0].nTransfersState, c.matches ? 4u : 1u);
    }
}

// A record that knows its row is written there whole (a file renamed on the server takes
// its new name and size), whether or not the batch also holds records matched by name;
// a key no row has writes nothing.
TEST_F(TableUpdateTest, KeyedRecordsAreWrittenToTheirOwnRowsAlsoBesideMatchedOnes)
{
    Store({Row("a.iso", "/d/", "/r/"), Row("b.iso", "/d/", "/r/")});
    const CTransferRecordArray before = Stored();
    ASSERT_EQ(before.GetSize(), 2u);
    // Read back from the database, so it carries the row's stored nKey. Its new name could not be
    // matched by name, so only the key finds the row.
    CTransferRecord renamed = before[0];
    renamed.csFileName = "a2.iso";
    renamed.qwFileSize = 9;
    CTransferRecord unknown = Row("c.iso", "/d/", "/r/");
    // A key 100 above the last stored one, which no row has; this record writes nothing and adds
    // no row, leaving one write for the batch.
    unknown.nKey = before[1].nKey + 100;

    EXPECT_EQ(Update({renamed, unknown}).nRowsWritten, 1u);
    CTransferRecordArray stored = Stored();
    ASSERT_EQ(stored.GetSize(), 2u);
    EXPECT_EQ(stored[0].csFileName, "a2.iso");
    EXPECT_EQ(stored[0].qwFileSize, 9u);
    // The second row is untouched, because neither record's key nor its name points at it.
    EXPECT_EQ(stored[1].csFileName, "b.iso");

    // One record by key, one without a key matched by its name and place.
    CTransferRecord keyed = WithState(stored[0], 4);
    // Built fresh rather than read back, so it has no stored key and can only be matched by its
    // name and places.
    CTransferRecord byName = WithState(Row("b.iso", "/d/", "/r/"), 5);
    // Both kinds of match in one batch: the keyed record writes row 0 and the name match writes
    // row 1, two rows in all.
    EXPECT_EQ(Update({keyed, byName}).nRowsWritten, 2u);
    stored = Stored();
    EXPECT_EQ(stored[0].nTransfersState, 4u);
    EXPECT_EQ(stored[1].nTransfersState, 5u);
}

TEST_F(TableUpdateTest, EveryColumnIsWrittenExceptTheFiveKeptOnes)
{
    // The row and the record share only the extension block and the destination.
    CTransferRecord row = EveryFieldSet();
    // Shares only the extension block and the destination with the row, so the row matches by
    // block plus destination. Everything else differs, which shows which columns are overwritten.
    CTransferRecord record = ExtremeValues();
    record.csExBlock = row.csExBlock;
    record.csDownloadTo = row.csDownloadTo;
    Store({row});

    ASSERT_EQ(Update({record}).nRowsWritten, 1u);

    // Every column takes the record's value except file name, find query, extension block, FTP
    // attributes and file size, which keep the row's values.
    CTransferRecord expected = record;
    expected.csFileName = row.csFileName;
    expected.csFindQuery = row.csFindQuery;
    expected.csExBlock = row.csExBlock;
    expected.FtpAttributes = row.FtpAttributes;
    expected.qwFileSize = row.qwFileSize;
    const CTransferRecordArray stored = Stored();
    ASSERT_EQ(stored.GetSize(), 1u);
    ExpectSameStoredFields(expected, stored[0]);
}

TEST_F(TableUpdateTest, RowsWithoutARecordStayAsTheyAreAndNoRowIsAdded)
{
    // Differs from every record in the batch, so it must come back field for field as stored.
    CTransferRecord untouched = ExtremeValues();
    untouched.csFileName = "nobody's.txt";
    const CTransferRecord matched = Row("it's.txt", "/d/", "/r/");
    Store({untouched, matched});

    // Matches no stored row, so it neither writes nor inserts; only the matched row counts.
    CTransferRecord newRecord = EveryFieldSet();   // has no row
    const CTableUpdateResult result = Update({newRecord, WithState(matched, 4)});
    EXPECT_EQ(result.nRowsWritten, 1u);

    const CTransferRecordArray stored = Stored();
    ASSERT_EQ(stored.GetSize(), 2u);
    ExpectSameStoredFields(untouched, stored[0]);
    EXPECT_EQ(stored[1].nTransfersState, 4u);
}

TEST_F(TableUpdateTest, TwoRowsForTheSameFileBothTakeTheFirstRecord)
{
    // Two identical rows: each one looks for its own first matching record.
    const CTransferRecord row = Row("same.iso", "/d/", "/r/");
    Store({row, row});

    CTransferRecord first = WithState(row, 2);
    first.dwDownloaded = 111;
    CTransferRecord second = WithState(row, 4);
    second.dwDownloaded = 222;
    // Both rows take first, whose state is 2 and download count 111, so the second record is never
    // used, yet two rows are written.
    EXPECT_EQ(Update({first, second}).nRowsWritten, 2u);

    for (const CTransferRecord& stored : Stored()) {
        EXPECT_EQ(stored.nTransfersState, 2u);
        EXPECT_EQ(stored.dwDownloaded, 111u);
    }
}

// Each row scans the records in batch order and stops at the first match, whichever rule made it
// match. In the first order, noMatch fails on both name and block, and byName matches by name and
// final place, so the winner is record 1.
TEST_F(TableUpdateTest, TheFirstMatchingRecordWinsWhicheverRuleMatches)
{
    const CTransferRecord row = Row("a.iso", "/d/", "/r/", "urn:sha1:X");
    const CTransferRecord byName = Row("a.iso", "/x/", "/r/");
    const CTransferRecord byExBlock = Row("b.iso", "/d/", "/y/", "urn:sha1:X");
    const CTransferRecord byNameAndDestination = Row("a.iso", "/d/", "/y/");
    const CTransferRecord noMatch = Row("c.iso", "/d/", "/r/", "urn:sha1:Y");

    struct Order {
        std::vector<CTransferRecord> records;
        std::int32_t winner;
    };
    // The third order puts byNameAndDestination first, which matches by name and destination, so
    // it wins at position 0. The last order repeats noMatch, so the winner is at position 2.
    const Order orders[] = {
        {{noMatch, byName, byExBlock, byNameAndDestination}, 1},
        {{noMatch, byExBlock, byName, byNameAndDestination}, 1},
        {{byNameAndDestination, noMatch, byExBlock, byName}, 0},
        {{noMatch, noMatch, byExBlock}, 2},
    };
    for (const Order& order : orders) {
        SCOPED_TRACE(order.winner);
        ASSERT_TRUE(m_db.DeleteAll(TRANSFERS));
        Store({row});
        std::vector<CTransferRecord> records = order.records;
        // Each record carries its batch position, so the stored nGlobalFileIndex names the record
        // that won.
        for (std::size_t i = 0; i < records.size(); ++i)
            records[i].nGlobalFileIndex = static_cast<std::int32_t>(i);
        ASSERT_EQ(Update(records).nRowsWritten, 1u);
        EXPECT_EQ(Stored()[0].nGlobalFileIndex, order.winner);
    }
}

TEST_F(TableUpdateTest, ApostropheNameIsInsertedFoundAndDeleted)
{
    // Apostrophes in the name and in both places must pass through insert, match and delete
    // unchanged.
    CTransferRecord r = Row("O'Brien's 'song'.mp3", "/home/o'brien/", "/home/o'brien/");
    // A delete without an extension block also compares the source address, so the record carries
    // the address it was stored with.
    r.csAddress = "ftp.example.org";
    Store({r});
    EXPECT_EQ(Stored()[0].csFileName, "O'Brien's 'song'.mp3");

    EXPECT_EQ(Update({WithState(r, 4)}).nRowsWritten, 1u);
    EXPECT_EQ(Stored()[0].nTransfersState, 4u);

    std::size_t deleted = 0;
    // Deleted by the same record that was stored; exactly one row goes and the table is left
    // empty.
    ASSERT_TRUE(m_db.DeleteTransfer(TRANSFERS, r, &deleted));
    EXPECT_EQ(deleted, 1u);
    EXPECT_EQ(Stored().GetSize(), 0u);
}

TEST_F(TableUpdateTest, BusyDatabaseIsSkippedAndTheIdleEventIsSetAgainAfterwards)
{
    const CTransferRecord row = Row("a.iso", "/d/", "/r/");
    Store({row});

    // A reset event marks the database as busy with another user: the update returns Skipped,
    // writes nothing, and leaves the event reset.
    m_idle.Reset();
    const CTableUpdateResult skipped = Update({WithState(row, 4)});
    EXPECT_EQ(skipped.eResult, ETableUpdate::Skipped);
    EXPECT_EQ(skipped.nRowsWritten, 0u);
    EXPECT_EQ(Stored()[0].nTransfersState, 0u);
    EXPECT_FALSE(m_idle.IsSet());   // still the other user's

    // Once the event is set, the update runs and leaves the event set afterwards.
    m_idle.Set();
    EXPECT_EQ(Update({WithState(row, 4)}).eResult, ETableUpdate::Updated);
    EXPECT_TRUE(m_idle.IsSet());
    EXPECT_EQ(Stored()[0].nTransfersState, 4u);

    // A failing update sets it again too.
    CTransferDatabase closed;
    CTransferRecordArray records;
    records.Add(row);
    EXPECT_EQ(closed.UpdateTableFromRecords(records, TRANSFERS, m_idle).eResult, ETableUpdate::Failed);
    EXPECT_TRUE(m_idle.IsSet());
}

// Random rows and records drawn from a few values each, so that every rule and many
// ties occur; the result must be what trying each record in turn gives.
TEST_F(TableUpdateTest, AgreesWithTryingEveryRecordInTurn)
{
    // Only a few values each, so names, places and blocks often coincide and ties happen; the
    // empty strings test that empty places and blocks never match on their own.
    const char* names[] = {"a", "b", "it's"};
    const char* places[] = {"", "/d/", "/e/", "/o'd/"};
    const char* blocks[] = {"", "urn:sha1:X", "urn:sha1:Y"};
    // A fixed seed, so every run draws the same rows and the bounds checked below hold every time.
    std::mt19937 random(20240611);
    auto pick = [&](const auto& values) { return values[random() % std::size(values)]; };
    auto draw = [&] { return Row(pick(names), pick(places), pick(places), pick(blocks)); };

    std::vector<CTransferRecord> rows(300);
    std::vector<CTransferRecord> records(20);
    for (CTransferRecord& row : rows) {
        row = draw();
        // -1 marks a row that no record wrote. The records carry their positions 0 to 19, so the
        // stored value names the record that won.
        row.nGlobalFileIndex = -1;
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        records[i] = draw();
        records[i].nGlobalFileIndex = static_cast<std::int32_t>(i);
    }
    Store(rows);

    std::vector<std::int32_t> expected;
    std::size_t written = 0;
    // Reference model: each row takes the first record, in order, with the same name or the same
    // non-empty row block, and with the same non-empty destination or final place.
    for (const CTransferRecord& row : rows) {
        std::int32_t found = -1;
        for (const CTransferRecord& r : records) {
            const bool samePlace = (!r.csDownloadTo.empty() && r.csDownloadTo == row.csDownloadTo) ||
                                   (!r.csRealDownloadTo.empty() && r.csRealDownloadTo == row.csRealDownloadTo);
            const bool byName = r.csFileName == row.csFileName;
            const bool byBlock = !row.csExBlock.empty() && row.csExBlock == r.csExBlock;
            if ((byName || byBlock) && samePlace) {
                found = r.nGlobalFileIndex;
                break;
            }
        }
        expected.push_back(found);
        written += found >= 0;
    }
    // Checks that the draw gives both outcomes: more than 50 rows are written, and at least one
    // row is left alone.
    ASSERT_GT(written, 50u);
    ASSERT_LT(written, rows.size());

    // The count and each row's stored index must agree with the model row by row; rows without a
    // match keep -1.
    EXPECT_EQ(Update(records).nRowsWritten, written);
    const CTransferRecordArray stored = Stored();
    ASSERT_EQ(stored.GetSize(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(stored[i].nGlobalFileIndex, expected[i]) << "row " << i;
}
