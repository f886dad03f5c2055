#pragma once
// The local file a peer download writes: the result's name made safe, unless another
// download in the same folder (another file) already writes under it, and whether a file
// of that name is there already (the user is asked before it is overwritten).

#include <cstdint>
#include <string>

#include "base/transfer_record.h"

struct CPeerDownloadTarget {
    std::string csName;          // the local file name
    bool bSameDownload = false;  // a transfer of the list is this download already: it goes on
    std::int64_t nKey = 0;       // then its key
    std::uint64_t qwDownloaded = 0;   // and the offset its row holds
    bool bFileExists = false;    // otherwise: a file of that name is in the folder already
};

// result: the chosen search result; folder ends with "/"; transfers: the transfers list.
// A transfer in the folder under the same name that is another file (another SHA-1, or
// without one another block or size, or not from the peer network) makes the name
// "stem (2).ext", "stem (3).ext", ... the first that no other file's transfer uses.
CPeerDownloadTarget ChoosePeerDownloadName(const CTransferRecord& result, const std::string& folder,
                                           const CTransferRecordArray& transfers);

// A download of a file the list has already (target.bSameDownload) is that transfer again:
// the record takes its key and goes on from the offset its row holds, or, with none
// stored (a run ended before its first save), from the bytes of the file on disk.
void ContinueSameDownload(const CPeerDownloadTarget& target, CTransferRecord& record);
