#pragma once
// A download over several connections at once. The file is made at its final size and
// every connection writes its own range at its own offset; a connection whose range
// ends takes the next one (a range nobody fetches, else half of the largest one left).
// A server that refuses another connection (503, 429), ignores Range, or answers with
// another range keeps the connections it has; a 206 of another version of the file
// (validator or size) stops every connection, and the download starts again. The map
// of ranges is stored through the segment journal a few times a second, so a download
// ended at any moment goes on from every range's own offset.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/transfer_record.h"
#include "http/http_exchange.h"
#include "http/http_body.h"
#include "http/http_url.h"
#include "engine/segment_plan.h"
#include "engine/segmented_fetch.h"

// The map a download runs in segments with, or none when it runs over one connection:
// no journal to keep the map in, a setting of one connection, a file below
// SEGMENT_MIN_FILE_SIZE, no validator, a body without a length, or an answer that does
// not reach the file's end. resumed: the stored map of the transfer, taken when the
// answer continues it (a 206 at its first unfinished byte with its validator).
std::optional<CSegmentMap> SegmentMapFor(const CTransferRecord& job, const CHttpResponse& response, std::uint64_t offset,
                                         const std::optional<CSegmentMap>& resumed, int connections);

// The stored map of the transfer while the file on disk is the one it describes; a
// download goes on from its first missing byte with the map's validator in If-Range.
std::optional<CSegmentMap> StoredSegmentMap(const CTransferRecord& job, std::uint64_t localFileSize);
std::uint64_t FirstMissingByte(const CSegmentMap& map);

// "GET target" with "Range: bytes=first-last".
std::string BuildRangeRequest(const CHttpUrl& url, std::uint64_t first, std::uint64_t last);

class CSegmentedDownload : public CSegmentedFetch {
public:
    // source: the address the first connection's answer came from (after redirects);
    // tlsError: its certificate's check result, which every further connection must match.
    CSegmentedDownload(CTransferRecord record, CHttpUrl source, std::uint32_t tlsError, CSegmentMap map,
                       int connections);

    // On the data thread: the first connection's body (bodyLength bytes) starts at the
    // next byte of the range that holds offset. Posts progress and errors to the worker
    // like the one-connection pump.
    void Run(CCommandConnection& first, std::uint64_t offset, std::uint64_t bodyLength, CHttpBodyOutcome& outcome);
    // A further connection found another version of the file: the download starts again.
    bool FileChanged() const { return m_bChanged; }

private:
    enum class EAnswer { Range, Busy, NoRanges, OtherRange, Changed, Failed };

    // One connection's work: its ranges one after the other. first: the connection the
    // download came with and the range it serves; absent for a further connection.
    void Serve(CCommandConnection* first, std::optional<std::uint64_t> segment, std::uint64_t bodyLength);
    // Pump's way for a plain socket: from the socket to the file without copying.
    // Nullopt (nothing moved) where the system cannot splice them.
    std::optional<bool> Splice(SOCKET socket, std::uint64_t segment, std::uint64_t bodyEnd, std::uint64_t& streamAt,
                               std::string& error);
    // Waits at a segment's end while its body goes further (see Pump); the segment's
    // next byte and what is left of it afterwards.
    std::pair<std::uint64_t, std::uint64_t> NextOf(std::uint64_t segment, std::uint64_t bodyEnd, std::uint64_t streamAt);
    EAnswer OpenRange(CCommandConnection& connection, const CSegment& range, std::string& error);
    // Writes the body into the segment until the segment ends (true) or the body does.
    // bodyEnd: one past the body's last byte. A body that reaches past its segment (the
    // first connection's) waits at the segment's end until another connection proved
    // that the server sends ranges: otherwise the segment grows back and it goes on.
    bool Pump(CHttpBodyReader& reader, SOCKET socket, std::uint64_t segment, std::uint64_t bodyEnd, std::string& error);

    const CHttpUrl m_source;
    const std::uint32_t m_dwTlsError;
    const int m_nConnections;

    // Under m_mutex:
    bool m_bNoMoreConnections = false;
    bool m_bRangesProved = false;      // a further connection got the range it asked for
    int m_nAsking = 0;                 // further connections waiting for their answer (m_wake)
};
