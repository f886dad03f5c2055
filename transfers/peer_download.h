#pragma once
// One peer download's connecting phase: it tries the peers that offer a file, in order,
// until one accepts a connection, and hands that connection to an HTTP worker with the
// job and the request. The transfers list follows it through the main window:
// "Connecting i of n" (event 5), "Connected" (event 6), "More hosts are needed" (event 7,
// after which the download is queued again for a new pass).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/transfer_record.h"
#include "platform/thread.h"
#include "platform/window_table.h"

inline constexpr std::uint32_t PEER_CONNECT_TIMEOUT_MS = 10000;
// Longest wait, when every source left is busy, before the next pass.
inline constexpr std::uint32_t PEER_BUSY_PASS_WAIT_MS = 60000;

// The transfer a user asks for when downloading a search result into folder: the row
// of the Transfers panel that the download runs in (the file keeps the result's name, made
// safe as a local file name).
CTransferRecord PeerDownloadRecord(const CTransferRecord& result, std::string folder);

// Host and port of "host:port": the host is the text before the first ':' unless that is
// the first character (then the whole text); the port is the leading decimal number
// after it, made positive ("1.2.3.4:-6346" is port 6346).
void SplitAddress(const std::string& text, std::string& host, int& port);

// Starts the worker that takes a connected source over (a CCommandHTTP by default).
using CPeerWorkerStarter = std::function<platform::StartedThread(platform::HWND mainWindow)>;
platform::StartedThread StartPeerWorker(platform::HWND mainWindow);

struct CPeerDownloadRun {
    int nResult = -1;                  // 0: a source was handed to a worker
    platform::ThreadHandle worker;     // that worker, to wait for its end
};

// Runs the connecting phase over the sources (one record per peer offering the file, in
// the order they were stored; the first one stands for the download). The file is
// written into csDownloadTo under localName, the row's name, whatever each peer calls it.
// A file there that is complete already and matches the result's SHA-1 is reported
// complete without a connection.
CPeerDownloadRun RunPeerDownload(CTransferRecordArray sources, const std::string& localName, platform::HWND mainWindow,
                                 const CPeerWorkerStarter& startWorker = StartPeerWorker);
