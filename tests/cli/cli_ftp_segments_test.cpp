// korvalo-cli get of a file large enough for several connections from real FTP servers
// on 127.0.0.1: every server with room for further logins, and one that takes a single
// login per address, where the file comes over the one connection it has, and ones with room
// for a single further login, which fetches every range on its own. A download
// killed three times at random moments goes on from the ranges each killed run stored. Over FTPS the
// servers require TLS for logins and data (and vsftpd and proftpd the session's reuse on
// data connections), so a further connection that is not fully encrypted fails its range.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include <algorithm>
#include <filesystem>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/transfer_settings.h"
#include "base/segment_map.h"
#include "support/cli_process.h"
#include "support/ftp_test_server.h"
#include "support/temp_folder.h"
#include "transfers/segment_store.h"

using namespace testsupport;

namespace {

int Count(const std::string& text, const std::string& part)
{
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

struct SegmentCase {
    const char* server;
    const char* maxLogins;     // "" for the server's default
    bool severalConnections;   // whether further logins fetch ranges
    bool tls = false;
    int minRanges = 4;         // ranges fetched by further logins, when there are any
};

class CliFtpSegments : public testing::TestWithParam<SegmentCase> {};

TEST_P(CliFtpSegments, BigFileArrivesByteIdenticalOverTheLoginsTheServerTakes)
{
    const SegmentCase& param = GetParam();
    if (!FtpTestServer::Available(param.server))
        GTEST_SKIP() << FtpTestServer::WhyUnavailable(param.server);
    TempFolder root;
    TempFolder local;
    TempFolder work;
    // Not a multiple of any piece size: the last range ends mid-read.
    const std::string content = RandomBytes((13 << 20) + 12345, 91);
    WriteWholeFile(root / "big.bin", content);
    FtpTestServer server;
    if (*param.maxLogins)
        server.Set("MAX_LOGINS", param.maxLogins);
    ASSERT_TRUE(server.Start(param.server, root.Path(), param.tls, param.tls)) << server.Output();
    const std::string url = std::string(param.tls ? "ftps" : "ftp") + "://" + server.User() + ":" + server.Password() + "@127.0.0.1:" +
                            std::to_string(server.Port()) + "/big.bin";
    CliProcess cli(work);

    const CliResult got = param.tls ? cli.Run({"-q", "--ca-file", server.CertFile(), "get", "--connections", "4", url,
                                              local.Path() + "/"})
                                    : cli.Run({"-q", "get", "--connections", "4", url, local.Path() + "/"});
    const std::string log = ReadWholeFile(cli.Home() + "/Data/Logs/big.bin.log");
    ASSERT_EQ(got.status, 0) << got.All() << log;
    EXPECT_TRUE(ReadWholeFile(local / "big.bin") == content) << log;
    if (param.severalConnections) {
        // A range done, the largest one left is split: more ranges than connections.
        EXPECT_GE(Count(log, "Another connection fetches"), param.minRanges) << log;
        EXPECT_EQ(Count(log, "its range goes to"), 0) << log;
    } else {
        EXPECT_EQ(Count(log, "Another connection fetches"), 0) << log;
        EXPECT_NE(log.find("the file comes over one connection"), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, CliFtpSegments,
                         testing::Values(SegmentCase{"vsftpd", "", true}, SegmentCase{"pure-ftpd", "", true},
                                         SegmentCase{"proftpd", "", true}, SegmentCase{"vsftpd", "1", false},
                                         SegmentCase{"pure-ftpd", "1", false}, SegmentCase{"vsftpd", "", true, true},
                                         SegmentCase{"proftpd", "", true, true},
                                         SegmentCase{"pure-ftpd", "", true, true},
                                         SegmentCase{"vsftpd", "1", false, true},
                                         // Room for one further login: the others are refused, and
                                         // the one that got in logs in again for each range left.
                                         SegmentCase{"vsftpd", "2", true, false, 1},
                                         SegmentCase{"proftpd", "2", true, false, 1}),
                         [](const testing::TestParamInfo<SegmentCase>& named) {
                             std::string name = named.param.server;
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name + (named.param.tls ? "Tls" : "") +
                                    (!*named.param.maxLogins                        ? ""
                                            : std::string(named.param.maxLogins) == "1" ? "OneLoginPerAddress"
                                                                                        : "TwoLoginsPerAddress");
                         });

}  // namespace

namespace {

// The bytes vsftpd's log says each RETR sent, the killed and the cut ones too.
struct Sent {
    std::size_t transfers = 0;
    std::uint64_t bytes = 0;
};
Sent BytesSent(const std::string& vsftpdLog)
{
    Sent sent;
    std::istringstream lines(vsftpdLog);
    static const std::regex line(R"re(DOWNLOAD: Client "[^"]*", "[^"]*", (\d+) bytes)re");
    for (std::string text; std::getline(lines, text);) {
        if (std::smatch match; std::regex_search(text, match, line)) {
            ++sent.transfers;
            sent.bytes += std::stoull(match[1]);
        }
    }
    return sent;
}

// Where the log's "Another connection fetches bytes A-B" lines start their ranges.
std::vector<std::uint64_t> RangeStarts(const std::string& log)
{
    std::vector<std::uint64_t> starts;
    static const std::regex line(R"re(Another connection fetches bytes (\d+)-)re");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        starts.push_back(std::stoull((*it)[1]));
    return starts;
}

bool StoredMap(const std::string& home, CSegmentMap& map)
{
    const std::string database = home + "/Data/Info.mdb";
    CSegmentStore store;
    // The only transfer of the database has the key 1.
    return std::filesystem::exists(database) && store.Open(database) && store.Load(1, map);
}

}  // namespace

TEST(CliFtpSegmentsKilled, ThreeKillsAtRandomMomentsGoOnFromEveryStoredRangeAndEndByteIdentical)
{
    if (!FtpTestServer::Available("vsftpd"))
        GTEST_SKIP() << FtpTestServer::WhyUnavailable("vsftpd");
    TempFolder root;
    TempFolder local;
    TempFolder work;
    const std::string content = RandomBytes((24 << 20) + 4321, 23);
    WriteWholeFile(root / "big.bin", content);
    FtpTestServer server;
    // Slow enough per connection that every kill comes while ranges run.
    server.Set("MAX_RATE", std::to_string(1 << 20));
    ASSERT_TRUE(server.Start("vsftpd", root.Path(), false)) << server.Output();
    const std::string url = "ftp://" + server.User() + ":" + server.Password() + "@127.0.0.1:" +
                            std::to_string(server.Port()) + "/big.bin";
    const std::vector<std::string> get = {"-q", "get", "--connections", "4", url, local.Path() + "/"};
    CliProcess cli(work);
    const std::string logPath = cli.Home() + "/Data/Logs/big.bin.log";

    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> within(0.0, 0.2);
    CSegmentMap stored;   // what the last killed run left in the database
    for (int kill = 0; kill < 3; ++kill) {
        const std::size_t logBefore = ReadWholeFile(logPath).size();
        const pid_t pid = cli.Start(get);
        // The moment: when the stored ranges hold a random share of the file, in one band
        // per kill (10-30 %, 35-55 %, 60-80 %).
        const auto due = static_cast<std::uint64_t>(content.size() * (0.1 + 0.25 * kill + within(random)));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        CSegmentMap map;
        while (!(StoredMap(cli.Home(), map) && map.Done() >= due) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::kill(pid, SIGKILL);
        const CliResult killed = cli.Wait(pid);
        const std::string runLog = ReadWholeFile(logPath).substr(logBefore);
        ASSERT_EQ(killed.status, 128 + SIGKILL) << "the download ended before its kill: " << killed.All() << runLog;
        ASSERT_GE(map.Done(), due) << runLog;
        if (kill > 0) {
            // Every range the killed run before left unfinished went on from its stored
            // byte, and no range started inside bytes stored as written.
            const std::vector<std::uint64_t> starts = RangeStarts(runLog);
            for (const CSegment& range : stored.segments) {
                if (range.Left() > 0) {
                    EXPECT_NE(std::find(starts.begin(), starts.end(), range.qwNext), starts.end())
                        << "range " << range.qwFirst << "-" << range.qwEnd << " stored at " << range.qwNext << "\n"
                        << runLog;
                }
                for (std::uint64_t start : starts)
                    EXPECT_FALSE(start >= range.qwFirst && start < range.qwNext)
                        << start << " lies in the stored " << range.qwFirst << "-" << range.qwNext << "\n" << runLog;
            }
        }
        ASSERT_TRUE(StoredMap(cli.Home(), stored));
        ASSERT_TRUE(stored.IsConsistent());
    }
    const CliResult finished = cli.Run(get);
    ASSERT_EQ(finished.status, 0) << finished.All() << ReadWholeFile(logPath);
    EXPECT_TRUE(ReadWholeFile(local / "big.bin") == content);

    // A session logs its transfer once it has seen its connection end: one line per range.
    const std::size_t ranges = RangeStarts(ReadWholeFile(logPath)).size();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    Sent sent;
    while ((sent = BytesSent(ReadWholeFile(server.StateDir() + "/vsftpd.log"))).transfers < ranges &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(sent.transfers, ranges) << ReadWholeFile(server.StateDir() + "/vsftpd.log");
    // Sent twice is only what arrived after a killed run's last stored map (a quarter of a
    // second of four connections) and what a range cut at its end had been sent ahead:
    // far less than fetching any stored range again.
    EXPECT_GE(sent.bytes, content.size());
    EXPECT_LT(sent.bytes, content.size() + (6u << 20)) << ReadWholeFile(logPath);
    std::printf("%zu ranges, %llu bytes sent beyond the file\n", ranges,
                static_cast<unsigned long long>(sent.bytes - content.size()));
}

TEST(CliFtpSegmentsKilled, RangesOfAKilledRunEndByteIdenticalWhenTheNextRunTakesOneConnection)
{
    if (!FtpTestServer::Available("vsftpd"))
        GTEST_SKIP() << FtpTestServer::WhyUnavailable("vsftpd");
    TempFolder root;
    TempFolder local;
    TempFolder work;
    const std::string content = RandomBytes((8 << 20) + 77, 31);
    WriteWholeFile(root / "big.bin", content);
    FtpTestServer server;
    server.Set("MAX_RATE", std::to_string(1 << 20));
    ASSERT_TRUE(server.Start("vsftpd", root.Path(), false)) << server.Output();
    const std::string url = "ftp://" + server.User() + ":" + server.Password() + "@127.0.0.1:" +
                            std::to_string(server.Port()) + "/big.bin";
    CliProcess cli(work);
    const pid_t pid = cli.Start({"-q", "get", "--connections", "4", url, local.Path() + "/"});
    // Killed once every range holds bytes: the file has its full size and gaps between them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    CSegmentMap map;
    while (!(StoredMap(cli.Home(), map) && map.segments.size() >= 2 && map.Done() >= content.size() / 4) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(pid, SIGKILL);
    ASSERT_EQ(cli.Wait(pid).status, 128 + SIGKILL);
    ASSERT_LT(map.Done(), content.size());
    ASSERT_TRUE(StoredMap(cli.Home(), map));

    const std::string logPath = cli.Home() + "/Data/Logs/big.bin.log";
    const std::size_t logBefore = ReadWholeFile(logPath).size();
    const CliResult finished = cli.Run({"-q", "get", "--connections", "1", url, local.Path() + "/"});
    ASSERT_EQ(finished.status, 0) << finished.All();
    EXPECT_TRUE(ReadWholeFile(local / "big.bin") == content);
    // The stored ranges went on where they stopped: none of their bytes was fetched again.
    const std::string runLog = ReadWholeFile(logPath).substr(logBefore);
    const std::vector<std::uint64_t> starts = RangeStarts(runLog);
    EXPECT_FALSE(starts.empty()) << runLog;
    for (const CSegment& range : map.segments)
        for (std::uint64_t start : starts)
            EXPECT_FALSE(start >= range.qwFirst && start < range.qwNext)
                << start << " lies in the stored " << range.qwFirst << "-" << range.qwNext << "\n" << runLog;
}

TEST(CliFtpSegmentsSetting, TheWindowsConnectionsPerDownloadHoldUnlessTheOptionIsGiven)
{
    if (!FtpTestServer::Available("vsftpd"))
        GTEST_SKIP() << FtpTestServer::WhyUnavailable("vsftpd");
    TempFolder root;
    TempFolder work;
    WriteWholeFile(root / "big.bin", RandomBytes(6 << 20, 5));
    FtpTestServer server;
    ASSERT_TRUE(server.Start("vsftpd", root.Path(), false)) << server.Output();
    const std::string url = "ftp://" + server.User() + ":" + server.Password() + "@127.0.0.1:" +
                            std::to_string(server.Port()) + "/big.bin";
    CliProcess cli(work);
    // The window's settings store: $XDG_CONFIG_HOME/Korvalo/registry.
    platform::Registry registry(work / "config/Korvalo/registry");
    ASSERT_TRUE(StoreConnectionsPerDownload(registry, 2));
    struct Case {
        std::vector<std::string> options;
        const char* fetching;   // what the log says
    };
    const Case cases[] = {
        {{}, "over up to 2 connections"},
        {{"--connections", "3"}, "over up to 3 connections"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fetching);
        TempFolder local;
        std::vector<std::string> args = {"-q", "get"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {url, local.Path() + "/"});
        const CliResult got = cli.Run(args);
        const std::string log = ReadWholeFile(cli.Home() + "/Data/Logs/big.bin.log");
        ASSERT_EQ(got.status, 0) << got.All() << log;
        EXPECT_NE(log.rfind(c.fetching), std::string::npos) << log;
        EXPECT_EQ(ReadWholeFile(local / "big.bin"), ReadWholeFile(root / "big.bin"));
    }
}

namespace {

// Passes control connections on to one of two servers: to the first while no other
// connection is open, to the second while one is. The download's own connection meets
// the first server, every further login the second.
class SplittingRelay {
public:
    SplittingRelay(int firstPort, int secondPort) : m_ports{firstPort, secondPort}
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), size) == 0 && ::listen(m_listener, 8) == 0 &&
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            m_port = ntohs(address.sin_port);
        m_accepting = std::thread([this] { Accept(); });
    }
    ~SplittingRelay()
    {
        m_stop = true;
        ::shutdown(m_listener, SHUT_RDWR);
        m_accepting.join();
        for (std::thread& relay : m_relays)
            relay.join();
        ::close(m_listener);
    }
    int Port() const { return m_port; }

private:
    void Accept()
    {
        for (;;) {
            pollfd waiting{m_listener, POLLIN, 0};
            if (::poll(&waiting, 1, 100) <= 0) {
                if (m_stop)
                    return;
                continue;
            }
            const int client = ::accept(m_listener, nullptr, nullptr);
            if (client < 0)
                return;
            const int port = m_ports[m_open++ == 0 ? 0 : 1];
            m_relays.emplace_back([this, client, port] {
                const int server = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                address.sin_port = htons(static_cast<std::uint16_t>(port));
                if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                    Relay(client, server);
                ::close(server);
                ::close(client);
                --m_open;
            });
        }
    }
    void Relay(int client, int server)
    {
        char buffer[16384];
        pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        while (!m_stop) {
            if (::poll(ends, 2, 100) <= 0)
                continue;
            for (int i = 0; i < 2; ++i) {
                if (!(ends[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const ssize_t n = ::recv(ends[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0 || ::send(ends[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
                    return;
            }
        }
    }

    const int m_ports[2];
    int m_listener = -1;
    int m_port = 0;
    std::atomic<int> m_open{0};
    std::atomic<bool> m_stop{false};
    std::thread m_accepting;
    std::vector<std::thread> m_relays;
};

}  // namespace

TEST(CliFtpSegmentsTls, AFurtherLoginThatShowsAnotherCertificateLeavesTheFileToTheFirstConnection)
{
    if (!FtpTestServer::Available("vsftpd"))
        GTEST_SKIP() << FtpTestServer::WhyUnavailable("vsftpd");
    TempFolder root;
    TempFolder local;
    TempFolder work;
    const std::string content = RandomBytes(6 << 20, 17);
    WriteWholeFile(root / "big.bin", content);
    // Two servers of the same files with certificates of their own, both trusted.
    FtpTestServer first;
    FtpTestServer second;
    first.Set("PASV_MIN", "10100");
    first.Set("PASV_MAX", "10199");
    second.Set("PASV_MIN", "10200");
    second.Set("PASV_MAX", "10299");
    ASSERT_TRUE(first.Start("vsftpd", root.Path(), true, true)) << first.Output();
    ASSERT_TRUE(second.Start("vsftpd", root.Path(), true, true)) << second.Output();
    ASSERT_NE(ReadWholeFile(first.CertFile()), ReadWholeFile(second.CertFile()));
    SplittingRelay relay(first.Port(), second.Port());
    ASSERT_NE(relay.Port(), 0);
    CliProcess cli(work);

    const CliResult got = cli.Run({"-q", "--ca-file", first.CertFile(), "--ca-file", second.CertFile(), "get",
                                   "--connections", "4",
                                   "ftps://" + first.User() + ":" + first.Password() + "@127.0.0.1:" +
                                       std::to_string(relay.Port()) + "/big.bin",
                                   local.Path() + "/"});
    const std::string log = ReadWholeFile(cli.Home() + "/Data/Logs/big.bin.log");
    ASSERT_EQ(got.status, 0) << got.All() << log;
    EXPECT_TRUE(ReadWholeFile(local / "big.bin") == content) << log;
    EXPECT_NE(log.find("another certificate"), std::string::npos) << log;
    EXPECT_NE(log.find("the file comes over one connection"), std::string::npos) << log;
    EXPECT_EQ(log.find("Another connection fetches"), std::string::npos) << log;
}
