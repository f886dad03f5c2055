/*
 * Runs one peer download from several sources at once, and decides when that applies. Run makes
 * the file at its full size and calls Round, which starts a thread for each chosen source except
 * the first; the first is served on the calling thread with the connection and answer it already
 * has. Each Serve loop claims a segment from m_plan, asks its source for exactly that range with
 * Ask, and writes the body with Pump. Pump advances the plan, the source's written list and the
 * background hasher under m_mutex. Finish records why a source stopped; once the plan is finished,
 * CheckAndMend checks the SHA-1 and refetches one source's ranges at a time through further
 * Rounds.
 */
#include "http/peer_swarm.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/host_address.h"
#include "base/local_name.h"
#include "base/transfer_codes.h"
#include "engine/segmented_file.h"
#include "http/http_body.h"
#include "http/peer_source_rounds.h"
#include "platform/system.h"
#include "http/segmented_download.h"
#include "net/data_pump.h"
#include "net/messages.h"
#include "platform/system.h"

namespace {

constexpr std::size_t READ_SIZE = 256 * 1024;   // at most half a split's piece: a read never crosses a split
static_assert(READ_SIZE <= SEGMENT_MIN_PIECE);

// Trims trailing CR and LF from connection error texts, so each message built from them stays on
// one line.
std::string WithoutLineEnd(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// Takes a half-open [first, end) range and prints HTTP's inclusive form: first 1000, end 2000
// gives "bytes 1000-1999". end must be above first, or end - 1 wraps.
std::string RangeText(std::uint64_t first, std::uint64_t end)
{
    return "bytes " + std::to_string(first) + "-" + std::to_string(end - 1);
}

// Host and port of "host:port" (a peer's address as its hit gave it).
std::pair<std::string, int> HostAndPort(const std::string& address)
{
    const std::size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return {address, 0};
    return {address.substr(0, colon), std::atoi(address.c_str() + colon + 1)};
}

}  // namespace

// A missing journal, key, SHA-1 or stored map gives nullopt and leaves the journal as it is.
std::optional<CSegmentMap> StoredPeerMap(const CTransferRecord& job, std::uint64_t localFileSize)
{
    const auto journal = SegmentJournal();
    const std::string sha1 = Sha1OfExBlock(job.csExBlock);
    CSegmentMap map;
    if (!journal || job.nKey <= 0 || sha1.empty() || !journal->Load(job.nKey, map))
        return std::nullopt;
    // A map that is inconsistent, was stored for another SHA-1 or file size, or does not match the
    // file now on disk is erased from the journal, so it is never loaded again.
    if (!map.IsConsistent() || map.csValidator != sha1 || map.qwFileSize != job.qwFileSize ||
        localFileSize != map.qwFileSize) {
        journal->Forget(job.nKey);
        return std::nullopt;
    }
    return map;
}

bool PeerSwarmApplies(const CTransferRecord& job, std::size_t others, bool storedMap)
{
    // Every condition must hold; storedMap alone also qualifies a download whose connected source
    // has no others.
    return (others > 0 || storedMap) && ConnectionsPerDownload() >= 2 && SegmentJournal() && job.nKey > 0 &&
           job.qwFileSize >= SEGMENT_MIN_FILE_SIZE && job.m_qwSizeLimit == 0 && !Sha1OfExBlock(job.csExBlock).empty();
}

std::string WithRangeBetween(const std::string& request, std::uint64_t first, std::uint64_t last)
{
    // WithRangeFrom first yields an open "Range: bytes=first-" line; the upper bound goes right
    // after its dash. For first 1000 and last 1999 the line becomes "bytes=1000-1999". If that
    // line is not found (a request without a header end), the text comes back from WithRangeFrom
    // without a bound.
    std::string text = WithRangeFrom(request, first);
    const std::string from = "\r\nRange: bytes=" + std::to_string(first) + "-";
    const std::size_t at = text.find(from);
    if (at != std::string::npos)
        text.insert(at + from.size(), std::to_string(last));
    return text;
}

CPeerSwarm::CPeerSwarm(CTransferRecord record, std::vector<CTransferRecord> sources, std::string request, CSegmentMap map)
    : CSegmentedFetch(std::move(record), std::move(map))
{
    // Source 0 keeps the request its connection was already opened with. Each other source gets a
    // fresh request built from its own file index and name, with a Host header rebuilt from its
    // address; its offset 0 is replaced by an exact range in Ask.
    for (std::size_t i = 0; i < sources.size(); ++i) {
        CSource source;
        source.record = std::move(sources[i]);
        if (i == 0) {
            source.csRequest = request;
        } else {
            const auto [host, port] = HostAndPort(source.record.csAddress);
            source.csRequest = PeerRequestText(static_cast<std::uint32_t>(source.record.dwFileIndex),
                                               source.record.csFileName, JoinHostPort(host, std::to_string(port)), 0);
        }
        m_sources.push_back(std::move(source));
    }
}

bool CPeerSwarm::Connect(CCommandConnection& connection, const CSource& source, std::string& error)
{
    const auto [host, port] = HostAndPort(source.record.csAddress);
    SOCKET socket = INVALID_SOCKET;
    // Lets a connect in progress notice a stop of the whole swarm.
    connection.m_stopRequested = [this] { return m_bStop.load(); };
    if (!connection.Connect1(host, port, socket, PEER_SWARM_CONNECT_TIMEOUT_MS, false)) {
        error = "cannot connect: " + WithoutLineEnd(connection.m_csError);
        return false;
    }
    // The socket is stored only after a successful connect.
    connection.m_socket = socket;
    return true;
}

bool CPeerSwarm::Ask(CCommandConnection& connection, const CSource& source, const CSegment& range,
                     CHttpResponse& answer, bool& busy, std::string& error)
{
    // Asks for exactly the segment's remaining bytes, qwNext up to qwEnd - 1 inclusive.
    const std::string text = WithRangeBetween(source.csRequest, range.qwNext, range.qwEnd - 1);
    std::size_t length = text.size();
    if (!connection.SendAndWait(connection.m_socket, text.data(), length)) {
        error = "asking for " + RangeText(range.qwNext, range.qwEnd) + " failed: " + WithoutLineEnd(connection.m_csError);
        return false;
    }
    std::string header;
    if (!connection.ReadString(connection.m_socket, header, "\r\n\r\n", PEER_RANGE_HEADER_TIMEOUT_MS)) {
        error = "no answer to the request for " + RangeText(range.qwNext, range.qwEnd) + ": " +
                WithoutLineEnd(connection.m_csError);
        return false;
    }
    answer = CHttpResponse();
    // When the header cannot be parsed, answer stays empty, so the caller sees no Retry-After.
    if (!ParseResponseHeader(header, answer, error))
        return false;
    const std::uint64_t size = m_plan.Map().qwFileSize;   // never changes
    // A 503 sets busy, so Finish files the source as busy instead of fruitless.
    if (answer.nStatus == 503) {
        busy = true;
        error = "the peer is busy: " + answer.csStatusLine;
        return false;
    }
    if (answer.nStatus != 206) {
        error = "the peer answered " + answer.csStatusLine + " to a request for " + RangeText(range.qwNext, range.qwEnd);
        return false;
    }
    // The answer must start at qwNext, stay inside the file, agree with the known total and carry
    // a Content-Length equal to its range. It may end before or after the segment's end; Pump
    // stops at the segment's end either way.
    if (!answer.qwRangeFirst || !answer.qwRangeLast || *answer.qwRangeFirst != range.qwNext ||
        *answer.qwRangeLast < *answer.qwRangeFirst || *answer.qwRangeLast >= size ||
        (answer.qwRangeTotal && *answer.qwRangeTotal != size) || !answer.qwContentLength ||
        *answer.qwContentLength != *answer.qwRangeLast + 1 - *answer.qwRangeFirst) {
        error = "the peer answered " + RangeText(range.qwNext, range.qwEnd) + " with another range (" +
                WithoutLineEnd(header.substr(0, header.find("\r\n\r\n"))) + ")";
        // The header is quoted in the error, so its line ends become spaces to keep the error on
        // one line.
        std::replace(error.begin(), error.end(), '\r', ' ');
        std::replace(error.begin(), error.end(), '\n', ' ');
        return false;
    }
    return true;
}

bool CPeerSwarm::Pump(std::size_t index, CCommandConnection& connection, std::uint64_t segment, std::uint64_t at,
                      std::uint64_t length, std::uint64_t& bodyLeft, std::string& error)
{
    // The reader yields at most length body bytes from this connection.
    CHttpBodyReader reader(connection, connection.m_socket, EHttpBodyKind::Length, length, DataReadTimeOut());
    std::vector<char> buffer(READ_SIZE);
    std::uint64_t streamAt = at;
    bodyLeft = length;
    while (bodyLeft > 0) {
        // Each pass takes the segment's state afresh, as another source may have split it
        // meanwhile; the read is then sized to what is still left of it.
        const CSegment range = CaughtUp(segment, streamAt);
        const std::uint64_t next = range.qwNext;
        const std::uint64_t left = range.Left();
        // The segment ended before the body did; bodyLeft stays above zero and Serve drops the
        // connection.
        if (left == 0)
            return true;
        if (m_bStop)
            return false;
        const long n = reader.Read(buffer.data(), static_cast<std::size_t>(std::min({left, bodyLeft, std::uint64_t{READ_SIZE}})));
        if (n <= 0) {
            error = n == 0 ? "the peer closed the connection before the end of its range" : reader.Error();
            return false;
        }
        const auto count = static_cast<std::uint64_t>(n);
        CountReceived(static_cast<std::size_t>(n));
        // Writes at the absolute offset next, so threads writing different segments need no shared
        // file position.
        if (!platform::WriteAllAt(m_fd, buffer.data(), static_cast<std::size_t>(n), next)) {
            {
                std::lock_guard lock(m_mutex);
                // A local write failure stops every source, not only this one; Run reports it
                // through m_csLocalError.
                m_bLocalError = true;
                m_csLocalError = "Cannot write the file " + m_record.csDownloadTo + m_record.csFileName + ": " +
                                 std::strerror(errno);
            }
            Stop();
            return false;
        }
        streamAt += count;
        bodyLeft -= count;
        std::uint64_t whole = 0;   // the file up to its first missing byte
        {
            std::lock_guard lock(m_mutex);
            m_plan.Advance(segment, count);
            // Taken under the lock together with the advance, so the hasher is never told of bytes
            // past a gap.
            whole = FirstMissingByte(m_plan.Map());
            auto& written = m_sources[index].written;
            // Contiguous writes extend the last interval: (0, 1000) followed by 500 bytes at 1000
            // becomes (0, 1500). Otherwise a new interval starts. CheckAndMend refetches these
            // intervals.
            if (!written.empty() && written.back().second == next)
                written.back().second = next + count;
            else
                written.emplace_back(next, next + count);
            m_sources[index].qwReceived += count;
        }
        // Hashed outside the lock, as hashing reads the file.
        if (m_pHasher)
            m_pHasher->Advance(whole);
        Report(false);
    }
    return true;
}

void CPeerSwarm::Serve(std::size_t index, CCommandConnection* first, const CHttpResponse* response,
                       std::optional<std::uint64_t> answered)
{
    const CSource& source = m_sources[index];
    CCommandConnection own;
    // Only the calling thread of the first source gets a connection passed in; every other thread
    // connects on its own.
    CCommandConnection* connection = first ? first : &own;
    bool connected = first != nullptr;
    std::uint64_t before = 0;
    std::uint64_t segment = answered.value_or(0);
    // When answered is set, TakeAnswered already took that segment for this thread, and response
    // carries the answer to it.
    bool holding = answered.has_value();   // segment is this connection's
    if (!holding)
        response = nullptr;
    {
        std::lock_guard lock(m_mutex);
        // Bytes received before this call, so Finish can tell what this round brought.
        before = m_sources[index].qwReceived;
        ++m_nOpen;
    }
    // The given connection is used only while its answer is held and Watch accepts its socket;
    // otherwise it is closed and the thread connects on its own.
    if (connected && (!response || !Watch(connection->m_socket))) {
        Unwatch(connection->m_socket);
        connection->Disconnect(false);
        connected = false;
    }
    if (!connected)
        connection = &own;   // every further connection is this thread's own
    std::string error;
    bool busy = false;
    std::optional<std::uint64_t> retryAfter;
    while (!m_bStop) {
        CSegment range;
        {
            std::lock_guard lock(m_mutex);
            if (!holding) {
                // No segment left to claim ends the thread normally, with error empty, so Finish
                // records nothing.
                const auto claimed = m_plan.Claim();
                if (!claimed)
                    break;
                segment = *claimed;
                holding = true;
            }
            range = *m_plan.Find(segment);
            // A segment already finished, or split down to nothing, is released and another one is
            // claimed.
            if (range.Left() == 0) {
                m_plan.Release(segment);
                holding = false;
                continue;
            }
        }
        CHttpResponse answer;
        // The first pass with a given connection reads the answer already received, without
        // sending a request.
        if (response) {
            answer = *response;
            response = nullptr;
        } else {
            if (!connected) {
                if (!Connect(own, source, error))
                    break;
                connected = true;
                if (!Watch(own.m_socket))
                    break;
            }
            if (!Ask(*connection, source, range, answer, busy, error)) {
                retryAfter = answer.qwRetryAfterSeconds;
                break;
            }
        }
        // Only a 206 gives a starting offset; any other status here starts at 0.
        const std::uint64_t at = answer.nStatus == 206 ? answer.qwRangeFirst.value_or(0) : 0;
        std::uint64_t bodyLeft = 0;
        if (!Pump(index, *connection, segment, at, answer.qwContentLength.value_or(0), bodyLeft, error))
            break;
        // Unread body bytes would sit in the connection ahead of the next answer's header.
        if (bodyLeft > 0) {
            // The range ended (split for another source) before the answer: the rest of
            // it is not waited for, and the next range comes on a connection of its own.
            Unwatch(connection->m_socket);
            connection->Disconnect(false);
            connected = false;
            connection = &own;
        }
    }
    {
        std::lock_guard lock(m_mutex);
        // A segment still held after a failure or stop is released and handed back to the plan, so
        // other sources can fetch the rest of it.
        if (holding) {
            m_plan.Release(segment);
            m_plan.Rejoin(segment);
        }
        --m_nOpen;
    }
    if (connected) {
        Unwatch(connection->m_socket);
        connection->Disconnect(false);
    }
    Finish(index, before, error, busy, retryAfter);
}

void CPeerSwarm::Finish(std::size_t index, std::uint64_t before, const std::string& error, bool busy,
                        std::optional<std::uint64_t> retryAfter)
{
    // Nothing is recorded after a stop, or when the source only ran out of ranges.
    if (m_bStop || error.empty())
        return;
    const CTransferRecord& source = m_sources[index].record;
    std::uint64_t brought = 0;
    {
        std::lock_guard lock(m_mutex);
        // A gone source is skipped by later Rounds and by the others check in CheckAndMend.
        m_sources[index].bGone = true;
        brought = m_sources[index].qwReceived - before;
        // Source 0's error, busy state and Retry-After become the download's outcome. Another
        // source's error is kept only when none is set, for the case where every source fails.
        if (index == 0) {
            m_csError = error;
            m_bFirstBusy = busy;
            m_qwFirstRetryAfter = retryAfter;
        } else if (m_csError.empty()) {
            m_csError = error;
        }
    }
    Note("The source " + source.csAddress + ": " + error + ": its ranges go to the other sources");
    if (index == 0)
        return;   // the worker keeps the first source's rounds
    // Only bytes of this Serve call count: with a policy of 64 KiB, a source that brought 10000
    // bytes and then failed counts as fruitless, even if an earlier round brought more.
    if (busy)
        CBusySources::MarkBusy(source.csAddress, retryAfter);
    else if (brought < CPeerSourceRounds::Policy().qwFruitfulBytes)
        CPeerSourceRounds::Fruitless(PeerRoundKey(source), error);
}

// The returned segment is identified by its qwFirst, the same value Claim hands out.
std::optional<std::uint64_t> CPeerSwarm::TakeAnswered(const CHttpResponse& response)
{
    // The answer the worker accepted continues the range that starts where it does.
    const std::uint64_t at = response.nStatus == 206 ? response.qwRangeFirst.value_or(0) : 0;
    // An answer for a copy of another size matches no segment.
    const bool sameSize = !response.qwRangeTotal || *response.qwRangeTotal == m_plan.Map().qwFileSize;
    std::lock_guard lock(m_mutex);
    // Picks the segment whose next byte is where the answer starts; for example, a fresh map's
    // segment at 0 for a 206 from byte 0 or a 200. Take can fail when the segment is already held.
    for (const CSegment& range : m_plan.Map().segments)
        if (sameSize && range.qwNext == at && range.Left() > 0 && m_plan.Take(range.qwFirst))
            return range.qwFirst;
    return std::nullopt;
}

void CPeerSwarm::Round(std::optional<std::size_t> excluded, CCommandConnection* first, const CHttpResponse* response)
{
    // At most ConnectionsPerDownload sources serve at once, taken in index order among those
    // neither excluded nor gone: with 5 sources, 3 connections and source 1 gone, sources 0, 2 and
    // 3 serve.
    const int connections = std::max(1, ConnectionsPerDownload());
    std::vector<std::size_t> serving;
    {
        std::lock_guard lock(m_mutex);
        for (std::size_t i = 0; i < m_sources.size() && static_cast<int>(serving.size()) < connections; ++i)
            if (i != excluded && !m_sources[i].bGone)
                serving.push_back(i);
    }
    // A connection passed in whose source is not serving is closed right away.
    if (first && (serving.empty() || serving.front() != 0))
        first->Disconnect(false);
    const bool firstServes = first && !serving.empty() && serving.front() == 0;
    // Taken before the other sources' threads claim ranges, so that none of them takes the
    // range this connection's answer already carries.
    const std::optional<std::uint64_t> answered = firstServes && response ? TakeAnswered(*response) : std::nullopt;
    std::vector<std::thread> threads;
    for (std::size_t i : serving)
        if (i != 0 || !first)
            threads.emplace_back([this, i] { Serve(i, nullptr, nullptr, std::nullopt); });
    if (firstServes)
        Serve(0, first, response, answered);
    for (std::thread& thread : threads)
        thread.join();
}

// Builds a map where every byte outside the given ranges counts as done and each given range is to
// fetch again. Size 1000 with ranges (600, 800) and (100, 300) gives done [0, 100), fetch [100,
// 300), done [300, 600), fetch [600, 800), done [800, 1000).
CSegmentMap CPeerSwarm::MapToFetch(std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges) const
{
    std::sort(ranges.begin(), ranges.end());
    CSegmentMap map;
    map.qwFileSize = m_plan.Map().qwFileSize;
    map.csValidator = m_plan.Map().csValidator;
    std::uint64_t at = 0;
    for (const auto& [first, end] : ranges) {
        // Sorted ranges that overlap are clipped to start where the previous one ended; a range
        // left empty is skipped.
        const std::uint64_t from = std::max(first, at);
        if (end <= from)
            continue;
        if (from > at)
            map.segments.push_back({at, from, from});
        if (!map.segments.empty() && map.segments.back().qwNext == from && map.segments.back().Left() > 0)
            map.segments.back().qwEnd = end;   // touches the range before: one range
        else
            map.segments.push_back({from, from, end});
        at = end;
    }
    if (at < map.qwFileSize)
        map.segments.push_back({at, map.qwFileSize, map.qwFileSize});
    return map;
}

std::string CPeerSwarm::CheckAndMend(const std::string& expected)
{
    const std::string path = m_record.csDownloadTo + m_record.csFileName;
    std::string error;
    // The background hash is used when it covered the whole file; otherwise the file is read once
    // more.
    std::string actual = m_pHasher ? m_pHasher->Finish(m_plan.Map().qwFileSize) : std::string();
    m_pHasher.reset();
    if (actual.empty())
        actual = FileSha1Base32(path, error);
    // An empty result means hashing failed; it is returned as is, as is a match.
    if (actual.empty() || actual == expected)
        return actual;
    Note("The file's SHA-1 is " + actual + ", not " + expected +
         ": the ranges of each source are fetched again from the other sources");
    for (std::size_t i = 0; i < m_sources.size(); ++i) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
        bool others = false;
        {
            std::lock_guard lock(m_mutex);
            for (std::size_t j = 0; j < m_sources.size(); ++j)
                others = others || (j != i && !m_sources[j].bGone);
            // A source is tested only while another source is left to refetch its bytes and it
            // wrote something.
            if (!others || m_sources[i].written.empty())
                continue;
            // The source's intervals move into the new plan, so the refetched bytes are recorded
            // under the sources that write them now.
            ranges = std::move(m_sources[i].written);
            m_sources[i].written.clear();
            m_plan = CSegmentPlan(MapToFetch(ranges));
        }
        const CTransferRecord& suspect = m_sources[i].record;
        Note("Fetching the " + std::to_string(m_plan.Map().qwFileSize - m_plan.Map().Done()) + " bytes that " +
             suspect.csAddress + " sent again from the other sources");
        Report(true);
        // Source i is excluded, so its bytes come only from the others.
        Round(i, nullptr, nullptr);
        // A refetch that did not finish ends the check with an empty SHA-1.
        if (m_bStop || m_bLocalError || !m_plan.Map().Finished())
            return {};
        actual = FileSha1Base32(path, error);
        // The file matches once source i's bytes are replaced, so source i is the one dropped.
        if (actual == expected) {
            {
                std::lock_guard lock(m_mutex);
                m_sources[i].bGone = true;
                m_sources[i].bDropped = true;
            }
            Note("The source " + suspect.csAddress + " sent bytes that differ from the other sources': it is dropped");
            // Left alone for this file like a source that refused it.
            CBusySources::MarkBusy(RefusedSourceKey(suspect), PEER_BUSY_LIMIT_SECONDS);
            return actual;
        }
    }
    // No single source explained the mismatch: the last computed SHA-1 is returned.
    return actual;
}

void CPeerSwarm::Run(CCommandConnection& first, const CHttpResponse& response, CPeerBodyOutcome& outcome)
{
    const platform::ThreadId worker = m_record.m_dwWorkerThreadId;
    // Tells the worker which socket carries the data.
    platform::PostThreadMessage(worker, WM_DATA_SOCKET, static_cast<platform::WPARAM>(m_record.m_nSocketKey), 0);
    m_record.nTransfersState = TRANSFER_STATE_RUNNING;
    if (platform::IsWindow(first.m_pMainWnd))
        NotifyUi(first.m_pMainWnd, WM_NOTIFY_DATA_START, reinterpret_cast<platform::WPARAM>(&m_record), 0);
    const std::string path = m_record.csDownloadTo + m_record.csFileName;
    auto localFailure = [&](const std::string& text) {
        outcome.csError = text;
        outcome.bLocalError = true;
        Note("ERROR: " + text);
        platform::PostThreadMessage(worker, WM_TRANSFER_ERROR, 0, 0);
    };
    const CSegmentMap start = m_plan.Map();
    // A name that LocalFileName would change is refused, so the file stays inside csDownloadTo.
    if (m_record.csFileName.empty() || LocalFileName(m_record.csFileName) != m_record.csFileName) {
        first.Disconnect(false);
        localFailure("Refused to write outside the download folder: " + m_record.csFileName);
        return;
    }
    if (const int failed = MakeSegmentedFile(m_record, start, m_saveMutex, m_fd); failed != 0) {
        first.Disconnect(false);
        localFailure("Cannot make the file " + path + " at its size of " + std::to_string(start.qwFileSize) +
                     " bytes: " + std::strerror(failed));
        return;
    }
    Note("Fetching " + std::to_string(start.qwFileSize - start.Done()) + " bytes from up to " +
         std::to_string(std::min<std::size_t>(m_sources.size(), std::max(1, ConnectionsPerDownload()))) +
         " of " + std::to_string(m_sources.size()) + " sources at once");
    Report(true);
    // Hashing starts with the part already whole from a stored map; Pump moves it on from there.
    m_pHasher = std::make_unique<CBackgroundSha1>(path);
    m_pHasher->Advance(FirstMissingByte(start));
    Round(std::nullopt, &first, &response);
    // The hasher only covers the file up to its first gap, so an unfinished download gives it up.
    if (!m_plan.Map().Finished())
        m_pHasher.reset();
    if (!m_bStop && !m_bLocalError && m_plan.Map().Finished())
        outcome.csSha1 = CheckAndMend(Sha1OfExBlock(m_record.csExBlock));
    ::close(m_fd);
    m_fd = -1;

    const CSegmentMap end = m_plan.Map();
    const auto journal = SegmentJournal();
    outcome.qwBytes = end.Done();
    // Only source 0's bytes are reported as received, matching what the outcome says of the first
    // source.
    outcome.qwReceived = m_sources[0].qwReceived;
    outcome.bComplete = end.Finished() && !m_bStop && !m_bLocalError;
    if (outcome.bComplete) {
        // Checked already: a file that does not match goes aside and starts again.
        if (journal)
            journal->Forget(m_record.nKey);
    } else {
        Report(true);
    }
    // A local failure is reported first; otherwise the error of source 0, or of another source, or
    // a generic text.
    if (m_bLocalError) {
        localFailure(m_csLocalError);
    } else if (!outcome.bComplete && !m_bStop) {
        outcome.csError = m_csError.empty() ? "Every source stopped before the file was complete" : m_csError;
        outcome.bBusy = m_bFirstBusy;
        outcome.qwRetryAfterSeconds = m_qwFirstRetryAfter;
    }
    // The final count lets a stopped download go on later from what is done.
    platform::PostThreadMessage(worker, WM_TRANSFER_PROGRESS, static_cast<platform::WPARAM>(outcome.qwBytes), 0);
    WithdrawSegments(m_record.nKey);
}
