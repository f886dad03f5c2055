#pragma once
// The peer network: ten network threads, each walking its share of the host cache
// (thread k tries lines k, k+10, k+20, ... and starts again after re-reading the file)
// and keeping up to three connections, each served by a thread of its own; and the
// master that starts, stops and messages them.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "gnutella/gnutella_context.h"
#include "gnutella/peer_protocol.h"
#include "net/base_connection.h"
#include "net/socket_registry.h"

inline constexpr int GNUTELLA_SLOTS = 3;

class CGnutellaClient : public CBaseConnectionClass {
public:
    explicit CGnutellaClient(std::shared_ptr<CGnutellaContext> context);

    bool PreTranslateMessage(platform::Message& msg) override;

    void WalkHosts(std::size_t index);
    // True when done with this host text (an attempt was made on one of its ports).
    bool ConnectHostText(const std::string& hostText);
    // True when the host was tried (connected or not), false when no attempt was possible
    // (no free slot, already connected, tried too recently or banned).
    bool ConnectHost(const std::string& address, int port);

    int m_nFirstHostIndex = 0;
    int m_nHostStride = 10;
    std::vector<std::string> m_aHosts;
    std::string m_csCurrentQuery;

private:
    struct Slot {
        platform::StartedThread thread;
        SOCKET hSocket = INVALID_SOCKET;
    };
    void Dispatch(platform::Message& msg);
    void SendQueryToChildren(const CQueryPayload& query);
    void Quit();
    int FindFreeSlot();

    std::shared_ptr<CGnutellaContext> m_context;
    bool m_bInitialized = false;
    bool m_bWalkDone = false;
    std::array<Slot, GNUTELLA_SLOTS> m_slots;
};

// The master: never a thread of its own; used on the user-interface thread.
class CGnutellaMaster {
public:
    explicit CGnutellaMaster(std::shared_ptr<CGnutellaContext> context) : m_context(std::move(context)) {}
    ~CGnutellaMaster();
    CGnutellaMaster(const CGnutellaMaster&) = delete;
    CGnutellaMaster& operator=(const CGnutellaMaster&) = delete;

    // Starts the network threads (unless they run) and sets m_bRunning.
    void StartNetwork(platform::HWND mainFrame);
    // Tells every network thread to quit (not waiting for it) and has the main frame save
    // the host cache.
    void StopNetwork();
    void BroadcastToThreads(std::uint32_t message, platform::WPARAM wParam, platform::LPARAM lParam);
    // Has every network thread send the search to its connections (WM_GNUTELLA_SEND_QUERY
    // with a CQueryPayload).
    void BroadcastQuery(const std::string& text, const CTransferRecord& templateRecord);
    // Makes every network thread re-read the cache and walk it again from its start,
    // keeping its connections.
    void RestartWalk();
    // Waits (at most timeoutMs in all) until every stopped network thread has ended with
    // its connections; on the user-interface thread, sends to it are served meanwhile.
    // For the end of the program: StopNetwork itself never waits.
    void WaitForThreads(std::uint32_t timeoutMs);

    CGnutellaContext& Context() { return *m_context; }
    const std::shared_ptr<CGnutellaContext>& SharedContext() const { return m_context; }
    bool m_bRunning = false;
    std::vector<platform::StartedThread> m_aThreads;

private:
    std::shared_ptr<CGnutellaContext> m_context;
    platform::HWND m_hwndMainFrame = 0;
    std::vector<platform::StartedThread> m_aStopping;
};
