// korvalo-cli as a process against OpenSSH's sshd on 127.0.0.1: listings, files and
// folder trees both ways, a copy between two places of the server, a server that drops the
// connection half-way in either direction (resumed byte-identical), host keys unknown and changed without a
// terminal, password logins that never reach a log, and a scripted SFTP subsystem that
// misbehaves (absurd lengths, names that lead out of their folder, replies withheld). A
// large file comes over several sessions, goes on from every stored range after kills,
// and still arrives when the server takes no further sessions. An upload the server
// refuses half-way, its writes in flight, fails with the server's reason and resumes.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <thread>
#include <vector>

#include "base/segment_map.h"
#include "support/cli_process.h"
#include "support/sshd_test_server.h"
#include "support/temp_folder.h"
#include "transfers/segment_store.h"

namespace fs = std::filesystem;
using testsupport::CliProcess;
using testsupport::CliResult;
using testsupport::FolderTree;
using testsupport::MakeKey;
using testsupport::RandomBytes;
using testsupport::ReadWholeFile;
using testsupport::RunShell;
using testsupport::SshdTestServer;
using testsupport::TempFolder;
using testsupport::WriteSampleTree;
using testsupport::WriteWholeFile;

namespace {

// The paths whose content differs between two trees (a short message for binary files).
std::string TreeDifferences(const std::map<std::string, std::string>& got,
                            const std::map<std::string, std::string>& expected)
{
    std::string out;
    for (const auto& [path, content] : expected) {
        const auto found = got.find(path);
        if (found == got.end())
            out += "missing " + path + "\n";
        else if (found->second != content)
            out += "differs " + path + "\n";
    }
    for (const auto& [path, content] : got)
        if (!expected.count(path))
            out += "extra " + path + "\n";
    return out;
}

// Where the transfer log's "... session fetches bytes A-B" lines start their ranges.
std::vector<std::uint64_t> RangeStarts(const std::string& log)
{
    std::vector<std::uint64_t> starts;
    static const std::regex line(R"re(session fetches bytes (\d+)-)re");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        starts.push_back(std::stoull((*it)[1]));
    return starts;
}

bool StoredMap(const std::string& home, CSegmentMap& map)
{
    const std::string database = home + "/Data/Info.mdb";
    CSegmentStore store;
    // The only transfer of the database has the key 1.
    return fs::exists(database) && store.Open(database) && store.Load(1, map);
}

class CliAgainstSshd : public testing::Test {
protected:
    void SetUp() override
    {
        if (!SshdTestServer::Available())
            GTEST_SKIP() << "ssh-keygen or apt-get missing";
        fs::create_directories(sshDir);
        ASSERT_TRUE(MakeKey(sshDir + "/id_ed25519"));
        cli.SetEnv("HOME", work / "user");
        cli.SetEnv("SSH_AUTH_SOCK", "");
    }
    bool Start(const std::string& keys)
    {
        const bool started = server.Start(root.Path(), keys);
        if (!started)
            ADD_FAILURE() << server.Output();
        return started;
    }
    bool StartTrusted()
    {
        if (!Start(sshDir + "/id_ed25519.pub"))
            return false;
        WriteWholeFile(sshDir + "/known_hosts",
                       "[127.0.0.1]:" + std::to_string(server.Port()) + " " + server.HostPublicKey());
        return true;
    }
    std::string Url(const std::string& path, const std::string& password = {}) const
    {
        return "sftp://" + server.User() + (password.empty() ? "" : ":" + password) +
               "@127.0.0.1:" + std::to_string(server.Port()) + path;
    }
    int SessionsStarted() const
    {
        const std::string log = server.Log();
        int count = 0;
        for (std::size_t at = log.find("subsystem 'sftp'"); at != std::string::npos;
             at = log.find("subsystem 'sftp'", at + 1))
            ++count;
        return count;
    }

    // The scripted subsystem in place of sftp-server; Script() sets what it does next.
    bool StartScripted(const std::string& mode)
    {
        Script(mode);
        if (!server.Start(root.Path(), sshDir + "/id_ed25519.pub", testsupport::ScriptedSftpSubsystem(modeFile))) {
            ADD_FAILURE() << server.Output();
            return false;
        }
        WriteWholeFile(sshDir + "/known_hosts",
                       "[127.0.0.1]:" + std::to_string(server.Port()) + " " + server.HostPublicKey());
        return true;
    }
    void Script(const std::string& mode) { WriteWholeFile(modeFile, mode + "\n"); }

    TempFolder root;
    TempFolder local;
    TempFolder work;
    std::string modeFile = work / "sftp-mode";
    std::string sshDir = work / "user/.ssh";
    SshdTestServer server;
    CliProcess cli{work};
};

TEST_F(CliAgainstSshd, FilesAndTreesBothWaysAndACopyOnTheServer)
{
    ASSERT_TRUE(StartTrusted());
    WriteSampleTree(root / "tree");
    WriteWholeFile(root / "tree/odd\x01name", "control");
    // A link back to a folder that holds it: the tree is fetched once, never round it.
    fs::create_directory_symlink("..", root / "tree/sub/loop");

    CliResult ls = cli.Run({"ls", Url(root / "tree/")});
    ASSERT_EQ(ls.status, 0) << ls.All();
    EXPECT_NE(ls.out.find("sub/"), std::string::npos) << ls.out;
    EXPECT_NE(ls.out.find("odd\\x01name"), std::string::npos) << ls.out;
    EXPECT_NE(ls.out.find("300000"), std::string::npos) << ls.out;

    const int before = SessionsStarted();
    CliResult get = cli.Run({"get", Url(root / "tree"), local.Path() + "/"});
    ASSERT_EQ(get.status, 0) << get.All();
    std::map<std::string, std::string> expected = FolderTree(root / "tree");
    expected.erase(".");   // the link, as its target names it
    EXPECT_EQ(TreeDifferences(FolderTree(local / "tree"), expected), "");
    // The cli's own look-up and one worker that took every queued file of the tree.
    EXPECT_EQ(SessionsStarted() - before, 2) << server.Log();
    EXPECT_EQ(FolderTree(local.Path()).count("loop"), 0u);

    CliResult put = cli.Run({"put", local / "tree", Url(root / "up/")});
    ASSERT_EQ(put.status, 0) << put.All();
    EXPECT_EQ(TreeDifferences(FolderTree(root / "up/tree"), expected), "");

    CliResult copy = cli.Run({"copy", Url(root / "tree/big.bin"), Url(root / "copied/")});
    ASSERT_EQ(copy.status, 0) << copy.All();
    EXPECT_EQ(ReadWholeFile(root / "copied/big.bin"), ReadWholeFile(root / "tree/big.bin"));
}

TEST_F(CliAgainstSshd, ADroppedConnectionFailsWithItsReasonAndResumesByteIdenticalBothWays)
{
    ASSERT_TRUE(StartTrusted());
    // Mostly a hole: large enough to be caught half-way, quick to read.
    const std::string head = RandomBytes(1 << 20, 7);
    const std::string tail = RandomBytes(4096, 8);
    const auto writeSample = [&](const std::string& path) {
        WriteWholeFile(path, head);
        fs::resize_file(path, (std::uint64_t{512} << 20) - tail.size());
        FILE* file = std::fopen(path.c_str(), "ab");
        std::fwrite(tail.data(), 1, tail.size(), file);
        std::fclose(file);
    };
    writeSample(root / "drop.bin");
    writeSample(local / "up.bin");
    fs::create_directories(root / "up");
    struct Case {
        std::vector<std::string> args;
        std::string source;
        std::string target;
    } cases[] = {
        {{"get", "--connections", "1", Url(root / "drop.bin"), local.Path() + "/"}, root / "drop.bin",
         local / "drop.bin"},
        {{"put", local / "up.bin", Url(root / "up/")}, local / "up.bin", root / "up/up.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const pid_t pid = cli.Start(c.args);
        std::error_code missing;
        while (!(fs::exists(c.target, missing) && fs::file_size(c.target, missing) > 0))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_GE(server.KillSessions(), 1);
        CliResult dropped = cli.Wait(pid);
        ASSERT_NE(dropped.status, 0) << dropped.All();
        EXPECT_NE(dropped.err.find("closed the connection"), std::string::npos) << dropped.All();
        EXPECT_LT(fs::file_size(c.target), fs::file_size(c.source));

        CliResult resumed = cli.Run({"resume"});
        ASSERT_EQ(resumed.status, 0) << resumed.All();
        std::string output;
        EXPECT_EQ(RunShell("cmp " + c.source + " " + c.target, output), 0) << output;
    }
}

TEST_F(CliAgainstSshd, HostKeysUnknownOrChangedAreRefusedWithoutATerminal)
{
    ASSERT_TRUE(Start(sshDir + "/id_ed25519.pub"));
    WriteWholeFile(root / "f.txt", "x");
    CliResult unknown = cli.Run({"get", Url(root / "f.txt"), local.Path() + "/"});
    EXPECT_NE(unknown.status, 0);
    EXPECT_NE(unknown.err.find("SHA256:"), std::string::npos) << unknown.All();
    EXPECT_NE(unknown.err.find("no terminal"), std::string::npos) << unknown.All();
    EXPECT_FALSE(fs::exists(local / "f.txt"));
    EXPECT_FALSE(fs::exists(sshDir + "/known_hosts"));

    ASSERT_TRUE(MakeKey(work / "other"));
    WriteWholeFile(sshDir + "/known_hosts",
                   "[127.0.0.1]:" + std::to_string(server.Port()) + " " + ReadWholeFile(work / "other.pub"));
    CliResult changed = cli.Run({"get", Url(root / "f.txt"), local.Path() + "/"});
    EXPECT_NE(changed.status, 0);
    EXPECT_NE(changed.err.find("CHANGED"), std::string::npos) << changed.All();
    EXPECT_FALSE(fs::exists(local / "f.txt"));
}

TEST_F(CliAgainstSshd, PasswordLoginsWorkAndNeverReachALog)
{
    if (!SshdTestServer::PasswordLogin())
        GTEST_SKIP() << "password logins need the test user of a root run";
    fs::remove(sshDir + "/id_ed25519");
    ASSERT_TRUE(Start(""));
    WriteWholeFile(sshDir + "/known_hosts",
                   "[127.0.0.1]:" + std::to_string(server.Port()) + " " + server.HostPublicKey());
    WriteWholeFile(root / "f.txt", "by password");

    CliResult wrong = cli.Run({"get", Url(root / "f.txt", "Wr0ngPass"), local.Path() + "/"});
    EXPECT_NE(wrong.status, 0);
    EXPECT_NE(wrong.err.find("refused"), std::string::npos) << wrong.All();
    CliResult right = cli.Run({"get", Url(root / "f.txt", server.Password()), local.Path() + "/"});
    ASSERT_EQ(right.status, 0) << right.All();
    EXPECT_EQ(ReadWholeFile(local / "f.txt"), "by password");

    for (const std::string& secret : {std::string("Wr0ngPass"), server.Password()}) {
        EXPECT_EQ((wrong.out + wrong.err + right.out + right.err).find(secret), std::string::npos);
        std::string found;
        // The transfers database keeps the login, as it does for FTP; no log does.
        RunShell("grep -rl --exclude='*.mdb*' -- '" + secret + "' " + cli.Home(), found);
        EXPECT_EQ(found, "") << secret;
    }
}

TEST_F(CliAgainstSshd, AMisbehavingServerFailsWithAReasonAndNothingIsWrittenOutsideTheFolder)
{
    WriteWholeFile(root / "x", "outside");
    fs::create_directory(root / "tree");
    WriteWholeFile(root / "tree/ok.txt", "inside");
    struct Case {
        const char* mode;
        int status;         // 0: the tree arrives (without what was refused)
        const char* error;  // on stderr
    } cases[] = {
        {"packet-length", 1, "Invalid sftp packet size"},   // libssh's words
        {"name-length", 1, "parse the SFTP attributes"},
        {"read-length", 1, "announced a reply of 4294967040 bytes"},
        {"names", 0, ""},
    };
    ASSERT_TRUE(StartScripted("serve"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Script(c.mode);
        fs::remove_all(local / "in");
        fs::create_directory(local / "in");
        CliResult get = cli.Run({"--timeout", "20", "get", Url(root / "tree"), local / "in/"});
        EXPECT_EQ(get.status == 0, c.status == 0) << get.All();
        EXPECT_NE(get.err.find(c.error), std::string::npos) << get.All();
        EXPECT_EQ(get.err.find("time-out"), std::string::npos) << get.All();
        std::map<std::string, std::string> expected;
        if (c.status == 0)
            expected = {{"in/tree/ok.txt", "inside"}};
        std::map<std::string, std::string> got = FolderTree(local.Path());
        got.erase("in");
        got.erase("in/tree");
        if (c.status != 0)
            got.erase("in/tree/ok.txt");   // made before its data was refused
        EXPECT_EQ(TreeDifferences(got, expected), "");
    }
}

TEST_F(CliAgainstSshd, TimeOutsEndASilentConnectOrTransferAndTheRowResumes)
{
    // A port that takes connections and never says anything: the SSH banner never comes.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    CliResult banner =
        cli.Run({"--timeout", "1", "ls", "sftp://u@127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/"});
    ::close(silent);
    EXPECT_NE(banner.status, 0) << banner.All();
    EXPECT_NE(banner.err.find("Timeout"), std::string::npos) << banner.All();

    const std::string content = RandomBytes(3 << 20, 11);
    WriteWholeFile(root / "slow.bin", content);
    ASSERT_TRUE(StartScripted("serve"));
    struct Case {
        const char* mode;
        std::vector<std::string> args;
        const char* savedTimeOut;   // the window's setting
    } cases[] = {
        {"withhold-init", {"--timeout", "1", "ls", Url(root.Path() + "/")}, "0"},
        // The window's time-out holds unless --timeout is given.
        {"withhold-init", {"ls", Url(root.Path() + "/")}, "1"},
        {"withhold-init", {"--timeout", "1", "ls", Url(root.Path() + "/")}, "999"},
        {"withhold-read 1048576", {"--timeout", "1", "get", Url(root / "slow.bin"), local.Path() + "/"}, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + ", saved " + c.savedTimeOut);
        Script(c.mode);
        fs::create_directories(work / "config/Korvalo");
        WriteWholeFile(work / "config/Korvalo/Korvalo.ini", std::string("[Preferences]\nTimeOut=") + c.savedTimeOut + "\n");
        CliResult silentServer = cli.Run(c.args);
        EXPECT_NE(silentServer.status, 0) << silentServer.All();
        EXPECT_NE(silentServer.err.find("no reply from the server for 1 s (time-out)"), std::string::npos)
            << silentServer.All();
    }
    // The withheld download stopped at what had come and goes on from there.
    ASSERT_TRUE(fs::exists(local / "slow.bin"));
    EXPECT_GE(fs::file_size(local / "slow.bin"), 1u << 20);
    EXPECT_LT(fs::file_size(local / "slow.bin"), content.size());
    CliResult list = cli.Run({"list"});
    EXPECT_NE(list.out.find("time-out"), std::string::npos) << list.All();
    // A byte changed in the part that came stays changed: the rest is fetched, not the whole.
    std::string expected = content;
    expected[0] = static_cast<char>(~expected[0]);
    {
        FILE* file = std::fopen((local / "slow.bin").c_str(), "r+b");
        std::fputc(static_cast<unsigned char>(expected[0]), file);
        std::fclose(file);
    }
    Script("serve");
    CliResult resumed = cli.Run({"resume"});
    ASSERT_EQ(resumed.status, 0) << resumed.All();
    EXPECT_TRUE(ReadWholeFile(local / "slow.bin") == expected);
}

TEST_F(CliAgainstSshd, SeveralSessionsFetchRangesThatAKilledRunGoesOnWithByteIdentical)
{
    ASSERT_TRUE(StartTrusted());
    const std::string content = RandomBytes((24 << 20) + 4321, 31);
    WriteWholeFile(root / "big.bin", content);
    const std::string logPath = cli.Home() + "/Data/Logs/big.bin.log";
    // Slow enough (the sessions share the limit) that every kill comes while ranges run.
    std::vector<std::string> get = {"-q", "get", "--connections", "4", "--limit-rate", "8M",
                                    Url(root / "big.bin"), local.Path() + "/"};

    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> within(0.0, 0.2);
    CSegmentMap stored;   // what the last killed run left in the database
    for (int kill = 0; kill < 2; ++kill) {
        const std::size_t logBefore = ReadWholeFile(logPath).size();
        const pid_t pid = cli.Start(get);
        const auto due = static_cast<std::uint64_t>(content.size() * (0.15 + 0.35 * kill + within(random)));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        CSegmentMap map;
        while (!(StoredMap(cli.Home(), map) && map.Done() >= due) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::kill(pid, SIGKILL);
        const CliResult killed = cli.Wait(pid);
        const std::string runLog = ReadWholeFile(logPath).substr(logBefore);
        ASSERT_EQ(killed.status, 128 + SIGKILL) << "the download ended before its kill: " << killed.All() << runLog;
        ASSERT_GE(map.Done(), due) << runLog;
        const std::vector<std::uint64_t> starts = RangeStarts(runLog);
        EXPECT_GE(starts.size(), 2u) << runLog;
        if (kill > 0) {
            // Every range the run before left unfinished went on from its stored byte, and
            // none started inside bytes stored as written.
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
    // The last run with one session set: the stored ranges still go on, not from byte 0.
    get[3] = "1";
    get.erase(get.begin() + 4, get.begin() + 6);
    const int before = SessionsStarted();
    const CliResult finished = cli.Run(get);
    ASSERT_EQ(finished.status, 0) << finished.All() << ReadWholeFile(logPath);
    EXPECT_TRUE(ReadWholeFile(local / "big.bin") == content);
    EXPECT_EQ(SessionsStarted() - before, 2) << server.Log();
    CSegmentMap left;
    EXPECT_FALSE(StoredMap(cli.Home(), left));

    // Unlimited and fresh: four sessions, each its own login.
    fs::remove(local / "big.bin");
    const int fresh = SessionsStarted();
    const CliResult whole = cli.Run({"-q", "get", "--connections", "4", Url(root / "big.bin"), local.Path() + "/"});
    ASSERT_EQ(whole.status, 0) << whole.All();
    EXPECT_TRUE(ReadWholeFile(local / "big.bin") == content);
    EXPECT_EQ(SessionsStarted() - fresh, 5) << server.Log();   // the look-up, the worker, three more
}

TEST_F(CliAgainstSshd, AServerThatTakesNoFurtherSessionLeavesTheFileToTheOnesItHas)
{
    const std::string content = RandomBytes((6 << 20) + 17, 41);
    WriteWholeFile(root / "big.bin", content);
    ASSERT_TRUE(StartScripted("sessions 3"));
    const CliResult get =
        cli.Run({"-q", "get", "--connections", "4", Url(root / "big.bin"), local.Path() + "/"});
    ASSERT_EQ(get.status, 0) << get.All();
    EXPECT_TRUE(ReadWholeFile(local / "big.bin") == content);
    const std::string log = ReadWholeFile(cli.Home() + "/Data/Logs/big.bin.log");
    EXPECT_NE(log.find("the download keeps the sessions it has"), std::string::npos) << log;
}

TEST_F(CliAgainstSshd, AnUploadRefusedHalfWayWithWritesInFlightFailsWithTheServersReasonAndResumes)
{
    const std::string content = RandomBytes((5 << 20) + 99, 43);
    WriteWholeFile(local / "up.bin", content);
    fs::create_directory(root / "up");
    ASSERT_TRUE(StartScripted("write-fail 3000000"));
    const CliResult refused = cli.Run({"put", local / "up.bin", Url(root / "up/")});
    EXPECT_NE(refused.status, 0) << refused.All();
    EXPECT_NE(refused.err.find("no space left on the test disk"), std::string::npos) << refused.All();
    // What the server took before it refused stays; nothing past its limit was written.
    ASSERT_TRUE(fs::exists(root / "up/up.bin"));
    EXPECT_LE(fs::file_size(root / "up/up.bin"), 3000000u);
    EXPECT_GT(fs::file_size(root / "up/up.bin"), 0u);

    Script("serve");
    const CliResult resumed = cli.Run({"resume"});
    ASSERT_EQ(resumed.status, 0) << resumed.All();
    EXPECT_TRUE(ReadWholeFile(root / "up/up.bin") == content);
}

}  // namespace
