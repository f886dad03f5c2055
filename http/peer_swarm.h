#pragma once
// A peer download from every source of its result at once: each source has one
// connection and fetches its own range of the file, made at its final size; a source
// that ends early, answers busy or wrongly leaves its range to the others, and a source
// that is done takes half of the largest range left, so a slow one keeps less and less.
// The map of ranges is stored through the segment journal (its validator is the result's
// SHA-1), so a download ended at any moment goes on from every range's own offset.
//
// The file's SHA-1 is made beside the download, over the part before its first missing
// byte (the first source writes from the file's start, so most of it is hashed by the time
// the last range arrives). On a mismatch, the ranges
// each source wrote are fetched again from the others, one source after the other, and
// the file checked again: the source without which the file matches sent wrong bytes and
// is dropped. A file that matches with no such change is kept aside as before.

#include <atomic>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/transfer_record.h"
#include "engine/segmented_fetch.h"
#include "http/background_sha1.h"
#include "http/http_response.h"
#include "http/peer_transfer.h"
#include "net/command_connection.h"

inline constexpr std::uint32_t PEER_SWARM_CONNECT_TIMEOUT_MS = 10000;

// The stored map of a peer download while the file on disk is the one it describes.
std::optional<CSegmentMap> StoredPeerMap(const CTransferRecord& job, std::uint64_t localFileSize);

// Whether a download runs from several sources (others: its sources besides the one
// connected) or from a stored map: a SHA-1 to check the result with, a journal to keep
// the map in, more than one connection allowed, and a file that is not small.
bool PeerSwarmApplies(const CTransferRecord& job, std::size_t others, bool storedMap);

// "Range: bytes=first-last" in place of the request's Range line.
std::string WithRangeBetween(const std::string& request, std::uint64_t first, std::uint64_t last);

class CPeerSwarm : public CSegmentedFetch {
public:
    // sources: the connected one first (its request in request), then the others, each
    // with the peer's own name of the file in csFileName and its index.
    CPeerSwarm(CTransferRecord record, std::vector<CTransferRecord> sources, std::string request, CSegmentMap map);

    // On the data thread: first is the first source's connection, answered with response
    // (accepted by the worker). Posts progress and local errors to the worker; the
    // outcome says what the first source brought (qwReceived) and, when complete, the
    // file's checked SHA-1.
    void Run(CCommandConnection& first, const CHttpResponse& response, CPeerBodyOutcome& outcome);

private:
    struct CSource {
        CTransferRecord record;
        std::string csRequest;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> written;   // [first, end) it wrote
        std::uint64_t qwReceived = 0;
        bool bGone = false;      // failed, busy or dropped: no more ranges from it
        bool bDropped = false;   // sent wrong bytes
    };

    // Every source but `excluded` fetches ranges until none is left; the first source
    // starts with its connection when it is given.
    void Round(std::optional<std::size_t> excluded, CCommandConnection* first, const CHttpResponse* response);
    // answered: the range first's response carries, taken already (none: the connection is closed).
    void Serve(std::size_t index, CCommandConnection* first, const CHttpResponse* response,
               std::optional<std::uint64_t> answered);
    std::optional<std::uint64_t> TakeAnswered(const CHttpResponse& response);
    // Reads length body bytes into the segment from file offset at on; false on failure
    // (error set). bodyLeft: what the segment's end left unread.
    bool Pump(std::size_t index, CCommandConnection& connection, std::uint64_t segment, std::uint64_t at,
              std::uint64_t length, std::uint64_t& bodyLeft, std::string& error);
    // Asks the source for the range and checks the answer; false with error (busy set for a 503).
    bool Ask(CCommandConnection& connection, const CSource& source, const CSegment& range, CHttpResponse& answer,
             bool& busy, std::string& error);
    bool Connect(CCommandConnection& connection, const CSource& source, std::string& error);
    // The file is whole: its SHA-1, mended source by source on a mismatch.
    std::string CheckAndMend(const std::string& expected);
    // The map with exactly the given ranges still to fetch.
    CSegmentMap MapToFetch(std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges) const;
    void Finish(std::size_t index, std::uint64_t before, const std::string& error, bool busy,
                std::optional<std::uint64_t> retryAfter);

    std::vector<CSource> m_sources;   // their written ranges and flags under m_mutex
    std::unique_ptr<CBackgroundSha1> m_pHasher;   // of the first download round
    // Under m_mutex:
    bool m_bLocalError = false;
    std::string m_csLocalError;
    bool m_bFirstBusy = false;        // the first source answered busy
    std::optional<std::uint64_t> m_qwFirstRetryAfter;
};
