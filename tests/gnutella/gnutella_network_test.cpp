// The network threads and connections against scripted peers on 127.0.0.1: the
// handshake byte for byte, refusals, compression, pings, queries, hits and their
// hand-over, limits, keep-alive, and the walk over the host cache.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "gnutella/gnutella_client.h"
#include "gnutella/gnutella_message.h"
#include "gnutella/host_cache_file.h"
#include "gnutella/peer_protocol.h"
#include "net/messages.h"
#include "platform/thread.h"
#include "platform/window_table.h"
#include "scripted_peer.h"
#include "support/folder_log_sink.h"
#include "support/temp_folder.h"

using namespace std::chrono_literals;
using testpeer::HitPayload;
using testpeer::Message;
using testpeer::PeerSession;
using testpeer::Received;
using testpeer::ScriptedPeer;

namespace {

// The client's own closing line of the handshake after the peer's 200. Scripted peers read exactly
// this many bytes to get past it before messages start.
const std::string ACCEPT = "GNUTELLA/0.6 200 OK\r\n\r\n";

// The main frame as the network sees it: where learned and demoted hosts go; and the
// search the program gives the network (Start puts it into the context).
class FakeFrame : public platform::WindowTarget {
public:
    // A learned host is kept as its text. A host-cache message is kept as demoted only when it
    // carries a text payload, yet it returns 1 either way.
    platform::LRESULT WindowProc(platform::Message& msg) override
    {
        switch (msg.message) {
        case WM_ADD_GNUTELLA_HOST:
            m_aLearned.push_back(msg.PayloadAs<platform::TextPayload>()->m_csText);
            return 0;
        case WM_GNUTELLA_HOST_CACHE:
            if (const auto* host = msg.PayloadAs<platform::TextPayload>())
                m_aDemoted.push_back(host->m_csText);
            return 1;
        default:
            return 0;
        }
    }
    // Start hands this text and m_template to the context as the search.
    std::string m_csQuery = "abc";
    CTransferRecord m_template = [] {
        CTransferRecord record;
        // Set to the largest 32-bit value, so the template sets no practical upper bound on the
        // sizes of the hits the tests send.
        record.dwMaxSize = 0xFFFFFFFFu;
        return record;
    }();
    // These vectors are filled when Pump dispatches sends on the test's thread, so the Pump
    // conditions read them without a lock.
    std::vector<std::string> m_aLearned;
    std::vector<std::string> m_aDemoted;
};

// The result view: its current search and what it was told.
class FakeView : public platform::WindowTarget {
public:
    // Answers the current-query request with a new payload holding a copy of m_csQuery, and counts
    // query-sent and results-received notices. An empty m_csQuery is how a test says there is
    // nothing to search.
    platform::LRESULT WindowProc(platform::Message& msg) override
    {
        if (msg.message == WM_GET_CURRENT_QUERY) {
            msg.reply = std::make_unique<platform::TextPayload>(m_csQuery);
            return 1;
        }
        if (msg.message == WM_QUERY_SENT)
            ++m_nSent;
        if (msg.message == WM_RESULTS_RECEIVED)
            ++m_nReceived;
        return 0;
    }
    std::string m_csQuery = "abc";
    int m_nSent = 0;
    int m_nReceived = 0;
};

// Stands in for the find-result thread: keeps every batch it is given.
class BatchCollector {
public:
    // The thread loops on its message queue until GetMessage returns false. It copies every record
    // of each batch payload under the mutex and ignores messages without one.
    BatchCollector()
    {
        m_thread = platform::StartThread([this] {
            platform::Message msg;
            while (platform::GetMessage(msg)) {
                if (auto* batch = msg.PayloadAs<CTransferRecordArray>()) {
                    std::lock_guard lock(m_mutex);
                    for (const CTransferRecord& record : *batch)
                        m_aResults.push_back(record);
                }
            }
            return 0;
        });
    }
    // WM_QUIT ends the loop. The unbounded wait makes sure the thread is gone before m_mutex and
    // m_aResults are destroyed after this body.
    ~BatchCollector()
    {
        platform::PostThreadMessage(m_thread.id, platform::WM_QUIT);
        m_thread.handle.Wait(platform::INFINITE);
    }
    // Returns a copy taken under the lock, so the test thread can poll it while the collector
    // thread keeps appending.
    std::vector<CTransferRecord> Results()
    {
        std::lock_guard lock(m_mutex);
        return m_aResults;
    }
    // Its id goes into the context as the find-result thread, so batches are posted here.
    platform::StartedThread m_thread;
    // Held by a shared_ptr because the context keeps its own reference to the same event.
    std::shared_ptr<platform::Event> m_idle = std::make_shared<platform::Event>(true, true);

private:
    std::mutex m_mutex;
    std::vector<CTransferRecord> m_aResults;
};

class NetworkTest : public testing::Test {
protected:
    // Both windows are registered before their handles go into the context. The view, the
    // collector's thread and its event are in place before any test starts the network.
    void SetUp() override
    {
        platform::SetUiThread();
        m_log.m_csLogsDir = m_folder.Path() + "/";
        m_frameWindow = platform::RegisterWindow(&m_frame);
        m_viewWindow = platform::RegisterWindow(&m_view);
        m_context = std::make_shared<CGnutellaContext>(m_folder / HOST_CACHE_FILE);
        m_context->m_hwndResultView = m_viewWindow;
        m_context->m_findResultThread = m_collector.m_thread.id;
        m_context->m_pFindResultIdle = m_collector.m_idle;
        // One thread, no hand-over pause and a short walk pause. The retry interval is 600000 ms,
        // ten minutes, so a host that was refused is not tried again within a test unless the test
        // lowers it.
        CGnutellaTimings& timings = m_context->m_timings;
        timings.nThreadCount = 1;
        timings.dwHandoverPauseMs = 0;
        timings.dwWalkPauseMs = 20;
        timings.dwRetryAfterMs = 600000;
    }
    // The network is stopped and its threads are waited on for up to 10 s before the windows are
    // unregistered. A test that never called Start leaves m_master null, so this part is skipped.
    void TearDown() override
    {
        if (m_master) {
            m_master->StopNetwork();
            m_master->WaitForThreads(10000);
        }
        platform::UnregisterWindow(m_frameWindow);
        platform::UnregisterWindow(m_viewWindow);
        // Threads still sending to the windows get no answer from now on.
        Pump([] { return false; }, 50ms);
    }

    // The host cache is written before the master starts, because its threads read that file. An
    // ASSERT inside this void helper returns only from Start, so a failed write leaves m_master
    // null.
    void Start(const std::vector<std::string>& hosts)
    {
        ASSERT_TRUE(WriteLines(hosts, m_context->m_csCacheFile));
        m_context->SetSearch(m_frame.m_csQuery, m_frame.m_template);
        m_master = std::make_unique<CGnutellaMaster>(m_context);
        m_master->StartNetwork(m_frameWindow);
    }

    // Serves the windows until the condition holds or the time is up.
    template <class Condition>
    bool Pump(Condition condition, std::chrono::milliseconds limit = 10s)
    {
        // Each round waits up to 10 ms for UI work, then runs pending sends, which is how the fake
        // windows get their messages. It returns true as soon as the condition holds and false
        // once the limit has passed.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            platform::WaitForUiWork(10);
            platform::DispatchPendingSends();
        }
        return true;
    }

    // Reads the main log from disk on every call, so a Pump condition that calls it sees lines
    // written since the last round.
    std::string Log() { return testsupport::ReadWholeFile(m_folder / MAIN_LOG_FILE); }

    testsupport::TempFolder m_folder;
    testsupport::CFolderLogSink m_log;
    FakeFrame m_frame;
    FakeView m_view;
    BatchCollector m_collector;
    platform::HWND m_frameWindow = 0;
    platform::HWND m_viewWindow = 0;
    std::shared_ptr<CGnutellaContext> m_context;
    std::unique_ptr<CGnutellaMaster> m_master;
};

// What a scripted peer saw, read by the test once the peer's script ended.
struct Transcript {
    // Guards the strings and the vector. The peer sets done last, after filling the rest under the
    // lock. Because done is atomic, Pump can poll it without the lock.
    std::mutex mutex;
    std::string request;
    std::string accept;
    std::vector<Received> messages;
    bool closed = false;
    std::atomic<bool> done{false};
};

}  // namespace

TEST_F(NetworkTest, HandshakePingAndQueryAreSentByteForByte)
{
    Transcript seen;
    // Reads the CONNECT request and answers 200. It then reads the client's closing line, the
    // first message, and the first message of query type.
    ScriptedPeer peer([&](PeerSession& session) {
        std::string request = session.ReadRequest();
        session.SendPlain(testpeer::OK_REPLY);
        std::string accept = session.ReadBytes(ACCEPT.size());
        Received ping;
        Received query;
        session.ReadMessage(ping);
        session.ReadMessageOfType(GNUTELLA_QUERY, query);
        std::lock_guard lock(seen.mutex);
        seen.request = request;
        seen.accept = accept;
        seen.messages = {ping, query};
        seen.done = true;
    });
    Start({peer.HostText()});
    ASSERT_TRUE(Pump([&] { return seen.done.load(); }));

    std::lock_guard lock(seen.mutex);
    // The whole header block is compared, so any change in header order, case or spacing fails
    // here.
    EXPECT_EQ(seen.request,
              "GNUTELLA CONNECT/0.6\r\nUser-Agent: Korvalo 1.0.0.0\r\nX-Ultrapeer: False\r\n"
              "X-Query-Routing: 0.1\r\nAccept-Encoding: deflate\r\n\r\n");
    EXPECT_EQ(seen.accept, ACCEPT);
    const Received& ping = seen.messages[0];
    // The 7 bytes after the 16-byte id are compared as raw bytes.
    EXPECT_EQ(ping.header.substr(16), std::string("\x00\x01\x00\x00\x00\x00\x00", 7));
    EXPECT_EQ(static_cast<std::uint8_t>(ping.header[8]), 0xFF);
    EXPECT_EQ(ping.header[15], '\0');
    const Received& query = seen.messages[1];
    // 29 bytes in all: the 23-byte header plus the 6-byte payload checked below.
    EXPECT_EQ(query.header.size() + query.payload.size(), 29u);
    EXPECT_EQ(query.header.substr(16), std::string("\x80\x07\x00\x06\x00\x00\x00", 7));
    EXPECT_EQ(query.payload, std::string("\xC0\x00" "abc\0", 6));
    // The query and the ping each get their own id.
    EXPECT_NE(query.Id(), ping.Id());
    // The view's notice comes through the UI thread, so Pump must run before the count can change.
    EXPECT_TRUE(Pump([&] { return m_view.m_nSent == 1; }));
    // The logged host text ends in :1 after the address and port.
    EXPECT_NE(Log().find("Connected to 127.0.0.1:" + std::to_string(peer.Port()) + ":1; hSocket="), std::string::npos);
}

TEST_F(NetworkTest, RefusalsEndTheAttemptAndTeachHosts)
{
    // Each case pairs a refusal the peer sends with the text the log must then hold.
    struct Case {
        std::string reply;
        std::string logged;
    } cases[] = {
        {"GNUTELLA/0.6 403 Gnet connection not compressed\r\n\r\n", "(\"GNUTELLA/0.6 403 Gnet connection not compressed\")"},
        {"GNUTELLA/0.6 503 Busy\r\nX-Try-Ultrapeers: 1.2.3.4:6346,5.6.7.8:6348,6.6.6.6:8080\r\n\r\n",
         "(\"GNUTELLA/0.6 503 Busy\")"},
    };
    std::vector<std::unique_ptr<ScriptedPeer>> peers;
    std::vector<std::string> hosts;
    std::atomic<int> closed = 0;
    for (const Case& c : cases) {
        // reply is copied into the lambda because c refers to a loop element. closed counts the
        // peers that saw the client hang up.
        peers.push_back(std::make_unique<ScriptedPeer>([&, reply = c.reply](PeerSession& session) {
            session.ReadRequest();
            session.SendPlain(reply);
            if (session.WaitClosed())
                ++closed;
        }));
        hosts.push_back(peers.back()->HostText());
    }
    Start(hosts);
    // Exactly two learned hosts are expected, both from the 503 reply; the 403 reply names none.
    ASSERT_TRUE(Pump([&] { return closed == 2 && m_frame.m_aLearned.size() == 1 + 1; }));
    // 6.6.6.6:8080 is not on a standard port.
    EXPECT_EQ(m_frame.m_aLearned, (std::vector<std::string>{"1.2.3.4:6346:1", "5.6.7.8:6348:1"}));
    for (const Case& c : cases)
        EXPECT_NE(Log().find(c.logged), std::string::npos) << c.logged;
    // No refused host is left counted as connected.
    EXPECT_EQ(m_context->m_connectedHosts.Count(), 0u);
}

TEST_F(NetworkTest, BannedAndRecentHostsAreNotTriedAgain)
{
    // A short retry interval lets the busy peer come round again within the test. The 429 reply's
    // 5 minutes outlast it.
    m_context->m_timings.dwRetryAfterMs = 100;
    std::atomic<int> refused = 0;
    ScriptedPeer banning([&](PeerSession& session) {
        session.ReadRequest();
        session.SendPlain("GNUTELLA/0.6 429 Banned for 5m\r\n\r\n");
        session.WaitClosed();
        ++refused;
    }, false, 5);
    std::atomic<int> busy = 0;
    ScriptedPeer busyPeer([&](PeerSession& session) {
        session.ReadRequest();
        session.SendPlain("GNUTELLA/0.6 503 Busy\r\n\r\n");
        session.WaitClosed();
        ++busy;
    }, false, 50);
    Start({banning.HostText(), busyPeer.HostText()});
    // The busy host is tried again once its 100 ms have passed; the banned one is not.
    ASSERT_TRUE(Pump([&] { return busy >= 3; }));
    // busy reaching 3 means the retry interval passed at least twice, yet the banning peer still
    // saw only its first session.
    EXPECT_EQ(refused, 1);
    // The banning peer's connection count is checked as well as its finished sessions, so no new
    // connection was even made.
    EXPECT_EQ(banning.Accepted(), 1);
}

TEST_F(NetworkTest, CompressedStreamPingsPushAndHitsAreHandled)
{
    // A full sha1 URN. It must come back as the ex-block with everything from the 0x1C separator
    // on dropped.
    const std::string sha1 = "urn:sha1:PLSTHIPQGSSZTS5FJUPAKUZWUGYQYPFB";
    Transcript seen;
    ScriptedPeer peer([&](PeerSession& session) {
        session.ReadRequest();
        session.SendPlain(testpeer::DEFLATE_REPLY);
        session.ReadBytes(ACCEPT.size());
        Received message;
        session.ReadMessage(message);   // the first ping
        Received query;
        session.ReadMessageOfType(GNUTELLA_QUERY, query);
        // A push with its 26 bytes, a ping to answer, then a hit for the query and one for
        // a search never sent.
        session.Send(Message(GNUTELLA_PUSH, 3, 1, std::string(26, '\x01')));
        // A ping with sixteen 0x33 bytes as its id. The pong read next must echo that id.
        session.Send(Message(GNUTELLA_PING, 7, 2, "", std::string(16, '\x33')));
        Received pong;
        session.ReadMessageOfType(GNUTELLA_PONG, pong);
        session.Send(Message(GNUTELLA_QUERY_HIT, 5, 1,
                             HitPayload("172.32.0.1", 6346,
                                        {{1, 1500, "abc one.mp3", sha1 + "\x1C" "GGEP"},
                                         {2, 2500, "xyz.mp3", "urn:sha1:B"},
                                         {3, 9, "abc two.txt", ""}}),
                             query.Id()));
        session.Send(Message(GNUTELLA_QUERY_HIT, 5, 1, HitPayload("1.1.1.1", 6346, {{1, 1, "abc x", ""}}),
                             std::string(16, '\x77')));
        // This peer is on this machine: a hit naming this machine is used, an internal one not.
        session.Send(Message(GNUTELLA_QUERY_HIT, 5, 1, HitPayload("10.0.0.1", 6346, {{4, 1, "abc internal", ""}}),
                             query.Id()));
        session.Send(Message(GNUTELLA_QUERY_HIT, 5, 1, HitPayload("127.0.0.2", 6346, {{5, 1, "abc local", ""}}),
                             query.Id()));
        std::lock_guard lock(seen.mutex);
        seen.messages = {pong};
        seen.done = true;
    }, true);
    // Exact phrase is on, so xyz.mp3 is dropped for not containing abc.
    m_frame.m_template.m_bExactPhrase = 1;
    Start({peer.HostText()});
    ASSERT_TRUE(Pump([&] { return seen.done && m_collector.Results().size() == 3 && m_view.m_nReceived == 2; }));
    {
        std::lock_guard lock(seen.mutex);
        const Received& pong = seen.messages[0];
        // Expected ttl 6 and hops 3 for the ping built above with 7 and 2.
        EXPECT_EQ(pong.Id(), std::string(16, '\x33'));
        EXPECT_EQ(pong.Ttl(), 6);
        EXPECT_EQ(pong.Hops(), 3);
        EXPECT_EQ(pong.payload, std::string("\xBA\x13\x7F\x00\x00\x01\x01\x00\x00\x00\x0A\x00\x00\x00", 14));
    }
    const std::vector<CTransferRecord> results = m_collector.Results();
    EXPECT_EQ(results[0].csFileName, "abc one.mp3");
    EXPECT_EQ(results[0].csExBlock, sha1);
    EXPECT_EQ(results[0].csAddress, "172.32.0.1:6346");
    EXPECT_EQ(results[0].csFindQuery, "abc");
    EXPECT_EQ(results[1].csFileName, "abc two.txt");
    // A record sent with an empty ex-block still gets the bare urn:sha1: prefix.
    EXPECT_EQ(results[1].csExBlock, "urn:sha1:");
    EXPECT_EQ(results[2].csAddress, "127.0.0.2:6346");
}

TEST_F(NetworkTest, OversizedPayloadEndsTheConnectionAndTheHostMovesLast)
{
    // Plain and compressed alike: the limit applies to the inflated stream.
    std::atomic<int> closed = 0;
    std::vector<std::unique_ptr<ScriptedPeer>> peers;
    std::vector<std::string> hosts;
    for (bool deflate : {false, true}) {
        // The second ScriptedPeer argument matches the reply: compressed peers answer with
        // DEFLATE_REPLY.
        peers.push_back(std::make_unique<ScriptedPeer>([&, deflate](PeerSession& session) {
            session.ReadRequest();
            session.SendPlain(deflate ? testpeer::DEFLATE_REPLY : testpeer::OK_REPLY);
            session.ReadBytes(ACCEPT.size());
            std::string header = Message(GNUTELLA_PONG, 1, 0, "");
            // Offset 19 holds the last four of the 23 header bytes, the payload length. The length
            // announced there is far more than the 9000 bytes that follow.
            header.replace(19, 4, std::string("\xA0\x86\x01\x00", 4));   // 100,000 bytes announced
            session.Send(header + std::string(9000, 'x'));
            if (session.WaitClosed())
                ++closed;
        }, deflate));
        hosts.push_back(peers.back()->HostText());
    }
    Start(hosts);
    // Both peers must be closed and both hosts demoted through the host-cache message.
    ASSERT_TRUE(Pump([&] { return closed == 2 && m_frame.m_aDemoted.size() == 2; }));
    // Sorted because the two connections may end in either order.
    std::sort(m_frame.m_aDemoted.begin(), m_frame.m_aDemoted.end());
    std::sort(hosts.begin(), hosts.end());
    // A demoted host is reported as its host text with :1 added.
    EXPECT_EQ(m_frame.m_aDemoted, (std::vector<std::string>{hosts[0] + ":1", hosts[1] + ":1"}));
    EXPECT_NE(Log().find("communication error for hSocket="), std::string::npos);
}

TEST_F(NetworkTest, ADamagedCompressedStreamEndsTheConnectionWithItsReason)
{
    std::atomic<bool> closed = false;
    ScriptedPeer peer([&](PeerSession& session) {
        session.ReadRequest();
        session.SendPlain(testpeer::DEFLATE_REPLY);
        session.ReadBytes(ACCEPT.size());
        session.SendPlain(std::string(64, '\xFF'));   // not a zlib stream
        closed = session.WaitClosed();
    });
    Start({peer.HostText()});
    ASSERT_TRUE(Pump([&] { return closed.load(); }));
    // Pumped again because the log line may be written only after the peer has seen the close.
    EXPECT_TRUE(Pump([&] { return Log().find("damaged compressed stream") != std::string::npos; })) << Log();
}

TEST_F(NetworkTest, BytesAfterTheEndOfTheCompressedStreamEndTheConnection)
{
    // One whole zlib stream holding a ping, then plain bytes that no stream can hold.
    const std::string ping = Message(GNUTELLA_PING, 1, 0, "");
    // compress writes one complete zlib stream. length shrinks from the compressBound size to the
    // real size.
    std::string finished(compressBound(ping.size()), '\0');
    uLongf length = finished.size();
    ASSERT_EQ(compress(reinterpret_cast<Bytef*>(finished.data()), &length, reinterpret_cast<const Bytef*>(ping.data()),
                       ping.size()),
              Z_OK);
    finished.resize(length);
    std::atomic<bool> refused = false;
    ScriptedPeer peer([&](PeerSession& session) {
        // A 5 s send timeout makes SendPlain fail rather than block when the client stops reading
        // without closing.
        const timeval sendLimit{5, 0};
        ::setsockopt(session.Fd(), SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
        session.ReadRequest();
        session.SendPlain(testpeer::DEFLATE_REPLY);
        session.ReadBytes(ACCEPT.size());
        session.SendPlain(finished);
        const std::string trailing(64 * 1024, 'x');
        // The first failed send sets refused, which ends this loop and the Pump below.
        for (int i = 0; i < 1024 && !refused; ++i)   // at most 64 MiB
            refused = !session.SendPlain(trailing);
    }, true);
    Start({peer.HostText()});
    // 20 s, since up to 64 MiB may be pushed before the client gives up.
    ASSERT_TRUE(Pump([&] { return refused.load(); }, 20s));
    EXPECT_TRUE(Pump([&] { return Log().find("data after the end of the compressed stream") != std::string::npos; }))
        << Log();
}

TEST_F(NetworkTest, AHandshakeReplySentAByteAtATimeEndsAtItsDeadline)
{
    // Each wait allows 1 s, but the whole reply only 2 s. A byte every 100 ms satisfies every
    // single wait, so only the 2 s total can end the handshake.
    m_context->m_timings.dwHandshakeMs = 1000;
    m_context->m_timings.dwHandshakeTotalMs = 2000;
    std::atomic<bool> closed = false;
    ScriptedPeer peer([&](PeerSession& session) {
        session.ReadRequest();
        session.SendPlain("GNUTELLA/0.6 200 OK\r\n");
        // One byte every 100 ms, well inside each wait, for up to a minute.
        for (int i = 0; i < 600 && !closed; ++i) {
            session.SendPlain("X");
            pollfd entry{session.Fd(), POLLIN, 0};
            char byte = 0;
            // The peer counts the client as gone when poll reports the socket readable and recv
            // then returns 0 or an error.
            closed = ::poll(&entry, 1, 100) == 1 && ::recv(session.Fd(), &byte, 1, MSG_DONTWAIT) <= 0;
        }
    });
    Start({peer.HostText()});
    ASSERT_TRUE(Pump([&] { return closed.load(); }, 30s));
    EXPECT_NE(Log().find("No complete handshake reply within 2 s"), std::string::npos) << Log();
    // A handshake that timed out leaves no connected host behind.
    EXPECT_EQ(m_context->m_connectedHosts.Count(), 0u);
}

TEST_F(NetworkTest, AHandshakeWaitingForItsReplyIsNotShownAndQuitEndsIt)
{
    // Two minutes for each limit, so no timeout can end the handshake within this test.
    m_context->m_timings.dwHandshakeMs = 120000;
    m_context->m_timings.dwHandshakeTotalMs = 120000;
    std::atomic<bool> asked = false;
    ScriptedPeer peer([&](PeerSession& session) {
        session.ReadRequest();
        asked = true;
        session.WaitClosed(60000);   // never answers
    });
    Start({peer.HostText()});
    ASSERT_TRUE(Pump([&] { return asked.load(); }));
    // Not shown as connected before its handshake has completed.
    EXPECT_EQ(m_context->m_connectedHosts.Count(), 1u);
    EXPECT_TRUE(m_context->m_connectedHosts.DisplayList().empty());
    // Copied before stopping, so the thread's handle can still be polled after StopNetwork.
    const std::vector<platform::StartedThread> threads = m_master->m_aThreads;
    ASSERT_EQ(threads.size(), 1u);
    m_master->StopNetwork();
    // Stopping must end the thread even while it waits for a reply that never comes.
    EXPECT_TRUE(Pump([&] { return threads[0].handle.HasEnded(); }, 30s));
}

TEST_F(NetworkTest, AQuietPeerIsPingedAndDroppedLater)
{
    // The client pings after 300 ms of silence and closes after 900 ms.
    m_context->m_timings.dwIdlePingMs = 300;
    m_context->m_timings.dwIdleCloseMs = 900;
    m_view.m_csQuery.clear();   // nothing to search: only pings go out
    Transcript seen;
    ScriptedPeer peer([&](PeerSession& session) {
        session.ReadRequest();
        session.SendPlain(testpeer::OK_REPLY);
        session.ReadBytes(ACCEPT.size());
        std::vector<Received> messages;
        Received message;
        // ReadMessage fails once the client closes, or after 5 s without a message, which ends the
        // loop.
        while (session.ReadMessage(message, 5000))
            messages.push_back(message);
        std::lock_guard lock(seen.mutex);
        seen.messages = messages;
        seen.closed = true;
        seen.done = true;
    });
    Start({peer.HostText()});
    ASSERT_TRUE(Pump([&] { return seen.done.load(); }));
    std::lock_guard lock(seen.mutex);
    // The handshake's ping, then keep-alive pings while silent, then the close.
    ASSERT_GE(seen.messages.size(), 2u);
    for (const Received& ping : seen.messages) {
        EXPECT_EQ(ping.Type(), GNUTELLA_PING);
        EXPECT_EQ(ping.Ttl(), 1);
    }
    // At most four pings: the handshake's, plus three sent at a 300 ms pace within 900 ms of
    // silence.
    EXPECT_LE(seen.messages.size(), 4u);
}

TEST_F(NetworkTest, APeerAnsweringItsPingsStays)
{
    m_context->m_timings.dwIdlePingMs = 100;
    m_context->m_timings.dwIdleCloseMs = 300;
    m_view.m_csQuery.clear();
    std::atomic<int> answered = 0;
    ScriptedPeer peer([&](PeerSession& session) {
        session.ReadRequest();
        session.SendPlain(testpeer::OK_REPLY);
        session.ReadBytes(ACCEPT.size());
        Received ping;
        // Answers every ping; ten answers take well beyond the idle limit.
        while (answered < 10 && session.ReadMessageOfType(GNUTELLA_PING, ping, 3000)) {
            session.Send(Message(GNUTELLA_PONG, 1, 0, std::string(14, '\0'), ping.Id()));
            ++answered;
        }
    });
    Start({peer.HostText()});
    ASSERT_TRUE(Pump([&] { return answered == 10; }));
    // No idle close was logged, so the pongs counted as traffic and reset the idle timer.
    EXPECT_EQ(Log().find("no message for"), std::string::npos) << Log();
}

TEST_F(NetworkTest, ThreadsWalkTheirShareOfTheCacheInOrder)
{
    // Thread 3 of 10 over 25 lines: lines 3, 13 and 23, then 3 again after a re-read.
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::unique_ptr<ScriptedPeer>> peers;
    std::vector<std::string> lines;
    for (int line = 0; line < 25; ++line) {
        // Each peer records its line index when contacted, then refuses with 503.
        peers.push_back(std::make_unique<ScriptedPeer>([&, line](PeerSession& session) {
            session.ReadRequest();
            {
                std::lock_guard lock(mutex);
                order.push_back(line);
            }
            session.SendPlain("GNUTELLA/0.6 503 Busy\r\n\r\n");
            session.WaitClosed();
        }, false, 100));
        lines.push_back(peers.back()->HostText());
    }
    m_context->m_timings.dwRetryAfterMs = 0;
    ASSERT_TRUE(WriteLines(lines, m_context->m_csCacheFile));
    // A single client thread started directly rather than through the master, so the test chooses
    // its share of the cache itself.
    platform::StartedThread thread = BeginWorkerThread(std::make_unique<CGnutellaClient>(m_context), m_frameWindow);
    platform::PostThreadMessage(thread.id, WM_GNUTELLA_INIT, 3, 10);
    ASSERT_TRUE(Pump([&] {
        std::lock_guard lock(mutex);
        return order.size() >= 4;
    }));
    platform::PostThreadMessage(thread.id, WM_GNUTELLA_QUIT);
    // The wait keeps serving sends, because the thread may still be sending to the frame window as
    // it quits.
    platform::WaitPumpingSends(thread.handle);
    std::lock_guard lock(mutex);
    // Only the first four attempts are compared, since the number of later ones depends on timing.
    EXPECT_EQ(std::vector<int>(order.begin(), order.begin() + 4), (std::vector<int>{3, 13, 23, 3}));
}
