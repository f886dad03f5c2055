/*
 * Implements the token buckets and the process-wide limits. A CRatePacer gets a shared bucket from
 * CSpeedLimits::BucketFor and asks it for a piece size. After moving bytes, the pacer charges the
 * chain up to the global bucket and sleeps off the longest debt in slices. CSpeedLimits keeps
 * per-key limits and live buckets under one mutex, so a changed limit reaches buckets already
 * handed out. ParseRate and FormatRate convert between text and bytes per second.
 */
#include "base/rate_limit.h"

#include <algorithm>
#include <cctype>
#include <thread>

namespace {

// A bucket that has been idle may move this much at once: a tenth of a second's bytes.
double BurstOf(std::uint64_t rate) { return std::max(static_cast<double>(rate) / 10, double(CRateBucket::MIN_PIECE)); }

}  // namespace

CRateBucket::CRateBucket(CRateBucket* pParent, RateNow now) : m_pParent(pParent), m_now(now), m_last(now()) {}

void CRateBucket::SetRate(std::uint64_t bytesPerSecond)
{
    std::lock_guard lock(m_mutex);
    // What was owed at the old rate is forgotten: a lowered limit holds from now on.
    m_dTokens = 0;
    m_last = m_now();
    m_qwRate.store(bytesPerSecond, std::memory_order_relaxed);
}

std::chrono::nanoseconds CRateBucket::ChargeOwn(std::uint64_t n, RateClock::time_point now)
{
    const std::uint64_t rate = Rate();
    // An unlimited bucket returns before taking the mutex, so an unlimited chain costs only atomic
    // loads.
    if (rate == 0)
        return std::chrono::nanoseconds(0);
    std::lock_guard lock(m_mutex);
    // A now older than m_last (another thread charged with a later time) adds no tokens, and
    // m_last never moves backwards.
    const double elapsed = std::chrono::duration<double>(std::max(now - m_last, RateClock::duration::zero())).count();
    m_last = std::max(now, m_last);
    // Tokens refill at rate per second but never beyond BurstOf(rate): at 1000 B/s the cap is 256
    // bytes (MIN_PIECE), since a tenth of the rate is only 100.
    m_dTokens = std::min(BurstOf(rate), m_dTokens + elapsed * static_cast<double>(rate));
    m_dTokens -= static_cast<double>(n);
    if (m_dTokens >= 0)
        return std::chrono::nanoseconds(0);
    // At 1000 B/s with no tokens, charging 500 leaves -500, a wait of 0.5 s before the next piece.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(-m_dTokens / static_cast<double>(rate) * 1e9));
}

std::chrono::nanoseconds CRateBucket::Charge(std::uint64_t n)
{
    // One time point serves the whole chain, so each bucket is charged as of the same moment; the
    // wait is the largest of them.
    const RateClock::time_point now = m_now();
    std::chrono::nanoseconds wait(0);
    for (CRateBucket* bucket = this; bucket; bucket = bucket->m_pParent)
        wait = std::max(wait, bucket->ChargeOwn(n, now));
    return wait;
}

std::uint64_t CRateBucket::TightestRate() const
{
    std::uint64_t tightest = 0;
    for (const CRateBucket* bucket = this; bucket; bucket = bucket->m_pParent)
        if (const std::uint64_t rate = bucket->Rate(); rate != 0)
            tightest = tightest == 0 ? rate : std::min(tightest, rate);
    return tightest;
}

std::size_t CRateBucket::Piece(std::size_t most) const
{
    const std::uint64_t rate = TightestRate();
    // Returning early when most is at most MIN_PIECE also keeps clamp's lower bound not above its
    // upper bound; at 1 MiB/s the piece is 1048576 / 20 = 52428 bytes.
    if (rate == 0 || most <= MIN_PIECE)
        return most;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(rate / 20, MIN_PIECE, most));
}

CSpeedLimits& CSpeedLimits::Instance()
{
    static CSpeedLimits limits;
    return limits;
}

CSpeedLimits::CSpeedLimits(RateNow now) : m_now(now), m_down(nullptr, now), m_up(nullptr, now) {}

void CSpeedLimits::SetGlobal(ERateDirection direction, std::uint64_t bytesPerSecond)
{
    (direction == ERateDirection::Up ? m_up : m_down).SetRate(bytesPerSecond);
}

std::uint64_t CSpeedLimits::Global(ERateDirection direction) const
{
    return (direction == ERateDirection::Up ? m_up : m_down).Rate();
}

void CSpeedLimits::SetTransfer(std::int64_t nKey, std::uint64_t bytesPerSecond)
{
    std::lock_guard lock(m_mutex);
    if (bytesPerSecond == 0)
        m_limits.erase(nKey);
    else
        m_limits[nKey] = bytesPerSecond;
    if (const auto bucket = m_buckets.find(nKey); bucket != m_buckets.end())
        bucket->second->SetRate(bytesPerSecond);
}

std::uint64_t CSpeedLimits::Transfer(std::int64_t nKey) const
{
    std::lock_guard lock(m_mutex);
    const auto limit = m_limits.find(nKey);
    return limit == m_limits.end() ? 0 : limit->second;
}

std::map<std::int64_t, std::uint64_t> CSpeedLimits::TransferLimits() const
{
    std::lock_guard lock(m_mutex);
    return m_limits;
}

std::shared_ptr<CRateBucket> CSpeedLimits::BucketFor(std::int64_t nKey, ERateDirection direction)
{
    CRateBucket* global = direction == ERateDirection::Up ? &m_up : &m_down;
    // A key of 0 gets a new bucket on every call, never stored, so such movers do not limit each
    // other below the global bucket.
    if (nKey == 0)
        return std::make_shared<CRateBucket>(global, m_now);
    std::lock_guard lock(m_mutex);
    // Buckets nobody moves with and without a limit of their own are dropped on the way.
    std::erase_if(m_buckets, [this](const auto& entry) {
        // A use_count of 1 means only this map still holds the bucket.
        return entry.second.use_count() == 1 && !m_limits.contains(entry.first);
    });
    std::shared_ptr<CRateBucket>& bucket = m_buckets[nKey];
    if (!bucket) {
        bucket = std::make_shared<CRateBucket>(global, m_now);
        if (const auto limit = m_limits.find(nKey); limit != m_limits.end())
            bucket->SetRate(limit->second);
    }
    return bucket;
}

CRatePacer::CRatePacer(std::int64_t nKey, ERateDirection direction, CSpeedLimits& limits)
    : m_limits(limits), m_pBucket(limits.BucketFor(nKey, direction))
{
}

void CRatePacer::Moved(std::uint64_t n, const std::function<bool()>& keepGoing)
{
    // Once keepGoing has said no, later calls neither charge nor wait.
    if (n == 0 || m_bStopped)
        return;
    auto wait = m_pBucket->Charge(n);
    if (wait <= std::chrono::nanoseconds(0))
        return;
    m_limits.CountWait();
    // A stopped transfer drains what the system still holds for it at once: a pause must not
    // wait for that at the limit's pace.
    const auto until = RateClock::now() + wait;
    for (auto now = RateClock::now(); now < until; now = RateClock::now()) {
        if (keepGoing && !keepGoing()) {
            m_bStopped = true;
            return;
        }
        // Sleeping at most WAIT_SLICE at a time is what lets keepGoing be asked every 100 ms.
        std::this_thread::sleep_for(std::min<RateClock::duration>(until - now, WAIT_SLICE));
    }
}

std::optional<std::uint64_t> ParseRate(const std::string& text)
{
    std::size_t i = 0;
    long double value = 0;
    const std::size_t wholeStart = i;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
        value = value * 10 + (text[i] - '0');
    // At least one and at most 20 whole digits are taken, so ".5" and empty text are rejected.
    if (i == wholeStart || i - wholeStart > 20)
        return std::nullopt;
    if (i < text.size() && text[i] == '.') {
        long double scale = 0.1L;
        const std::size_t fractionStart = ++i;
        for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, scale /= 10)
            value += (text[i] - '0') * scale;
        // A dot needs a digit after it: "1." is rejected, while "1.5K" gives 1536.
        if (i == fractionStart)
            return std::nullopt;
    }
    if (i < text.size()) {
        switch (std::toupper(static_cast<unsigned char>(text[i++]))) {
        case 'K': value *= 1024.0L; break;
        case 'M': value *= 1024.0L * 1024; break;
        case 'G': value *= 1024.0L * 1024 * 1024; break;
        default: return std::nullopt;
        }
    }
    if (i != text.size() || value >= 9223372036854775808.0L)
        return std::nullopt;
    // The cast truncates, so "0.5" gives 0, which means no limit.
    return static_cast<std::uint64_t>(value);
}

std::string FormatRate(std::uint64_t bytesPerSecond)
{
    static const struct {
        std::uint64_t size;
        char suffix;
    } units[] = {{1ull << 30, 'G'}, {1ull << 20, 'M'}, {1ull << 10, 'K'}};
    for (const auto& unit : units)
        if (bytesPerSecond != 0 && bytesPerSecond % unit.size == 0)
            return std::to_string(bytesPerSecond / unit.size) + unit.suffix;
    return std::to_string(bytesPerSecond);
}
