#pragma once
// Which range a free connection of a segmented download fetches next. Segments are
// named by their first byte, which never changes while they are split.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/segment_map.h"

// A range being fetched is split only when both halves get at least this much.
inline constexpr std::uint64_t SEGMENT_MIN_PIECE = 512 * 1024;

// The download's ranges with who fetches them.
class CSegmentPlan {
public:
    explicit CSegmentPlan(CSegmentMap map);

    const CSegmentMap& Map() const { return m_map; }
    // A fresh map: one segment over the file, written up to `written`.
    static CSegmentMap WholeFile(std::uint64_t size, const std::string& validator, std::uint64_t written);

    // Takes the segment that starts at first for a connection; false when it is taken
    // or has nothing left.
    bool Take(std::uint64_t first);
    // The next range for a free connection: a segment nobody fetches that still has
    // bytes, else the second half of the largest range being fetched (split in two).
    // Returns the taken segment's first byte.
    std::optional<std::uint64_t> Claim();
    // The connection stops fetching this segment (its end, or its failure).
    void Release(std::uint64_t first);
    // A range split off for a connection that never fetched a byte of it goes back to
    // the range it came from.
    void Rejoin(std::uint64_t first);

    // Where the segment's next byte goes and where it ends now (a split moves the end).
    const CSegment* Find(std::uint64_t first) const;
    // count bytes reached the file at the segment's next byte.
    void Advance(std::uint64_t first, std::uint64_t count);

private:
    std::optional<std::size_t> IndexOf(std::uint64_t first) const;

    CSegmentMap m_map;
    std::vector<bool> m_taken;
};
