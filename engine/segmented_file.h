#pragma once
// What a download over several connections does the same way for every protocol: its
// file made at full size, and its progress told to the worker, the window and the journal.

#include <mutex>
#include <string>

#include "base/segment_map.h"
#include "base/transfer_record.h"

// Stores start for the record's key, then opens the record's file and makes it
// start.qwFileSize bytes (reserved on disk where the system can). fd: the open file; the
// result: 0, or the errno that failed (fd closed then). The ranges are stored first: once
// the file has its full size, its size says nothing about what arrived.
int MakeSegmentedFile(const CTransferRecord& record, const CSegmentMap& start, std::mutex& saveMutex, int& fd);

// Posts the bytes done to the record's worker, shows the ranges to the window and, unless
// the file changed on the server, stores them.
void ReportSegments(const CTransferRecord& record, const CLiveSegments& live, bool store, std::mutex& saveMutex);

// The map a download goes on with: the stored one while the file on disk and the server's
// validator still match it; else a fresh one, from byte 0 when a stored one was forgotten
// (its ranges were no prefix), or written up to `written` (what one connection left).
CSegmentMap ContinuedSegmentMap(const CTransferRecord& job, const std::string& validator, std::uint64_t localFileSize,
                                std::uint64_t written);
// Whether ContinuedSegmentMap would go on from a stored map (nothing is forgotten).
bool HasContinuableSegments(const CTransferRecord& job, const std::string& validator, std::uint64_t localFileSize);
