/*
 * Shared core of a download over several connections. Each connection hands its pieces to
 * StorePiece, which charges the transfer's rate limit, writes the piece at its offset and then
 * advances the segment's range in the plan under m_mutex. Reports are throttled to one every 250
 * ms unless forced. Stop sets the stop flag and shuts every watched socket so blocked reads end,
 * and Fail keeps the first error. Once all connections have ended, Finish closes the file and
 * either forgets the journal entry (changed or complete) or stores the final ranges.
 */
#include "engine/segmented_fetch.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/rate_limit.h"
#include "base/transfer_log.h"
#include "engine/segmented_file.h"
#include "platform/system.h"

namespace {

// Minimum gap between reports that are not forced: at most four a second.
constexpr auto REPORT_PERIOD = std::chrono::milliseconds(250);

}  // namespace

CSegmentedFetch::CSegmentedFetch(CTransferRecord record, CSegmentMap map)
    : m_record(std::move(record)), m_plan(std::move(map))
{
}

void CSegmentedFetch::Stop()
{
    // The flag is set before the lock. A Watch that locks after this sees it and returns false,
    // and a socket watched earlier is already in m_sockets and is shut below.
    m_bStop = true;
    std::lock_guard lock(m_mutex);
    for (SOCKET socket : m_sockets)
        ShutdownSocket(socket, SD_BOTH);
    m_wake.notify_all();
}

bool CSegmentedFetch::Watch(SOCKET socket)
{
    std::lock_guard lock(m_mutex);
    m_sockets.insert(socket);
    return !m_bStop;
}

void CSegmentedFetch::Unwatch(SOCKET socket)
{
    std::lock_guard lock(m_mutex);
    m_sockets.erase(socket);
}

void CSegmentedFetch::Note(const std::string& text) { AddTransferLog(m_record, text); }

void CSegmentedFetch::CountReceived(std::size_t bytes)
{
    // The pacer is given a test that turns false once Stop has been called.
    CRatePacer(m_record.nKey, ERateDirection::Down).Moved(bytes, [this] { return !m_bStop; });
}

void CSegmentedFetch::Report(bool now)
{
    CLiveSegments live;
    {
        std::lock_guard lock(m_mutex);
        const auto time = std::chrono::steady_clock::now();
        // Without now, nothing is reported before the due time. The map is copied under the lock
        // and sent after it is released.
        if (!now && time < m_reportDue)
            return;
        m_reportDue = time + REPORT_PERIOD;
        live.nConnections = m_nOpen;
        live.map = m_plan.Map();
    }
    // The journal stores the ranges only while the file has not changed at its source.
    ReportSegments(m_record, live, !m_bChanged, m_saveMutex);
}

const CSegment* CSegmentedFetch::CatchUp(std::uint64_t segment, std::uint64_t streamAt)
{
    const CSegment* range = m_plan.Find(segment);
    // Only moves forward, counting bytes already in the file: qwNext 1000 with streamAt 1400
    // advances by 400, while streamAt 900 changes nothing.
    if (range && range->qwNext < streamAt)
        m_plan.Advance(segment, streamAt - range->qwNext);
    return m_plan.Find(segment);
}

bool CSegmentedFetch::StorePiece(std::uint64_t segment, const char* data, std::size_t length, std::uint64_t next,
                                 std::string& error)
{
    CountReceived(length);
    if (!platform::WriteAllAt(m_fd, data, length, next)) {
        error = "Cannot write the file " + m_record.csDownloadTo + m_record.csFileName + ": " + std::strerror(errno);
        return false;
    }
    {
        std::lock_guard lock(m_mutex);
        // The range advances only after the write succeeded, so a stored map never counts bytes
        // missing from the file.
        m_plan.Advance(segment, length);
    }
    Report(false);
    return true;
}

CSegment CSegmentedFetch::CaughtUp(std::uint64_t segment, std::uint64_t streamAt)
{
    std::lock_guard lock(m_mutex);
    return *CatchUp(segment, streamAt);
}

CSegmentedFetch::EFetchEnd CSegmentedFetch::Finish(std::uint64_t& bytes)
{
    ::close(m_fd);
    m_fd = -1;
    // No lock: every connection has ended, so nothing else changes the plan now.
    const CSegmentMap end = m_plan.Map();
    bytes = end.Done();
    if (m_bChanged || end.Finished()) {
        if (const auto journal = SegmentJournal())
            journal->Forget(m_record.nKey);
        // A changed file wins over a complete one.
        return m_bChanged ? EFetchEnd::Changed : EFetchEnd::Complete;
    }
    // Forced, so the last ranges are stored for a later resume.
    Report(true);
    return EFetchEnd::Unfinished;
}

void CSegmentedFetch::Fail(const std::string& error, const std::string& others)
{
    Note(error + ": its range goes to the " + others + " still running");
    std::lock_guard lock(m_mutex);
    // Later failures are only logged; the first one is what the download ends with.
    if (m_csError.empty())
        m_csError = error;
}

void CSegmentedFetch::Finish(CRangeFetchOutcome& outcome, const std::string& endedEarly)
{
    switch (Finish(outcome.qwBytes)) {
    case EFetchEnd::Changed:
        outcome.bChanged = true;
        outcome.csError = "The file changed on the server while its ranges were fetched";
        break;
    case EFetchEnd::Complete:
        outcome.bComplete = true;
        break;
    case EFetchEnd::Unfinished:
        // A stop by the user is no error. Otherwise the first connection error is used, or
        // endedEarly when none came.
        outcome.bStopped = m_bStop;
        if (!m_bStop)
            outcome.csError = m_csError.empty() ? endedEarly : m_csError;
        break;
    }
}
