// HTTP and HTTPS downloads against nginx on 127.0.0.1, run through the main frame and
// the program's HTTP workers.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/rate_limit.h"
#include "http/http_client.h"
#include "http_job_fixture.h"
#include "net/tls_channel.h"
#include "support/nginx_test_server.h"
#include "support/test_certificates.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

// One gibibyte, 1073741824 bytes, for the size past 32 bits below.
constexpr std::uint64_t GIB = 1ULL << 30;

// Extra server locations used by the tests. /busy answers 503. /r0 leads through 303, 301, 302,
// 307 and 308 to the data file. /loop redirects to itself. /to-plain sends an https request to a
// plain http address. /ssi/ turns on server-side includes so the page is built as it is sent.
// slow.bin is rate-limited.
const char* NGINX_EXTRA = R"(
    location = /busy { return 503; }
    location = /r0 { return 303 /r1; }
    location = /r1 { return 301 /r2; }
    location = /r2 { return 302 /r3; }
    location = /r3 { return 307 /r4; }
    location = /r4 { return 308 /data/file.bin; }
    location = /loop { return 302 /loop; }
    location = /to-plain { return 302 http://127.0.0.1:@PORT@/data/file.bin; }
    location /ssi/ { ssi on; ssi_types *; }
    location = /data/slow.bin { limit_rate 100k; }
)";

class HttpNginx : public HttpJobs {
protected:
    // The certificates are made once for the suite, and their CA is added so TLS downloads accept
    // the server's localhost certificate.
    static void SetUpTestSuite()
    {
        certificates = std::make_unique<TestCertificates>();
        CTlsSettings::AddCaFile(certificates->ca.cert);
    }
    static void TearDownTestSuite() { certificates.reset(); }
    void SetUp() override
    {
        HttpJobs::SetUp();
        // Without the nginx binary the test is skipped, except under CI, where it goes on and
        // fails at Start.
        if (NginxTestServer::Binary().empty() && !std::getenv("CI"))
            GTEST_SKIP() << "nginx could not be fetched";
        fs::create_directories(www / "data");
        fs::create_directories(www / "ssi");
        // 700000 random bytes from seed 13 serve as the file every whole download must reproduce.
        content = RandomBytes(700000, 13);
        WriteWholeFile(www / "data/file.bin", content);
        // The include echoes the request's URI, so the server sends "head /ssi/page.txt tail\n".
        WriteWholeFile(www / "ssi/page.txt", "head <!--# echo var=\"document_uri\" --> tail\n");
        ASSERT_TRUE(nginx.Start(www.Path(), NGINX_EXTRA, certificates->localhost.cert, certificates->localhost.key))
            << nginx.Output();
    }
    // Plain and TLS requests go to the two different ports the server listens on.
    std::string Url(bool tls, const std::string& path) const
    {
        return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(tls ? nginx.TlsPort() : nginx.Port()) +
               path;
    }
    // Joins every log file, so the tests can look for the request and response lines that were
    // written there.
    std::string Logs() const
    {
        std::string all;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(app->m_csLogsDir, ignored))
            all += ReadWholeFile(entry.path().string());
        return all;
    }

    // Static so SetUpTestSuite and TearDownTestSuite can build and free the certificates once.
    static std::unique_ptr<TestCertificates> certificates;
    TempFolder www;
    NginxTestServer nginx;
    std::string content;
};

std::unique_ptr<TestCertificates> HttpNginx::certificates;

}  // namespace

TEST_F(HttpNginx, DownloadsWholeFilesAndResumesWithARangeOverPlainAndTls)
{
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        const std::string path = Local() + "file.bin";
        fs::remove(path);
        ASSERT_TRUE(Run(Download(Url(tls, "/data/file.bin"), "file.bin"))) << FailureText();
        EXPECT_EQ(ReadWholeFile(path), content);
        const CTransferRecord done = list.last[TRANSFER_EVENT_COMPLETE];
        EXPECT_EQ(done.qwFileSize, content.size());
        // csModified is what the resume sends as If-Range, so it must be filled after a complete
        // run.
        EXPECT_FALSE(done.csModified.empty()) << "the validator for If-Range";

        // The first 300,000 bytes are there: only the rest is asked for (206).
        fs::resize_file(path, 300000);
        CTransferRecord resume = done;
        resume.nTransfersState = TRANSFER_STATE_PAUSED;
        // The record is made to agree with the file truncated to 300000 bytes above.
        resume.dwDownloaded = 300000;
        ASSERT_TRUE(Run(resume)) << FailureText();
        EXPECT_EQ(ReadWholeFile(path), content);
        // The log must show that the resume asked for the rest under the recorded validator and
        // that the server answered 206.
        EXPECT_NE(Logs().find("Range: bytes=300000-\r\nIf-Range: " + done.csModified), std::string::npos);
        EXPECT_NE(Logs().find("HTTP/1.1 206 Partial Content"), std::string::npos);
    }
}

TEST_F(HttpNginx, ATransferWithASpeedLimitWaitsForItAndArrivesWhole)
{
    CSpeedLimits& limits = CSpeedLimits::Instance();
    constexpr std::int64_t KEY = 4242;
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        fs::remove(Local() + "file.bin");
        // The key's limit is 2 << 20, which is 2097152; Waits() counts how often transfers waited
        // for a limit.
        limits.SetTransfer(KEY, 2 << 20);
        const std::uint64_t waits = limits.Waits();
        CTransferRecord record = Download(Url(tls, "/data/file.bin"), "file.bin");
        record.nKey = KEY;
        const bool done = Run(record);
        // The limit is set back to 0 before the assertion, so it is reset even when the assertion
        // ends the test.
        limits.SetTransfer(KEY, 0);
        ASSERT_TRUE(done) << FailureText();
        EXPECT_EQ(ReadWholeFile(Local() + "file.bin"), content);
        EXPECT_GT(limits.Waits(), waits) << "the download never waited for its limit";
    }
}

// A 503 and a 404 must both fail with their reasons. The partial file the record claims (12 of 100
// bytes) must keep its content.
TEST_F(HttpNginx, BusyAndMissingFilesFailWithTheirReasonAndLeaveThePartialFileAlone)
{
    struct Case {
        const char* path;
        const char* reason;
    } cases[] = {
        {"/busy", "busy"},
        {"/data/missing.bin", "404 Not Found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        WriteWholeFile(Local() + "kept.bin", "partial data");
        CTransferRecord record = Download(Url(false, c.path), "kept.bin");
        record.dwDownloaded = 12;
        record.qwFileSize = 100;
        EXPECT_FALSE(Run(record));
        EXPECT_NE(FailureText().find(c.reason), std::string::npos) << FailureText();
        EXPECT_EQ(ReadWholeFile(Local() + "kept.bin"), "partial data");
    }
}

// The SSI page comes chunked and must be decoded. The same address run as the frame's own
// download, with FtpAttributes emptied, must fail for lack of a length and create no file.
TEST_F(HttpNginx, ChunkedBodiesAreDecodedButTheUpdatePathStillWantsALength)
{
    ASSERT_TRUE(Run(Download(Url(false, "/ssi/page.txt"), "page.txt"))) << FailureText();
    EXPECT_EQ(ReadWholeFile(Local() + "page.txt"), "head /ssi/page.txt tail\n");
    EXPECT_NE(Logs().find("Transfer-Encoding: chunked"), std::string::npos);

    CTransferRecord update = Download(Url(false, "/ssi/page.txt"), "update.bin");
    // Setting the remote pane to the frame is how the update check marks its downloads.
    update.m_hwndRemotePane = frame;   // the frame's own download, as the update check makes them
    update.FtpAttributes.clear();
    EXPECT_FALSE(Run(update));
    EXPECT_NE(FailureText().find("CONTENT-LENGTH: - not found !"), std::string::npos) << FailureText();
    EXPECT_FALSE(fs::exists(Local() + "update.bin"));
}

TEST_F(HttpNginx, FollowsRedirectsButNotLoopsNorFromHttpsToHttp)
{
    ASSERT_TRUE(Run(Download(Url(false, "/r0"), "via-redirects.bin"))) << FailureText();
    EXPECT_EQ(ReadWholeFile(Local() + "via-redirects.bin"), content);

    // /loop redirects to itself, so it exceeds the limit of 10 redirects.
    EXPECT_FALSE(Run(Download(Url(false, "/loop"), "loop.bin")));
    EXPECT_NE(FailureText().find("More than 10 redirects"), std::string::npos) << FailureText();

    // The chain starts over TLS and is sent to plain http, which must be refused before any file
    // is written.
    EXPECT_FALSE(Run(Download(Url(true, "/to-plain"), "plain.bin")));
    EXPECT_NE(FailureText().find("insecure"), std::string::npos) << FailureText();
    EXPECT_FALSE(fs::exists(Local() + "plain.bin"));
}

// After a complete download the local file is cut to 400000 bytes while the server's file is
// replaced. The If-Range validator no longer matches, so the resume must end with the whole new
// 650000-byte file.
TEST_F(HttpNginx, IfRangeStartsAgainFromZeroWhenTheFileChangedOnTheServer)
{
    ASSERT_TRUE(Run(Download(Url(false, "/data/file.bin"), "file.bin"))) << FailureText();
    CTransferRecord resume = list.last[TRANSFER_EVENT_COMPLETE];
    fs::resize_file(Local() + "file.bin", 400000);
    resume.dwDownloaded = 400000;

    const std::string changed = RandomBytes(650000, 99);
    WriteWholeFile(www / "data/file.bin", changed);
    // A new modification time as well, whatever the clock's resolution.
    fs::last_write_time(www / "data/file.bin", fs::last_write_time(www / "data/file.bin") + std::chrono::hours(1));

    ASSERT_TRUE(Run(resume)) << FailureText();
    EXPECT_EQ(ReadWholeFile(Local() + "file.bin"), changed);
    EXPECT_EQ(list.last[TRANSFER_EVENT_COMPLETE].qwFileSize, changed.size());
}

TEST_F(HttpNginx, SizesPastFourGibibytesResumeAtTheirOffset)
{
    // Sparse files on both sides: the server's is 5 GiB with a marked last mebibyte, ours
    // stops one mebibyte short of it.
    const std::uint64_t size = 5 * GIB;
    const std::string tail = RandomBytes(1 << 20, 5);
    {
        std::ofstream out(www / "data/big.bin", std::ios::binary);
        // Seeking past the end and writing there makes the server's file 5 GiB without writing the
        // bytes before the tail.
        out.seekp(static_cast<std::streamoff>(size - tail.size()));
        out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
    }
    {
        std::ofstream out(Local() + "big.bin", std::ios::binary);
    }
    // The local file stops exactly at the resume offset, which matches dwDownloaded below.
    fs::resize_file(Local() + "big.bin", size - tail.size());

    CTransferRecord record = Download(Url(false, "/data/big.bin"), "big.bin");
    record.dwDownloaded = size - tail.size();
    record.qwFileSize = size;
    ASSERT_TRUE(Run(record)) << FailureText();
    EXPECT_EQ(fs::file_size(Local() + "big.bin"), size);
    EXPECT_EQ(list.last[TRANSFER_EVENT_COMPLETE].qwFileSize, size);
    // The offset must be sent whole, past 32 bits, in the Range header.
    EXPECT_NE(Logs().find("Range: bytes=5367660544-"), std::string::npos);
    // Only the last MiB was transferred, so that region must match the server's marked tail.
    std::ifstream in(Local() + "big.bin", std::ios::binary);
    in.seekg(static_cast<std::streamoff>(size - tail.size()));
    std::string got(tail.size(), '\0');
    in.read(got.data(), static_cast<std::streamsize>(got.size()));
    EXPECT_TRUE(got == tail);
}

TEST_F(HttpNginx, PausingASlowOrLimitedDownloadDoesNotWaitForItsEnd)
{
    // At 100 KB/s from the server, or 1 KB/s under the transfer's own limit, the whole file
    // would take over a minute; so would what the system has buffered for a paused
    // download at 1 KB/s.
    WriteWholeFile(www / "data/slow.bin", RandomBytes(8 << 20, 4));
    WriteWholeFile(www / "data/big.bin", RandomBytes(8 << 20, 5));
    constexpr std::int64_t KEY = 4545;
    // 1 << 10 is 1024 for this key, which slows the limited download down; slow.bin is already
    // slowed by the server.
    CSpeedLimits::Instance().SetTransfer(KEY, 1 << 10);
    for (const char* path : {"/data/slow.bin", "/data/big.bin"}) {
        for (bool tls : {true, false}) {
            SCOPED_TRACE(std::string(tls ? "https " : "http ") + path);
            const std::string name = fs::path(path).filename().string();
            fs::remove(Local() + name);
            list.last.clear();
            list.count.clear();
            CTransferRecord record = Download(Url(tls, path), name);
            record.nKey = KEY;
            platform::Message resume;
            resume.message = WM_RESUME_REQUEST;
            resume.lParam = 1;
            resume.payload = std::make_unique<CTransferRecord>(record);
            platform::SendMessage(frame, resume);
            // Waiting for the data-start event means the pause arrives while the body is flowing.
            ASSERT_TRUE(WaitUntil([&] { return list.count.count(TRANSFER_EVENT_DATA_START) > 0; }));

            CTransferRecord running = list.last[TRANSFER_EVENT_DATA_START];
            running.nTransfersState = TRANSFER_STATE_PAUSED;
            auto paused = std::make_unique<CTransferRecordArray>();
            paused->Add(running);
            ASSERT_TRUE(
                platform::PostThreadMessage(running.m_dwWorkerThreadId, WM_PAUSE_TRANSFER, 0, 0, std::move(paused)));
            EXPECT_TRUE(WaitUntil([&] { return WorkersEnded(); }, std::chrono::seconds(30)));
            EXPECT_EQ(list.count.count(TRANSFER_EVENT_COMPLETE), 0u);
        }
    }
    // The transfer limit is removed so later tests run unthrottled.
    CSpeedLimits::Instance().SetTransfer(KEY, 0);
}
