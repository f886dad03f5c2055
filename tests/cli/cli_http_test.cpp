// korvalo-cli get with http:// and https:// addresses, as a process, against nginx on
// 127.0.0.1: downloads over both, a name of the user's, a refusal, and a download
// interrupted and resumed by running the same command again; and against a scripted
// server, the line each broken answer ends with.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "support/cli_process.h"
#include "support/fake_tcp_server.h"
#include "support/nginx_test_server.h"
#include "support/temp_folder.h"
#include "support/test_certificates.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

// Each test builds a new fixture, so it gets its own www, local and work folders. www is nginx's
// root, local receives the downloads and work is handed to CliProcess.
class CliHttp : public testing::Test {
protected:
    void SetUp() override
    {
        // Without an nginx binary the tests skip, unless CI is set in the environment. Under CI,
        // SetUp goes on, so a missing nginx cannot pass unnoticed as a skip.
        if (NginxTestServer::Binary().empty() && !std::getenv("CI"))
            GTEST_SKIP() << "nginx could not be fetched";
        // 3 << 20 is 3,145,728 bytes. The same content is served as file.bin and as slow.bin, so
        // either download can be compared with it.
        content = RandomBytes(3 << 20, 21);
        WriteWholeFile(www / "file.bin", content);
        WriteWholeFile(www / "slow.bin", content);
        // The location regex throttles every path starting with /slow, which covers slow.bin and
        // the slow0.bin to slow9.bin written later; file.bin is sent unthrottled. The localhost
        // certificate and key serve the https port.
        ASSERT_TRUE(nginx.Start(www.Path(), "location ~ ^/slow { limit_rate 512k; }", certificates.localhost.cert,
                                certificates.localhost.key))
            << nginx.Output();
    }
    // The tls flag picks both the scheme and which of nginx's two ports is used. The path may
    // carry a query string, as in /file.bin?x=1.
    std::string Url(bool tls, const std::string& path) const
    {
        return std::string(tls ? "https" : "http") + "://127.0.0.1:" +
               std::to_string(tls ? nginx.TlsPort() : nginx.Port()) + path;
    }

    TestCertificates certificates;
    TempFolder www;
    TempFolder local;
    TempFolder work;
    NginxTestServer nginx;
    // Members are constructed in declaration order, so work must stay declared above cli, which is
    // built from it.
    CliProcess cli{work};
    std::string content;
};

// A file on the server with a new content and a modification time of its own.
void Replace(const fs::path& path, const std::string& data, int hoursLater)
{
    // A file not yet on the server starts from now. The new time is the old one plus whole hours,
    // so a rewrite within the same second, or one that keeps the size, still shows a later
    // modification time.
    const auto before = fs::exists(path) ? fs::last_write_time(path) : fs::file_time_type::clock::now();
    WriteWholeFile(path.string(), data);
    fs::last_write_time(path, before + std::chrono::hours(hoursLater));
}

// The lines of `korvalo-cli list` that name the file.
std::vector<std::string> ListedRows(CliProcess& cli, const std::string& name)
{
    std::vector<std::string> rows;
    // Each call runs `list` as a separate process and scans its standard output.
    std::istringstream lines(cli.Run({"list"}).out);
    for (std::string line; std::getline(lines, line);)
        if (line.find(" " + name + "  ") != std::string::npos)
            rows.push_back(line);
    return rows;
}

// Starts a download and kills it about half a second in (at 512 KB/s), once 256 KB
// reached the disk.
void KillWhenStarted(CliProcess& cli, const std::string& url, const std::string& file, const TempFolder& local)
{
    // The trailing slash makes local the target folder, so the file keeps the name from the URL.
    const pid_t pid = cli.Start({"-q", "get", url, local.Path() + "/"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::error_code missing;
    // With an error_code, file_size returns the largest uintmax_t while the file does not exist
    // yet. The missing check keeps that value from passing the 262,144-byte test (256u << 10).
    // After 30 s the kill happens anyway.
    while ((fs::file_size(file, missing) < (256u << 10) || missing) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(pid, SIGKILL);
    // SIGKILL gives the program no chance to tidy up, so only what already reached the disk is
    // left. Wait reaps the process before the caller goes on.
    cli.Wait(pid);
}

}  // namespace

// "2M" is accepted and the whole 3 MiB arrives. "2MB" is rejected as a wrong command line with
// exit 2, before any output file is created.
TEST_F(CliHttp, LimitRateGetsTheWholeFileAndABadRateIsAWrongCommandLine)
{
    CliResult limited = cli.Run({"--limit-rate", "2M", "get", Url(false, "/file.bin"), local.Path() + "/"});
    ASSERT_EQ(limited.status, 0) << limited.All();
    EXPECT_TRUE(ReadWholeFile(local / "file.bin") == content);

    CliResult bad = cli.Run({"--limit-rate", "2MB", "get", Url(false, "/file.bin"), local / "bad.bin"});
    EXPECT_EQ(bad.status, 2) << bad.All();
    EXPECT_NE(bad.err.find("--limit-rate: \"2MB\" is not a rate"), std::string::npos) << bad.All();
    EXPECT_FALSE(fs::exists(local / "bad.bin"));
}

TEST_F(CliHttp, GetsOverHttpAndHttpsIntoAFolderOrUnderAName)
{
    CliResult plain = cli.Run({"get", Url(false, "/file.bin"), local.Path() + "/"});
    ASSERT_EQ(plain.status, 0) << plain.All();
    EXPECT_TRUE(ReadWholeFile(local / "file.bin") == content);

    // --ca-file trusts the test CA behind the localhost certificate. The query string does not
    // affect the file name, because the target is given as named.bin.
    CliResult tls = cli.Run({"--ca-file", certificates.ca.cert, "get", Url(true, "/file.bin?x=1"), local / "named.bin"});
    ASSERT_EQ(tls.status, 0) << tls.All();
    EXPECT_TRUE(ReadWholeFile(local / "named.bin") == content);

    // Without --ca-file the same certificate is refused: exit 1, and no partial file is left
    // behind.
    CliResult untrusted = cli.Run({"get", Url(true, "/file.bin"), local / "untrusted.bin"});
    EXPECT_EQ(untrusted.status, 1) << untrusted.All();
    EXPECT_FALSE(fs::exists(local / "untrusted.bin"));

    // A 404 is a failed download (exit 1), not a command-line error (exit 2), and the status line
    // reaches stderr.
    CliResult missing = cli.Run({"get", Url(false, "/none.bin"), local.Path() + "/"});
    EXPECT_EQ(missing.status, 1) << missing.All();
    EXPECT_NE(missing.err.find("404 Not Found"), std::string::npos) << missing.All();
}

TEST_F(CliHttp, AnInterruptedGetResumesWhenRunAgain)
{
    // The process is started rather than run to completion, so the test can watch the file grow
    // and interrupt it.
    const pid_t pid = cli.Start({"get", Url(false, "/slow.bin"), local.Path() + "/"});
    // At 512 KB/s the file takes about six seconds: stop it once a part has arrived.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto arrived = [&] {
        std::error_code missing;
        // file_size reports the largest uintmax_t on error, so a file that does not exist yet
        // counts as 0 bytes.
        const auto size = fs::file_size(local / "slow.bin", missing);
        return missing ? 0 : size;
    };
    // 1u << 20 is 1 MiB, about two seconds in at 512 KB/s and well before the 3 MiB end.
    while (arrived() < (1u << 20) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(pid, SIGINT);
    CliResult interrupted = cli.Wait(pid);
    // 130 is 128 plus SIGINT's number 2, so the interrupt must end the program with that status.
    ASSERT_EQ(interrupted.status, 130) << interrupted.All();

    CliResult resumed = cli.Run({"get", Url(false, "/slow.bin"), local.Path() + "/"});
    ASSERT_EQ(resumed.status, 0) << resumed.All();
    // The identical second command finds the stored partial transfer and reports the byte it
    // continues from.
    EXPECT_NE(resumed.err.find("resuming slow.bin from byte"), std::string::npos) << resumed.All();
    EXPECT_TRUE(ReadWholeFile(local / "slow.bin") == content);
}

TEST_F(CliHttp, AFileChangedOnTheServerIsTheSameTransferFetchedAnewAndAnUnchangedOneIsNotFetchedAgain)
{
    const fs::path server = www / "file.bin";
    const std::string mine = local / "file.bin";
    ASSERT_EQ(cli.Run({"-q", "get", Url(false, "/file.bin"), local.Path() + "/"}).status, 0);

    // Unchanged: the finished file is only checked.
    const auto written = fs::last_write_time(mine);
    CliResult again = cli.Run({"-q", "get", Url(false, "/file.bin"), local.Path() + "/"});
    // On failure the transfer's log under the CLI home is printed as well.
    ASSERT_EQ(again.status, 0) << again.All() << ReadWholeFile(cli.Home() + "/Data/Logs/file.bin.log");
    // An unchanged modification time shows the finished file was not rewritten.
    EXPECT_EQ(fs::last_write_time(mine), written);
    EXPECT_TRUE(ReadWholeFile(mine) == content);

    // The three contents make the file larger (5 MiB after 3 MiB), then smaller (100,000 bytes),
    // then equal in size to the previous 100,000. The last change can be noticed only through its
    // newer modification time, not through its length.
    struct Change {
        const char* name;
        std::string data;
    } changes[] = {
        {"larger", RandomBytes(5 << 20, 31)},
        {"smaller", RandomBytes(100000, 32)},
        {"same size, other content", RandomBytes(100000, 33)},
    };
    // hours is incremented on each call to Replace, so each change lands 1, 2, then 3 hours after
    // the server file's previous time.
    int hours = 1;
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        Replace(server, change.data, hours++);
        CliResult run = cli.Run({"-q", "get", Url(false, "/file.bin"), local.Path() + "/"});
        ASSERT_EQ(run.status, 0) << run.All();
        EXPECT_TRUE(ReadWholeFile(mine) == change.data);
        const std::vector<std::string> rows = ListedRows(cli, "file.bin");
        // A single row means the changed file reuses the stored transfer instead of adding a
        // second entry.
        ASSERT_EQ(rows.size(), 1u) << cli.Run({"list"}).out;
        EXPECT_NE(rows[0].find("Complete"), std::string::npos) << rows[0];
        EXPECT_NE(rows[0].find("100%"), std::string::npos) << rows[0];
    }
}

TEST_F(CliHttp, ResumeFinishesTenKilledDownloadsWhoseFilesChangedAndReportsTenDone)
{
    constexpr int COUNT = 10;
    // Each of the ten files is served through the /slow rule and killed after at least 256 KB,
    // leaving ten stored partial transfers.
    for (int i = 0; i < COUNT; ++i) {
        const std::string name = "slow" + std::to_string(i) + ".bin";
        WriteWholeFile(www / name, content);
        KillWhenStarted(cli, Url(false, "/" + name), local / name, local);
    }
    std::vector<std::string> now(COUNT);
    for (int i = 0; i < COUNT; ++i) {
        // Half of them grow, half shrink on the server meanwhile.
        now[i] = RandomBytes(i % 2 ? (4 << 20) : (1 << 20), 40 + static_cast<unsigned>(i));
        Replace(www / ("slow" + std::to_string(i) + ".bin"), now[i], 1);
    }
    // resume without an id takes up all ten stored transfers in one run.
    CliResult resumed = cli.Run({"resume"});
    ASSERT_EQ(resumed.status, 0) << resumed.All();
    EXPECT_NE(resumed.err.find("10 done, 0 failed"), std::string::npos) << resumed.All();
    for (int i = 0; i < COUNT; ++i) {
        const std::string name = "slow" + std::to_string(i) + ".bin";
        EXPECT_TRUE(ReadWholeFile(local / name) == now[i]) << name;
        const std::vector<std::string> rows = ListedRows(cli, name);
        ASSERT_EQ(rows.size(), 1u) << name;
        EXPECT_NE(rows[0].find("Complete"), std::string::npos) << rows[0];
    }
}

TEST_F(CliHttp, ADownloadKilledAtOnceGoesOnFromWhatReachedTheDiskByItsId)
{
    KillWhenStarted(cli, Url(false, "/slow.bin"), local / "slow.bin", local);
    const std::uintmax_t onDisk = fs::file_size(local / "slow.bin");
    ASSERT_GT(onDisk, 0u);
    const std::vector<std::string> rows = ListedRows(cli, "slow.bin");
    ASSERT_EQ(rows.size(), 1u);
    // stoll reads the leading number of the row, skipping leading blanks and stopping at the first
    // non-digit. Converting it back gives the id as plain digits.
    const std::string id = std::to_string(std::stoll(rows[0]));

    // An id that no stored transfer has is a command-line error (exit 2), not a failed download.
    CliResult unknown = cli.Run({"resume", "999999"});
    EXPECT_EQ(unknown.status, 2) << unknown.All();
    EXPECT_NE(unknown.err.find("no stored transfer has the id 999999"), std::string::npos) << unknown.All();

    CliResult resumed = cli.Run({"resume", id});
    ASSERT_EQ(resumed.status, 0) << resumed.All();
    EXPECT_TRUE(ReadWholeFile(local / "slow.bin") == content);
    // The request asked for the rest only.
    const std::string log = ReadWholeFile(cli.Home() + "/Data/Logs/slow.bin.log");
    EXPECT_NE(log.find("Range: bytes="), std::string::npos) << log;
    // A range from 0 would mean the download started over instead of continuing.
    EXPECT_EQ(log.find("Range: bytes=0-"), std::string::npos) << log;
}

TEST(CliHttpFaults, EachDownloadEndsWithItsBytesOrItsReason)
{
    const std::string body = "0123456789abcdefghijklmnopqrstuvwxyz";   // 36 bytes
    // Chunk sizes are hexadecimal: 10 is 16 bytes and 14 is 20, together the 36 of body. The
    // closing 0 chunk is appended only in the "chunked" case.
    const std::string chunked = "10\r\n" + body.substr(0, 16) + "\r\n14\r\n" + body.substr(16) + "\r\n";
    // In "cut short", Content-Length says 100 but only 36 bytes are sent before the close, which
    // is where the expected 64 comes from.
    struct Case {
        const char* name;
        std::string answer;      // empty: the server stays silent
        bool keepOpen;           // after the answer, until the client closes
        // The name goes straight into the target path. 300 'n' characters exceed the 255-byte name
        // limit of common Linux file systems, hence the "File name too long" case.
        std::string fileName;
        std::vector<std::string> options;
        std::string line;        // what korvalo-cli prints
    } cases[] = {
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked + "0\r\n\r\n", true, "chunked.bin",
         {}, "done: chunked.bin (36 B)"},
        {"up to the close", "HTTP/1.0 200 OK\r\n\r\n" + body, false, "close.bin", {}, "done: close.bin (36 B)"},
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + body, false, "cut.bin", {},
         "failed: cut.bin: The server closed the connection 64 bytes before the end of the body"},
        {"no last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, false, "chunks.bin", {},
         "failed: chunks.bin: The server closed the connection in the middle of a chunked body"},
        {"a stalled body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + body, true, "stalled.bin",
         {"--timeout", "1"}, "failed: stalled.bin: No data from the server for 1 s"},
        {"a silent server", "", true, "silent.bin", {"--timeout", "1"}, ": nothing came within 1 s"},
        {"a name too long", "HTTP/1.1 200 OK\r\nContent-Length: 36\r\n\r\n" + body, true, std::string(300, 'n'), {},
         "File name too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own folders, CLI home and server, so one case's stored transfer cannot
        // affect the next.
        TempFolder local;
        TempFolder work;
        CliProcess cli{work};
        FakeTcpServer server([&](int client) {
            // The request is read up to the blank line that ends its headers before anything is
            // answered.
            ReceiveUntil(client, "\r\n\r\n");
            if (!c.answer.empty())
                SendAll(client, c.answer);
            // keepOpen holds the connection until the CLI closes it, bounded by WaitForPeerClose's
            // 30000. The stalled and silent cases can therefore end only through --timeout.
            if (c.keepOpen)
                WaitForPeerClose(client, 30000);
        });
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"get", "http://127.0.0.1:" + std::to_string(server.Port()) + "/f", local / c.fileName});
        CliResult result = cli.Run(args);
        // The expected line is looked for in All() rather than in one stream.
        EXPECT_NE(result.All().find(c.line), std::string::npos) << result.All();
        // rfind(prefix, 0) == 0 tests whether the line starts with "done:". Those cases must exit
        // 0, every other case 1.
        EXPECT_EQ(result.status, c.line.rfind("done:", 0) == 0 ? 0 : 1) << result.All();
    }
}
