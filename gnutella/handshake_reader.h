#pragma once
// Reading the peer's handshake reply within a deadline for the whole reply (a peer that
// sends a byte now and then cannot hold the connection) and a wait for each piece, while
// a stop request is looked at every few milliseconds.

#include <cstdint>
#include <functional>
#include <string>

inline constexpr std::size_t HANDSHAKE_REPLY_LIMIT = 10000;

struct CHandshakeLimits {
    std::uint32_t dwPieceMs = 5000;    // longest silence
    std::uint32_t dwTotalMs = 15000;   // the whole reply
};

// Reads from the connected socket fd up to and including the blank line ("\r\n\r\n") that
// ends the reply; bytes after it stay in the socket. False with error set on a close, a
// socket error, a reply longer than HANDSHAKE_REPLY_LIMIT, either time-out, or once
// stopRequested (when given) answers true.
bool ReadHandshakeReply(int fd, std::string& reply, const CHandshakeLimits& limits,
                        const std::function<bool()>& stopRequested, std::string& error);
