/*
 * Creates the full-size file of a segmented download and chooses the range map it goes on with.
 * MakeSegmentedFile stores the starting map before sizing the file. ReportSegments posts progress,
 * publishes the live map and stores it under the caller's save mutex. ContinuedSegmentMap and
 * HasContinuableSegments share LoadContinuable, which accepts a journal map only when it is
 * consistent and matches the validator, the job's size and the size on disk.
 */
#include "engine/segmented_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/segment_plan.h"
#include "net/messages.h"
#include "platform/system.h"
#include "platform/thread.h"

int MakeSegmentedFile(const CTransferRecord& record, const CSegmentMap& start, std::mutex& saveMutex, int& fd)
{
    platform::MakeFolder(record.csDownloadTo);
    {
        // Taken around the journal write, the same lock ReportSegments holds, so saves for one
        // download do not interleave.
        std::lock_guard save(saveMutex);
        if (const auto journal = SegmentJournal())
            journal->Save(record.nKey, start);
    }
    const std::string path = record.csDownloadTo + record.csFileName;
    // Truncated only when no byte is done, so a prefix left by an earlier run stays in the file.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (start.Done() == 0 ? O_TRUNC : 0), 0644);
    // failed becomes the errno of open or of ftruncate, or 0 when both worked.
    int failed = fd < 0 ? errno : ::ftruncate(fd, static_cast<off_t>(start.qwFileSize)) == 0 ? 0 : errno;
    if (failed == 0) {
        // Reserved now, a full disk shows at once and not in the middle of a range.
        failed = ::posix_fallocate(fd, 0, static_cast<off_t>(start.qwFileSize));
        // posix_fallocate returns its error number rather than setting errno. A file system
        // without preallocation still gets the size that ftruncate set.
        if (failed == EOPNOTSUPP || failed == EINVAL)
            failed = 0;
    }
    if (failed != 0 && fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    return failed;
}

void ReportSegments(const CTransferRecord& record, const CLiveSegments& live, bool store, std::mutex& saveMutex)
{
    platform::PostThreadMessage(record.m_dwWorkerThreadId, WM_TRANSFER_PROGRESS,
                                static_cast<platform::WPARAM>(live.map.Done()), 0);
    PublishSegments(record.nKey, live);
    // Posting and publishing run outside the save mutex; only the journal write is serialized.
    std::lock_guard save(saveMutex);
    if (const auto journal = SegmentJournal(); journal && store)
        journal->Save(record.nKey, live.map);
}

namespace {

bool LoadContinuable(const CTransferRecord& job, const std::string& validator, std::uint64_t localFileSize,
                     CSegmentMap& map, bool& stored)
{
    const auto journal = SegmentJournal();
    // A key of 0 or below never loads a stored map.
    stored = journal && job.nKey > 0 && journal->Load(job.nKey, map);
    // The size on disk must equal the stored size: MakeSegmentedFile made the file that size once
    // the map was stored.
    return stored && map.IsConsistent() && map.csValidator == validator && map.qwFileSize == job.qwFileSize &&
           localFileSize == map.qwFileSize;
}

}  // namespace

CSegmentMap ContinuedSegmentMap(const CTransferRecord& job, const std::string& validator, std::uint64_t localFileSize,
                                std::uint64_t written)
{
    CSegmentMap map;
    bool stored = false;
    if (LoadContinuable(job, validator, localFileSize, map, stored))
        return map;
    // The bytes of stored ranges that no longer fit are no prefix of the file (and may be of
    // another version of it): the file starts again.
    if (stored) {
        SegmentJournal()->Forget(job.nKey);
        return CSegmentPlan::WholeFile(job.qwFileSize, validator, 0);
    }
    // With no stored map, the local bytes count as a prefix, capped by the file on disk: written
    // 5000 with 3000 bytes on disk gives 3000.
    return CSegmentPlan::WholeFile(job.qwFileSize, validator, std::min(written, localFileSize));
}

bool HasContinuableSegments(const CTransferRecord& job, const std::string& validator, std::uint64_t localFileSize)
{
    CSegmentMap map;
    bool stored = false;
    return LoadContinuable(job, validator, localFileSize, map, stored);
}
