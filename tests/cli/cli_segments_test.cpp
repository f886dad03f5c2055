// korvalo-cli get of a file large enough for several connections, against nginx on
// 127.0.0.1 with a rate per connection, killed at three random moments and run again:
// every run goes on from the ranges the killed one had stored.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <regex>
#include <sstream>

#include "base/segment_map.h"
#include "support/cli_process.h"
#include "support/nginx_test_server.h"
#include "support/temp_folder.h"
#include "transfers/segment_store.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

struct Served {
    int status = 0;
    std::uint64_t bytes = 0;
};

std::vector<Served> AccessLog(const std::string& path)
{
    std::vector<Served> served;
    std::istringstream lines(ReadWholeFile(path));
    static const std::regex line(R"re("GET [^"]*" (\d+) (\d+))re");
    for (std::string text; std::getline(lines, text);)
        if (std::smatch match; std::regex_search(text, match, line))
            served.push_back({std::stoi(match[1]), std::stoull(match[2])});
    return served;
}

}  // namespace

TEST(CliSegments, ADownloadKilledThreeTimesAtRandomMomentsEndsByteIdenticalWithoutFetchingItAgain)
{
    if (NginxTestServer::Binary().empty() && !std::getenv("CI"))
        GTEST_SKIP() << "nginx could not be fetched";
    TempFolder www;
    TempFolder logs;
    TempFolder local;
    TempFolder work;
    const std::string content = RandomBytes(32 << 20, 77);
    WriteWholeFile(www / "big.bin", content);
    NginxTestServer nginx;
    ASSERT_TRUE(nginx.Start(www.Path(), "access_log " + logs / "access.log" + ";\nlimit_rate 1m;")) << nginx.Output();
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.Port()) + "/big.bin";
    CliProcess cli(work);

    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> moment(0, 1000);
    std::uint64_t stored = 0;   // bytes the ranges stored so far hold
    for (int kill = 0; kill < 3; ++kill) {
        const pid_t pid = cli.Start({"-q", "get", url, local.Path() + "/"});
        // The moment counts from when this run has stored ranges of its own (the only
        // transfer of the database has the key 1).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (CSegmentMap map; std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
            CSegmentStore store;
            if (fs::exists(cli.Home() + "/Data/Info.mdb") && store.Open(cli.Home() + "/Data/Info.mdb") &&
                store.Load(1, map) && map.Done() > stored) {
                stored = map.Done();
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
        ::kill(pid, SIGKILL);
        const CliResult killed = cli.Wait(pid);
        ASSERT_EQ(killed.status, 128 + SIGKILL) << "the download ended before its kill: " << killed.All()
                                                << ReadWholeFile(cli.Home() + "/Data/Logs/big.bin.log");
    }
    const CliResult finished = cli.Run({"-q", "get", url, local.Path() + "/"});
    ASSERT_EQ(finished.status, 0) << finished.All();
    EXPECT_TRUE(ReadWholeFile(local / "big.bin") == content);

    nginx.Stop();   // every connection is in its log now
    std::uint64_t total = 0;
    int whole = 0;
    const std::vector<Served> served = AccessLog(logs / "access.log");
    for (const Served& request : served) {
        total += request.bytes;
        whole += request.status == 200 ? 1 : 0;
    }
    // Only the first run asked for the whole file; every later request was a range.
    EXPECT_EQ(whole, 1) << ReadWholeFile(cli.Home() + "/Data/Logs/big.bin.log");
    // Sent twice is only what arrived after a run's last stored map (a quarter of a
    // second), what nginx had sent ahead into a killed connection (a second of its rate),
    // and what a connection cut at its range's end had been sent: far less than the file.
    EXPECT_LT(total, content.size() + 3 * 4 * (1536u << 10) + (4u << 20)) << served.size() << " requests, " << total << " bytes"
                                                      << ReadWholeFile(cli.Home() + "/Data/Logs/big.bin.log");
}

TEST(CliSegments, RangesOfAKilledRunEndByteIdenticalWhenTheNextRunTakesOneConnection)
{
    if (NginxTestServer::Binary().empty() && !std::getenv("CI"))
        GTEST_SKIP() << "nginx could not be fetched";
    TempFolder www;
    TempFolder local;
    TempFolder work;
    const std::string content = RandomBytes((8 << 20) + 77, 31);
    WriteWholeFile(www / "big.bin", content);
    NginxTestServer nginx;
    ASSERT_TRUE(nginx.Start(www.Path(), "limit_rate 1m;")) << nginx.Output();
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.Port()) + "/big.bin";
    CliProcess cli(work);
    const pid_t pid = cli.Start({"-q", "get", "--connections", "4", url, local.Path() + "/"});
    // Killed once every range holds bytes: the file has its full size and gaps between them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    CSegmentMap map;
    for (; std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
        CSegmentStore store;
        if (fs::exists(cli.Home() + "/Data/Info.mdb") && store.Open(cli.Home() + "/Data/Info.mdb") &&
            store.Load(1, map) && map.segments.size() >= 2 && map.Done() >= content.size() / 4)
            break;
    }
    ::kill(pid, SIGKILL);
    ASSERT_EQ(cli.Wait(pid).status, 128 + SIGKILL);
    CSegmentStore store;
    ASSERT_TRUE(store.Open(cli.Home() + "/Data/Info.mdb") && store.Load(1, map));
    ASSERT_LT(map.Done(), content.size());

    const std::string logPath = cli.Home() + "/Data/Logs/big.bin.log";
    const std::size_t logBefore = ReadWholeFile(logPath).size();
    const CliResult finished = cli.Run({"-q", "get", "--connections", "1", url, local.Path() + "/"});
    ASSERT_EQ(finished.status, 0) << finished.All();
    EXPECT_TRUE(ReadWholeFile(local / "big.bin") == content);
    // The stored ranges went on where they stopped: only the bytes they lacked were asked for.
    const std::string runLog = ReadWholeFile(logPath).substr(logBefore);
    EXPECT_NE(runLog.find("Fetching " + std::to_string(content.size() - map.Done()) + " bytes"), std::string::npos)
        << runLog;
}
