/*
 * Reads the handshake reply by polling in steps of at most 50 ms, so the stop request is checked
 * often. Reading ends at the first of: a stop request, the total deadline, the silence limit, a
 * close or error, or the length limit. Each round first peeks at the bytes that have arrived and
 * finds where the blank line ends. It then takes only those bytes, so the message stream that
 * follows stays unread in the socket.
 */
#include "gnutella/handshake_reader.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "net/command_connection.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds STOP_CHECK_STEP{50};
constexpr const char* END_OF_REPLY = "\r\n\r\n";
constexpr std::size_t END_LENGTH = 4;

// Rounds up to whole seconds, at least 1: 1500 ms gives "2" and 0 ms gives "1".
std::string Seconds(std::uint32_t ms) { return std::to_string(std::max<std::uint32_t>(1, (ms + 999) / 1000)); }

}  // namespace

bool ReadHandshakeReply(int fd, std::string& reply, const CHandshakeLimits& limits,
                        const std::function<bool()>& stopRequested, std::string& error)
{
    reply.clear();
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::milliseconds(limits.dwTotalMs);
    Clock::time_point lastByte = start;
    char chunk[HANDSHAKE_REPLY_LIMIT];
    while (reply.size() < HANDSHAKE_REPLY_LIMIT) {
        if (stopRequested && stopRequested()) {
            error = "Stopped";
            return false;
        }
        const Clock::time_point now = Clock::now();
        if (now >= end) {
            error = "No complete handshake reply within " + Seconds(limits.dwTotalMs) + " s";
            return false;
        }
        const Clock::time_point silentUntil = lastByte + std::chrono::milliseconds(limits.dwPieceMs);
        if (now >= silentUntil) {
            error = FormatTimeOut(limits.dwPieceMs);
            return false;
        }
        // The wait runs until the nearer of the two deadlines, capped at 50 ms. Poll is given at
        // least 1 ms, so a wait that rounds down to zero still blocks briefly.
        const auto wait = std::min({std::chrono::duration_cast<std::chrono::milliseconds>(std::min(end, silentUntil) - now),
                                    STOP_CHECK_STEP});
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(1, wait.count())));
        if (ready == 0 || (ready < 0 && errno == EINTR))
            continue;
        if (ready < 0) {
            error = std::strerror(errno);
            return false;
        }
        // Look without taking, then take exactly up to the end of the reply.
        const ssize_t seen = ::recv(fd, chunk, HANDSHAKE_REPLY_LIMIT - reply.size(), MSG_PEEK | MSG_DONTWAIT);
        if (seen < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (seen <= 0) {
            error = seen == 0 ? std::string(MSG_REMOTE_CLOSED) : std::strerror(errno);
            return false;
        }
        const std::size_t before = reply.size();
        // The search starts up to three bytes back, so an end marker split across two reads is
        // still found: with 10 bytes held, it starts at index 7.
        const std::size_t from = before >= END_LENGTH ? before - END_LENGTH + 1 : 0;
        reply.append(chunk, static_cast<std::size_t>(seen));
        const std::size_t found = reply.find(END_OF_REPLY, from);
        // wanted counts only the new bytes, up to and including the marker; when there is no
        // marker, every peeked byte is taken.
        const std::size_t wanted = found == std::string::npos ? static_cast<std::size_t>(seen) : found + END_LENGTH - before;
        // The peeked copy is dropped, so only the bytes the second recv really took are kept.
        reply.resize(before);
        const ssize_t got = ::recv(fd, chunk, wanted, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (got <= 0) {
            error = got == 0 ? std::string(MSG_REMOTE_CLOSED) : std::strerror(errno);
            return false;
        }
        reply.append(chunk, static_cast<std::size_t>(got));
        lastByte = Clock::now();
        // The reply is complete only when the take got every byte through the marker. A shorter
        // take leaves the rest for the next round, which finds the marker again.
        if (found != std::string::npos && static_cast<std::size_t>(got) == wanted)
            return true;
    }
    // Reached when the reply fills HANDSHAKE_REPLY_LIMIT bytes without an end marker.
    error = "A handshake reply longer than " + std::to_string(HANDSHAKE_REPLY_LIMIT) + " bytes";
    return false;
}
