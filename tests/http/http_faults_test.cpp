// HTTP faults that real servers do not produce, from a small scripted server on
// 127.0.0.1: broken bodies, bad headers, silence, chunked and close-delimited bodies.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "http_job_fixture.h"
#include "support/fake_tcp_server.h"

using namespace testsupport;

namespace {

class HttpFaults : public HttpJobs {
protected:
    std::string Url(const FakeTcpServer& server, const std::string& path = "/files/data.bin") const
    {
        return "http://127.0.0.1:" + std::to_string(server.Port()) + path;
    }
    // The requests the server received, in order.
    std::vector<std::string> requests;
    std::mutex requestsMutex;
    std::string TakeRequest(int client)
    {
        std::string request = ReceiveUntil(client, "\r\n\r\n");
        std::lock_guard lock(requestsMutex);
        requests.push_back(request);
        return request;
    }
};

}  // namespace

TEST_F(HttpFaults, ABodyCutHalfWayIsResumedByteIdentical)
{
    const std::string body = RandomBytes(200000, 3);
    std::atomic<int> session = 0;
    FakeTcpServer server(
        [&](int client) {
            TakeRequest(client);
            if (session++ == 0) {
                SendAll(client, "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\nETag: \"v1\"\r\n\r\n" + body.substr(0, 80000));
                return;   // closed half-way
            }
            SendAll(client, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 80000-199999/200000\r\n"
                            "Content-Length: 120000\r\n\r\n" + body.substr(80000));
            WaitForPeerClose(client);
        },
        2);
    EXPECT_FALSE(Run(Download(Url(server), "data.bin")));
    CTransferRecord failed = list.last[TRANSFER_EVENT_FAILED];
    EXPECT_EQ(failed.dwDownloaded, 80000u);
    EXPECT_EQ(failed.qwFileSize, 200000u);

    failed.nTransfersState = TRANSFER_STATE_PAUSED;
    ASSERT_TRUE(Run(failed)) << FailureText();
    EXPECT_TRUE(ReadWholeFile(Local() + "data.bin") == body);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].find("\r\nRange: bytes=80000-\r\nIf-Range: \"v1\"\r\n"), std::string::npos) << requests[1];
    EXPECT_NE(requests[1].find("\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n"), std::string::npos);
}

TEST_F(HttpFaults, BadAnswersFailWithAClearReasonAndLoseNothing)
{
    struct Case {
        const char* name;
        std::string answer;   // empty: the server never answers
        const char* reason;
    } cases[] = {
        {"header over 10000 bytes", "HTTP/1.1 200 OK\r\nX-Padding: " + std::string(12000, 'a') + "\r\n\r\n",
         "longer than 10000 bytes"},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "not an HTTP response"},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", "invalid Content-Length"},
        {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 184467440737095516160\r\n\r\n", "invalid Content-Length"},
        {"redirect to ftp", "HTTP/1.1 302 Found\r\nLocation: ftp://127.0.0.1/f\r\nContent-Length: 0\r\n\r\n",
         "unsupported address"},
        {"206 at another offset",
         "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99/100\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'),
         "does not continue"},
        {"silence", "", "No response"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTcpServer server([&](int client) {
            TakeRequest(client);
            if (c.answer.empty())
                WaitForPeerClose(client, 15000);
            else
                SendAll(client, c.answer);
            WaitForPeerClose(client);
        });
        WriteWholeFile(Local() + "data.bin", "twelve bytes");
        CTransferRecord record = Download(Url(server), "data.bin");
        record.dwDownloaded = 12;
        record.qwFileSize = 100;
        EXPECT_FALSE(Run(record));
        EXPECT_NE(FailureText().find(c.reason), std::string::npos) << FailureText();
        EXPECT_EQ(ReadWholeFile(Local() + "data.bin"), "twelve bytes");
    }
}

TEST_F(HttpFaults, ChunkedAndCloseDelimitedBodiesArriveWhole)
{
    const std::string body = RandomBytes(150000, 8);
    std::string chunked;
    const char* hex = "0123456789abcdef";
    for (std::size_t at = 0; at < body.size(); at += 40000) {
        const std::string piece = body.substr(at, 40000);
        std::string size;
        for (std::size_t n = piece.size(); n; n /= 16)
            size.insert(size.begin(), hex[n % 16]);
        chunked += size + ";ext=1\r\n" + piece + "\r\n";
    }
    chunked += "0\r\nX-Trailer: yes\r\n\r\n";
    struct Case {
        const char* name;
        std::string answer;
        bool complete;
    } cases[] = {
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, true},
        {"up to the close", "HTTP/1.0 200 OK\r\n\r\n" + body, true},
        {"chunked cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked.substr(0, 50000), false},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTcpServer server([&](int client) {
            TakeRequest(client);
            SendAll(client, c.answer);
        });
        EXPECT_EQ(Run(Download(Url(server), "data.bin")), c.complete) << FailureText();
        if (c.complete) {
            EXPECT_TRUE(ReadWholeFile(Local() + "data.bin") == body);
        }
    }
}
