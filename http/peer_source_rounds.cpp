/*
 * Tracks, for each peer source key, how many rounds in a row produced nothing and when the next
 * may begin. One mutex guards the policy and the map of records. Each fruitless round doubles the
 * wait from the policy's first wait up to its longest. A fruitful round erases the record, so
 * counting starts over.
 */
#include "http/peer_source_rounds.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

struct CRecord {
    int nFruitless = 0;
    Clock::time_point notBefore;
    std::string csReason;
};

std::mutex g_mutex;
CPeerRoundPolicy g_policy;
std::map<std::string, CRecord> g_records;

}  // namespace

std::string PeerRoundKey(const CTransferRecord& source)
{
    // The key joins address, csExBlock and file size with newlines, so the same address with
    // another size keeps its own record.
    return source.csAddress + "\n" + source.csExBlock + "\n" + std::to_string(source.qwFileSize);
}

void CPeerSourceRounds::SetPolicy(const CPeerRoundPolicy& policy)
{
    std::lock_guard lock(g_mutex);
    g_policy = policy;
}

CPeerRoundPolicy CPeerSourceRounds::Policy()
{
    std::lock_guard lock(g_mutex);
    return g_policy;
}

void CPeerSourceRounds::Fruitful(const std::string& key) { Forget(key); }

int CPeerSourceRounds::Fruitless(const std::string& key, const std::string& reason)
{
    std::lock_guard lock(g_mutex);
    CRecord& record = g_records[key];
    // The count stops at 30.
    record.nFruitless = std::min(record.nFruitless + 1, 30);
    record.csReason = reason;
    std::uint64_t wait = g_policy.dwFirstWaitMs;
    // Example with first wait 1000 ms and longest 60000 ms: counts 1, 2, 3 wait 1000, 2000, 4000
    // ms, and count 7 reaches 64000, cut to 60000. The loop stops doubling once the longest is
    // reached, so the wait cannot overflow.
    for (int i = 1; i < record.nFruitless && wait < g_policy.dwLongestWaitMs; ++i)
        wait *= 2;
    wait = std::min<std::uint64_t>(wait, g_policy.dwLongestWaitMs);
    record.notBefore = Clock::now() + std::chrono::milliseconds(wait);
    return record.nFruitless;
}

std::uint64_t CPeerSourceRounds::MillisecondsLeft(const std::string& key)
{
    std::lock_guard lock(g_mutex);
    const auto found = g_records.find(key);
    if (found == g_records.end())
        return 0;
    const Clock::time_point now = Clock::now();
    if (found->second.notBefore <= now)
        return 0;
    // The +1 makes up for the truncating cast, so a caller who waits this long lands past
    // notBefore, and a pending record never reports 0.
    return static_cast<std::uint64_t>(
               std::chrono::duration_cast<std::chrono::milliseconds>(found->second.notBefore - now).count()) + 1;
}

bool CPeerSourceRounds::GivenUp(const std::string& key)
{
    std::lock_guard lock(g_mutex);
    const auto found = g_records.find(key);
    // A key without a record is never given up; the current policy's limit applies to counts made
    // under an earlier one.
    return found != g_records.end() && found->second.nFruitless >= g_policy.nGiveUpAfter;
}

std::string CPeerSourceRounds::Reason(const std::string& key)
{
    std::lock_guard lock(g_mutex);
    const auto found = g_records.find(key);
    return found == g_records.end() ? std::string() : found->second.csReason;
}

void CPeerSourceRounds::Forget(const std::string& key)
{
    std::lock_guard lock(g_mutex);
    g_records.erase(key);
}

void CPeerSourceRounds::Clear()
{
    std::lock_guard lock(g_mutex);
    g_records.clear();
}
