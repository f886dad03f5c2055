/*
 * Implements the checks on segment maps and their text form, plus three pieces of process-wide
 * state: the connections-per-download setting, the installed journal, and the live maps the
 * Transfers panel reads. Each piece of state has its own mutex or atomic. The getters return
 * copies (a shared_ptr or a CLiveSegments), so callers keep them after a later install, publish or
 * withdraw.
 */
#include "base/segment_map.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <mutex>

namespace {

std::atomic<int> g_connections{DEFAULT_CONNECTIONS_PER_DOWNLOAD};
std::atomic<bool> g_connectionsForThisRun{false};

std::mutex g_journalMutex;
std::shared_ptr<CSegmentJournal> g_journal;

std::mutex g_liveMutex;
std::map<std::int64_t, CLiveSegments> g_live;

bool ParseNumber(const char*& p, const char* end, std::uint64_t& value)
{
    const auto [next, error] = std::from_chars(p, end, value);
    // from_chars takes no sign and skips no blanks, so "-1" or " 1" fails here.
    if (error != std::errc() || next == p)
        return false;
    p = next;
    return true;
}

}  // namespace

std::uint64_t CSegmentMap::Done() const
{
    std::uint64_t done = 0;
    for (const CSegment& segment : segments)
        done += segment.qwNext - segment.qwFirst;
    return done;
}

bool CSegmentMap::IsConsistent() const
{
    std::uint64_t at = 0;
    for (const CSegment& segment : segments) {
        // Each segment must start where the last one ended, with first <= next <= end and a
        // nonempty range; with qwFileSize 1000, "0-300-500,500-500-1000" passes.
        if (segment.qwFirst != at || segment.qwNext < segment.qwFirst || segment.qwEnd < segment.qwNext ||
            segment.qwEnd <= segment.qwFirst)
            return false;
        at = segment.qwEnd;
    }
    return !segments.empty() && at == qwFileSize;
}

std::string FormatSegments(const std::vector<CSegment>& segments)
{
    std::string text;
    for (const CSegment& segment : segments) {
        if (!text.empty())
            text += ',';
        // The segments {0,300,500} and {500,500,1000} give "0-300-500,500-500-1000", which
        // ParseSegments reads back.
        text += std::to_string(segment.qwFirst) + '-' + std::to_string(segment.qwNext) + '-' +
                std::to_string(segment.qwEnd);
    }
    return text;
}

bool ParseSegments(const std::string& text, std::vector<CSegment>& segments)
{
    segments.clear();
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        CSegment segment;
        if (!ParseNumber(p, end, segment.qwFirst) || p == end || *p++ != '-' ||
            !ParseNumber(p, end, segment.qwNext) || p == end || *p++ != '-' || !ParseNumber(p, end, segment.qwEnd))
            return false;
        segments.push_back(segment);
        if (p < end && *p++ != ',')
            return false;
    }
    // Empty text yields no segments and so false.
    return !segments.empty();
}

void SetConnectionsPerDownload(int connections, bool forThisRun)
{
    // Once a value for the run has been set, later stored settings are ignored; another value for
    // the run still replaces it.
    if (g_connectionsForThisRun && !forThisRun)
        return;
    g_connectionsForThisRun = forThisRun;
    // Out-of-range counts are clamped, so 0 becomes 1 and 20 becomes 16.
    g_connections = std::clamp(connections, 1, MAX_CONNECTIONS_PER_DOWNLOAD);
}

int ConnectionsPerDownload() { return g_connections; }

CSegmentJournal::~CSegmentJournal() = default;

void InstallSegmentJournal(std::shared_ptr<CSegmentJournal> journal)
{
    std::lock_guard lock(g_journalMutex);
    g_journal = std::move(journal);
}

std::shared_ptr<CSegmentJournal> SegmentJournal()
{
    std::lock_guard lock(g_journalMutex);
    return g_journal;
}

void PublishSegments(std::int64_t key, const CLiveSegments& live)
{
    std::lock_guard lock(g_liveMutex);
    g_live[key] = live;
}

void WithdrawSegments(std::int64_t key)
{
    std::lock_guard lock(g_liveMutex);
    g_live.erase(key);
}

std::optional<CLiveSegments> LiveSegments(std::int64_t key)
{
    std::lock_guard lock(g_liveMutex);
    const auto found = g_live.find(key);
    if (found == g_live.end())
        return std::nullopt;
    return found->second;
}
