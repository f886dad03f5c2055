/*
 * Splits a file into segments, each named by its first byte, for separate downloads. m_taken holds
 * one flag per entry of m_map.segments, so every insert or erase changes both. A worker starts a
 * segment through Claim or Take, records progress with Advance and hands it back with Release,
 * after which Rejoin can merge an unstarted segment into its predecessor.
 */
#include "engine/segment_plan.h"

CSegmentPlan::CSegmentPlan(CSegmentMap map) : m_map(std::move(map)), m_taken(m_map.segments.size(), false) {}

CSegmentMap CSegmentPlan::WholeFile(std::uint64_t size, const std::string& validator, std::uint64_t written)
{
    CSegmentMap map;
    map.qwFileSize = size;
    map.csValidator = validator;
    // One segment covering the whole file, with the next byte capped at size so an oversized
    // written count cannot pass the end.
    map.segments.push_back({0, std::min(written, size), size});
    return map;
}

std::optional<std::size_t> CSegmentPlan::IndexOf(std::uint64_t first) const
{
    for (std::size_t i = 0; i < m_map.segments.size(); ++i)
        if (m_map.segments[i].qwFirst == first)
            return i;
    return std::nullopt;
}

bool CSegmentPlan::Take(std::uint64_t first)
{
    const auto index = IndexOf(first);
    if (!index || m_taken[*index] || m_map.segments[*index].Left() == 0)
        return false;
    m_taken[*index] = true;
    return true;
}

std::optional<std::uint64_t> CSegmentPlan::Claim()
{
    for (std::size_t i = 0; i < m_map.segments.size(); ++i)
        if (!m_taken[i] && m_map.segments[i].Left() > 0) {
            m_taken[i] = true;
            return m_map.segments[i].qwFirst;
        }
    // No free segment has bytes left, so the largest remaining one, taken or not, is split and its
    // second half shared.
    std::optional<std::size_t> largest;
    for (std::size_t i = 0; i < m_map.segments.size(); ++i)
        if (!largest || m_map.segments[i].Left() > m_map.segments[*largest].Left())
            largest = i;
    if (!largest || m_map.segments[*largest].Left() < 2 * SEGMENT_MIN_PIECE)
        return std::nullopt;
    CSegment& split = m_map.segments[*largest];
    // With qwNext 100 and Left() 1000, middle is 600: the old segment now ends at 600, and the new
    // taken one runs from 600 to the old end.
    const std::uint64_t middle = split.qwNext + split.Left() / 2;
    const CSegment half{middle, middle, split.qwEnd};
    split.qwEnd = middle;
    m_map.segments.insert(m_map.segments.begin() + static_cast<std::ptrdiff_t>(*largest) + 1, half);
    m_taken.insert(m_taken.begin() + static_cast<std::ptrdiff_t>(*largest) + 1, true);
    return middle;
}

void CSegmentPlan::Release(std::uint64_t first)
{
    if (const auto index = IndexOf(first))
        m_taken[*index] = false;
}

void CSegmentPlan::Rejoin(std::uint64_t first)
{
    const auto index = IndexOf(first);
    // Only an untaken segment with nothing written, and not the first, is merged.
    if (!index || *index == 0 || m_taken[*index] || m_map.segments[*index].qwNext != first)
        return;
    m_map.segments[*index - 1].qwEnd = m_map.segments[*index].qwEnd;
    m_map.segments.erase(m_map.segments.begin() + static_cast<std::ptrdiff_t>(*index));
    m_taken.erase(m_taken.begin() + static_cast<std::ptrdiff_t>(*index));
}

const CSegment* CSegmentPlan::Find(std::uint64_t first) const
{
    const auto index = IndexOf(first);
    return index ? &m_map.segments[*index] : nullptr;
}

void CSegmentPlan::Advance(std::uint64_t first, std::uint64_t count)
{
    if (const auto index = IndexOf(first)) {
        CSegment& segment = m_map.segments[*index];
        // Clamped so progress never passes the segment's end.
        segment.qwNext = std::min(segment.qwNext + count, segment.qwEnd);
    }
}
