/*
 * Copies one file from a read-only memory mapping into its destination in chunks. Per-file
 * progress and an estimated time remaining go to an IProgressSink, and every failure goes to the
 * CErrorReporter. When the destination cannot be opened directly, the data goes to the destination
 * name plus ~~, which is renamed over the destination after closing. A false Checkpoint stops the
 * copy between chunks with bCancelled set and bOk false.
 */
#include "setup/file_copier.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "setup/error_reporter.h"
#include "setup/setup_paths.h"

namespace setup {

namespace {

constexpr const char* kGetViewFile = "Could not create file in dialog's GetViewFile";

// Owns one descriptor and closes it on destruction. Close returns true when there was nothing to
// close, and otherwise reports whether close(2) succeeded.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : m_fd(fd) {}
    ~FileDescriptor() { Close(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const { return m_fd; }
    void Reset(int fd)
    {
        Close();
        m_fd = fd;
    }
    bool Close()
    {
        int fd = m_fd;
        m_fd = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int m_fd;
};

// Unmaps on destruction. A zero-length file is never mapped, so its null pointer is kept and
// nothing is unmapped.
class MappedSource {
public:
    MappedSource(const void* data, std::size_t size) : m_data(data), m_size(size) {}
    ~MappedSource()
    {
        if (m_data && m_size)
            ::munmap(const_cast<void*>(m_data), m_size);
    }
    MappedSource(const MappedSource&) = delete;
    MappedSource& operator=(const MappedSource&) = delete;
    const char* Data() const { return static_cast<const char*>(m_data); }

private:
    const void* m_data;
    std::size_t m_size;
};

std::uint64_t ClockMs()
{
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool WriteAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        ssize_t put = ::write(fd, data, size);
        if (put <= 0)
            return false;
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace

std::uint64_t CopyChunkSize(std::uint64_t qwLength)
{
    // Under 10000 bytes the file is one piece and under 100000 it is two halves; otherwise the
    // pieces are 100000 bytes. So 5000 gives 5000, 50000 gives 25000, and 1000000 gives ten
    // pieces.
    if (qwLength < 10000)
        return qwLength;
    if (qwLength < 100000)
        return qwLength / 2;
    return 100000;
}

// The +1 keeps the divisor above zero and length/scale below 100: 1000000 bytes give a scale of
// 10001 and a range of 99.
std::uint64_t ProgressScale(std::uint64_t qwTotal) { return qwTotal / 100 + 1; }

std::int64_t SecondsRemaining(std::uint64_t qwRemaining, std::uint64_t qwChunk, std::uint64_t qwElapsedMs)
{
    if (qwElapsedMs == 0)
        return -1;
    // The rate is one chunk over the elapsed milliseconds. 100000 bytes in 50 ms give 2000000 per
    // second, so 10000000 bytes left give 5 seconds; the result is -1 when no rate can be formed.
    std::uint64_t perSecond = qwChunk * 1000 / qwElapsedMs;
    if (perSecond == 0)
        return -1;
    return static_cast<std::int64_t>(qwRemaining / perSecond);
}

std::string TimeRemainingText(std::int64_t nSeconds)
{
    char text[96];
    // 125 seconds read as 2 minutes 5 seconds.
    std::snprintf(text, sizeof text, "Time Remaining %i minutes %i seconds", static_cast<int>(nSeconds / 60),
                  static_cast<int>(nSeconds % 60));
    return text;
}

CopyResult CopyWithProgress(const CopyJob& job, CErrorReporter& reporter, IProgressSink& progress)
{
    CopyResult result;
    FileDescriptor source(::open(job.csSource.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (source.Get() < 0 || ::fstat(source.Get(), &info) != 0) {
        reporter.ReportError(kGetViewFile, job.csSource, true, true);
        return result;
    }
    result.qwLength = static_cast<std::uint64_t>(info.st_size);
    // Only the permission bits are carried over. fchmod sets them again because open ignores the
    // mode for an existing file and applies the umask to a new one.
    mode_t mode = info.st_mode & 0777;

    result.csWrittenName = job.csDestination;
    // A link at the destination is never followed out of the installation folder.
    FileDescriptor destination(
        ::open(job.csDestination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (destination.Get() < 0) {
        result.csWrittenName = job.csDestination + "~~";
        destination.Reset(OpenForWriting(result.csWrittenName, false, mode));
        if (destination.Get() < 0) {
            reporter.ReportError(kGetViewFile, result.csWrittenName, true, true);
            result.csWrittenName.clear();
            return result;
        }
    }
    ::fchmod(destination.Get(), mode);

    const void* mapped = nullptr;
    // mmap rejects a zero length, so an empty file skips both the mapping and the loop, and the
    // result is an empty destination.
    if (result.qwLength > 0) {
        mapped = ::mmap(nullptr, result.qwLength, PROT_READ, MAP_PRIVATE, source.Get(), 0);
        if (mapped == MAP_FAILED) {
            reporter.ReportError("Could not create map view file in dialog's GetViewFile", job.csSource, true, true);
            return result;
        }
    }
    MappedSource view(mapped, result.qwLength);

    std::uint64_t scale = ProgressScale(result.qwLength);
    int range = static_cast<int>(result.qwLength / scale);
    progress.FileProgress(0, range);
    std::uint64_t chunk = CopyChunkSize(result.qwLength);
    std::uint64_t copied = 0;
    std::uint64_t lastClock = ClockMs();
    while (copied < result.qwLength) {
        if (!progress.Checkpoint()) {
            result.bCancelled = true;
            return result;
        }
        std::uint64_t now = ClockMs();
        // No estimate is made on the first pass or twice within one millisecond. The estimate uses
        // the whole job's totals, with qwBefore counting bytes copied before this file.
        if (now != lastClock && copied > 0) {
            std::uint64_t done = copied + job.qwBefore;
            std::uint64_t remaining = job.qwTotal > done ? job.qwTotal - done : 0;
            std::int64_t seconds = SecondsRemaining(remaining, chunk, now - lastClock);
            if (seconds >= 0)
                progress.TimeRemaining(TimeRemainingText(seconds));
            lastClock = now;
        }
        std::uint64_t piece = std::min(chunk, result.qwLength - copied);
        if (!WriteAll(destination.Get(), view.Data() + copied, piece)) {
            reporter.ReportError("Unexpected error in dialog's CopyTempFiles (block 2)", result.csWrittenName, true, true);
            return result;
        }
        copied += piece;
        progress.FileProgress(static_cast<int>(copied / scale), range);
    }

    if (job.bKeepTimes) {
        struct timespec times[2] = {info.st_atim, info.st_mtim};
        if (::futimens(destination.Get(), times) != 0)
            reporter.ReportError("Could not to call SetFileTime in GetViewFile", result.csWrittenName, true, true);
    }
    // Close is checked because a failed write can first show there.
    if (!destination.Close()) {
        reporter.ReportError("Unexpected error in dialog's CopyTempFiles (block 2)", result.csWrittenName, true, true);
        return result;
    }
    // The rename happens only when the fallback name was used.
    if (result.csWrittenName != job.csDestination &&
        ::rename(result.csWrittenName.c_str(), job.csDestination.c_str()) != 0) {
        reporter.ReportError("Could not to replace the file in use", job.csDestination, true, true);
        return result;
    }
    result.bOk = true;
    return result;
}

}  // namespace setup
