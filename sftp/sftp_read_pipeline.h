#pragma once
// The data of a download: READ requests for an open remote file, many in flight, and their
// replies taken from the SSH channel in large reads and written to the local file where
// they land. Reading the channel in large pieces lets its window grow as far (libssh grows
// the window to what a read asks for), and each reply's bytes are copied once, from the
// channel into the buffer they are written from.

#include <cstdint>
#include <functional>
#include <string>

struct ssh_channel_struct;
struct ssh_string_struct;

struct CSftpReadRequest {
    ssh_channel_struct* channel = nullptr;
    ssh_string_struct* handle = nullptr;   // the open file's SFTP handle
    int fd = -1;                           // the local file, written at the remote offsets
    std::uint64_t offset = 0;              // where the reading starts
    std::uint64_t size = 0;                // the file's size as known when it was opened
    // Where a range ends (asked before every request; it may move while reading). Empty:
    // the whole file from offset on. Bytes of requests made before the end moved closer
    // still reach the file.
    std::function<std::uint64_t()> until;
};

struct CSftpReadOutcome {
    enum class EEnd { Done, Stopped, ChannelFailed, ServerFailed, BadReply, LocalFailed };
    EEnd end = EEnd::Done;
    std::uint64_t done = 0;      // bytes from offset on that are in the file without a gap
    bool atEnd = false;          // the server said the file ends
    std::string error;           // why, for ServerFailed, BadReply and LocalFailed
};

// Reads until the end of the file (or of the range), a failure, or progress returning false. heard is called
// after each piece from the server. Every request made is answered before it returns,
// except after ChannelFailed and BadReply, when the channel can no longer be used.
CSftpReadOutcome ReadPipelined(const CSftpReadRequest& request, const std::function<bool(std::uint64_t done)>& progress,
                               const std::function<void()>& heard);
