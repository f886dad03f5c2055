/*
 * Fetches one HTTP file over several connections at once, each asking for its own byte range from
 * a plan kept under m_mutex. Run allocates the file, lets the connection that carried the first
 * response keep the segment it started, and starts further threads that each run Serve. Each Serve
 * round claims a segment, opens a connection with OpenRange and moves the body into the file with
 * Pump: a splice on plain connections, buffered reads otherwise. NextOf tells a connection how
 * much of its segment is still its own, since a segment's end can come before the end of the body
 * that connection was sent. StoredSegmentMap and SegmentMapFor decide beforehand whether a
 * download is segmented at all and whether a stored plan resumes.
 */
#include "http/segmented_download.h"

#include "base/rate_limit.h"
#include "engine/segmented_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "base/transfer_log.h"
#include "http/http_client.h"
#include "http/http_exchange.h"
#include "net/data_pump.h"
#include "net/messages.h"
#include "net/socket_registry.h"
#include "platform/system.h"

namespace {

constexpr std::size_t READ_SIZE = 256 * 1024;   // at most half a split's piece: a read never crosses a split

static_assert(READ_SIZE <= SEGMENT_MIN_PIECE);

// Strips trailing CR and LF so that a connection's error text fits inside a one-line note.
std::string WithoutLineEnd(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// qwEnd is one past the segment's last byte, so a segment with qwNext 1000 and qwEnd 2000 prints
// "bytes 1000-1999": the part still to fetch, in Content-Range form.
std::string RangeText(const CSegment& range)
{
    return "bytes " + std::to_string(range.qwNext) + "-" + std::to_string(range.qwEnd - 1);
}

}  // namespace

// Returns the journal's map for the job only while it still matches the file on disk. It must be
// consistent, carry a validator and have a size equal to localFileSize; otherwise the row is
// forgotten so that no later run resumes from it. A job without a positive key, or a run without a
// journal, gets none.
std::optional<CSegmentMap> StoredSegmentMap(const CTransferRecord& job, std::uint64_t localFileSize)
{
    const auto journal = SegmentJournal();
    CSegmentMap map;
    if (!journal || job.nKey <= 0 || !journal->Load(job.nKey, map))
        return std::nullopt;
    // The row may have been stored before the answer's size and validator reached it; the
    // map's validator guards the resumed request, so a changed file is fetched anew.
    if (!map.IsConsistent() || map.csValidator.empty() || localFileSize != map.qwFileSize) {
        journal->Forget(job.nKey);
        return std::nullopt;
    }
    return map;
}

// Scans the segments in stored order: the first one with bytes left gives where fetching resumes,
// and a map with nothing left yields the file size.
std::uint64_t FirstMissingByte(const CSegmentMap& map)
{
    for (const CSegment& segment : map.segments)
        if (segment.Left() > 0)
            return segment.qwNext;
    return map.qwFileSize;
}

// Segments only a journaled job with no size limit, a file of at least SEGMENT_MIN_FILE_SIZE, a
// validator and a body of known length. A 200 qualifies only with two or more connections, offset
// 0 and the whole file in the body. A 206 must run to the file's last byte with a total equal to
// the size; e.g. a size of 10000000 needs "bytes offset-9999999/10000000".
std::optional<CSegmentMap> SegmentMapFor(const CTransferRecord& job, const CHttpResponse& response, std::uint64_t offset,
                                         const std::optional<CSegmentMap>& resumed, int connections)
{
    const std::uint64_t size = job.qwFileSize;
    const std::string validator = response.Validator();
    if (!SegmentJournal() || job.nKey <= 0 || job.m_qwSizeLimit != 0 || size < SEGMENT_MIN_FILE_SIZE ||
        validator.empty() || response.BodyKind() != EHttpBodyKind::Length)
        return std::nullopt;
    if (response.nStatus == 200)
        return connections >= 2 && offset == 0 && response.qwContentLength == size
                   ? std::optional(CSegmentPlan::WholeFile(size, validator, 0))
                   : std::nullopt;
    if (response.nStatus != 206 || !response.qwRangeTotal || *response.qwRangeTotal != size ||
        !response.qwRangeLast || *response.qwRangeLast + 1 != size)
        return std::nullopt;
    // Ranges a run over several connections left go on that way whatever the setting is now:
    // one connection would fetch again every byte past the first gap.
    if (resumed && resumed->csValidator == validator && resumed->qwFileSize == size &&
        FirstMissingByte(*resumed) == offset)
        return resumed;
    if (connections < 2)
        return std::nullopt;
    return CSegmentPlan::WholeFile(size, validator, offset);
}

// Both range ends are inclusive, as HTTP's Range wants. Connection: close, because Serve
// disconnects each further connection after its one range.
std::string BuildRangeRequest(const CHttpUrl& url, std::uint64_t first, std::uint64_t last)
{
    return "GET " + url.csTarget + " HTTP/1.1\r\nHost: " + url.HostHeader() + "\r\nUser-Agent: " + HttpUserAgent() +
           "\r\nAccept: */*\r\nConnection: close\r\nRange: bytes=" + std::to_string(first) + "-" +
           std::to_string(last) + "\r\n\r\n";
}

// The connection count is clamped into 1..MAX_CONNECTIONS_PER_DOWNLOAD, so 0 or a negative setting
// still gives one connection. tlsError is the first connection's TLS result, which OpenRange
// requires of the others.
CSegmentedDownload::CSegmentedDownload(CTransferRecord record, CHttpUrl source, std::uint32_t tlsError, CSegmentMap map,
                                       int connections)
    : CSegmentedFetch(std::move(record), std::move(map)), m_source(std::move(source)), m_dwTlsError(tlsError),
      m_nConnections(std::clamp(connections, 1, MAX_CONNECTIONS_PER_DOWNLOAD))
{
}

// Returns the segment's next byte and how many bytes are still this connection's. When the segment
// has nothing left but the body runs past its end, it waits on m_wake until a further range is
// proved, none is still asking, or a stop. It then looks again, since the segment may have changed
// meanwhile.
std::pair<std::uint64_t, std::uint64_t> CSegmentedDownload::NextOf(std::uint64_t segment, std::uint64_t bodyEnd,
                                                                   std::uint64_t streamAt)
{
    std::unique_lock lock(m_mutex);
    const CSegment* range = CatchUp(segment, streamAt);
    if (range->Left() == 0 && range->qwEnd < bodyEnd)
        m_wake.wait(lock, [&] { return m_bRangesProved || m_nAsking == 0 || m_bStop; });
    range = CatchUp(segment, streamAt);
    return {range->qwNext, range->Left()};
}

std::optional<bool> CSegmentedDownload::Splice(SOCKET socket, std::uint64_t segment, std::uint64_t bodyEnd,
                                               std::uint64_t& streamAt, std::string& error)
{
    const std::string path = m_record.csDownloadTo + m_record.csFileName;
    // Opens a descriptor of its own, so this lseek never moves the position another connection
    // writes at.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);   // a position of its own
    if (fd < 0)
        return std::nullopt;
    std::optional<bool> reachedEnd;
    // spliced records whether any splice has run. Only a NotSpliceable on the first try returns no
    // value, and Pump then falls back to the body reader.
    for (bool spliced = false;;) {
        const auto [next, left] = NextOf(segment, bodyEnd, streamAt);
        if (left == 0) {
            reachedEnd = true;
            break;
        }
        if (m_bStop || ::lseek(fd, static_cast<off_t>(next), SEEK_SET) < 0) {
            reachedEnd = false;
            break;
        }
        CTransferRecord counted;   // counts the bytes; reports nothing
        counted.nKey = m_record.nKey;   // the splice paces itself with the transfer's limit
        // reported is how much of counted.dwDownloaded has already reached the plan. moved passes
        // on only the difference; e.g. counts of 65536 and then 131072 advance the segment twice
        // by 65536.
        std::uint64_t reported = 0;
        // A false return ends the splice, either because the segment has nothing left or because
        // of a stop.
        auto moved = [&] {
            const std::uint64_t bytes = counted.dwDownloaded - reported;
            reported = counted.dwDownloaded;
            streamAt += bytes;
            bool more = false;
            {
                std::lock_guard lock(m_mutex);
                m_plan.Advance(segment, bytes);
                more = m_plan.Find(segment)->Left() > 0;
            }
            Report(false);
            return more && !m_bStop;
        };
        std::string failure;
        const ESpliceEnd end = SpliceToFile(SocketFd(socket), fd, left, HttpTimeOuts().bodyMs, counted, failure, moved);
        if (end == ESpliceEnd::NotSpliceable && !spliced)
            break;
        spliced = true;
        // Bytes moved after the last callback reach the plan here, so that neither the segment nor
        // streamAt lags behind the file.
        if (counted.dwDownloaded > reported)
            moved();
        // A splice stopped by the callback, or a close after all left bytes arrived, goes round
        // again: NextOf then says whether the segment ends here or holds more.
        if (end == ESpliceEnd::Stopped || (end == ESpliceEnd::Closed && counted.dwDownloaded == left))
            continue;
        if (!m_bStop) {
            if (end == ESpliceEnd::Closed)
                error = "The server closed the connection before the end of its range";
            else if (end == ESpliceEnd::TimedOut)
                error = "No data from the server for " + std::to_string((HttpTimeOuts().bodyMs + 500) / 1000) + " s";
            else if (end == ESpliceEnd::WriteFailed)
                error = "Cannot write the file " + path + ": " + failure;
            else
                error = "Reading the body failed: " + failure;
        }
        reachedEnd = false;
        break;
    }
    ::close(fd);
    return reachedEnd;
}

bool CSegmentedDownload::Pump(CHttpBodyReader& reader, SOCKET socket, std::uint64_t segment, std::uint64_t bodyEnd,
                              std::string& error)
{
    // streamAt is the position in this connection's body stream, starting at the segment's next
    // byte. NextOf compares it with the segment.
    std::uint64_t streamAt = 0;
    {
        std::lock_guard lock(m_mutex);
        streamAt = m_plan.Find(segment)->qwNext;
    }
    // A TLS body has to pass through the reader, so only plain connections try the splice.
    if (!m_source.bTls)
        if (const auto spliced = Splice(socket, segment, bodyEnd, streamAt, error))
            return *spliced;
    std::vector<char> buffer(READ_SIZE);
    for (;;) {
        const auto [next, left] = NextOf(segment, bodyEnd, streamAt);
        if (left == 0)
            return true;
        if (m_bStop)
            return false;
        // Reads at most the bytes still this segment's, and never more than READ_SIZE.
        const long n = reader.Read(buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size())));
        // A return of 0 ends the stream with error left empty; Serve then reports the range as
        // ended early if it still has bytes.
        if (n <= 0) {
            if (n < 0 && !m_bStop)
                error = reader.Error();
            return false;
        }
        streamAt += static_cast<std::uint64_t>(n);
        // The piece is written at next, taken from the plan, not at a running file position.
        if (!StorePiece(segment, buffer.data(), static_cast<std::size_t>(n), next, error))
            return false;
    }
}

CSegmentedDownload::EAnswer CSegmentedDownload::OpenRange(CCommandConnection& connection, const CSegment& range,
                                                          std::string& error)
{
    // Lets a stop interrupt connecting.
    connection.m_stopRequested = [this] { return m_bStop.load(); };
    SOCKET socket = INVALID_SOCKET;
    if (!connection.Connect1(m_source.csHost, m_source.nPort, socket, HTTP_CONNECT_TIMEOUT_MS, m_source.bTls)) {
        error = "Cannot open another connection to " + m_source.Origin() + ": " + WithoutLineEnd(connection.m_csError);
        return EAnswer::Failed;
    }
    connection.m_socket = socket;
    if (!Watch(socket))
        return EAnswer::Failed;
    // Each further connection's TLS result must equal the first one's; a different result ends it
    // as Failed.
    if (m_source.bTls && connection.m_dwLastError != m_dwTlsError) {
        error = "The certificate of another connection to " + m_source.csHost + " differs from the first one's";
        return EAnswer::Failed;
    }
    Note("Another connection asks for " + RangeText(range));
    if (!SendHttpRequest(connection, BuildRangeRequest(m_source, range.qwNext, range.qwEnd - 1), nullptr)) {
        error = "Sending a range request failed: " + WithoutLineEnd(connection.m_csError);
        return EAnswer::Failed;
    }
    CHttpAnswer answer;
    const CHttpResponse& response = answer.response;
    // 503 and 429 count as Busy, a refusal: Serve opens no more connections for threads that never
    // had one.
    if (!ReadHttpAnswer(connection, answer, true, nullptr)) {
        error = response.nStatus != 0 ? response.csStatusLine : WithoutLineEnd(connection.m_csError);
        return response.nStatus == 503 || response.nStatus == 429 ? EAnswer::Busy : EAnswer::Failed;
    }
    if (response.nStatus == 200) {
        error = "The server ignores ranges: it sent the whole file";
        return EAnswer::NoRanges;
    }
    const std::string validator = m_plan.Map().csValidator;   // never changes
    // A missing total passes this check; a total that is present must equal the planned size.
    if (response.Validator() != validator || (response.qwRangeTotal && *response.qwRangeTotal != m_plan.Map().qwFileSize)) {
        error = "The file changed on the server while its ranges were fetched (it now has validator " +
                response.Validator() + ")";
        return EAnswer::Changed;
    }
    // The range is taken only when its bounds match the request, a total is given, the body is not
    // chunked and its length equals range.Left(). E.g. asking 1000-1999 needs bytes
    // 1000-1999/total and a Content-Length of 1000.
    if (!response.qwRangeFirst || *response.qwRangeFirst != range.qwNext || *response.qwRangeLast + 1 != range.qwEnd ||
        !response.qwRangeTotal || response.bChunked || response.qwContentLength != range.Left()) {
        error = "The server answered the range " + RangeText(range) + " with another one (" + response.csStatusLine +
                "): its bytes are not used";
        return EAnswer::OtherRange;
    }
    return EAnswer::Range;
}

// The loop of one connection thread. When first and initial are given, the first round pumps the
// already answered response for that segment; every later round works a segment with bytes left
// over a new connection. m_nOpen counts connections in use and m_nAsking those whose answer is
// still unread, which NextOf waits on.
void CSegmentedDownload::Serve(CCommandConnection* first, std::optional<std::uint64_t> initial, std::uint64_t bodyLength)
{
    std::uint64_t segment = initial.value_or(0);
    bool holding = initial.has_value();
    bool firstRound = first != nullptr;
    bool hadConnection = firstRound;
    for (;;) {
        CSegment range;
        {
            std::lock_guard lock(m_mutex);
            if (m_bStop)
                break;
            const CSegment* own = holding ? m_plan.Find(segment) : nullptr;
            // A held segment with bytes left stays with this thread; otherwise it is released and
            // another is claimed.
            if (!firstRound && !(own && own->Left() > 0)) {
                if (holding)
                    m_plan.Release(segment);
                holding = false;
                // After a server has refused further ranges, a thread that never had a connection
                // ends; threads that had one keep claiming.
                if (m_bNoMoreConnections && !hadConnection)
                    break;
                const auto claimed = m_plan.Claim();
                if (!claimed)
                    break;
                segment = *claimed;
                holding = true;
            }
            range = *m_plan.Find(segment);
            ++m_nOpen;
            if (!firstRound)
                ++m_nAsking;
        }
        std::string error;
        bool reachedEnd = false;
        if (firstRound) {
            firstRound = false;
            const SOCKET socket = m_record.m_nSocketKey;
            // The first body ends bodyLength bytes past the segment's next byte. That connection
            // is disconnected after one segment, like the others.
            CHttpBodyReader reader(*first, socket, EHttpBodyKind::Length, bodyLength, HttpTimeOuts().bodyMs);
            if (Watch(socket))
                reachedEnd = Pump(reader, socket, segment, range.qwNext + bodyLength, error);
            Unwatch(socket);
            first->Disconnect(false);
        } else {
            CCommandConnection http;
            const EAnswer answer = OpenRange(http, range, error);
            if (answer == EAnswer::Range) {
                hadConnection = true;
                {
                    std::lock_guard lock(m_mutex);
                    --m_nAsking;
                    // A proved range releases the connections waiting in NextOf.
                    m_bRangesProved = true;
                    m_wake.notify_all();
                }
                CHttpBodyReader reader(http, http.m_socket, EHttpBodyKind::Length, range.Left(), HttpTimeOuts().bodyMs);
                reachedEnd = Pump(reader, http.m_socket, segment, range.qwEnd, error);
            } else {
                // The refused segment is released and rejoined to the plan for the running
                // connections. Only Failed leaves later threads free to try again.
                std::lock_guard lock(m_mutex);
                --m_nAsking;
                m_wake.notify_all();
                --m_nOpen;
                m_plan.Release(segment);
                m_plan.Rejoin(segment);
                holding = false;
                if (answer != EAnswer::Failed)
                    m_bNoMoreConnections = true;
            }
            if (answer == EAnswer::Changed) {
                m_bChanged = true;
                Note(error);
                Stop();
            } else if (answer != EAnswer::Range && !m_bStop) {
                Note(error + (answer == EAnswer::Failed ? "" : ": the download keeps the connections it has"));
            }
            Unwatch(http.m_socket);
            http.Disconnect(false);
            // A refused thread ends here; its m_nOpen was already lowered in the refusal branch,
            // which this break keeps from happening twice.
            if (answer != EAnswer::Range)
                break;
        }
        {
            std::lock_guard lock(m_mutex);
            --m_nOpen;
        }
        if (!reachedEnd && !m_bStop) {
            // This connection failed: its range goes to the connections that still run.
            const CSegment* own = nullptr;
            {
                std::lock_guard lock(m_mutex);
                own = m_plan.Find(segment);
                if (own && own->Left() == 0)
                    own = nullptr;
            }
            // A segment that still has bytes fails the whole download with this connection's
            // error. One with nothing left lets the thread claim again.
            if (own) {
                Fail(error.empty() ? "The connection for " + RangeText(range) + " ended early" : error);
                break;
            }
        }
    }
    // A segment still held after a stop or a failure is released.
    std::lock_guard lock(m_mutex);
    if (holding)
        m_plan.Release(segment);
}

// Posts WM_DATA_SOCKET and sets state 2 before any byte arrives, then allocates the file at its
// full size. An error number from MakeSegmentedFile fails the download before any further
// connection opens.
void CSegmentedDownload::Run(CCommandConnection& first, std::uint64_t offset, std::uint64_t bodyLength,
                             CHttpBodyOutcome& outcome)
{
    const platform::ThreadId worker = m_record.m_dwWorkerThreadId;
    const SOCKET socket = m_record.m_nSocketKey;
    const CSegmentMap start = m_plan.Map();
    const std::string path = m_record.csDownloadTo + m_record.csFileName;
    platform::PostThreadMessage(worker, WM_DATA_SOCKET, static_cast<platform::WPARAM>(socket), 0);
    m_record.nTransfersState = 2;
    if (platform::IsWindow(first.m_pMainWnd))
        NotifyUi(first.m_pMainWnd, WM_NOTIFY_DATA_START, reinterpret_cast<platform::WPARAM>(&m_record), 0);

    // On failure, outcome.qwBytes is the plan's done count.
    auto failed = [&](const std::string& error) {
        Note("ERROR: " + error);
        outcome.csError = error;
        outcome.qwBytes = m_plan.Map().Done();
        platform::PostThreadMessage(worker, WM_TRANSFER_ERROR, 0, 0);
    };
    const int allocated = MakeSegmentedFile(m_record, start, m_saveMutex, m_fd);
    if (allocated != 0) {
        first.Disconnect(false);
        failed("Cannot make the file " + path + " at its size of " + std::to_string(start.qwFileSize) +
               " bytes: " + std::strerror(allocated));
        return;
    }
    Note("Fetching " + std::to_string(start.qwFileSize - start.Done()) + " bytes over up to " +
         std::to_string(m_nConnections) + " connections");
    Report(true);

    // The first response carries on only when a segment with bytes left starts at the offset it
    // asked from. Take reserves that segment for this thread.
    std::optional<std::uint64_t> firstSegment;
    {
        std::lock_guard lock(m_mutex);
        for (const CSegment& segment : m_plan.Map().segments)
            if (segment.qwNext == offset && segment.Left() > 0 && m_plan.Take(segment.qwFirst)) {
                firstSegment = segment.qwFirst;
                break;
            }
    }
    std::vector<std::thread> further;
    // Starts m_nConnections - 1 further threads; this thread serves as the last connection.
    for (int i = 1; i < m_nConnections; ++i)
        further.emplace_back([this] { Serve(nullptr, std::nullopt, 0); });
    // The first connection's thread goes on with further ranges like the others.
    if (firstSegment) {
        Serve(&first, firstSegment, bodyLength);
    } else {
        // Otherwise the first connection is dropped, and this thread claims segments like the
        // others.
        first.Disconnect(false);
        Serve(nullptr, std::nullopt, 0);
    }
    for (std::thread& thread : further)
        thread.join();

    // Finish sets outcome.qwBytes. An unfinished download that was stopped, as by a pause, posts
    // no error.
    switch (Finish(outcome.qwBytes)) {
    case EFetchEnd::Changed:
        outcome.bFileChanged = true;
        break;
    case EFetchEnd::Complete:
        outcome.bComplete = true;
        break;
    case EFetchEnd::Unfinished:
        if (!m_bStop)
            failed(m_csError.empty() ? "The server's connections ended before the file was complete" : m_csError);
        break;
    }
    // Progress is posted on every end with the bytes Finish gave, and then the key's segments are
    // withdrawn.
    platform::PostThreadMessage(worker, WM_TRANSFER_PROGRESS, static_cast<platform::WPARAM>(outcome.qwBytes), 0);
    WithdrawSegments(m_record.nKey);
}
