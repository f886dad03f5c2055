/*
 * Picks the local name a peer download writes to and, when a transfer of the same file already
 * uses that name in the folder, carries that transfer's key and offset over to the new record.
 * ChoosePeerDownloadName tries the safe base name and then numbered names against the transfers
 * list, using InFolder and SameFile. ContinueSameDownload applies the result to a record, and
 * falls back to the size on disk when no offset was stored.
 */
#include "transfers/peer_download_name.h"

#include <sys/stat.h>

#include "base/local_name.h"
#include "transfers/find_result_query.h"

namespace {

bool SameFile(const CTransferRecord& row, const CTransferRecord& result)
{
    // A row can match only when it is from GNUTELLA and its first EX_BLOCK_LENGTH block characters
    // equal the result's.
    if (row.csProtocol != "GNUTELLA" ||
        row.csExBlock.substr(0, EX_BLOCK_LENGTH) != result.csExBlock.substr(0, EX_BLOCK_LENGTH))
        return false;
    // The same hash is the same file; without one, the same size too.
    return BlockNamesAHash(result.csExBlock) || row.qwFileSize == result.qwFileSize;
}

bool InFolder(const CTransferRecord& row, const std::string& folder)
{
    return row.csDownloadTo == folder || row.csRealDownloadTo == folder;
}

// "name (n).ext", still a safe local name.
std::string Numbered(const std::string& name, int n)
{
    const std::size_t dot = name.rfind('.');
    // An extension counts only after a dot that is not the first character, and only if it is at
    // most 16 bytes including the dot. For example, "song.mp3" with n=2 gives "song (2).mp3",
    // while ".profile" is kept whole as the stem.
    const bool hasExtension = dot != std::string::npos && dot > 0 && name.size() - dot <= 16;
    const std::string extension = hasExtension ? name.substr(dot) : std::string();
    const std::string suffix = " (" + std::to_string(n) + ")";
    std::string stem = name.substr(0, name.size() - extension.size());
    const std::size_t room = LOCAL_NAME_LIMIT - extension.size() - suffix.size();
    if (stem.size() > room) {
        stem.resize(room);
        // Cutting the stem may split a UTF-8 character, so trailing continuation bytes are dropped
        // first and then the lead byte they belonged to.
        while (!stem.empty() && (static_cast<unsigned char>(stem.back()) & 0xC0) == 0x80)
            stem.pop_back();
        if (!stem.empty() && static_cast<unsigned char>(stem.back()) >= 0xC0)
            stem.pop_back();
    }
    return stem + suffix + extension;
}

}  // namespace

CPeerDownloadTarget ChoosePeerDownloadName(const CTransferRecord& result, const std::string& folder,
                                           const CTransferRecordArray& transfers)
{
    const std::string base = LocalFileName(result.csFileName);
    CPeerDownloadTarget target;
    // Try 1 is the base name, then "(2)", "(3)" and so on, until no other file's row in the folder
    // uses the name.
    for (int n = 1;; ++n) {
        target.csName = n == 1 ? base : Numbered(base, n);
        bool otherFile = false;
        for (const CTransferRecord& row : transfers) {
            if (row.csFileName != target.csName || !InFolder(row, folder))
                continue;
            if (SameFile(row, result)) {
                target.bSameDownload = true;
                target.nKey = row.nKey;
                target.qwDownloaded = row.dwDownloaded;
                return target;
            }
            otherFile = true;
        }
        if (!otherFile)
            break;
    }
    struct stat info {};
    // Only a name new to the list reaches this point. lstat also counts a symbolic link of that
    // name as an existing file.
    target.bFileExists = ::lstat((folder + target.csName).c_str(), &info) == 0;
    return target;
}

void ContinueSameDownload(const CPeerDownloadTarget& target, CTransferRecord& record)
{
    if (!target.bSameDownload)
        return;
    record.nKey = target.nKey;
    record.dwDownloaded = target.qwDownloaded;
    struct stat info {};
    // With no stored offset, a regular file at the real folder becomes the offset, but only if it
    // is not larger than the expected size; when that size is 0, any size is accepted.
    if (record.dwDownloaded == 0 && ::stat((record.csRealDownloadTo + record.csFileName).c_str(), &info) == 0 &&
        S_ISREG(info.st_mode) && (record.qwFileSize == 0 || static_cast<std::uint64_t>(info.st_size) <= record.qwFileSize))
        record.dwDownloaded = static_cast<std::uint64_t>(info.st_size);
}
