// Speed limit arithmetic on a clock the test moves: waits, bursts, the chain of transfer
// and global buckets, the rate held over ten seconds, and the rate texts.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/rate_limit.h"

namespace {

using namespace std::chrono_literals;

RateClock::time_point g_now{};
RateClock::time_point FakeNow() { return g_now; }
void Advance(RateClock::duration d) { g_now += d; }

struct CChargeStep {
    std::chrono::milliseconds advance;   // clock moves this much first
    int transfer;                        // which of the two transfers moves
    std::uint64_t bytes;
    std::chrono::microseconds wait;      // the wait the mover is given
};

struct CChargeCase {
    const char* name;
    std::uint64_t global;
    std::uint64_t transfer1;
    std::uint64_t transfer2;
    std::vector<CChargeStep> steps;
};

TEST(RateLimit, WaitsFollowTheTightestBucketOfTheChain)
{
    const CChargeCase cases[] = {
        {"no limit", 0, 0, 0, {{0ms, 1, 100'000'000, 0us}}},
        {"transfer limit: a piece is paid after it moved", 0, 1000, 0,
         {{0ms, 1, 500, 500'000us}, {500ms, 1, 500, 500'000us}, {1000ms, 1, 250, 0us}}},
        {"the other transfer is not held by it", 0, 1000, 0, {{0ms, 1, 2000, 2'000'000us}, {0ms, 2, 2000, 0us}}},
        {"an idle bucket keeps only a burst (a tenth of a second)", 0, 100'000, 0,
         {{10'000ms, 1, 10'000, 0us}, {0ms, 1, 1000, 10'000us}}},
        {"a small rate still moves a minimum piece at once", 0, 100, 0,
         {{60'000ms, 1, 256, 0us}, {0ms, 1, 100, 1'000'000us}}},
        {"the global limit is tighter", 1000, 10'000, 0, {{0ms, 1, 1000, 1'000'000us}}},
        {"the transfer limit is tighter", 10'000, 1000, 0, {{0ms, 1, 1000, 1'000'000us}}},
        {"two transfers share the global limit", 2000, 0, 0,
         {{0ms, 1, 1000, 500'000us}, {0ms, 2, 1000, 1'000'000us}, {1000ms, 1, 1000, 500'000us}}},
        {"time that runs backwards gives nothing", 0, 1000, 0, {{0ms, 1, 1000, 1'000'000us}, {-500ms, 1, 0, 1'000'000us}}},
    };
    for (const CChargeCase& c : cases) {
        SCOPED_TRACE(c.name);
        CSpeedLimits limits(&FakeNow);
        limits.SetGlobal(ERateDirection::Down, c.global);
        limits.SetTransfer(1, c.transfer1);
        limits.SetTransfer(2, c.transfer2);
        const auto one = limits.BucketFor(1, ERateDirection::Down);
        const auto two = limits.BucketFor(2, ERateDirection::Down);
        for (const CChargeStep& step : c.steps) {
            Advance(step.advance);
            const auto wait = (step.transfer == 1 ? one : two)->Charge(step.bytes);
            const double waitUs = std::chrono::duration<double, std::micro>(wait).count();
            EXPECT_NEAR(waitUs, double(step.wait.count()), 1.0);
        }
    }
}

TEST(RateLimit, ALoweredLimitHoldsFromNowAndUploadsHaveTheirOwnGlobal)
{
    CSpeedLimits limits(&FakeNow);
    limits.SetTransfer(7, 1000);
    const auto bucket = limits.BucketFor(7, ERateDirection::Up);
    EXPECT_EQ(bucket->Charge(100'000), std::chrono::nanoseconds(100s));
    limits.SetTransfer(7, 10'000);   // the debt at the old rate is forgotten
    EXPECT_EQ(bucket->Charge(1000), std::chrono::nanoseconds(100ms));
    limits.SetTransfer(7, 0);
    EXPECT_EQ(bucket->Charge(1'000'000), 0ns);

    limits.SetGlobal(ERateDirection::Down, 1000);
    EXPECT_EQ(limits.BucketFor(8, ERateDirection::Up)->Charge(1'000'000), 0ns);
    EXPECT_EQ(limits.BucketFor(9, ERateDirection::Down)->Charge(1000), std::chrono::nanoseconds(1s));
    // Every mover of one transfer shares its bucket; a row without a key gets one of its own.
    EXPECT_EQ(limits.BucketFor(7, ERateDirection::Up), bucket);
    EXPECT_NE(limits.BucketFor(0, ERateDirection::Up), limits.BucketFor(0, ERateDirection::Up));
    EXPECT_EQ(limits.TransferLimits().size(), 0u);
}

// Movers that each take a piece, then wait what they are told, for ten seconds of the fake
// clock: the bytes moved stay within 5 % of the limit (the first piece included).
TEST(RateLimit, MoversKeepTheRateOverTenSeconds)
{
    struct CRun {
        std::uint64_t global;
        std::uint64_t transfer;
        int connections;
        std::size_t most;   // what the mover would take without a limit
    } runs[] = {
        {0, 5 << 20, 1, 1 << 20}, {5 << 20, 0, 1, 256 << 10}, {0, 5 << 20, 4, 1 << 20},
        {1 << 20, 5 << 20, 3, 1 << 20}, {0, 3000, 2, 64 << 10}, {100 << 20, 0, 1, 1 << 20},
    };
    for (const CRun& run : runs) {
        SCOPED_TRACE(testing::Message() << run.global << " global, " << run.transfer << " transfer, "
                                        << run.connections << " connections");
        CSpeedLimits limits(&FakeNow);
        limits.SetGlobal(ERateDirection::Down, run.global);
        limits.SetTransfer(3, run.transfer);
        const auto bucket = limits.BucketFor(3, ERateDirection::Down);
        const std::uint64_t rate = bucket->TightestRate();
        ASSERT_GT(bucket->Piece(run.most), 0u);
        EXPECT_LE(bucket->Piece(run.most), std::max<std::size_t>(rate / 20, CRateBucket::MIN_PIECE));

        const RateClock::time_point start = g_now;
        std::vector<RateClock::time_point> ready(run.connections, start);
        std::uint64_t moved = 0;
        for (;;) {
            const auto next = std::min_element(ready.begin(), ready.end());
            if (*next - start >= 10s)
                break;
            g_now = *next;
            const std::size_t piece = bucket->Piece(run.most);
            moved += piece;
            *next = g_now + bucket->Charge(piece);
        }
        g_now = start + 10s;
        EXPECT_NEAR(double(moved), double(rate) * 10, double(rate) * 10 * 0.05);
    }
}

// Connections of one transfer on their own threads: no charge is lost, and limits set and
// buckets taken meanwhile do no harm.
TEST(RateLimit, ChargesFromManyThreadsAllCount)
{
    CSpeedLimits limits(&FakeNow);
    limits.SetGlobal(ERateDirection::Down, 1000);
    limits.SetTransfer(5, 500);
    const auto bucket = limits.BucketFor(5, ERateDirection::Down);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i)
                limits.BucketFor(5, ERateDirection::Down)->Charge(100);
        });
    threads.emplace_back([&] {
        for (int i = 0; i < 1000; ++i)
            limits.SetTransfer(1000 + i, 1 + i);
    });
    for (std::thread& thread : threads)
        thread.join();
    // 400,000 bytes on a clock that stood still: 800 s at the transfer's 500 bytes/s.
    EXPECT_EQ(bucket->Charge(0), std::chrono::nanoseconds(800s));
    EXPECT_EQ(limits.TransferLimits().size(), 1001u);
}

TEST(RateLimit, RateTextsAsCurlReadsThem)
{
    const struct {
        const char* text;
        std::optional<std::uint64_t> rate;
    } cases[] = {
        {"0", 0},          {"1000", 1000},     {"5K", 5120},       {"5k", 5120},
        {"1M", 1 << 20},   {"2g", 2ull << 30}, {"1.5M", 1572864},  {"0.5K", 512},
        {"", {}},          {"K", {}},          {"5X", {}},         {"-1", {}},
        {"5MB", {}},       {"1.", {}},         {" 5", {}},         {"5 ", {}},
        {".5K", {}},       {"8589934592G", {}}, {"99999999999999999999999", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseRate(c.text), c.rate);
    }
    for (std::uint64_t rate : {0ull, 1ull, 1000ull, 1024ull, 5ull << 20, 1536ull << 10, 3ull << 30, 1025ull})
        EXPECT_EQ(ParseRate(FormatRate(rate)), rate) << FormatRate(rate);
    EXPECT_EQ(FormatRate(5 << 20), "5M");
    EXPECT_EQ(FormatRate(1536 << 10), "1536K");
}

}  // namespace
