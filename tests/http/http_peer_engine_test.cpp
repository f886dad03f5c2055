// The HTTP protocol engine as peer downloads drive it: the request and the header read
// come as thread messages on a socket the caller opened, then WM_RESUME_TRANSFER starts
// the data phase with the size the record already has.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/rate_limit.h"
#include "http/command_http.h"
#include "http/http_body.h"
#include "http_job_fixture.h"
#include "net/base_connection.h"
#include "net/socket_registry.h"
#include "support/fake_tcp_server.h"

using namespace testsupport;

namespace {

// A five-byte peer download into FOLDER over the connection already open on SOCKET.
CTransferRecord PeerJob(const std::string& folder, SOCKET socket)
{
    CTransferRecord job;
    job.csProtocol = "GNUTELLA";
    job.csDestinProtocol = "FILE";
    job.csFileName = "peer.bin";
    job.csDownloadTo = folder;
    job.csRealDownloadTo = folder;
    job.qwFileSize = 5;
    job.m_nSocketKey = socket;
    return job;
}

}  // namespace

// Each case gets its own scripted server, socket and worker, so one case's events and request
// cannot leak into the other. The engine is driven only by messages: first the request, then the
// header read, then the data phase.
TEST_F(HttpJobs, PeerEngineSendsTheRequestJudgesTheHeaderAndPumpsTheBody)
{
    // complete says whether TRANSFER_EVENT_COMPLETE must appear. The 404 answer carries an empty
    // body, so in that case the status line alone has to stop the download.
    struct Case {
        const char* name;
        std::string answer;
        bool complete;
    } cases[] = {
        {"accepted", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true},
        {"refused", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string request;
        // The server lambda writes the received request on the server's thread, while the test
        // reads it after the wait, so both sides take this mutex.
        std::mutex requestMutex;
        FakeTcpServer server([&](int client) {
            // The request is a bare request line plus an empty line, so its blank-line terminator
            // marks the whole of it.
            std::string received = ReceiveUntil(client, "\r\n\r\n");
            {
                std::lock_guard lock(requestMutex);
                request = received;
            }
            SendAll(client, c.answer);
            // Holding the server side open until the engine closes means the end of the body comes
            // from Content-Length alone, not from the server closing.
            WaitForPeerClose(client);
        });
        CCommandConnection opener;
        SOCKET socket = INVALID_SOCKET;
        // The test opens the connection itself; the engine is only ever handed the resulting
        // socket.
        ASSERT_TRUE(opener.Connect1("127.0.0.1", server.Port(), socket, 5000, false)) << opener.m_csError;

        CTransferRecord job = PeerJob(Local(), socket);
        // Events from the previous case are dropped so that the count check below sees only this
        // case's events.
        list.last.clear();
        list.count.clear();
        platform::StartedThread worker = BeginWorkerThread(std::make_unique<CCommandHTTP>(), frame);
        ASSERT_NE(worker.id, 0u);
        // Both HTTP messages name the same socket in lParam. Only the request carries a payload,
        // which is the exact text to send.
        const auto lParam = static_cast<platform::LPARAM>(socket);
        // Posts to one thread queue in order, so the header is judged before WM_RESUME_TRANSFER
        // starts the data phase with the record's size of 5.
        ASSERT_TRUE(platform::PostThreadMessage(worker.id, WM_HTTP_SEND_REQUEST, 0, lParam,
                                                std::make_unique<platform::TextPayload>("GET /get/7/peer.bin HTTP/1.1\r\n\r\n")));
        ASSERT_TRUE(platform::PostThreadMessage(worker.id, WM_HTTP_READ_RESPONSE, 0, lParam));
        auto jobs = std::make_unique<CTransferRecordArray>();
        jobs->Add(job);
        // The record array is moved into the message, so the worker owns the job it resumes.
        ASSERT_TRUE(platform::PostThreadMessage(worker.id, WM_RESUME_TRANSFER, 0, 0, std::move(jobs)));

        // Waiting for the worker thread to end as well as for the end event means the file and the
        // request are final before the checks run.
        EXPECT_TRUE(WaitUntil([&] { return list.Ended() && worker.handle.HasEnded(); }));
        EXPECT_EQ(list.count.count(TRANSFER_EVENT_COMPLETE) > 0, c.complete);
        if (c.complete) {
            EXPECT_EQ(ReadWholeFile(Local() + "peer.bin"), "hello");
        }
        std::lock_guard lock(requestMutex);
        // Checked in both cases: the request goes out unchanged even when the answer is then
        // refused.
        EXPECT_EQ(request, "GET /get/7/peer.bin HTTP/1.1\r\n\r\n");
    }
}

TEST_F(HttpJobs, PeerDownloadKeepsToItsSpeedLimit)
{
    // 300000 random bytes from seed 21. The check is on the limiter's wait counter, not on elapsed
    // time.
    const std::string body = RandomBytes(300000, 21);
    FakeTcpServer server([&](int client) {
        ReceiveUntil(client, "\r\n\r\n");
        SendAll(client, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        WaitForPeerClose(client);
    });
    CCommandConnection opener;
    SOCKET socket = INVALID_SOCKET;
    ASSERT_TRUE(opener.Connect1("127.0.0.1", server.Port(), socket, 5000, false)) << opener.m_csError;
    CTransferRecord job = PeerJob(Local(), socket);
    // The record's size must match the Content-Length sent below, which is 300000 and not the
    // helper's 5.
    job.qwFileSize = body.size();
    // The limiter looks up the limit under this key, so the record and the SetTransfer call must
    // use the same number.
    job.nKey = 4343;
    CSpeedLimits& limits = CSpeedLimits::Instance();
    limits.SetTransfer(job.nKey, 1 << 20);
    // CSpeedLimits is one process-wide instance, so the test compares against the count taken
    // before the run rather than against zero.
    const std::uint64_t waits = limits.Waits();

    platform::StartedThread worker = BeginWorkerThread(std::make_unique<CCommandHTTP>(), frame);
    ASSERT_NE(worker.id, 0u);
    const auto lParam = static_cast<platform::LPARAM>(socket);
    ASSERT_TRUE(platform::PostThreadMessage(worker.id, WM_HTTP_SEND_REQUEST, 0, lParam,
                                            std::make_unique<platform::TextPayload>("GET /get/7/peer.bin HTTP/1.1\r\n\r\n")));
    ASSERT_TRUE(platform::PostThreadMessage(worker.id, WM_HTTP_READ_RESPONSE, 0, lParam));
    auto jobs = std::make_unique<CTransferRecordArray>();
    jobs->Add(job);
    ASSERT_TRUE(platform::PostThreadMessage(worker.id, WM_RESUME_TRANSFER, 0, 0, std::move(jobs)));
    EXPECT_TRUE(WaitUntil([&] { return list.Ended() && worker.handle.HasEnded(); }));
    // The limit is cleared straight after the wait, so the later checks run with key 4343 back at
    // 0 in the shared instance.
    limits.SetTransfer(job.nKey, 0);
    EXPECT_GT(list.count.count(TRANSFER_EVENT_COMPLETE), 0u);
    EXPECT_TRUE(ReadWholeFile(Local() + "peer.bin") == body);
    EXPECT_GT(limits.Waits(), waits) << "the peer download never waited for its limit";
}

TEST(HttpBody, AConnectionResetInTheMiddleIsAFailureNotATimeOut)
{
    // The server sends 10 bytes and then waits up to 1000 × 10 ms for the reader to take them.
    // Only after that does it arm the reset, so the failure comes mid-body and not before the
    // first read.
    std::atomic<bool> readSoFar = false;
    FakeTcpServer server([&](int client) {
        SendAll(client, "0123456789");
        for (int i = 0; i < 1000 && !readSoFar; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const linger reset{1, 0};   // the close sends a reset, as a stopped servent's does
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    });
    CCommandConnection connection;
    SOCKET socket = INVALID_SOCKET;
    ASSERT_TRUE(connection.Connect1("127.0.0.1", server.Port(), socket, 5000, false)) << connection.m_csError;
    // The reader expects a 1000-byte body but only 10 bytes ever arrive, so at the reset it is
    // still waiting for more.
    CHttpBodyReader reader(connection, socket, EHttpBodyKind::Length, 1000, 60000);
    char buffer[100];
    std::size_t got = 0;
    // Reads until all 10 sent bytes are in. Any non-positive result here fails at once and shows
    // the reader's error.
    while (got < 10) {
        const long n = reader.Read(buffer, sizeof buffer);
        ASSERT_GT(n, 0) << reader.Error();
        got += static_cast<std::size_t>(n);
    }
    // Only once this flag is set does the server reset the connection. The next Read must then
    // fail with -1 and an error text that starts with the connection-failure prefix; rfind at
    // position 0 is a prefix test.
    readSoFar = true;
    EXPECT_EQ(reader.Read(buffer, sizeof buffer), -1);
    EXPECT_EQ(reader.Error().rfind("The connection failed: ", 0), 0u) << reader.Error();
    connection.Disconnect(false);
}

TEST_F(HttpJobs, PeerEngineEndsTheRequestWhenItsSendFails)
{
    // gone never answers. other holds a complete 200 answer that must survive the whole test
    // unread.
    FakeTcpServer gone([](int client) { WaitForPeerClose(client); });
    FakeTcpServer other([](int client) {
        SendAll(client, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
        WaitForPeerClose(client);
    });
    CCommandConnection opener;
    SOCKET socket = INVALID_SOCKET;
    // The write side is shut down right after connecting, so the engine's send of the request
    // fails.
    ASSERT_TRUE(opener.Connect1("127.0.0.1", gone.Port(), socket, 5000, false)) << opener.m_csError;
    ::shutdown(SocketFd(socket), SHUT_WR);   // the request cannot go out

    platform::StartedThread worker = BeginWorkerThread(std::make_unique<CCommandHTTP>(), frame);
    ASSERT_NE(worker.id, 0u);
    const auto lParam = static_cast<platform::LPARAM>(socket);
    ASSERT_TRUE(platform::PostThreadMessage(worker.id, WM_HTTP_SEND_REQUEST, 0, lParam,
                                            std::make_unique<platform::TextPayload>("GET /get/7/peer.bin HTTP/1.1\r\n\r\n")));
    // The failed send takes the socket out of the registry, which frees its descriptor number for
    // reuse.
    ASSERT_TRUE(WaitUntil([&] { return !IsRegisteredSocket(socket); })) << "the failed send closes the socket";

    // Another connection gets the closed socket's descriptor (the lowest free one), with
    // an answer waiting.
    const int fresh = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // POSIX hands out the lowest free descriptor, so fresh normally gets the closed socket's
    // number. If another thread took it first, the setup cannot be built and the test skips.
    if (fresh != SocketFd(socket)) {
        ::close(fresh);
        GTEST_SKIP() << "another thread took the closed descriptor first";
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(other.Port()));
    ASSERT_EQ(::connect(fresh, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    // The job still carries the old socket value, which now names the fresh connection to other.
    CTransferRecord job = PeerJob(Local(), socket);
    list.last.clear();
    list.count.clear();
    // The header read is posted for the stale socket. The engine must not read the answer waiting
    // on the descriptor that now belongs to other.
    ASSERT_TRUE(platform::PostThreadMessage(worker.id, WM_HTTP_READ_RESPONSE, 0, lParam));
    auto jobs = std::make_unique<CTransferRecordArray>();
    jobs->Add(job);
    ASSERT_TRUE(platform::PostThreadMessage(worker.id, WM_RESUME_TRANSFER, 0, 0, std::move(jobs)));
    // Only the thread's end is awaited: a refused request may end without the list's end event.
    EXPECT_TRUE(WaitUntil([&] { return worker.handle.HasEnded(); }));

    EXPECT_EQ(list.count.count(TRANSFER_EVENT_COMPLETE), 0u);
    EXPECT_FALSE(std::filesystem::exists(Local() + "peer.bin"));
    // The other connection's answer is still there, untouched.
    std::string answer = ReceiveUntil(SocketFd(socket), "hello", 5000);
    // Reading the whole answer here proves the engine consumed none of the reused descriptor's
    // bytes.
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    ::close(SocketFd(socket));
}
