#pragma once
// The ranges of a download fetched over several connections at once. Every segment is a
// range [first, end) of the file whose bytes [first, next) are written; the segments
// together cover the file once. The map is stored beside the transfer's row (so a
// stopped download goes on where each range was), and the map of a running download is
// published for the Transfers panel.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct CSegment {
    std::uint64_t qwFirst = 0;
    std::uint64_t qwNext = 0;   // the next byte to fetch
    std::uint64_t qwEnd = 0;    // one past the range's last byte

    std::uint64_t Left() const { return qwEnd > qwNext ? qwEnd - qwNext : 0; }
    bool operator==(const CSegment&) const = default;
};

struct CSegmentMap {
    std::uint64_t qwFileSize = 0;
    std::string csValidator;    // the server's ETag or Last-Modified the bytes belong to
    std::vector<CSegment> segments;

    std::uint64_t Done() const;
    bool Finished() const { return Done() == qwFileSize; }
    // Every segment inside the file, in order, touching the next: a stored map that is
    // not is never used.
    bool IsConsistent() const;
    bool operator==(const CSegmentMap&) const = default;
};

// "first-next-end" per segment, separated by ','.
std::string FormatSegments(const std::vector<CSegment>& segments);
bool ParseSegments(const std::string& text, std::vector<CSegment>& segments);

// Downloads use up to this many connections each (1: one connection). Files below
// SEGMENT_MIN_FILE_SIZE always use one: a second connection costs more than it brings.
inline constexpr int DEFAULT_CONNECTIONS_PER_DOWNLOAD = 4;
inline constexpr int MAX_CONNECTIONS_PER_DOWNLOAD = 16;
inline constexpr std::uint64_t SEGMENT_MIN_FILE_SIZE = 4ULL << 20;
// A value given for the run (korvalo-cli's --connections) holds over the stored setting.
void SetConnectionsPerDownload(int connections, bool forThisRun = false);
int ConnectionsPerDownload();

// Where segment maps are kept between runs (the transfers database); none installed
// means a segmented download that stops starts again from its first range's end.
class CSegmentJournal {
public:
    virtual ~CSegmentJournal();
    virtual bool Load(std::int64_t key, CSegmentMap& map) = 0;
    virtual bool Save(std::int64_t key, const CSegmentMap& map) = 0;
    virtual void Forget(std::int64_t key) = 0;
};
void InstallSegmentJournal(std::shared_ptr<CSegmentJournal> journal);
std::shared_ptr<CSegmentJournal> SegmentJournal();

// What a running segmented download shows: its open connections and its ranges.
struct CLiveSegments {
    int nConnections = 0;
    CSegmentMap map;
};
void PublishSegments(std::int64_t key, const CLiveSegments& live);
void WithdrawSegments(std::int64_t key);
std::optional<CLiveSegments> LiveSegments(std::int64_t key);
