/*
 * Buffers a peer socket's incoming bytes and, when deflate was negotiated, inflates them. Fill is
 * the only place that reads the socket. It appends plain bytes to m_pending, or appends compressed
 * bytes to m_raw and hands them to InflateSome, which moves at most one CHUNK of output into
 * m_pending per call. ReadExact and DropAvailable consume m_pending from m_nPendingStart, and
 * WaitReadable reports whether data is pending, inflatable or arriving. Reset must be called for
 * each connection before reading.
 */
#include "gnutella/peer_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

// Both the receive buffer and the inflate output are limited to this size per step.
constexpr std::size_t CHUNK = 16384;

using Clock = std::chrono::steady_clock;

}  // namespace

struct CPeerStream::ZStream {
    z_stream stream{};
    bool bOpen = false;
    // inflateEnd is called only for a stream whose inflateInit succeeded.
    ~ZStream()
    {
        if (bOpen)
            inflateEnd(&stream);
    }
};

CPeerStream::CPeerStream() : m_zlib(std::make_unique<ZStream>()) {}

CPeerStream::~CPeerStream() = default;

void CPeerStream::Reset(SOCKET socket, bool inflate)
{
    m_socket = socket;
    m_bInflate = inflate;
    m_pending.clear();
    m_nPendingStart = 0;
    m_raw.clear();
    m_bStreamEnded = false;
    m_csError.clear();
    // A fresh ZStream ends the previous connection's inflate state through the old object's
    // destructor.
    m_zlib = std::make_unique<ZStream>();
    if (inflate)
        m_zlib->bOpen = inflateInit(&m_zlib->stream) == Z_OK;
}

int CPeerStream::WaitReadable(std::uint32_t timeoutMs)
{
    // Bytes left from an earlier over-read count as readable without touching the socket.
    if (m_pending.size() > m_nPendingStart)
        return 1;
    // Leftover compressed bytes can still yield output. Inflating them here avoids waiting on a
    // socket that may stay silent although a whole message is already held.
    if (m_bInflate && !m_raw.empty() && InflateSome() && m_pending.size() > m_nPendingStart)
        return 1;
    pollfd entry{SocketFd(m_socket), POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(timeoutMs));
    if (ready < 0)
        return errno == EINTR ? 0 : -1;
    if (ready == 0)
        return 0;
    // POLLHUP alone is not treated as an error, so a closed peer reads as ready and the following
    // recv reports the close.
    return (entry.revents & (POLLERR | POLLNVAL)) && !(entry.revents & POLLIN) ? -1 : 1;
}

bool CPeerStream::InflateSome()
{
    if (!m_zlib->bOpen) {
        m_csError = "the compressed stream could not be read";
        return false;
    }
    // Nothing may follow the end of the stream: such bytes would only pile up.
    if (m_bStreamEnded) {
        m_csError = "data after the end of the compressed stream";
        return false;
    }
    char out[CHUNK];
    z_stream& stream = m_zlib->stream;
    stream.next_in = reinterpret_cast<Bytef*>(m_raw.data());
    stream.avail_in = static_cast<uInt>(m_raw.size());
    stream.next_out = reinterpret_cast<Bytef*>(out);
    stream.avail_out = sizeof out;
    // Z_SYNC_FLUSH emits as much output as the input allows, up to CHUNK bytes. The rest stays in
    // zlib's state or in m_raw for the next call.
    const int result = inflate(&stream, Z_SYNC_FLUSH);
    const std::size_t used = m_raw.size() - stream.avail_in;
    // Only the consumed prefix is removed, so unused compressed bytes stay for the next step.
    m_raw.erase(0, used);
    const std::size_t produced = sizeof out - stream.avail_out;
    m_pending.append(out, produced);
    if (result == Z_STREAM_END) {
        m_bStreamEnded = true;
        if (!m_raw.empty()) {
            m_csError = "data after the end of the compressed stream";
            return false;
        }
        return true;
    }
    // Z_BUF_ERROR only means no progress was possible with this input or output, which is not
    // fatal here.
    if (result == Z_OK || result == Z_BUF_ERROR)
        return true;
    m_csError = std::string("damaged compressed stream: ") + (stream.msg ? stream.msg : "inflate failed");
    return false;
}

bool CPeerStream::Fill(std::uint32_t timeoutMs)
{
    if (m_bInflate && !m_raw.empty()) {
        // Example: if m_raw holds bytes that inflate to nothing yet, m_pending is unchanged and
        // the socket is polled for more input.
        const std::size_t before = m_pending.size();
        if (!InflateSome())
            return false;
        // New output counts as progress, so the socket is not read this time.
        if (m_pending.size() > before)
            return true;
    }
    pollfd entry{SocketFd(m_socket), POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(timeoutMs));
    if (ready == 0) {
        m_csError = "time-out";
        return false;
    }
    if (ready < 0) {
        // An interrupted poll returns true, so ReadExact recomputes its remaining time and tries
        // again.
        if (errno == EINTR)
            return true;
        m_csError = std::strerror(errno);
        return false;
    }
    char buffer[CHUNK];
    const ssize_t got = ::recv(SocketFd(m_socket), buffer, sizeof buffer, 0);
    if (got == 0) {
        m_csError = "Remote host has closed the connection";
        return false;
    }
    if (got < 0) {
        // EAGAIN after a ready poll is treated as a retry, not as a failure.
        if (errno == EINTR || errno == EAGAIN)
            return true;
        m_csError = std::strerror(errno);
        return false;
    }
    if (!m_bInflate) {
        m_pending.append(buffer, static_cast<std::size_t>(got));
        return true;
    }
    m_raw.append(buffer, static_cast<std::size_t>(got));
    return InflateSome();
}

bool CPeerStream::ReadExact(void* buffer, std::size_t length, std::uint32_t timeoutMs)
{
    // The deadline covers the whole read, so several partial fills share one timeoutMs.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < length) {
        const std::size_t available = m_pending.size() - m_nPendingStart;
        if (available > 0) {
            const std::size_t take = std::min(available, length - done);
            std::memcpy(out + done, m_pending.data() + m_nPendingStart, take);
            m_nPendingStart += take;
            done += take;
            // Once all pending bytes are consumed, the buffer is emptied so m_pending does not
            // grow across messages.
            if (m_nPendingStart == m_pending.size()) {
                m_pending.clear();
                m_nPendingStart = 0;
            }
            continue;
        }
        // Example: with timeoutMs 2000 and 1500 ms already spent, Fill gets 500 ms. At 0 or below,
        // the read fails.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            m_csError = "time-out";
            return false;
        }
        if (!Fill(static_cast<std::uint32_t>(left)))
            return false;
    }
    return true;
}

void CPeerStream::DropAvailable(std::size_t length)
{
    std::size_t dropped = 0;
    while (dropped < length) {
        const std::size_t available = m_pending.size() - m_nPendingStart;
        if (available > 0) {
            const std::size_t take = std::min(available, length - dropped);
            m_nPendingStart += take;
            dropped += take;
            continue;
        }
        // Fill(0) polls without waiting, so only bytes that have already arrived are dropped. A
        // time-out or error simply ends the dropping.
        if (!Fill(0))
            break;
    }
    // Whatever is still pending after dropping is discarded too, even beyond length.
    m_pending.clear();
    m_nPendingStart = 0;
}
