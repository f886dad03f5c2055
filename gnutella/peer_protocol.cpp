/*
 * Implements one peer connection's side of the protocol on the CCommandConnection socket.
 * ClientHandshake sends the request, reads and parses the reply, and reacts to busy and 429
 * refusals through the shared context. It then accepts, switches m_stream to the negotiated
 * encoding and sends the first ping. After that, the caller reads headers with ReadHeader and
 * passes each to DispatchMessage, which reads the payload, answers pings and matches query hits
 * against m_aSentQueries.
 */
#include "gnutella/peer_protocol.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "gnutella/handshake.h"
#include "gnutella/handshake_reader.h"
#include "gnutella/host_text.h"
#include "gnutella/query_hits.h"
#include "platform/log_sink.h"

namespace {

// The numeric address of the other end of a connected socket; empty when unknown.
std::string RemoteAddress(SOCKET socket)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // Any failure, including a socket that is not connected, yields an empty string.
    // HandleQueryHit then tries again on the next hit, because the stored address stays empty.
    if (::getpeername(SocketFd(socket), reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return {};
    char text[INET6_ADDRSTRLEN] = {};
    // The IPv6 or IPv4 address field is chosen by family, because inet_ntop needs a pointer to the
    // raw address rather than the sockaddr.
    const void* address = peer.ss_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr)
                                                     : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&peer)->sin_addr);
    return ::inet_ntop(peer.ss_family, address, text, sizeof text) ? std::string(text) : std::string();
}

}  // namespace

CGnutellaProtocol::CGnutellaProtocol(std::shared_ptr<CGnutellaContext> context) : m_context(std::move(context)) {}

void CGnutellaProtocol::Log(const std::string& text) const { WriteLogLine(text, MAIN_LOG_FILE); }

bool CGnutellaProtocol::SendText(const std::string& bytes)
{
    std::size_t length = bytes.size();
    // SendAndWait takes length by reference; success needs both its true result and the full byte
    // count.
    return SendAndWait(m_hSocket, bytes.data(), length) && length == bytes.size();
}

bool CGnutellaProtocol::ClientHandshake(const std::string& address, int port, std::uint32_t timeoutMs)
{
    const int fd = SocketFd(m_hSocket);
    if (!SendText(HandshakeRequest())) {
        Log("Error at sending first message for hSocket=" + std::to_string(fd));
        return false;
    }
    std::string reply;
    // The total limit is never below the per-read silence limit. Example: timeoutMs 5000 with
    // dwHandshakeTotalMs 3000 gives 5000 for both.
    const CHandshakeLimits limits{timeoutMs, std::max(timeoutMs, m_context->m_timings.dwHandshakeTotalMs)};
    const bool read = ReadHandshakeReply(fd, reply, limits, m_stopRequested, m_csError);
    const CHandshakeReply parsed = ParseHandshakeReply(reply);
    if (!read || !parsed.bAccepted) {
        // A failed read has no status line, so the reader's own error text in m_csError is logged
        // instead.
        const std::string refusal = read ? parsed.csStatusLine : m_csError;
        // Any status line containing "503" counts as busy. Hosts are offered in order, and the
        // first one not taken stops the rest; a host is not taken on a mutex time-out, a full
        // list, a duplicate or a non-standard port.
        if (read && parsed.csStatusLine.find("503") != std::string::npos) {
            for (const std::string& host : HarvestTryHosts(reply))
                if (!m_context->m_learning.AddNewGnutellaIP(host, 1000, m_pMainWnd))
                    break;
        }
        if (read && parsed.nStatus == 429) {
            // A positive ban time from the reply is used; zero falls back to dwBanDefaultMs.
            const auto ban = parsed.banFor.count() > 0
                                 ? std::chrono::duration_cast<std::chrono::milliseconds>(parsed.banFor)
                                 : std::chrono::milliseconds(m_context->m_timings.dwBanDefaultMs);
            // The ban key is built with HostKey from the address and port that were dialled.
            m_context->m_connectedHosts.Ban(HostKey(address, port), ban);
        }
        Log("Error at getting first message for hSocket=" + std::to_string(fd) + " (\"" + refusal + "\")");
        return false;
    }
    if (!SendText(HANDSHAKE_ACCEPT)) {
        Log("Error at sending second message for hSocket=" + std::to_string(fd));
        return false;
    }
    // The stream is reset only after our acceptance is sent, and it inflates exactly when the
    // parsed reply asked for deflate.
    m_stream.Reset(m_hSocket, parsed.bDeflate);
    // The first ping goes out with a fresh id, TTL 1 and hops 0.
    if (!SendPing(MakeMessageId(), 1, 0)) {
        Log("Error at sendinf first ping for hSocket=" + std::to_string(fd));
        return false;
    }
    return true;
}

bool CGnutellaProtocol::SendPing(const CMessageId& id, std::uint8_t ttl, std::uint8_t hops)
{
    return SendText(BuildPing(id, ttl, hops));
}

bool CGnutellaProtocol::SendPong(const CMessageId& id, std::uint8_t ttl, std::uint8_t hops)
{
    const CConnectedHosts& hosts = m_context->m_connectedHosts;
    // The pong announces our address and port from the connected-host table, with the constants 1
    // and 10 as BuildPong's last two arguments.
    return SendText(BuildPong(id, ttl, hops, hosts.m_nAnnouncedPort, hosts.m_csAnnouncedAddress, 1, 10));
}

bool CGnutellaProtocol::SendQuery()
{
    // Each send gets a new id and its record is appended, so hits for earlier searches on this
    // connection are still recognised.
    m_currentId = MakeMessageId();
    m_aSentQueries.push_back({m_currentId, m_csCurrentQuery, m_currentTemplate});
    return SendText(BuildQuery(m_currentId, m_csCurrentQuery));
}

bool CGnutellaProtocol::WasSent(const std::string& text) const
{
    for (const CSentQuery& sent : m_aSentQueries)
        if (sent.csText == text)
            return true;
    return false;
}

bool CGnutellaProtocol::ReadHeader(CMessageHeader& header)
{
    std::uint8_t bytes[GNUTELLA_HEADER_SIZE];
    // The header read must finish within dwMessageMs, counted from the start of this call.
    if (!m_stream.ReadExact(bytes, sizeof bytes, m_context->m_timings.dwMessageMs))
        return false;
    header = ParseHeader(bytes);
    return true;
}

bool CGnutellaProtocol::ReadPayload(std::uint32_t length, std::string& payload)
{
    if (length > GNUTELLA_MAX_PAYLOAD) {
        // An oversized payload is not read. At most the limit plus one of the bytes that have
        // already arrived are discarded, and the connection is reported as failed.
        m_stream.DropAvailable(GNUTELLA_MAX_PAYLOAD + 1);
        Log("Payload of " + std::to_string(length) + " bytes refused for hSocket=" + std::to_string(SocketFd(m_hSocket)));
        return false;
    }
    // The string is sized first so that ReadExact can fill it in place; a zero length needs no
    // read.
    payload.assign(length, '\0');
    return length == 0 || m_stream.ReadExact(payload.data(), length, m_context->m_timings.dwMessageMs);
}

bool CGnutellaProtocol::DispatchMessage(const CMessageHeader& header)
{
    std::string payload;
    switch (header.nType) {
    case GNUTELLA_PING: {
        if (!ReadPayload(header.dwLength, payload))
            return false;
        std::uint8_t ttl = 0;
        std::uint8_t hops = 0;
        // PongTtlHops derives the pong's TTL and hops from those of the ping.
        PongTtlHops(header.nTtl, header.nHops, ttl, hops);
        return SendPong(header.id, ttl, hops);
    }
    case GNUTELLA_QUERY:
        // Queries of other hosts are not answered; a long one is not even read.
        if (header.dwLength >= GNUTELLA_MAX_QUERY) {
            ShutdownSocket(m_hSocket, SD_BOTH);
            return false;
        }
        return ReadPayload(header.dwLength, payload);
    case GNUTELLA_QUERY_HIT:
        return HandleQueryHit(header);
    default:
        // Unknown types are read and discarded, so the stream stays aligned to the next header.
        return ReadPayload(header.dwLength, payload);
    }
}

bool CGnutellaProtocol::HandleQueryHit(const CMessageHeader& header)
{
    std::string payload;
    // The payload is read even when the hit answers none of our searches, which keeps the stream
    // aligned.
    if (!ReadPayload(header.dwLength, payload))
        return false;
    const CSentQuery* answered = nullptr;
    for (const CSentQuery& sent : m_aSentQueries) {
        if (sent.id == header.id) {
            answered = &sent;
            break;
        }
    }
    // Hits for other searches are ignored, but the connection is kept.
    if (!answered)
        return true;
    // The matched search becomes the current one. ParseHits and the hand-over then see the text
    // and template of the search this hit answers, not those of the last one sent.
    m_currentId = answered->id;
    m_csCurrentQuery = answered->csText;
    m_currentTemplate = answered->templateRecord;
    if (m_csPeerAddress.empty())
        m_csPeerAddress = RemoteAddress(m_hSocket);
    ParseHits(payload, m_csCurrentQuery, CSearchFilter::FromTemplate(m_currentTemplate), m_csPeerAddress, m_aResults);
    if (m_aResults.IsEmpty())
        return true;
    // m_nResultCount adds the size of m_aResults after each matching hit that produced results.
    m_nResultCount += m_aResults.GetSize();
    // Without a hand-over callback the connection simply continues.
    return m_handOver ? m_handOver() : true;
}
