#pragma once
// The data pumps: move one file over a data socket in either direction, on a transfer's
// data thread. They report to the worker whose id the record holds: WM_DATA_SOCKET at the
// start, WM_TRANSFER_PROGRESS with the bytes done (all 64 bits in wParam) a few times a
// second and at the end, WM_TRANSFER_ERROR on failure, and write every failure to the
// transfer's log. Plain sockets move their bytes with splice (downloads) and sendfile
// (uploads); TLS goes through the connection. Each pump keeps to its transfer's speed limit
// (base/rate_limit.h), counting the bytes where they are added to dwDownloaded.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "net/command_connection.h"
#include "base/transfer_record.h"
#include "platform/system.h"

inline constexpr std::size_t PUMP_CHUNK_SIZE = 256 * 1024;
inline constexpr std::uint32_t PUMP_READ_TIMEOUT_MS = 60000;

// How long a pump waits for the next bytes of a data connection (process-wide).
void SetDataReadTimeOut(std::uint32_t timeoutMs);
std::uint32_t DataReadTimeOut();

// Downloads into csDownloadTo + csFileName from the record's m_nSocketKey until the peer
// closes the data connection (qwFileSize is only a hint), or, for an upload, hands over
// to SendFileData. Resumes at dwDownloaded (at the end of a shorter local file); a
// finished transfer (state complete) is made again from the start. Returns 1 when the
// pump ran (also after a reported failure), 0 when there was nothing to do, -1 when the
// local file could not be opened.
int TransferFileData(CTransferRecord record, CCommandConnection& connection);

// How SpliceToFile ended: Closed when the peer closed or limit bytes have moved.
enum class ESpliceEnd { Closed, TimedOut, ReadFailed, WriteFailed, NotSpliceable, Stopped };

// Moves up to limit bytes of a plain socket into file at its position through a pipe,
// without copying them through user space, adding them to record.dwDownloaded and posting
// progress to the record's worker a few times a second. Waits at most timeoutMs for each
// part; error tells why a read or write failed. NotSpliceable (nothing moved) where the
// system cannot splice these two. moved, when given, runs after every part that reached
// the file; it stops the splice (Stopped) by returning false.
ESpliceEnd SpliceToFile(int socket, int file, std::uint64_t limit, std::uint32_t timeoutMs, CTransferRecord& record,
                        std::string& error, const std::function<bool()>& moved = {});

// False once the socket has been shut down both ways (a pause or stop) or has failed.
bool SocketStillOpen(int fd);

// Whether the peer has closed its side of the socket within waitMs: everything it sent
// has then arrived, and reading it to its end does not wait.
bool PeerHasClosed(int fd, std::uint32_t waitMs);

using platform::WriteAll;

// Uploads csFullFromAddress from dwDownloaded on. 1 on success, 0 on failure.
int SendFileData(CCommandConnection& connection, CTransferRecord& record);
