// Which range a free connection takes, which stored maps are trusted, and where a
// download goes on from.

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "engine/segment_plan.h"
#include "engine/segmented_file.h"

namespace {

constexpr std::uint64_t MIB = 1 << 20;

}  // namespace

TEST(SegmentPlan, FreeConnectionsTakeAbandonedRangesFirstThenHalfOfTheLargestAndGiveBackWhatTheyNeverFetched)
{
    CSegmentPlan plan(CSegmentPlan::WholeFile(16 * MIB, "\"v\"", 0));
    ASSERT_TRUE(plan.Take(0));
    EXPECT_EQ(plan.Claim(), 8 * MIB);    // half of what the first connection has left
    EXPECT_EQ(plan.Claim(), 4 * MIB);    // of two equal ranges, the first is split
    EXPECT_EQ(plan.Claim(), 12 * MIB);   // the largest left is now the second's
    plan.Advance(0, 4 * MIB - 1);
    plan.Advance(8 * MIB, 2 * MIB);
    // A connection that failed gives its range back: the next free one goes on with it.
    plan.Release(8 * MIB);
    EXPECT_EQ(plan.Claim(), 8 * MIB);
    EXPECT_EQ(plan.Find(8 * MIB)->qwNext, 10 * MIB);
    // One refused before its first byte: its range grows the one it was split from.
    plan.Release(12 * MIB);
    plan.Rejoin(12 * MIB);
    EXPECT_EQ(plan.Find(8 * MIB)->qwEnd, 16 * MIB);
    EXPECT_EQ(plan.Find(12 * MIB), nullptr);
    // Ranges of less than twice the smallest piece are not split.
    CSegmentPlan small(CSegmentPlan::WholeFile(2 * SEGMENT_MIN_PIECE - 1, "\"v\"", 0));
    ASSERT_TRUE(small.Take(0));
    EXPECT_EQ(small.Claim(), std::nullopt);
    EXPECT_TRUE(plan.Map().IsConsistent());
    EXPECT_EQ(plan.Map().Done(), 6 * MIB - 1);
}

TEST(SegmentPlan, OnlyAStoredMapThatCoversTheFileOnceInOrderIsTrusted)
{
    const struct {
        const char* text;
        std::uint64_t size;
        bool trusted;
    } cases[] = {
        {"0-10-50,50-50-100", 100, true},
        {"0-50-50", 100, false},              // stops short of the file's end
        {"0-10-60,50-50-100", 100, false},    // overlapping ranges
        {"0-10-40,50-50-100", 100, false},    // a gap
        {"0-60-50,50-50-100", 100, false},    // written past its end
        {"0-10-50;50-50-100", 100, false},    // not the stored form
        {"0-10", 100, false},
        {"", 100, false},
    };
    for (const auto& c : cases) {
        CSegmentMap map;
        map.qwFileSize = c.size;
        const bool parsed = ParseSegments(c.text, map.segments);
        EXPECT_EQ(parsed && map.IsConsistent(), c.trusted) << c.text;
        if (parsed) {
            EXPECT_EQ(FormatSegments(map.segments), c.text);
        }
    }
}

namespace {

// The transfers database's part a download sees, kept in memory.
class MemoryJournal : public CSegmentJournal {
public:
    bool Load(std::int64_t key, CSegmentMap& map) override
    {
        const auto found = maps.find(key);
        return found != maps.end() && (map = found->second, true);
    }
    bool Save(std::int64_t key, const CSegmentMap& map) override { return maps[key] = map, true; }
    void Forget(std::int64_t key) override { maps.erase(key); }
    std::map<std::int64_t, CSegmentMap> maps;
};

}  // namespace

TEST(SegmentPlan, ADownloadGoesOnFromItsStoredRangesOnlyWhileTheyFitElseFromItsPrefixOrFromTheStart)
{
    const auto journal = std::make_shared<MemoryJournal>();
    InstallSegmentJournal(journal);
    CSegmentMap stored;
    stored.qwFileSize = 100;
    stored.csValidator = "100 7";
    ASSERT_TRUE(ParseSegments("0-30-50,50-80-100", stored.segments));
    const struct {
        const char* what;
        bool hasStored;
        std::string validator;
        std::uint64_t localSize;
        std::uint64_t written;       // the row's bytes done (for stored ranges: their sum)
        std::string expected;        // the ranges gone on with
        bool storedKept;
    } cases[] = {
        {"stored and unchanged", true, "100 7", 100, 60, "0-30-50,50-80-100", true},
        // The sum of stored ranges is no prefix: never taken as one.
        {"changed on the server", true, "100 8", 100, 60, "0-0-100", false},
        {"local file cut", true, "100 7", 40, 60, "0-0-100", false},
        {"one connection's prefix", false, "100 7", 40, 40, "0-40-100", false},
        {"prefix longer than the file on disk", false, "100 7", 25, 40, "0-25-100", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        journal->maps.clear();
        if (c.hasStored)
            journal->maps[5] = stored;
        CTransferRecord job;
        job.nKey = 5;
        job.qwFileSize = 100;
        EXPECT_EQ(HasContinuableSegments(job, c.validator, c.localSize), c.storedKept);
        const CSegmentMap map = ContinuedSegmentMap(job, c.validator, c.localSize, c.written);
        EXPECT_EQ(FormatSegments(map.segments), c.expected);
        EXPECT_EQ(map.csValidator, c.validator);
        EXPECT_EQ(journal->maps.count(5) == 1, c.storedKept);
    }
    InstallSegmentJournal(nullptr);
}
