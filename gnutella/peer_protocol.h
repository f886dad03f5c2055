#pragma once
// The protocol object of one peer connection: the handshake, the messages sent, the
// reading and dispatching of received messages, and the searches sent on it with the
// results they brought. Used by the network thread for the handshake and then only by
// the connection's own thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/transfer_record.h"
#include "gnutella/gnutella_context.h"
#include "gnutella/gnutella_message.h"
#include "gnutella/peer_stream.h"
#include "net/command_connection.h"

// A search sent on this connection: the id hits answer with, its text and template.
struct CSentQuery {
    CMessageId id{};
    std::string csText;
    CTransferRecord templateRecord;
};

// Payload of WM_GNUTELLA_SEND_QUERY to a connection: the search text and its template.
class CQueryPayload : public platform::MessagePayload {
public:
    CQueryPayload(std::string text, CTransferRecord templateRecord)
        : m_csText(std::move(text)), m_template(std::move(templateRecord))
    {
    }
    std::string m_csText;
    CTransferRecord m_template;
};

class CGnutellaProtocol : public CCommandConnection {
public:
    explicit CGnutellaProtocol(std::shared_ptr<CGnutellaContext> context);

    // Sends our CONNECT, reads the reply (no silence longer than timeoutMs, the whole of
    // it within the context's dwHandshakeTotalMs, ending early once m_stopRequested says
    // so), accepts it and sends the first ping. False when the connection cannot be used
    // (the reason is logged; a busy reply's hosts are learned, a 429 keeps the host away
    // for the time it named).
    bool ClientHandshake(const std::string& address, int port, std::uint32_t timeoutMs);

    bool SendPing(const CMessageId& id, std::uint8_t ttl, std::uint8_t hops);
    bool SendPong(const CMessageId& id, std::uint8_t ttl, std::uint8_t hops);
    // Sends the current search with a new id and remembers it. False when sending failed.
    bool SendQuery();
    bool WasSent(const std::string& text) const;

    // Reads the rest of a header whose first byte has arrived (within the message limit).
    bool ReadHeader(CMessageHeader& header);
    // Handles one received message; false when the connection must end.
    bool DispatchMessage(const CMessageHeader& header);

    // Called for the results of a hit that answered one of our searches (in
    // m_aResults); false ends the connection. Without it, results stay in m_aResults.
    std::function<bool()> m_handOver;
    // Asked while the handshake waits: true ends it (the thread is told to quit).
    std::function<bool()> m_stopRequested;

    std::shared_ptr<CGnutellaContext> m_context;
    SOCKET m_hSocket = INVALID_SOCKET;
    std::string m_csHostKey;
    // The numeric address of the peer, read from the socket when the first hit comes.
    std::string m_csPeerAddress;
    CPeerStream m_stream;
    std::vector<CSentQuery> m_aSentQueries;
    std::string m_csCurrentQuery;
    CTransferRecord m_currentTemplate;
    CMessageId m_currentId{};
    CTransferRecordArray m_aResults;
    std::size_t m_nResultCount = 0;

private:
    bool SendText(const std::string& bytes);
    // Reads a payload of the announced length; false for one too long to read.
    bool ReadPayload(std::uint32_t length, std::string& payload);
    bool HandleQueryHit(const CMessageHeader& header);
    void Log(const std::string& text) const;
};
