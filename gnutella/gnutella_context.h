#pragma once
// What the peer-network threads share with the rest of the program: the windows they
// report to, the find-result thread they hand results to, the host records, and the
// intervals they keep. Made by the program before the network starts; the network
// threads and connections hold it as long as they live.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "gnutella/connected_hosts.h"
#include "gnutella/host_learning.h"
#include "platform/message.h"
#include "platform/waitable.h"
#include "base/transfer_record.h"

// Window messages to the result view (m_hwndResultView). WM_GET_CURRENT_QUERY is answered
// with the shown search's text in a TextPayload reply; WM_QUERY_SENT and
// WM_RESULTS_RECEIVED carry a search text in a TextPayload.
inline constexpr std::uint32_t WM_GET_CURRENT_QUERY = platform::WM_USER + 143;
inline constexpr std::uint32_t WM_QUERY_SENT = platform::WM_USER + 157;
inline constexpr std::uint32_t WM_RESULTS_RECEIVED = platform::WM_USER + 158;

struct CGnutellaTimings {
    std::uint32_t dwConnectMs = 5000;     // TCP connect
    std::uint32_t dwHandshakeMs = 5000;   // the reply to our CONNECT: longest silence
    std::uint32_t dwHandshakeTotalMs = 15000;  // ... and the whole reply
    std::uint32_t dwMessageMs = 5000;     // the rest of a message once its first byte arrived
    std::uint32_t dwIdlePingMs = 60000;   // silence after which a ping with TTL 1 goes out
    std::uint32_t dwIdleCloseMs = 180000; // silence after which the connection ends
    std::uint32_t dwRetryAfterMs = 60000; // the same host is not tried again sooner
    std::uint32_t dwBanDefaultMs = 3600000;  // a 429 that names no time
    std::uint32_t dwWalkPauseMs = 100;    // a walk step that could not try its host
    // Before asking the view, and before posting results. None by default: the hand-over
    // already waits for the find-result thread to be idle, and a pause of its own held
    // 10,000 results back by 47 s (bench/bench_peer_search.cpp).
    std::uint32_t dwHandoverPauseMs = 0;
    int nThreadCount = 10;
};

class CGnutellaContext {
public:
    explicit CGnutellaContext(std::string cacheFile) : m_csCacheFile(std::move(cacheFile)) {}

    const std::string m_csCacheFile;   // full path of "GnuCache.net"
    CGnutellaTimings m_timings;
    CConnectedHosts m_connectedHosts;
    CHostLearning m_learning;

    std::atomic<platform::HWND> m_hwndResultView{0};
    std::atomic<platform::ThreadId> m_findResultThread{0};
    // The find-result thread's idle event; set before the network starts.
    std::shared_ptr<platform::Event> m_pFindResultIdle;
    // Whether the program's main window is gone (results are no longer delivered).
    std::atomic<bool> m_bClosing{false};
    // The search the connections send (its text and its template: size limits, exact
    // phrase), set by the program when it starts or shows a search; empty text: none.
    void SetSearch(std::string text, CTransferRecord templateRecord)
    {
        std::lock_guard lock(m_searchMutex);
        m_csSearch = std::move(text);
        m_searchTemplate = std::move(templateRecord);
    }
    bool Search(std::string& text, CTransferRecord& templateRecord) const
    {
        std::lock_guard lock(m_searchMutex);
        text = m_csSearch;
        templateRecord = m_searchTemplate;
        return !text.empty();
    }
    // The network threads that have been through their share of the host cache at least
    // once since the network started: all of them means every known host was tried.
    std::atomic<int> m_nWalksDone{0};

private:
    mutable std::mutex m_searchMutex;
    std::string m_csSearch;
    CTransferRecord m_searchTemplate;
};
