#pragma once
// Speed limits in bytes per second: a token bucket per transfer inside a bucket for all
// downloads and one for all uploads. Every connection of a transfer charges its transfer's
// bucket, which charges the global one; the mover then waits (sleeps) as long as the
// tightest bucket asks, and moves its bytes in pieces of about a twentieth of a second so
// the rate stays smooth.
//
//     CRatePacer pacer(record.nKey, record.bUpload ? ERateDirection::Up : ERateDirection::Down);
//     n = read(fd, buffer, pacer.Piece(sizeof buffer));
//     pacer.Moved(n);                     // sleeps while over the limit
//
// The limits live in CSpeedLimits::Instance() for the whole process; a change takes effect
// at a running transfer's next piece.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

enum class ERateDirection { Down, Up };

using RateClock = std::chrono::steady_clock;
using RateNow = RateClock::time_point (*)();

// One token bucket. A rate of 0 is no limit. Tokens may go below zero (a piece already
// moved); the debt is what the next mover waits for.
class CRateBucket {
public:
    explicit CRateBucket(CRateBucket* pParent = nullptr, RateNow now = &RateClock::now);

    void SetRate(std::uint64_t bytesPerSecond);
    std::uint64_t Rate() const { return m_qwRate.load(std::memory_order_relaxed); }
    // Counts n bytes moved now against this bucket and its parents; returns how long the
    // mover waits before its next piece (the longest wait of the chain).
    std::chrono::nanoseconds Charge(std::uint64_t n);
    // The largest piece to move at once: a twentieth of a second at the tightest rate of the
    // chain (never below MIN_PIECE), or most when nothing limits.
    std::size_t Piece(std::size_t most) const;
    // The tightest rate of the chain, 0 when none is set.
    std::uint64_t TightestRate() const;

    static constexpr std::size_t MIN_PIECE = 256;

private:
    std::chrono::nanoseconds ChargeOwn(std::uint64_t n, RateClock::time_point now);

    CRateBucket* const m_pParent;
    const RateNow m_now;
    std::atomic<std::uint64_t> m_qwRate{0};
    std::mutex m_mutex;
    double m_dTokens = 0;   // bytes that may move without waiting; negative: owed
    RateClock::time_point m_last;
};

// The limits of this process: global download and upload, and one per transfer (by nKey).
class CSpeedLimits {
public:
    static CSpeedLimits& Instance();
    explicit CSpeedLimits(RateNow now = &RateClock::now);

    void SetGlobal(ERateDirection direction, std::uint64_t bytesPerSecond);
    std::uint64_t Global(ERateDirection direction) const;
    // 0 removes the transfer's own limit.
    void SetTransfer(std::int64_t nKey, std::uint64_t bytesPerSecond);
    std::uint64_t Transfer(std::int64_t nKey) const;
    // Every transfer that has its own limit.
    std::map<std::int64_t, std::uint64_t> TransferLimits() const;
    // The bucket the movers of transfer nKey charge (a key of 0: a bucket of its own under the
    // global one).
    std::shared_ptr<CRateBucket> BucketFor(std::int64_t nKey, ERateDirection direction);

    // How many times a mover waited for a limit since the start (tests and the log read it).
    std::uint64_t Waits() const { return m_qwWaits.load(); }
    void CountWait() { ++m_qwWaits; }

private:
    const RateNow m_now;
    CRateBucket m_down;
    CRateBucket m_up;
    mutable std::mutex m_mutex;
    std::map<std::int64_t, std::uint64_t> m_limits;
    std::map<std::int64_t, std::shared_ptr<CRateBucket>> m_buckets;
    std::atomic<std::uint64_t> m_qwWaits{0};
};

// What one data loop uses: the bucket of its transfer, the piece size and the wait.
class CRatePacer {
public:
    CRatePacer(std::int64_t nKey, ERateDirection direction, CSpeedLimits& limits = CSpeedLimits::Instance());

    std::size_t Piece(std::size_t most) const { return m_pBucket->Piece(most); }
    bool Limited() const { return m_pBucket->TightestRate() != 0; }
    // Charges n bytes and sleeps while over the limit. keepGoing, when given, is asked before
    // and every WAIT_SLICE of a wait; once it says false (the transfer stops) the pacer
    // waits no more.
    void Moved(std::uint64_t n, const std::function<bool()>& keepGoing = {});

    static constexpr std::chrono::milliseconds WAIT_SLICE{100};

private:
    CSpeedLimits& m_limits;
    std::shared_ptr<CRateBucket> m_pBucket;
    bool m_bStopped = false;
};

// A rate as curl's --limit-rate takes it: a number of bytes per second, optionally with a
// fraction and a suffix K, M or G (powers of 1024, either case). 0 is no limit. Empty when
// the text is not such a rate (or beyond 2^63).
std::optional<std::uint64_t> ParseRate(const std::string& text);
// The shortest text ParseRate reads back as the same rate: "5M", "512K", "1000"; "0" for none.
std::string FormatRate(std::uint64_t bytesPerSecond);
