/*
 * Downloads one remote file over several SFTP sessions at once, each fetching ranges claimed from
 * a shared segment plan into one local file. Run makes the file, starts one thread per further
 * session, serves on the worker's own session and then waits, calling tick, until every server has
 * ended. Serve claims ranges in a loop; further threads open their own session on their first
 * claim, and Fetch streams each range while moving the plan forward. m_mutex guards the plan and
 * the counters m_nServing and m_nOpen, and m_wake wakes waiters when a range is given back or a
 * server ends.
 */
#include "sftp/sftp_segments.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/segmented_file.h"
#include "net/messages.h"
#include "platform/thread.h"

namespace {

// The end is exclusive, the text inclusive: qwNext 100, qwEnd 200 gives bytes 100-199.
std::string RangeText(const CSegment& range)
{
    return "bytes " + std::to_string(range.qwNext) + "-" + std::to_string(range.qwEnd - 1);
}

// How long the waiting loops sleep between checks of the plan and calls to tick.
constexpr auto TICK_PERIOD = std::chrono::milliseconds(100);

}  // namespace

// Size and modification time in one string; a further session compares it with the plan's
// validator to see whether the file changed.
std::string SftpValidator(std::uint64_t size, std::int64_t modified)
{
    return std::to_string(size) + " " + std::to_string(modified);
}

// A count of 0 or below becomes 1 session.
CSftpSegmentedDownload::CSftpSegmentedDownload(CTransferRecord record, CSftpSegmentSource source, CSegmentMap map,
                                               int connections, CSftpSession& first)
    : CSegmentedFetch(std::move(record), std::move(map)), m_source(std::move(source)),
      m_nConnections(std::clamp(connections, 1, MAX_CONNECTIONS_PER_DOWNLOAD)), m_first(first)
{
}

// Succeeds only when the host key equals the first session's and the file's validator still equals
// the plan's; a changed validator sets m_bChanged, which makes Serve stop the whole download.
std::unique_ptr<CSftpSession> CSftpSegmentedDownload::OpenFurther(std::string& error)
{
    auto session = std::make_unique<CSftpSession>();
    CSftpCallbacks callbacks;
    // Only the key the worker's session was opened with; nothing is asked.
    callbacks.askHostKey = [key = m_source.csHostKey](const CHostKeyQuestion& question) {
        return question.csFingerprint == key ? EHostKeyAnswer::Once : EHostKeyAnswer::Refuse;
    };
    std::string why;
    if (!session->Open(m_source.csHost, m_source.nPort, m_source.csUser, m_source.csPassword, callbacks, why,
                       m_source.paths)) {
        error = "The server refused another session: " + why;
        return nullptr;
    }
    // The fingerprint is compared again after Open, whatever the callback answered.
    if (session->HostKeyFingerprint() != m_source.csHostKey) {
        error = "Another session met the host key " + session->HostKeyFingerprint() + " (the first one: " +
                m_source.csHostKey + ")";
        return nullptr;
    }
    CSftpEntry entry;
    if (!session->Stat(m_source.csRemote, entry, why)) {
        error = "Another session: " + why;
        return nullptr;
    }
    const std::string validator = SftpValidator(entry.qwSize, entry.nModified);
    std::lock_guard lock(m_mutex);
    if (validator != m_plan.Map().csValidator) {
        m_bChanged = true;
        error = "The file changed on the server while its ranges were fetched (now " + validator + ")";
        return nullptr;
    }
    return session;
}

bool CSftpSegmentedDownload::Fetch(CSftpSession& session, std::uint64_t segment, const std::function<bool()>& tick,
                                   std::string& error)
{
    // The range's current end, which another session may have shortened, or 0 once the range is
    // gone.
    const auto until = [this, segment] {
        std::lock_guard lock(m_mutex);
        const CSegment* range = m_plan.Find(segment);
        return range ? range->qwEnd : std::uint64_t{0};
    };
    std::uint64_t streamAt = 0;   // where this session's contiguous bytes reach in the file
    {
        std::lock_guard lock(m_mutex);
        streamAt = m_plan.Find(segment)->qwNext;
    }
    // A range grown again (the half split off for another session given back) is read on.
    for (;;) {
        // A range given back may have grown again, so the loop reads on until CaughtUp leaves
        // nothing.
        const CSegment range = CaughtUp(segment, streamAt);
        if (range.Left() == 0)
            return true;
        if (m_bStop)
            return false;
        const std::uint64_t start = range.qwNext;
        std::uint64_t counted = 0;
        // done counts from start, so done minus counted is the new bytes; returning false stops
        // the pipeline.
        const auto progress = [&](std::uint64_t done) {
            CountReceived(static_cast<std::size_t>(done - counted));
            counted = done;
            {
                std::lock_guard lock(m_mutex);
                CatchUp(segment, start + done);
            }
            Report(false);
            if (tick && tick())
                Stop();
            return !m_bStop;
        };
        std::uint64_t done = 0;
        const CSftpSession::EEnd end = session.Download(m_source.csRemote, m_fd, start, progress, done, error, until);
        streamAt = start + done;
        if (end == CSftpSession::EEnd::Stopped)
            return false;
        if (end != CSftpSession::EEnd::Done)
            return false;
        // Nothing came though the range still ends past start: the server's file is shorter, and
        // looping would only ask again.
        if (done == 0 && until() > start) {
            error = "The file " + EscapedName(m_source.csRemote) + " ends at byte " + std::to_string(start) +
                    " on the server, before the " + std::to_string(m_record.qwFileSize) + " bytes it had";
            return false;
        }
    }
}

// session is the worker's, or null for a thread that opens its own on its first claim. The loop
// claims ranges until none are left, a stop, or a failed fetch.
void CSftpSegmentedDownload::Serve(CSftpSession* session, const std::function<bool()>& tick)
{
    std::unique_ptr<CSftpSession> own;
    for (;;) {
        std::uint64_t segment = 0;
        CSegment range;
        {
            std::unique_lock lock(m_mutex);
            // A thread with no session leaves once any thread failed to open one.
            if (m_bStop || (!session && m_bNoMoreSessions))
                break;
            const auto claimed = m_plan.Claim();
            if (!claimed) {
                // The worker's session stays while others run: a range one of them gives
                // back (its session refused, or failed) may find no other session left.
                if (session != &m_first || m_nServing <= 1 || m_plan.Map().Finished())
                    break;
                m_wake.wait_for(lock, TICK_PERIOD);
                lock.unlock();
                if (tick && tick())
                    Stop();
                continue;
            }
            segment = *claimed;
            range = *m_plan.Find(segment);
        }
        std::string error;
        if (!session) {
            own = OpenFurther(error);
            if (!own) {
                {
                    std::lock_guard lock(m_mutex);
                    // The claimed range goes back to the plan so an open session can take it;
                    // notify_all wakes the waiting first session.
                    m_plan.Release(segment);
                    m_plan.Rejoin(segment);
                    m_bNoMoreSessions = true;
                }
                m_wake.notify_all();
                // A changed file stops the whole download; a refused session ends only this
                // thread.
                if (m_bChanged) {
                    Note(error);
                    Stop();
                } else if (!m_bStop) {
                    Note(error + ": the download keeps the sessions it has");
                }
                break;
            }
            session = own.get();
        }
        {
            std::lock_guard lock(m_mutex);
            ++m_nOpen;
        }
        Note((own ? "Another session fetches " : "The first session fetches ") + RangeText(range));
        const bool reachedEnd = Fetch(*session, segment, tick, error);
        {
            std::lock_guard lock(m_mutex);
            --m_nOpen;
            // Released whether or not the fetch finished, so what is left of it can be claimed
            // again.
            m_plan.Release(segment);
        }
        m_wake.notify_all();
        Report(true);
        // A fetch that ended without a stop fails the download; either way this thread takes no
        // more ranges.
        if (!reachedEnd) {
            if (!m_bStop)
                Fail(error, "sessions");
            break;
        }
    }
    if (own)
        own->Close();
    {
        std::lock_guard lock(m_mutex);
        // Followed by notify_all so Run's wait and the first session's idle check see this server
        // gone.
        --m_nServing;
    }
    m_wake.notify_all();
}

void CSftpSegmentedDownload::Run(CSftpSegmentsOutcome& outcome, const std::function<bool()>& tick)
{
    const CSegmentMap start = m_plan.Map();
    const std::string path = m_record.csDownloadTo + m_record.csFileName;
    // A nonzero result is an errno value; the outcome still keeps the bytes done before.
    const int allocated = MakeSegmentedFile(m_record, start, m_saveMutex, m_fd);
    if (allocated != 0) {
        outcome.csError = "Cannot make the file " + path + " at its size of " + std::to_string(start.qwFileSize) +
                          " bytes: " + std::strerror(allocated);
        outcome.qwBytes = start.Done();
        return;
    }
    Note("Fetching " + std::to_string(start.qwFileSize - start.Done()) + " bytes over up to " +
         std::to_string(m_nConnections) + " sessions");
    Report(true);
    // Set before any thread starts, so the first session's m_nServing <= 1 check counts servers
    // still starting. Example: 4 connections start 3 threads, the worker serves as the fourth.
    m_nServing = m_nConnections;
    std::vector<std::thread> further;
    for (int i = 1; i < m_nConnections; ++i)
        further.emplace_back([this] { Serve(nullptr, {}); });
    // The worker's session stays on the worker's thread, where its log goes.
    Serve(&m_first, tick);
    {
        std::unique_lock lock(m_mutex);
        // The worker keeps calling tick while others serve, so a stop still reaches them.
        while (m_nServing > 0) {
            m_wake.wait_for(lock, TICK_PERIOD);
            lock.unlock();
            if (tick && tick())
                Stop();
            lock.lock();
        }
    }
    for (std::thread& thread : further)
        thread.join();
    Finish(outcome, "The server's sessions ended before the file was complete");
    WithdrawSegments(m_record.nKey);
}
