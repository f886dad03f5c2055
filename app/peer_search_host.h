#pragma once
// What the peer search needs of the rest of the program, and no more: the database, the
// window the network threads report to, and the transfers its downloads become. The main
// frame gives it.

#include <string>
#include <vector>

#include "base/transfer_record.h"
#include "platform/window_table.h"

class CTransferDatabase;

class CPeerSearchHost {
public:
    virtual CTransferDatabase& Database() = 0;
    // Where the network threads send what they learn (hosts, the host cache).
    virtual platform::HWND NetworkWindow() const = 0;
    // The transfers listed now, for the local name of a download.
    virtual CTransferRecordArray ListedTransfers() const = 0;
    // The "Already exists" question for the file of a download (ASK_* of the list).
    virtual int AskIfExists(const std::vector<std::string>& names, const CTransferRecord& record) = 0;
    // Queues a download with a row of its own; its queued event asks for its start.
    virtual void QueueDownload(CTransferRecord& record) = 0;

protected:
    ~CPeerSearchHost() = default;
};
