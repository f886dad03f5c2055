#pragma once
// What every download over several connections keeps the same way: its plan of ranges
// and the lock over it, the sockets a stop shuts, the transfer's shared speed limit, the
// progress reports, and the catch-up of a connection whose stream ran past a split.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "base/transfer_record.h"
#include "engine/segment_plan.h"
#include "net/socket_registry.h"

// How a download over several connections ended.
struct CRangeFetchOutcome {
    bool bComplete = false;
    bool bStopped = false;       // by the user
    bool bChanged = false;       // a further connection found another version of the file
    std::uint64_t qwBytes = 0;   // written to the file
    std::string csError;
};

class CSegmentedFetch {
public:
    // From the worker: ends every connection now (a pause).
    void Stop();

protected:
    CSegmentedFetch(CTransferRecord record, CSegmentMap map);
    ~CSegmentedFetch() = default;

    // The socket is shut by Stop; false when the download is stopped already.
    bool Watch(SOCKET socket);
    void Unwatch(SOCKET socket);
    void Note(const std::string& text);
    // Every byte of every connection passes here before it is written: they share the
    // transfer's own limit.
    void CountReceived(std::size_t bytes);
    // Progress to the worker, the ranges to the window and the journal (at most a few
    // times a second unless now).
    void Report(bool now);
    // A piece read for segment, whose range goes on at next: counted against the limit,
    // written, the range advanced and reported. False with error set when the file cannot
    // be written.
    bool StorePiece(std::uint64_t segment, const char* data, std::size_t length, std::uint64_t next, std::string& error);
    // With m_mutex held: the segment after a piece read while it was split. Such a piece
    // may reach past the new end; those bytes are in the file, so a range grown again (the
    // other half given back) goes on from streamAt, where this connection's stream is.
    const CSegment* CatchUp(std::uint64_t segment, std::uint64_t streamAt);
    // CatchUp under m_mutex, the range copied out.
    CSegment CaughtUp(std::uint64_t segment, std::uint64_t streamAt);

    // A connection's range failed: the log says so (its range goes to the `others` still
    // running), and the first such error is kept for the end.
    void Fail(const std::string& error, const std::string& others = "connections");

    enum class EFetchEnd { Changed, Complete, Unfinished };
    // Once every connection has ended: closes the file and settles the stored ranges, forgotten
    // when the file changed at its source or is complete, stored as they are otherwise.
    // bytes: what the ranges hold.
    EFetchEnd Finish(std::uint64_t& bytes);
    // Finish told in outcome; endedEarly: the error when the connections ended before the file
    // was complete without one of their own.
    void Finish(CRangeFetchOutcome& outcome, const std::string& endedEarly);

    CTransferRecord m_record;
    int m_fd = -1;

    std::mutex m_mutex;   // everything below
    CSegmentPlan m_plan;
    std::set<SOCKET> m_sockets;
    int m_nOpen = 0;                 // connections fetching now
    std::string m_csError;           // the failure the download ends with, when it fails
    std::condition_variable m_wake;  // waiters on m_mutex; Stop wakes them
    std::chrono::steady_clock::time_point m_reportDue{};
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bChanged{false};   // the file changed at its source: nothing is stored
    std::mutex m_saveMutex;
};
