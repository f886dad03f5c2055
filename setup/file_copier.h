#pragma once
// Copies one staged payload file to its destination with progress. A destination that
// cannot be opened for writing (a program that is running, a read-only file) is written
// under its name followed by "~~" and renamed over the planned name at once.

#include <cstdint>
#include <string>

#include "setup/install_progress.h"

namespace setup {

class CErrorReporter;

// 5,000 bytes go in one chunk, 50,000 in two, larger files in chunks of 100,000.
std::uint64_t CopyChunkSize(std::uint64_t qwLength);
// Progress bars count in units of total / 100 + 1 bytes.
std::uint64_t ProgressScale(std::uint64_t qwTotal);
// Seconds left at the rate of the last chunk; -1 when no rate can be had.
std::int64_t SecondsRemaining(std::uint64_t qwRemaining, std::uint64_t qwChunk, std::uint64_t qwElapsedMs);
std::string TimeRemainingText(std::int64_t nSeconds);

struct CopyJob {
    std::string csSource;
    std::string csDestination;      // the planned name
    std::uint64_t qwBefore = 0;     // bytes of the files copied before this one
    std::uint64_t qwTotal = 0;      // bytes of the whole installation
    bool bKeepTimes = true;         // give the destination the source's times
};

struct CopyResult {
    bool bOk = false;
    bool bCancelled = false;
    std::string csWrittenName;      // the planned name, or the planned name + "~~"
    std::uint64_t qwLength = 0;
};

CopyResult CopyWithProgress(const CopyJob& job, CErrorReporter& reporter, IProgressSink& progress);

}  // namespace setup
