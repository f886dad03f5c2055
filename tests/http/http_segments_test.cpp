// Downloads over several connections at once, through the main frame and the program's
// HTTP workers: against nginx (ranges, a per-connection rate, pause and resume from the
// stored ranges) and against a scripted server for what nginx will not do (refusing a
// second connection, ignoring Range, answering another range, a file that changes while
// its ranges are fetched).

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "base/rate_limit.h"
#include "base/segment_map.h"
#include "http/http_client.h"
#include "http_job_fixture.h"
#include "net/tls_channel.h"
#include "support/fake_tcp_server.h"
#include "support/nginx_test_server.h"
#include "support/test_certificates.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

constexpr std::int64_t KEY = 4711;   // the row a download stands for; the test list keeps none

// One line of nginx's access log: the asked Range is not in it, the status and bytes are.
struct Served {
    int status = 0;
    std::uint64_t bytes = 0;
};

// Lines are read from the whole log, and lines without a quoted GET request are skipped. Tests
// take its size before a run and then look only at entries past that index.
std::vector<Served> AccessLog(const std::string& path)
{
    std::vector<Served> served;
    std::istringstream lines(ReadWholeFile(path));
    // Matches the quoted request beginning with GET, then captures the status and body-byte fields
    // that follow it.
    static const std::regex line(R"re("GET [^"]*" (\d+) (\d+))re");
    for (std::string text; std::getline(lines, text);)
        if (std::smatch match; std::regex_search(text, match, line))
            served.push_back({std::stoi(match[1]), std::stoull(match[2])});
    return served;
}

// nginx is started for each test on fresh folders, while the certificates are made once for the
// suite.
class HttpSegments : public HttpJobs {
protected:
    static void SetUpTestSuite()
    {
        // The CA is added to CTlsSettings so that https connections to nginx's localhost
        // certificate verify.
        certificates = std::make_unique<TestCertificates>();
        CTlsSettings::AddCaFile(certificates->ca.cert);
    }
    static void TearDownTestSuite() { certificates.reset(); }
    void SetUp() override
    {
        HttpJobs::SetUp();
        // Without an nginx binary the test skips, unless the CI variable is set: then it goes on
        // and fails at Start instead.
        if (NginxTestServer::Binary().empty() && !std::getenv("CI"))
            GTEST_SKIP() << "nginx could not be fetched";
        // 24 << 20 is 24 MiB of random bytes from seed 31, written as the served file.
        content = RandomBytes(24 << 20, 31);
        WriteWholeFile(www / "file.bin", content);
        // The extra configuration sends the access log into the logs folder and caps each nginx
        // response for /file.bin at 4m with limit_rate.
        const std::string extra = "access_log " + (logs / "access.log") +
                                  ";\n location = /file.bin { limit_rate 4m; }\n";
        ASSERT_TRUE(nginx.Start(www.Path(), extra, certificates->localhost.cert, certificates->localhost.key))
            << nginx.Output();
    }
    void TearDown() override
    {
        HttpJobs::TearDown();
        // The connection count per download is global, so it is put back to the default after
        // every test.
        SetConnectionsPerDownload(DEFAULT_CONNECTIONS_PER_DOWNLOAD);
    }
    std::string Url(bool tls) const
    {
        // Chooses both scheme and port: nginx listens separately for TLS and plain HTTP.
        return std::string(tls ? "https" : "http") + "://127.0.0.1:" +
               std::to_string(tls ? nginx.TlsPort() : nginx.Port()) + "/file.bin";
    }
    std::string WorkerLogs() const
    {
        std::string all;
        // Joins every file in the program's log folder, so phrase checks do not depend on which
        // file a worker wrote.
        for (const auto& entry : fs::directory_iterator(app->m_csLogsDir))
            all += ReadWholeFile(entry.path().string());
        return all;
    }
    // The fixed key ties the download to both the speed limit and the stored ranges that the tests
    // look up.
    CTransferRecord Keyed(const std::string& url) const
    {
        CTransferRecord record = Download(url, "file.bin");
        record.nKey = KEY;
        return record;
    }

    static std::unique_ptr<TestCertificates> certificates;
    TempFolder www;
    TempFolder logs;
    NginxTestServer nginx;
    std::string content;
};

std::unique_ptr<TestCertificates> HttpSegments::certificates;

}  // namespace

TEST_F(HttpSegments, AFileFetchedOverFourConnectionsIsTheServersByteForByteOverPlainAndTls)
{
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        // Taken before the run so that each loop pass counts only its own requests.
        const std::size_t before = AccessLog(logs / "access.log").size();
        ASSERT_TRUE(Run(Keyed(Url(tls)))) << FailureText();
        EXPECT_TRUE(ReadWholeFile(Local() + "file.bin") == content);
        EXPECT_NE(WorkerLogs().find("over up to 4 connections"), std::string::npos);
        // The first connection's whole-file answer and at least three ranges beside it.
        const std::vector<Served> served = AccessLog(logs / "access.log");
        std::uint64_t total = 0;
        std::size_t partial = 0;
        for (std::size_t i = before; i < served.size(); ++i) {
            total += served[i].bytes;
            // A 206 status is counted as a ranged answer.
            partial += served[i].status == 206 ? 1 : 0;
        }
        EXPECT_GE(partial, 3u);
        // What a connection had sent past its range's end when it was cut is all that
        // came twice.
        EXPECT_LT(total, content.size() + partial * (4u << 20));
        CSegmentMap stored;
        EXPECT_FALSE(SegmentJournal()->Load(KEY, stored)) << "a finished download keeps no ranges";
        // Removed so the TLS pass writes a new file instead of finding one already complete.
        fs::remove(Local() + "file.bin");
    }
}

TEST_F(HttpSegments, AllConnectionsOfADownloadShareItsSpeedLimit)
{
    CSpeedLimits& limits = CSpeedLimits::Instance();
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        // 8 << 20 is set once under KEY and must throttle all of the download's connections
        // together.
        limits.SetTransfer(KEY, 8 << 20);
        const std::uint64_t waits = limits.Waits();
        const bool done = Run(Keyed(Url(tls)));
        // The limit is cleared before ASSERT_TRUE, so a failed run does not leave it set in the
        // shared instance.
        limits.SetTransfer(KEY, 0);
        ASSERT_TRUE(done) << FailureText();
        EXPECT_TRUE(ReadWholeFile(Local() + "file.bin") == content);
        EXPECT_NE(WorkerLogs().find("over up to 4 connections"), std::string::npos);
        EXPECT_GT(limits.Waits(), waits) << "the ranges never waited for the transfer's limit";
        fs::remove(Local() + "file.bin");
    }
}

namespace {

// What the scripted server does to a connection after the first.
enum class EFurther { Ranges, Busy, TooMany, WholeFile, OtherRange, NewVersion };

// An HTTP server for one file that serves every connection on a thread of its own. The
// first connection's body stops after its first mebibyte until a second connection has
// come, so the download always has a range to split off.
class RangeServer {
public:
    // The zeroed address binds loopback port 0, so the kernel picks a free port, which getsockname
    // then reads back. The accept thread starts only after m_port is set.
    RangeServer(std::string first, std::string second, EFurther further)
        : m_versions{std::move(first), std::move(second)}, m_further(further)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(m_listener, 16);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_accept = std::thread([this] { Accept(); });
    }
    ~RangeServer()
    {
        // The order matters. Set the stop flag, wake any session held for a second connection,
        // shut down the listener, and join the accept thread before the sessions, so none is added
        // while they are joined.
        m_stop = true;
        m_arrived.notify_all();
        ::shutdown(m_listener, SHUT_RDWR);
        m_accept.join();
        for (std::thread& session : m_sessions)
            session.join();
        ::close(m_listener);
    }
    int Port() const { return m_port; }
    int Connections() const { return m_count; }

private:
    void Accept()
    {
        while (!m_stop) {
            pollfd entry{m_listener, POLLIN, 0};
            // A 100 ms poll lets the loop notice m_stop without blocking in accept.
            if (::poll(&entry, 1, 100) <= 0)
                continue;
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            std::lock_guard lock(m_mutex);
            // The index is taken under the mutex, and waiters are woken, so a first session held
            // at its mebibyte sees m_count rise above 1.
            const int index = m_count++;
            m_arrived.notify_all();
            m_sessions.emplace_back([this, client, index] {
                Session(client, index);
                ::close(client);
            });
        }
    }
    void Session(int client, int index)
    {
        const std::string request = ReceiveUntil(client, "\r\n\r\n");
        const bool further = index > 0;
        // After the change every connection, the download's new first one too, sees the new version.
        const bool changed = m_further == EFurther::NewVersion && (further || m_changed);
        if (changed)
            m_changed = true;
        const std::string& data = m_versions[changed ? 1 : 0];
        const std::string etag = changed ? "\"v2\"" : "\"v1\"";
        // Busy and TooMany only refuse further connections, so the first connection still brings
        // the whole file.
        if (further && m_further == EFurther::Busy) {
            SendAll(client, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        if (further && m_further == EFurther::TooMany) {
            SendAll(client, "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        std::smatch range;
        static const std::regex asked(R"(Range: bytes=(\d+)-(\d*)\r\n)");
        // Under WholeFile a Range header is ignored, and the answer is a 200 with the whole file.
        const bool ranged = std::regex_search(request, range, asked) && m_further != EFurther::WholeFile;
        std::uint64_t first = 0;
        // An open-ended request such as bytes=N- keeps this last byte, data.size() - 1.
        std::uint64_t last = data.size() - 1;
        std::string head;
        if (ranged) {
            first = std::stoull(range[1]);
            if (range[2].length() > 0)
                last = std::stoull(range[2]);
            // Answers a range one byte later than the one asked for, and says so in Content-Range.
            if (further && m_further == EFurther::OtherRange)
                first += 1;
            head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
                   std::to_string(last) + "/" + std::to_string(data.size()) + "\r\n";
        } else {
            head = "HTTP/1.1 200 OK\r\n";
        }
        // The length is last - first + 1. For example, bytes=0-1048575 gives 1048576.
        head += "ETag: " + etag + "\r\nContent-Length: " + std::to_string(last - first + 1) + "\r\n\r\n";
        if (!SendAll(client, head))
            return;
        std::uint64_t at = first;
        // Only connection 0 stops, 1 << 20 bytes past its start. Pieces are 64 KiB and the
        // mebibyte is 16 of them, so at hits held exactly.
        const std::uint64_t held = index == 0 ? first + (1 << 20) : UINT64_MAX;
        while (at <= last && !m_stop) {
            if (at == held) {
                std::unique_lock lock(m_mutex);
                // Waits up to 10 s for a second connection or for shutdown, then sends the rest
                // either way.
                m_arrived.wait_for(lock, std::chrono::seconds(10), [&] { return m_count > 1 || m_stop; });
            }
            // At most 64 KiB per send, and less for the final piece.
            const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(64 << 10, last - at + 1));
            // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; any short
            // send ends the session.
            if (::send(client, data.data() + at, piece, MSG_NOSIGNAL) != static_cast<ssize_t>(piece))
                return;
            at += piece;
        }
    }

    std::string m_versions[2];
    EFurther m_further;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    // Shared by all session threads, so a later session sees a change made by another.
    std::atomic<bool> m_changed{false};
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    int m_count = 0;
    std::vector<std::thread> m_sessions;
    std::thread m_accept;
};

}  // namespace

TEST_F(HttpJobs, ServersThatRefuseRangesOrConnectionsOrChangeTheFileStillGiveOneWholeVersion)
{
    // Two 8 MiB versions from different seeds, so a file mixing the two compares equal to neither.
    const std::string first = RandomBytes(8 << 20, 3);
    const std::string second = RandomBytes(8 << 20, 4);
    const struct {
        EFurther further;
        const char* logged;
        bool secondVersion;
    } cases[] = {
        {EFurther::Ranges, "over up to 4 connections", false},
        {EFurther::Busy, "503 Service Unavailable: the download keeps the connections it has", false},
        {EFurther::TooMany, "429 Too Many Requests: the download keeps the connections it has", false},
        {EFurther::WholeFile, "The server ignores ranges", false},
        {EFurther::OtherRange, "with another one", false},
        {EFurther::NewVersion, "The file changed on the server: the download starts again from byte 0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        RangeServer server(first, second, c.further);
        CTransferRecord record = Download("http://127.0.0.1:" + std::to_string(server.Port()) + "/f.bin", "f.bin");
        record.nKey = KEY;
        ASSERT_TRUE(Run(record)) << FailureText();
        // The file must be exactly one version: the first one, unless the server changed it.
        EXPECT_TRUE(ReadWholeFile(Local() + "f.bin") == (c.secondVersion ? second : first));
        std::string logs;
        for (const auto& entry : fs::directory_iterator(app->m_csLogsDir))
            logs += ReadWholeFile(entry.path().string());
        EXPECT_NE(logs.find(c.logged), std::string::npos) << logs.substr(0, 4000);
        // At least two connections means the further-connection behaviour under test really ran.
        EXPECT_GE(server.Connections(), 2);
        // The logs are cleared so that the next case's phrase cannot be found in this case's
        // output.
        for (const auto& entry : fs::directory_iterator(app->m_csLogsDir))
            fs::remove(entry.path());
        fs::remove(Local() + "f.bin");
    }
}

TEST_F(HttpSegments, APausedDownloadGoesOnFromEveryRangesOwnOffset)
{
    const CTransferRecord record = Keyed(Url(false));
    // The resume request is sent to the frame, which starts the download through the program's own
    // workers.
    platform::Message resume;
    resume.message = WM_RESUME_REQUEST;
    resume.lParam = 1;
    resume.payload = std::make_unique<CTransferRecord>(record);
    platform::SendMessage(frame, resume);
    // Paused once four ranges have bytes.
    auto rangesWithBytes = [] {
        const auto live = LiveSegments(KEY);
        int count = 0;
        // A range counts as having bytes once its qwNext has moved past its qwFirst.
        for (const CSegment& segment : live ? live->map.segments : std::vector<CSegment>())
            count += segment.qwNext > segment.qwFirst ? 1 : 0;
        return count;
    };
    ASSERT_TRUE(WaitUntil([&] { return rangesWithBytes() >= 4; }));
    // The record from the latest data-start event carries the worker thread id that the pause must
    // go to.
    CTransferRecord running = list.last[TRANSFER_EVENT_DATA_START];
    running.nTransfersState = TRANSFER_STATE_PAUSED;
    auto paused = std::make_unique<CTransferRecordArray>();
    paused->Add(running);
    ASSERT_TRUE(platform::PostThreadMessage(running.m_dwWorkerThreadId, WM_PAUSE_TRANSFER, 0, 0, std::move(paused)));
    // The journal is read only after every worker has ended, so the stored ranges are final.
    ASSERT_TRUE(WaitUntil([&] { return WorkersEnded(); }));

    CSegmentMap stored;
    ASSERT_TRUE(SegmentJournal()->Load(KEY, stored));
    ASSERT_TRUE(stored.IsConsistent());
    EXPECT_GE(stored.segments.size(), 4u);
    EXPECT_FALSE(stored.Finished());
    const std::size_t before = AccessLog(logs / "access.log").size();

    CTransferRecord again = record;
    // Done count, size and validator are taken from the stored map, so the second run finds the
    // ranges it should go on from.
    again.dwDownloaded = stored.Done();
    again.qwFileSize = stored.qwFileSize;
    again.csModified = stored.csValidator;
    ASSERT_TRUE(Run(again)) << FailureText();
    EXPECT_TRUE(ReadWholeFile(Local() + "file.bin") == content);
    // Every request of the second run asked for a range: nothing from byte 0 again, and
    // no more than what was missing (and what connections cut at a range's end had sent).
    const std::vector<Served> served = AccessLog(logs / "access.log");
    std::uint64_t total = 0;
    for (std::size_t i = before; i < served.size(); ++i) {
        EXPECT_EQ(served[i].status, 206);
        total += served[i].bytes;
    }
    // The served bytes must at least cover the missing part and stay under it plus 8 MiB. With 10
    // MiB done, that is 14 MiB up to just under 22 MiB.
    EXPECT_GE(total, content.size() - stored.Done());
    EXPECT_LT(total, content.size() - stored.Done() + (8u << 20));
}
