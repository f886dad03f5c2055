// Which range a free connection takes, and which stored maps are trusted.

#include <gtest/gtest.h>

#include "engine/segment_plan.h"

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
