#pragma once
// The upload side of a servent on 127.0.0.1, as current ones answer: "GET /get/N/name"
// (the name as announced, or %-escaped) and "/uri-res/N2R?urn:sha1:..." with keep-alive,
// "400 Missing Host Header" without a Host, 404 for a wrong index or name, a 206 with
// Content-Range for "Range: bytes=N-" or "bytes=N-M" (the first request of a connection optionally
// capped), "503 Queued" with Retry-After while busy. The file's bytes are generated, so
// large files cost no memory. Faults on demand: a cut after a given byte, an answer held
// back until released. Every connection runs on a thread of its own.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct PeerSourceOptions {
    std::uint64_t qwSize = 1024 * 1024;
    std::uint32_t nIndex = 1;
    std::string csName = "file.bin";
    unsigned nSeed = 1;                   // which bytes (two sources of one file share it)
    std::uint64_t qwFirstRangeCap = 0;    // 0: the first answer of a connection is not capped
    std::uint64_t qwEveryRangeCap = 0;    // 0: later answers are not capped either
    int nBusyAnswers = 0;                 // this many requests are answered 503 first
    std::uint64_t qwRetryAfter = 0;       // Retry-After of those (0: none sent)
    std::uint64_t qwCutAt = 0;            // the first connection to pass this offset is cut there
    bool bRefuseAfterCut = false;         // after the cut the source is gone (connections refused)
    bool bHold = false;                   // answers wait until Release()
    std::uint64_t qwHoldAt = 0;           // the first body to pass this offset stops there until Release()
    unsigned nWrongSeed = 0;              // not 0: bodies carry this seed's bytes (the announced SHA-1 stays nSeed's)
    std::uint64_t qwBytesPerSecond = 0;   // 0: bodies go as fast as the connection takes them
};

class PeerSource {
public:
    explicit PeerSource(PeerSourceOptions options);
    ~PeerSource();
    PeerSource(const PeerSource&) = delete;
    PeerSource& operator=(const PeerSource&) = delete;

    int Port() const { return m_port; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(m_port); }
    // Body bytes sent, over all connections.
    std::uint64_t BytesSent() const { return m_sent; }
    // Every request received, whole, in order.
    std::vector<std::string> Requests() const;
    // When each request arrived.
    std::vector<std::chrono::steady_clock::time_point> RequestTimes() const;
    int Connections() const { return m_connections; }
    void Release();
    // Stops listening: later connections are refused.
    void Close();

    // The file's bytes from offset on, and its base32 SHA-1 ("urn:sha1:" + this).
    static void Fill(unsigned seed, std::uint64_t offset, char* buffer, std::size_t size);
    static std::string Sha1Of(unsigned seed, std::uint64_t size);
    std::string Urn() const { return "urn:sha1:" + Sha1Of(m_options.nSeed, m_options.qwSize); }

private:
    void AcceptLoop();
    void Serve(int client);
    bool Answer(int client, const std::string& request, bool firstOfConnection, bool& keepOpen);
    bool SendBody(int client, std::uint64_t first, std::uint64_t last);

    PeerSourceOptions m_options;
    std::string m_csUrn;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop = false;
    std::atomic<int> m_connections = 0;
    std::atomic<std::uint64_t> m_sent = 0;
    std::atomic<int> m_busyLeft = 0;
    std::atomic<bool> m_cutDone = false;
    std::atomic<bool> m_holdDone = false;
    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_bReleased = false;
    std::vector<std::string> m_requests;
    std::vector<std::chrono::steady_clock::time_point> m_times;
    std::vector<std::thread> m_sessions;
    std::thread m_thread;
};

}  // namespace testsupport
