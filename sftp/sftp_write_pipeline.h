#pragma once
// The data of an upload: WRITE requests for an open remote file, many in flight, each
// read from the local file at its offset, and the server's STATUS replies taken from the
// SSH channel. A request is acknowledged by its reply; the bytes done are those up to the
// first request not yet acknowledged.

#include <cstdint>
#include <functional>
#include <string>

struct ssh_channel_struct;
struct ssh_string_struct;

struct CSftpWriteRequest {
    ssh_channel_struct* channel = nullptr;
    ssh_string_struct* handle = nullptr;   // the open remote file's SFTP handle
    int fd = -1;                           // the local file, read at the remote offsets
    std::uint64_t offset = 0;              // where the writing starts (in both files)
};

struct CSftpWriteOutcome {
    enum class EEnd { Done, Stopped, ChannelFailed, ServerFailed, BadReply, LocalFailed };
    EEnd end = EEnd::Done;
    std::uint64_t done = 0;   // bytes from offset on that the server acknowledged without a gap
    std::string error;        // why, for ServerFailed, BadReply and LocalFailed
};

// Writes the local file from offset to its end, until a failure or progress returning
// false. heard is called after each reply from the server. Every request made is answered
// before it returns, except after ChannelFailed and BadReply, when the channel can no
// longer be used.
CSftpWriteOutcome WritePipelined(const CSftpWriteRequest& request,
                                 const std::function<bool(std::uint64_t done)>& progress,
                                 const std::function<void()>& heard);
