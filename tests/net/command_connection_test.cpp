/*
 * Tests for CCommandConnection and the socket registry, each run against a FakeTcpServer on the
 * loopback address. Connect1 opens a connection and fills the caller's SOCKET. ReadString,
 * ReadRowData and SendAndWait then move data on that socket. Disconnect closes whatever is in
 * m_socket, so the tests copy the socket there first. The registry functions (CreateSocket,
 * CloseSocket, ShutdownSocket, IsRegisteredSocket, ShutdownSocketsOfThread) are checked for which
 * sockets they track, close and log. Errors surface as text in m_csError, and IsTimeOutError tells
 * time-outs apart from other failures.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <atomic>
#include <filesystem>
#include <thread>

#include "support/folder_log_sink.h"
#include "net/command_connection.h"
#include "net/socket_registry.h"
#include "platform/thread.h"
#include "support/fake_tcp_server.h"
#include "support/temp_folder.h"

using testsupport::FakeTcpServer;

namespace {

class Connection : public testing::Test {
protected:
    // The trailing slash is needed because the log code joins this folder with a file name.
    void SetUp() override { app.m_csLogsDir = logs.Path() + "/"; }
    // Reads the main log file, which the tests search for the registry's close lines.
    std::string MainLog() { return testsupport::ReadWholeFile(logs / "Korvalo.log"); }

    testsupport::TempFolder logs;
    testsupport::CFolderLogSink app;
    CCommandConnection connection;
    // Filled in by Connect1; it stays INVALID_SOCKET when a connect fails.
    SOCKET socket = INVALID_SOCKET;
};

}  // namespace

TEST_F(Connection, ResolvesNamesAndAddressesIncludingOnesThatBeginWithADigit)
{
    // The count of 3 matches the three host names below, one connection each.
    FakeTcpServer server([](int client) { testsupport::SendAll(client, "hello\r\n"); }, 3);
    // "localhost" may answer ::1 first; the server only listens on 127.0.0.1.
    for (const char* host : {"127.0.0.1", "127.1", "localhost"}) {
        ASSERT_TRUE(connection.Connect1(host, server.Port(), socket, 5000, false)) << host << connection.m_csError;
        EXPECT_TRUE(connection.m_bConnected);
        EXPECT_EQ(connection.m_csIPAddress, "127.0.0.1") << host;
        EXPECT_EQ(connection.m_csHost, host);
        EXPECT_EQ(connection.m_csPort, std::to_string(server.Port()));
        std::string line;
        EXPECT_TRUE(connection.ReadString(socket, line, "\r\n", 5000));
        EXPECT_EQ(line, "hello\r\n");
        std::string local;
        EXPECT_TRUE(connection.GetLocalAddress(socket, local));
        EXPECT_EQ(local, "127.0.0.1");
        // Disconnect acts on m_socket and not on the SOCKET that Connect1 filled, so it is copied
        // over first.
        connection.m_socket = socket;
        connection.Disconnect(true);
        // After Disconnect the key is gone from the registry, so a later call with it is refused.
        EXPECT_FALSE(IsRegisteredSocket(socket));
    }
}

TEST_F(Connection, FailedConnectsLeaveNoSocketBehind)
{
    // The server is destroyed at the end of this block, which leaves a port with no listener, so
    // the connect is refused.
    int port = 0;
    {
        FakeTcpServer closed([](int) {});
        port = closed.Port();
    }
    EXPECT_FALSE(connection.Connect1("127.0.0.1", port, socket, 2000, false));
    EXPECT_EQ(connection.m_csError, "127.0.0.1: Connection refused\r\n");
    EXPECT_EQ(socket, INVALID_SOCKET);
    EXPECT_FALSE(connection.m_bConnected);

    EXPECT_FALSE(connection.Connect1("no-such-host.invalid", 21, socket, 2000, false));
    // rfind(prefix, 0) == 0 checks that the text starts with the prefix; an error ID follows it.
    EXPECT_EQ(connection.m_csError.rfind("Error in Connect1: gethostbyname - failed\r\nID: ", 0), 0u);
    EXPECT_EQ(socket, INVALID_SOCKET);
}

TEST_F(Connection, SilentServerTimesOutWithATimeOutNotAClose)
{
    FakeTcpServer silent([](int client) { testsupport::WaitForPeerClose(client, 5000); });
    ASSERT_TRUE(connection.Connect1("127.0.0.1", silent.Port(), socket, 5000, false));
    char buffer[16];
    std::size_t length = sizeof buffer;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(connection.ReadRowData(socket, buffer, length, 300));
    // 290 rather than 300 leaves room for clock granularity while still proving the read waited
    // out its limit.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
    EXPECT_EQ(connection.m_csError, "Timed out: nothing received for 1 s\r\n");
    EXPECT_TRUE(IsTimeOutError(connection.m_csError));
    // A time-out in ReadRowData closes the connection and unregisters it. ReadString keeps the
    // connection after a time-out.
    EXPECT_EQ(connection.m_socket, INVALID_SOCKET);
    EXPECT_FALSE(IsRegisteredSocket(socket));
    EXPECT_NE(MainLog().find("Close socket hSocket=" + std::to_string(SocketFd(socket)) + ". TIME="), std::string::npos);
}

TEST_F(Connection, ReadsReturnWhatArrivedBeforeTheServerClosed)
{
    FakeTcpServer partial([](int client) { testsupport::SendAll(client, std::string(40, 'x')); });
    ASSERT_TRUE(connection.Connect1("127.0.0.1", partial.Port(), socket, 5000, false));
    char buffer[100];
    std::size_t length = sizeof buffer;
    ASSERT_TRUE(connection.ReadRowData(socket, buffer, length, 5000));
    // The first read returns the 40 bytes that arrived and reports success; only the next read
    // reports the close.
    EXPECT_EQ(length, 40u);
    length = sizeof buffer;
    EXPECT_FALSE(connection.ReadRowData(socket, buffer, length, 5000));
    EXPECT_EQ(connection.m_csError, "Remote host has closed the connection\r\n");
}

// ReadString must stop at its terminator and leave later bytes for the next read. It gives up once
// 10000 bytes have come without the terminator, returning what it collected.
TEST_F(Connection, ReadStringTakesNothingPastTheTerminatorAndGivesUpAfter10000Bytes)
{
    FakeTcpServer server([](int client) {
        testsupport::SendAll(client, "220-first\r\n220 last\r\nBODY");
        // Holds the rest back until the client sends NEXT, so the first reads see only the first
        // batch.
        testsupport::ReceiveLine(client);
        testsupport::SendAll(client, "split\r");
        // The pause sends "\r" and "\n" as separate segments, so the terminator is split across
        // two reads.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        testsupport::SendAll(client, "\nHTTP/1.1 200 OK\r\nA: b\r\n\r\n" + std::string(10001, 'a'));
        testsupport::WaitForPeerClose(client, 5000);
    });
    ASSERT_TRUE(connection.Connect1("127.0.0.1", server.Port(), socket, 5000, false));
    std::string line;
    ASSERT_TRUE(connection.ReadString(socket, line, "\r\n", 5000));
    EXPECT_EQ(line, "220-first\r\n");
    ASSERT_TRUE(connection.ReadString(socket, line, "\r\n", 5000));
    EXPECT_EQ(line, "220 last\r\n");
    char body[4];
    std::size_t length = sizeof body;
    ASSERT_TRUE(connection.ReadRowData(socket, body, length, 5000));
    EXPECT_EQ(std::string(body, length), "BODY");

    std::string command = "NEXT\r\n";
    std::size_t size = command.size();
    ASSERT_TRUE(connection.SendAndWait(socket, command.data(), size));
    ASSERT_TRUE(connection.ReadString(socket, line, "\r\n", 5000));
    EXPECT_EQ(line, "split\r\n");
    ASSERT_TRUE(connection.ReadString(socket, line, "\r\n\r\n", 5000));
    EXPECT_EQ(line, "HTTP/1.1 200 OK\r\nA: b\r\n\r\n");
    EXPECT_FALSE(connection.ReadString(socket, line, "\r\n", 5000));
    // The 10001 bytes of 'a' have no terminator, so the read fails after taking exactly 10000.
    EXPECT_EQ(line.size(), 10000u);
}

TEST_F(Connection, ReadStringFedOneByteAtATimeEndsAtEachTerminator)
{
    const std::string replies = "150 go\r\n226 done\r\n";
    FakeTcpServer trickle([&](int client) {
        for (char c : replies) {
            testsupport::SendAll(client, std::string(1, c));
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
        testsupport::WaitForPeerClose(client, 5000);
    });
    ASSERT_TRUE(connection.Connect1("127.0.0.1", trickle.Port(), socket, 5000, false));
    std::string line;
    ASSERT_TRUE(connection.ReadString(socket, line, "\r\n", 5000)) << connection.m_csError;
    EXPECT_EQ(line, "150 go\r\n");
    ASSERT_TRUE(connection.ReadString(socket, line, "\r\n", 5000)) << connection.m_csError;
    EXPECT_EQ(line, "226 done\r\n");

    // Silence is a time-out, told as one, and the connection stays for the caller.
    EXPECT_FALSE(connection.ReadString(socket, line, "\r\n", 200));
    EXPECT_TRUE(IsTimeOutError(connection.m_csError)) << connection.m_csError;
    // The socket is still registered and usable after the time-out, and the caller closes it.
    EXPECT_TRUE(connection.IsSocketValid(socket));
    connection.m_socket = socket;
    connection.Disconnect(true);

    // A byte now and then, each just in time, holds no read past its overall limit.
    std::atomic<bool> gaveUp = false;
    FakeTcpServer dribble([&](int client) {
        for (int i = 0; i < 200 && !gaveUp; ++i) {
            testsupport::SendAll(client, "x");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        testsupport::SendAll(client, "\r\n");
        testsupport::WaitForPeerClose(client, 5000);
    });
    ASSERT_TRUE(connection.Connect1("127.0.0.1", dribble.Port(), socket, 5000, false));
    // Each byte arrives within 50 ms, well inside the 300 ms limit, but the whole line never does.
    // The read must therefore fail on its overall limit.
    EXPECT_FALSE(connection.ReadString(socket, line, "\r\n", 300));
    gaveUp = true;
    EXPECT_EQ(connection.m_csError, "Timed out: the whole answer did not come within 1 s\r\n");
    EXPECT_TRUE(IsTimeOutError(connection.m_csError));
    connection.m_socket = socket;
    connection.Disconnect(true);
}

TEST_F(Connection, AClosedSocketsKeyNeverReachesTheConnectionThatGotItsDescriptor)
{
    FakeTcpServer first([](int client) { testsupport::WaitForPeerClose(client, 5000); });
    FakeTcpServer second([](int client) {
        testsupport::SendAll(client, "not yours\r\n");
        testsupport::WaitForPeerClose(client, 5000);
    });
    SOCKET stale = INVALID_SOCKET;
    ASSERT_TRUE(connection.Connect1("127.0.0.1", first.Port(), stale, 5000, false));
    connection.m_socket = stale;
    connection.Disconnect(true);
    CCommandConnection other;
    SOCKET fresh = INVALID_SOCKET;
    ASSERT_TRUE(other.Connect1("127.0.0.1", second.Port(), fresh, 5000, false));
    // The operating system reuses the freed descriptor, so the stale key and the fresh one share
    // an fd. The registry must still tell them apart.
    ASSERT_EQ(SocketFd(fresh), SocketFd(stale)) << "the system gives the lowest free descriptor";
    std::string line;
    EXPECT_FALSE(connection.IsSocketValid(stale));
    // The stale key is refused, so the line meant for the other connection is not consumed here.
    EXPECT_FALSE(connection.ReadString(stale, line, "\r\n", 2000));
    EXPECT_TRUE(other.ReadString(fresh, line, "\r\n", 2000)) << other.m_csError;
    EXPECT_EQ(line, "not yours\r\n");
    other.m_socket = fresh;
    other.Disconnect(true);
}

TEST_F(Connection, SendsGoOutWholeAndAClosedPeerRaisesNoSignal)
{
    // 8 MiB. The test checks that SendAndWait reports the full length and that the sink receives
    // every byte.
    const std::string big(8 << 20, 'z');
    std::string received;
    {
        FakeTcpServer sink([&](int client) { received = testsupport::ReceiveUntilClosed(client); });
        ASSERT_TRUE(connection.Connect1("127.0.0.1", sink.Port(), socket, 5000, false));
        std::size_t length = big.size();
        ASSERT_TRUE(connection.SendAndWait(socket, big.data(), length));
        EXPECT_EQ(length, big.size());
        connection.m_socket = socket;
        connection.Disconnect(true);
    }
    EXPECT_EQ(received.size(), big.size());

    // With the default action a SIGPIPE would end the test binary here.
    auto previous = std::signal(SIGPIPE, SIG_DFL);
    FakeTcpServer closer([](int) {});
    ASSERT_TRUE(connection.Connect1("127.0.0.1", closer.Port(), socket, 5000, false));
    // Gives the server time to accept and close before the first send.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bool failed = false;
    // The first sends can still succeed because the kernel buffers them before the peer's reset
    // arrives, so sending is retried until one fails.
    for (int i = 0; i < 50 && !failed; ++i) {
        std::size_t length = 65536;
        failed = !connection.SendAndWait(socket, big.data(), length);
    }
    std::signal(SIGPIPE, previous);
    EXPECT_TRUE(failed);
    EXPECT_EQ(connection.m_csError.rfind("Error ID=", 0), 0u);
    // A failed send closes the connection.
    EXPECT_EQ(connection.m_socket, INVALID_SOCKET);
}

TEST_F(Connection, RegistryClosesASocketOnceAndLogsIt)
{
    SOCKET s = CreateSocket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_TRUE(IsRegisteredSocket(s));
    // The socket was never connected, so the system refuses the shutdown.
    EXPECT_EQ(ShutdownSocket(s, SD_BOTH), -1) << "not connected: the system refuses";
    EXPECT_EQ(CloseSocket(s), 0);
    // The second close fails because the registry has already dropped the key, and no second log
    // line is written.
    EXPECT_EQ(CloseSocket(s), -1);
    EXPECT_EQ(ShutdownSocket(s, SD_BOTH), -1);
    const std::string log = MainLog();
    const std::string line = "Close socket hSocket=" + std::to_string(SocketFd(s)) + ". TIME=";
    EXPECT_NE(log.find(line), std::string::npos);
    // find and rfind agree only when the close line occurs exactly once.
    EXPECT_EQ(log.find(line), log.rfind(line)) << "one line only";
}

TEST_F(Connection, ShuttingDownAThreadsSocketsEndsItsBlockingReadOnly)
{
    // The count of 2 covers the test thread's connection and the reader thread's connection.
    FakeTcpServer silent([](int client) { testsupport::WaitForPeerClose(client, 10000); }, 2);
    // A socket of this thread, which must stay usable.
    ASSERT_TRUE(connection.Connect1("127.0.0.1", silent.Port(), socket, 5000, false));
    std::atomic<bool> connected = false;
    // -2 cannot come from recv, which returns -1, 0 or a count, so it shows that recv never
    // returned.
    std::atomic<long> received = -2;
    platform::StartedThread reader = platform::StartThread([&] {
        SOCKET own = CreateSocket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(silent.Port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(SocketFd(own), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return 1;
        connected = true;
        char byte = 0;
        received = ::recv(SocketFd(own), &byte, 1, 0);   // blocks until the shutdown
        CloseSocket(own);
        return 0;
    });
    // Waits up to 5 s for the reader to connect before shutting down its sockets.
    for (int i = 0; i < 500 && !connected; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(connected);
    ShutdownSocketsOfThread(reader.id);
    ASSERT_EQ(reader.handle.Wait(5000), platform::WAIT_OBJECT_0);
    // A shutdown makes the blocked recv return 0, like an orderly close.
    EXPECT_EQ(received, 0);
    // A result of 0 means this thread's socket was still connected; a socket already shut down
    // would make the call fail.
    EXPECT_EQ(ShutdownSocket(socket, SD_BOTH), 0) << "the other thread's socket was left alone";
}

TEST(FormatIPv4, JoinsFourBytesInDecimal)
{
    const unsigned char bytes[4] = {10, 0, 255, 7};
    std::string text;
    CCommandConnection::FormatIPv4(bytes, text);
    EXPECT_EQ(text, "10.0.255.7");
}
