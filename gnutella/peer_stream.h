#pragma once
// The incoming side of a peer connection after the handshake: plain, or one zlib stream
// when the peer answered "Content-Encoding: deflate". Inflating is done in bounded
// steps, only as far as a read needs, so a small compressed message can never make the
// connection hold more than a few buffers of inflated data.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "net/socket_registry.h"

class CPeerStream {
public:
    CPeerStream();
    ~CPeerStream();
    CPeerStream(const CPeerStream&) = delete;
    CPeerStream& operator=(const CPeerStream&) = delete;

    // Starts reading a new connection; inflate when the peer compresses.
    void Reset(SOCKET socket, bool inflate);
    bool Inflating() const { return m_bInflate; }

    // 1 when bytes are ready to read (or the peer closed: the read then reports it), 0
    // when nothing came within timeoutMs, -1 on a socket error.
    int WaitReadable(std::uint32_t timeoutMs);
    // Reads exactly length bytes, all of them within timeoutMs. False with Error() on a
    // close, an error, a time-out or a damaged compressed stream.
    bool ReadExact(void* buffer, std::size_t length, std::uint32_t timeoutMs);
    // Reads and drops up to length bytes that have already arrived or arrive at once.
    void DropAvailable(std::size_t length);
    const std::string& Error() const { return m_csError; }

private:
    // Adds to m_pending from the socket: false when nothing can come any more.
    bool Fill(std::uint32_t timeoutMs);
    bool InflateSome();

    struct ZStream;
    std::unique_ptr<ZStream> m_zlib;
    SOCKET m_socket = INVALID_SOCKET;
    bool m_bInflate = false;
    std::string m_pending;       // bytes ready to be read
    std::size_t m_nPendingStart = 0;
    std::string m_raw;           // compressed bytes not yet inflated
    bool m_bStreamEnded = false; // the compressed stream has ended: no byte may follow
    std::string m_csError;
};
