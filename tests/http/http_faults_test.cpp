// HTTP faults that real servers do not produce, from a small scripted server on
// 127.0.0.1: broken bodies, bad headers, silence, chunked and close-delimited bodies.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "http/http_timeouts.h"
#include "http_job_fixture.h"
#include "net/tls_channel.h"
#include "support/fake_tcp_server.h"
#include "support/running_worker.h"
#include "support/test_certificates.h"
#include "support/tls_scripted_peer.h"

using namespace testsupport;

namespace {

class HttpFaults : public HttpJobs {
protected:
    // Points at the scripted server's own port on the loopback address; with the default path the
    // file is data.bin.
    std::string Url(const FakeTcpServer& server, const std::string& path = "/files/data.bin") const
    {
        return "http://127.0.0.1:" + std::to_string(server.Port()) + path;
    }
    // The requests the server received, in order.
    std::vector<std::string> requests;
    // Guards requests, because the server's handlers record requests while the test thread may
    // read them.
    std::mutex requestsMutex;
    // Reads only through the blank line that ends the request header, records it, and returns it.
    std::string TakeRequest(int client)
    {
        std::string request = ReceiveUntil(client, "\r\n\r\n");
        std::lock_guard lock(requestsMutex);
        requests.push_back(request);
        return request;
    }
};

}  // namespace

// The first session promises 200000 bytes with ETag "v1" but sends only 80000 and closes. The
// second session answers the resume with a 206 holding bytes 80000 to 199999.
TEST_F(HttpFaults, ABodyCutHalfWayIsResumedByteIdentical)
{
    const std::string body = RandomBytes(200000, 3);
    // Atomic because handlers run on the server's side; session++ == 0 holds only for the first
    // connection.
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
    // The first run must fail, yet the failed record keeps how far it got: 80000 of 200000.
    EXPECT_FALSE(Run(Download(Url(server), "data.bin")));
    CTransferRecord failed = list.last[TRANSFER_EVENT_FAILED];
    EXPECT_EQ(failed.dwDownloaded, 80000u);
    EXPECT_EQ(failed.qwFileSize, 200000u);

    // The failed record is run again as a paused one. The test expects it to continue at its 80000
    // bytes rather than start over.
    failed.nTransfersState = TRANSFER_STATE_PAUSED;
    ASSERT_TRUE(Run(failed)) << FailureText();
    // 80000 bytes from the first session plus 120000 from the 206 must rebuild the body byte for
    // byte.
    EXPECT_TRUE(ReadWholeFile(Local() + "data.bin") == body);
    ASSERT_EQ(requests.size(), 2u);
    // The resume must ask only for the rest and guard it with the ETag the first answer gave.
    EXPECT_NE(requests[1].find("\r\nRange: bytes=80000-\r\nIf-Range: \"v1\"\r\n"), std::string::npos) << requests[1];
    // The port is not a default one, so it must appear in the Host header.
    EXPECT_NE(requests[1].find("\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n"), std::string::npos);
}

// Each case resumes a 12-byte partial file that the record says is 12 of 100 bytes. Whatever the
// bad answer is, the run must fail with its reason and leave those 12 bytes as they were.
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
            // The silence case sends nothing and holds the connection open, so only the client's
            // own wait can end it.
            if (c.answer.empty())
                WaitForPeerClose(client, 15000);
            else
                SendAll(client, c.answer);
            // The server never closes first, so each failure must come from the answer itself and
            // not from a dropped connection.
            WaitForPeerClose(client);
        });
        // "twelve bytes" is exactly 12 characters, which matches dwDownloaded below.
        WriteWholeFile(Local() + "data.bin", "twelve bytes");
        CTransferRecord record = Download(Url(server), "data.bin");
        record.dwDownloaded = 12;
        record.qwFileSize = 100;
        // In the 206 case the range starts at 0 while the request resumed at 12, so the client
        // must refuse it.
        EXPECT_FALSE(Run(record));
        EXPECT_NE(FailureText().find(c.reason), std::string::npos) << FailureText();
        EXPECT_EQ(ReadWholeFile(Local() + "data.bin"), "twelve bytes");
    }
}

// Hand-built chunked encoding splits the 150000-byte body into pieces of 40000, 40000, 40000 and
// 30000. Each piece gets a hex size and a ";ext=1" extension that the decoder must skip.
TEST_F(HttpFaults, ChunkedAndCloseDelimitedBodiesArriveWhole)
{
    const std::string body = RandomBytes(150000, 8);
    std::string chunked;
    const char* hex = "0123456789abcdef";
    for (std::size_t at = 0; at < body.size(); at += 40000) {
        const std::string piece = body.substr(at, 40000);
        std::string size;
        // Hex digits are prepended, so the most significant one comes first. For example 40000
        // gives 0 then 4 then c then 9, which reads "9c40", and 30000 gives "7530".
        for (std::size_t n = piece.size(); n; n /= 16)
            size.insert(size.begin(), hex[n % 16]);
        chunked += size + ";ext=1\r\n" + piece + "\r\n";
    }
    // A zero-size last chunk followed by a trailer field and the blank line that closes the
    // trailers.
    chunked += "0\r\nX-Trailer: yes\r\n\r\n";
    struct Case {
        const char* name;
        std::string answer;
        const char* failure;   // nullptr: the download completes
    } cases[] = {
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, nullptr},
        {"up to the close", "HTTP/1.0 200 OK\r\n\r\n" + body, nullptr},
        {"chunked cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked.substr(0, 50000),
         "The server closed the connection in the middle of a chunked body"},
        {"no last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked.substr(0, chunked.find("0\r\nX-")),
         "The server closed the connection in the middle of a chunked body"},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         "The body's chunk size is not a hexadecimal number: zz"},
        {"length cut short", "HTTP/1.1 200 OK\r\nContent-Length: 150000\r\n\r\n" + body.substr(0, 1000),
         "The server closed the connection 149000 bytes before the end of the body"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler returns right after sending; for the HTTP/1.0 case the close is what ends
        // the body.
        FakeTcpServer server([&](int client) {
            TakeRequest(client);
            SendAll(client, c.answer);
        });
        EXPECT_EQ(Run(Download(Url(server), "data.bin")), c.failure == nullptr) << FailureText();
        if (!c.failure) {
            EXPECT_TRUE(ReadWholeFile(Local() + "data.bin") == body);
            // Chunked and close-delimited answers carry no length, so qwFileSize can only come
            // from the bytes counted by the end.
            EXPECT_EQ(list.last[TRANSFER_EVENT_COMPLETE].qwFileSize, body.size()) << "the size is known at the end";
        } else {
            EXPECT_EQ(FailureText(), c.failure);
        }
    }
}

TEST_F(HttpFaults, AStalledBodyFailsAfterTheBodyTimeOutWithItsReason)
{
    // Only the body timeout is shortened, and the saved values are restored right after the run so
    // later tests see them.
    const CHttpTimeOuts saved = HttpTimeOuts();
    SetHttpTimeOuts({saved.headerMs, 300});
    FakeTcpServer server([&](int client) {
        TakeRequest(client);
        // The header promises 100 bytes but "ten bytes." is only 10; the connection then stays
        // open, so only the body timeout can end the run.
        SendAll(client, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nten bytes.");
        WaitForPeerClose(client);
    });
    EXPECT_FALSE(Run(Download(Url(server), "data.bin")));
    SetHttpTimeOuts(saved);
    EXPECT_EQ(FailureText(), "No data from the server for 1 s");
    // The 10 bytes that did arrive are kept in the failed record.
    EXPECT_EQ(list.last[TRANSFER_EVENT_FAILED].dwDownloaded, 10u);
}

// The header is 251 bytes sent one byte every 50 ms, so it would take about 12.5 s. Each byte
// arrives quickly, so only a limit on the whole header can end the wait.
TEST_F(HttpFaults, AHeaderSentAByteAtATimeEndsAtItsOverallLimit)
{
    const CHttpTimeOuts saved = HttpTimeOuts();
    SetHttpTimeOuts({300, saved.bodyMs});
    // Set once the client has failed, so the drip loop stops instead of sending the rest of the
    // header.
    std::atomic<bool> done = false;
    FakeTcpServer server([&](int client) {
        TakeRequest(client);
        const std::string header = "HTTP/1.1 200 OK\r\nX-Padding: " + std::string(200, 'a') + "\r\nContent-Length: 0\r\n\r\n";
        for (std::size_t i = 0; i < header.size() && !done; ++i) {
            SendAll(client, header.substr(i, 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        WaitForPeerClose(client);
    });
    EXPECT_FALSE(Run(Download(Url(server), "data.bin")));
    done = true;
    SetHttpTimeOuts(saved);
    EXPECT_NE(FailureText().find("the whole answer did not come within 1 s"), std::string::npos) << FailureText();
}

// The first session sends 10 of 20 bytes and closes. The resume gets a 206 for bytes 10 to 14 of
// an unknown total ("*"), which must not replace the 20 already known.
TEST_F(HttpFaults, APartOfUnknownTotalDoesNotFixTheFileSize)
{
    const std::string body = RandomBytes(20, 5);
    std::atomic<int> session = 0;
    FakeTcpServer server(
        [&](int client) {
            TakeRequest(client);
            if (session++ == 0) {
                SendAll(client, "HTTP/1.1 200 OK\r\nContent-Length: 20\r\nETag: \"v1\"\r\n\r\n" + body.substr(0, 10));
                return;   // closed half-way
            }
            // No Content-Length here: the range 10-14 gives the 5 bytes of this part.
            SendAll(client, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-14/*\r\n\r\n" + body.substr(10, 5));
            WaitForPeerClose(client);
        },
        2);
    EXPECT_FALSE(Run(Download(Url(server), "data.bin")));
    CTransferRecord failed = list.last[TRANSFER_EVENT_FAILED];
    ASSERT_EQ(failed.dwDownloaded, 10u);
    failed.nTransfersState = TRANSFER_STATE_PAUSED;
    // The resume then ends at byte 15 of a file still counted as 20 bytes, so it fails.
    EXPECT_FALSE(Run(failed)) << "15 bytes of a 20-byte file are no whole file";
    EXPECT_EQ(list.last[TRANSFER_EVENT_FAILED].qwFileSize, 20u);
    EXPECT_EQ(list.last[TRANSFER_EVENT_FAILED].dwDownloaded, 15u);
    EXPECT_EQ(FailureText(), "The body ended at byte 15 of 20");
}

// An HTTP/1.0 answer without a length ends only where the connection ends. Over TLS, only a
// close-notify may mark that end. A forged record or a bare close must fail at 30000 bytes, and
// the resume must then finish the file from a 206.
TEST_F(HttpFaults, OverTlsABodyUpToTheCloseNeedsTheCloseNotify)
{
    // Built once for all cases; adding the CA lets the client accept the scripted peer's localhost
    // certificate.
    static const testsupport::TestCertificates certificates;
    ASSERT_TRUE(CTlsSettings::AddCaFile(certificates.ca.cert));
    const std::string body = RandomBytes(60000, 9);
    enum class End { CloseNotify, ForgedRecord, BareClose };
    struct Case {
        const char* name;
        End end;
        const char* failure;   // nullptr: the download completes
    } cases[] = {
        {"close-notify", End::CloseNotify, nullptr},
        {"a forged record", End::ForgedRecord, "Reading the body failed: The TLS connection with 127.0.0.1 failed: "},
        {"a bare close", End::BareClose, "without a TLS close-notify"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> session = 0;
        FakeTcpServer server(
            [&](int client) {
                ScriptedTlsPeer tls(client, certificates.localhost.cert, certificates.localhost.key);
                // If the handshake fails, the handler gives up on this connection.
                if (!tls.Accept())
                    return;
                tls.ReceiveUntil("\r\n\r\n");
                if (session++ == 0) {
                    // The ForgedRecord and BareClose cases stop the good data at 30000 bytes. In
                    // the bare-close case the handler simply returns without a close-notify.
                    tls.Send("HTTP/1.0 200 OK\r\nETag: \"v1\"\r\n\r\n" + body.substr(0, 30000));
                    if (c.end == End::ForgedRecord) {
                        tls.SendForgedRecord();
                        tls.Send(body.substr(30000));
                    }
                    if (c.end == End::CloseNotify) {
                        tls.Send(body.substr(30000));
                        tls.CloseNotify();
                    }
                } else {
                    tls.Send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 30000-59999/60000\r\n"
                             "Content-Length: 30000\r\n\r\n" + body.substr(30000));
                    // The second session answers only the resume of the failing cases.
                    WaitForPeerClose(client);
                }
            },
            2);
        const std::string url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/files/data.bin";
        if (!c.failure) {
            EXPECT_TRUE(Run(Download(url, "data.bin"))) << FailureText();
            EXPECT_TRUE(ReadWholeFile(Local() + "data.bin") == body);
            // The close-notify case completes at once and has no resume to check.
            continue;
        }
        EXPECT_FALSE(Run(Download(url, "data.bin")));
        EXPECT_NE(FailureText().find(c.failure), std::string::npos) << FailureText();
        CTransferRecord failed = list.last[TRANSFER_EVENT_FAILED];
        EXPECT_EQ(failed.dwDownloaded, 30000u);
        failed.nTransfersState = TRANSFER_STATE_PAUSED;
        ASSERT_TRUE(Run(failed)) << FailureText();
        EXPECT_TRUE(ReadWholeFile(Local() + "data.bin") == body);
    }
}

// The header timeout is raised so that only the pause can free the worker in time. The request is
// sent directly instead of through Run, because Run waits for a complete or failed event, and a
// pause produces neither.
TEST_F(HttpFaults, APauseStopsADownloadThatWaitsForItsHeader)
{
    const CHttpTimeOuts saved = HttpTimeOuts();
    SetHttpTimeOuts({60000, saved.bodyMs});   // the wait alone would hold the worker for minutes
    std::atomic<bool> asked = false;
    FakeTcpServer server([&](int client) {
        TakeRequest(client);
        asked = true;
        WaitForPeerClose(client, 60000);
    });
    list.last.clear();
    list.count.clear();
    platform::Message resume;
    resume.message = WM_RESUME_REQUEST;
    resume.lParam = 1;
    resume.payload = std::make_unique<CTransferRecord>(Download(Url(server), "data.bin"));
    platform::SendMessage(frame, resume);
    // Waiting until the server holds the request ensures the worker is blocked waiting for the
    // header when the pause arrives.
    ASSERT_TRUE(WaitUntil([&] { return asked.load(); }));
    // 0 means no running worker was found.
    const platform::ThreadId worker = testsupport::RunningWorker(*app);
    ASSERT_NE(worker, 0u);
    auto paused = std::make_unique<CTransferRecordArray>();
    CTransferRecord record = Download(Url(server), "data.bin");
    record.nTransfersState = TRANSFER_STATE_PAUSED;
    paused->Add(record);
    // The pause is posted to the worker's thread as an array of records marked paused.
    ASSERT_TRUE(platform::PostThreadMessage(worker, WM_PAUSE_TRANSFER, 0, 0, std::move(paused)));
    EXPECT_TRUE(WaitUntil([&] { return WorkersEnded(); }));
    SetHttpTimeOuts(saved);
    // The worker must end without reporting either a failure or a completion.
    EXPECT_EQ(list.count.count(TRANSFER_EVENT_FAILED), 0u) << "a pause is no failure: " << FailureText();
    EXPECT_EQ(list.count.count(TRANSFER_EVENT_COMPLETE), 0u);
}
