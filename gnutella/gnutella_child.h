#pragma once
// One open peer connection on a thread of its own: after the handshake (done by the
// network thread) it sends the search the result view shows, then reads and dispatches
// messages until the connection ends. A quiet peer is pinged after a minute of silence
// and dropped after three; once a message has begun, its rest must follow within the
// message limit.

#include <chrono>
#include <memory>
#include <string>

#include "gnutella/peer_protocol.h"
#include "net/base_connection.h"

class CGnutellaClientChild : public CBaseConnectionClass {
public:
    explicit CGnutellaClientChild(std::shared_ptr<CGnutellaContext> context);
    ~CGnutellaClientChild() override;

    bool PreTranslateMessage(platform::Message& msg) override;
    int ExitInstance() override;

    void StartSession();
    void RunConnection();
    void EndConnection();

    CGnutellaProtocol m_protocol;

private:
    using Clock = std::chrono::steady_clock;
    // False when the connection must end.
    bool HandleQueueMessage(platform::Message& msg, bool& ended);
    bool HandOver();
    int Fd() const { return SocketFd(m_protocol.m_hSocket); }

    std::shared_ptr<CGnutellaContext> m_context;
    bool m_bEnded = false;
};
