// korvalo-cli run as a process against real FTP servers on 127.0.0.1: listings, files
// and folder trees both ways, refused logins, certificates, a download killed in the
// middle and resumed by running the same command again, and a soak of a download and an
// upload killed several times at random offsets.
//
// Environment of the soak (CliKillSoak):
//   KORVALO_SOAK_MIB   size of its file in MiB (default 256); e.g. 1024 for a benchmark run
//   KORVALO_SOAK_SEED  seed of its kill offsets (default: a random one, printed)

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "support/cli_process.h"
#include "ftp/fake_ftp_server.h"
#include "support/fake_tcp_server.h"
#include "support/ftp_test_server.h"
#include "support/temp_folder.h"
#include "transfers/transfer_database.h"

namespace fs = std::filesystem;
using testsupport::CliProcess;
using testsupport::CliResult;
using testsupport::FtpTestServer;
using testsupport::RandomBytes;
using testsupport::FolderTree;
using testsupport::ReadWholeFile;
using testsupport::WriteSampleTree;
using testsupport::TempFolder;
using testsupport::WriteWholeFile;

namespace {

// How many lines of `list` show both texts.
std::size_t RowsWith(const std::string& listed, const std::string& status, const std::string& reason)
{
    std::istringstream lines(listed);
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);)
        count += line.find(" " + status + " ") != std::string::npos && line.find(reason) != std::string::npos;
    return count;
}

// The id `list` shows for the first row naming name (at the start of its line), 0 for none.
long long KeyOfRow(const std::string& listed, const std::string& name)
{
    std::istringstream lines(listed);
    for (std::string line; std::getline(lines, line);)
        if (line.find(" " + name + " ") != std::string::npos)
            return std::atoll(line.c_str());
    return 0;
}

class CliAgainstServer : public testing::Test {
protected:
    // name: the server; tls: it offers AUTH TLS with a self-signed certificate.
    bool StartServer(const std::string& name, bool tls)
    {
        if (!FtpTestServer::Available(name)) {
            m_skip = FtpTestServer::WhyUnavailable(name);
            return false;
        }
        m_bTls = tls;
        if (!server.Start(name, root.Path(), tls)) {
            ADD_FAILURE() << server.Output();
            return false;
        }
        return true;
    }
    std::string Url(const std::string& path, const std::string& password = {}) const
    {
        return std::string(m_bTls ? "ftps" : "ftp") + "://" + server.User() + ":" +
               (password.empty() ? server.Password() : password) + "@127.0.0.1:" + std::to_string(server.Port()) + path;
    }
    std::string Local(const std::string& name = {}) const { return local / name; }

    TempFolder root;
    TempFolder local;
    TempFolder work;
    FtpTestServer server;
    CliProcess cli{work};
    bool m_bTls = false;
    std::string m_skip;
};

TEST_F(CliAgainstServer, ListsAndCopiesFilesAndTreesBothWays)
{
    if (!StartServer("vsftpd", false))
        GTEST_SKIP() << m_skip;
    WriteSampleTree(root / "tree");

    CliResult ls = cli.Run({"ls", Url("/tree/")});
    ASSERT_EQ(ls.status, 0) << ls.All();
    EXPECT_NE(ls.out.find("300000 "), std::string::npos) << ls.out;
    EXPECT_NE(ls.out.find(" big.bin\n"), std::string::npos) << ls.out;
    EXPECT_NE(ls.out.find(" with blank.txt\n"), std::string::npos) << ls.out;
    EXPECT_NE(ls.out.find(" sub/\n"), std::string::npos) << ls.out;
    EXPECT_EQ(ls.out.find(".."), std::string::npos) << ls.out;
    EXPECT_EQ(ls.out.find(server.Password()), std::string::npos);

    // One file into a folder, then the same into a path that ends in its name.
    CliResult get = cli.Run({"get", Url("/tree/big.bin"), Local()});
    ASSERT_EQ(get.status, 0) << get.All();
    EXPECT_EQ(ReadWholeFile(Local("big.bin")), ReadWholeFile(root / "tree/big.bin"));
    CliResult named = cli.Run({"get", Url("/tree/with%20blank.txt"), Local("named/with blank.txt")});
    ASSERT_EQ(named.status, 0) << named.All();
    EXPECT_EQ(ReadWholeFile(Local("named/with blank.txt")), "blank name");

    CliResult down = cli.Run({"copy", Url("/tree"), Local("copy/")});
    ASSERT_EQ(down.status, 0) << down.All();
    EXPECT_EQ(FolderTree(Local("copy/tree")), FolderTree(root / "tree"));

    WriteWholeFile(Local("up.bin"), RandomBytes(120000, 5));
    CliResult put = cli.Run({"put", Local("up.bin"), Url("/in/")});
    ASSERT_EQ(put.status, 0) << put.All();
    EXPECT_EQ(ReadWholeFile(root / "in/up.bin"), ReadWholeFile(Local("up.bin")));

    CliResult up = cli.Run({"copy", Local("copy/tree"), Url("/back/")});
    ASSERT_EQ(up.status, 0) << up.All();
    EXPECT_EQ(FolderTree(root / "back/tree"), FolderTree(root / "tree"));

    // Every transfer of the runs is stored, complete, and no password is shown.
    CliResult list = cli.Run({"list"});
    ASSERT_EQ(list.status, 0) << list.All();
    EXPECT_NE(list.out.find("big.bin"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("b.bin"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("Queued"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find(server.Password()), std::string::npos) << list.out;

    // A missing file: a clear failure, nothing written.
    CliResult missing = cli.Run({"get", Url("/tree/nothing.bin"), Local()});
    EXPECT_EQ(missing.status, 1) << missing.All();
    EXPECT_NE(missing.err.find("no such file"), std::string::npos) << missing.All();
    EXPECT_FALSE(fs::exists(Local("nothing.bin")));
}

// A server that takes one or two logins from an address refuses the further connections a
// folder is spread over; the folder still arrives whole over the connections it took.
TEST_F(CliAgainstServer, AFolderFromAServerLimitingItsLoginsArrivesWholeWithoutErrors)
{
    for (const char* name : {"vsftpd", "pure-ftpd", "proftpd"}) {
        for (const char* limit : {"1", "2"}) {
            SCOPED_TRACE(std::string(name) + " taking " + limit);
            if (!FtpTestServer::Available(name))
                continue;
            TempFolder serverRoot;
            TempFolder into;
            TempFolder home;
            fs::create_directories(serverRoot / "many");
            for (int i = 0; i < 12; ++i)
                WriteWholeFile(serverRoot / ("many/f" + std::to_string(i) + ".bin"),
                               RandomBytes(20000 + i, static_cast<unsigned>(i)));
            FtpTestServer limited;
            limited.Set("MAX_LOGINS", limit);
            ASSERT_TRUE(limited.Start(name, serverRoot.Path(), false)) << limited.Output();
            CliProcess run{home};
            const std::string url = "ftp://" + limited.User() + ":" + limited.Password() + "@127.0.0.1:" +
                                    std::to_string(limited.Port()) + "/many/";
            CliResult get = run.Run({"get", url, into.Path()});
            EXPECT_EQ(get.status, 0) << get.All();
            EXPECT_EQ(FolderTree(into / "many"), FolderTree(serverRoot / "many"));
            CliResult list = run.Run({"list"});
            EXPECT_EQ(list.out.find("Error"), std::string::npos) << list.out;
            EXPECT_EQ(list.out.find("Queued"), std::string::npos) << list.out;
        }
    }
}

TEST_F(CliAgainstServer, ListsDownloadsAndUploadsOverIpv6)
{
    if (!FtpTestServer::Available("vsftpd"))
        GTEST_SKIP() << FtpTestServer::WhyUnavailable("vsftpd");
    server.Set("LISTEN", "::1");
    ASSERT_TRUE(server.Start("vsftpd", root.Path(), false)) << server.Output();
    WriteSampleTree(root / "tree");
    std::filesystem::create_directories(root / "in");
    const std::string url = "ftp://" + server.User() + ":" + server.Password() + "@[::1]:" + std::to_string(server.Port());

    CliResult ls = cli.Run({"ls", url + "/tree/"});
    ASSERT_EQ(ls.status, 0) << ls.All();
    EXPECT_NE(ls.out.find(" big.bin\n"), std::string::npos) << ls.out;

    CliResult get = cli.Run({"get", url + "/tree/big.bin", Local()});
    ASSERT_EQ(get.status, 0) << get.All();
    EXPECT_EQ(ReadWholeFile(Local("big.bin")), ReadWholeFile(root / "tree/big.bin"));

    CliResult put = cli.Run({"put", Local("big.bin"), url + "/in/"});
    ASSERT_EQ(put.status, 0) << put.All();
    EXPECT_EQ(ReadWholeFile(root / "in/big.bin"), ReadWholeFile(root / "tree/big.bin"));
}

TEST_F(CliAgainstServer, RefusedLoginFailsClearlyWithoutShowingThePassword)
{
    if (!StartServer("vsftpd", false))
        GTEST_SKIP() << m_skip;
    WriteWholeFile(root / "f.txt", "f");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"ls", Url("/", "wrong-secret")}, std::vector<std::string>{"get", Url("/f.txt", "wrong-secret"), Local()},
          std::vector<std::string>{"put", (root / "f.txt"), Url("/x/", "wrong-secret")},
          std::vector<std::string>{"get", Url("/folder/", "wrong-secret"), Local()},
          std::vector<std::string>{"copy", Url("/f.txt", "wrong-secret"), Url("/y/")}}) {
        CliResult result = cli.Run(args);
        SCOPED_TRACE(args[0]);
        EXPECT_EQ(result.status, 1) << result.All();
        EXPECT_NE(result.err.find("refused"), std::string::npos) << result.All();
        EXPECT_NE(result.err.find("530"), std::string::npos) << result.All();
        EXPECT_EQ(result.err.find("wrong-secret"), std::string::npos) << result.All();
        EXPECT_EQ(result.out.find("wrong-secret"), std::string::npos) << result.All();
    }
    EXPECT_FALSE(fs::exists(Local("f.txt")));
    // The refused get, put, folder get and copy each left a row in Error with the
    // server's answer, and resume asks the server again.
    CliResult list = cli.Run({"list"});
    ASSERT_EQ(list.status, 0) << list.All();
    EXPECT_EQ(RowsWith(list.out, "Error", "530"), 4u) << list.out;
    EXPECT_NE(KeyOfRow(list.out, "folder"), 0) << list.out;
    EXPECT_EQ(list.out.find("wrong-secret"), std::string::npos) << list.out;
    CliResult again = cli.Run({"resume", std::to_string(KeyOfRow(list.out, "f.txt"))});
    EXPECT_EQ(again.status, 1) << again.All();
    EXPECT_NE(again.err.find("failed: f.txt: "), std::string::npos) << again.All();
    EXPECT_NE(again.err.find("refused"), std::string::npos) << again.All();
    EXPECT_EQ(again.err.find("wrong-secret"), std::string::npos) << again.All();
    // A user without a password and no terminal to ask: refused before connecting.
    CliResult noPassword = cli.Run({"ls", "ftp://" + server.User() + "@127.0.0.1:" + std::to_string(server.Port()) + "/"});
    EXPECT_EQ(noPassword.status, 1) << noPassword.All();
    EXPECT_NE(noPassword.err.find("no terminal"), std::string::npos) << noPassword.All();
}

// A folder get and a copy between servers that fail before anything is listed each keep a
// row in Error with the reason; resume by id then lists the folder (its row gives way to
// its files' rows) and copies the file.
TEST_F(CliAgainstServer, FolderGetAndServerCopyFailingBeforeTheListingKeepAnErrorRow)
{
    if (!StartServer("vsftpd", false))
        GTEST_SKIP() << m_skip;
    int closedPort = 0;
    {
        testsupport::FakeTcpServer closed([](int) {});
        closedPort = closed.Port();
    }
    const std::string unreachable = "ftp://u:p@127.0.0.1:" + std::to_string(closedPort);
    WriteWholeFile(root / "c.bin", RandomBytes(70000, 3));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"later", {"get", Url("/later/"), Local()}, "no such file"},
        {"away", {"get", unreachable + "/away/", Local()}, "Connection refused"},
        {"c.bin", {"copy", Url("/c.bin"), unreachable + "/in/"}, "Connection refused"},
        {"lost.bin", {"copy", unreachable + "/lost.bin", Url("/in/")}, "Connection refused"},
        {"gone.bin", {"copy", Url("/gone.bin"), Url("/in/")}, "no such file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CliResult result = cli.Run(c.args);
        EXPECT_EQ(result.status, 1) << result.All();
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.All();
        EXPECT_NE(result.err.find("is kept in Error"), std::string::npos) << result.All();
    }
    CliResult list = cli.Run({"list"});
    ASSERT_EQ(list.status, 0) << list.All();
    for (const Case& c : cases)
        EXPECT_EQ(RowsWith(list.out, "Error", c.reason) >= 1 && KeyOfRow(list.out, c.name) != 0, true)
            << c.name << "\n" << list.out;
    EXPECT_EQ(list.out.find("100%"), std::string::npos) << list.out;

    // The folder is there now: resume lists it and fetches its files.
    WriteSampleTree(root / "later");
    CliResult resumed = cli.Run({"resume", std::to_string(KeyOfRow(list.out, "later"))});
    ASSERT_EQ(resumed.status, 0) << resumed.All();
    EXPECT_EQ(FolderTree(Local("later")), FolderTree(root / "later"));
    // The copy whose destination is still unreachable fails again, saying why.
    CliResult again = cli.Run({"resume", std::to_string(KeyOfRow(list.out, "c.bin"))});
    EXPECT_EQ(again.status, 1) << again.All();
    EXPECT_NE(again.err.find("failed: c.bin"), std::string::npos) << again.All();
    // The listed folder's row gave way to its files' rows; the failed copy is still listed.
    CliResult after = cli.Run({"list"});
    EXPECT_EQ(KeyOfRow(after.out, "later"), 0) << after.out;
    EXPECT_NE(after.out.find("big.bin"), std::string::npos) << after.out;
    EXPECT_EQ(RowsWith(after.out, "Error", "c.bin"), 1u) << after.out;
}

// The system's authorities: its hashed folder (SSL_CERT_DIR) is looked up certificate by
// certificate, and a bundle the user names (SSL_CERT_FILE) is still read.
TEST_F(CliAgainstServer, SystemAuthoritiesComeFromTheHashedFolderAndFromANamedBundle)
{
    if (!StartServer("vsftpd", true))
        GTEST_SKIP() << m_skip;
    std::string hash;
    if (FILE* pipe = ::popen(("openssl x509 -hash -noout -in '" + server.CertFile() + "'").c_str(), "r")) {
        char line[64] = {};
        if (std::fgets(line, sizeof line, pipe))
            hash.assign(line, std::strcspn(line, "\n"));
        ::pclose(pipe);
    }
    ASSERT_EQ(hash.size(), 8u) << "openssl x509 -hash";
    const fs::path hashed = Local("hashed"), empty = Local("empty");
    fs::create_directories(hashed);
    fs::create_directories(empty);
    fs::copy_file(server.CertFile(), hashed / (hash + ".0"));
    struct Case {
        const char* name;
        std::string certFile;   // "" : not set
        fs::path certDir;
        bool trusted;
    };
    const std::vector<Case> cases = {
        {"hashed folder", "", hashed, true},
        {"named bundle", server.CertFile(), empty, true},
        {"neither", "", empty, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cli.SetEnv("SSL_CERT_FILE", c.certFile);
        cli.SetEnv("SSL_CERT_DIR", c.certDir.string());
        const CliResult ls = cli.Run({"ls", Url("/")});
        EXPECT_EQ(ls.status, c.trusted ? 0 : 1) << ls.All();
        EXPECT_EQ(ls.err.find("not trusted") == std::string::npos, c.trusted) << ls.All();
    }
}

class CliTlsServer : public CliAgainstServer, public testing::WithParamInterface<const char*> {};

TEST_P(CliTlsServer, UntrustedCertificateFailsWithoutTerminalAndCaFileTrustsIt)
{
    if (!StartServer(GetParam(), true))
        GTEST_SKIP() << m_skip;
    const std::string data = RandomBytes(200000, 7);
    WriteWholeFile(root / "secret.bin", data);

    WriteSampleTree(root / "tree");

    CliResult refused = cli.Run({"get", Url("/secret.bin"), Local()});
    EXPECT_EQ(refused.status, 1) << refused.All();
    EXPECT_NE(refused.err.find("not trusted"), std::string::npos) << refused.All();
    EXPECT_NE(refused.err.find("--ca-file"), std::string::npos) << refused.All();
    EXPECT_FALSE(fs::exists(Local("secret.bin")));
    CliResult refusedFolder = cli.Run({"get", Url("/tree/"), Local()});
    EXPECT_EQ(refusedFolder.status, 1) << refusedFolder.All();
    EXPECT_NE(refusedFolder.err.find("not trusted"), std::string::npos) << refusedFolder.All();
    // Nothing was trusted for later runs.
    EXPECT_EQ(cli.Run({"ls", Url("/")}).status, 1);
    // The refused download is a row in Error with its reason; resumed with the authority
    // it completes.
    CliResult list = cli.Run({"list"});
    ASSERT_EQ(list.status, 0) << list.All();
    EXPECT_EQ(RowsWith(list.out, "Error", "not trusted"), 2u) << list.out;
    CliResult resumed = cli.Run({"--ca-file", server.CertFile(), "resume", std::to_string(KeyOfRow(list.out, "secret.bin")),
                                 std::to_string(KeyOfRow(list.out, "tree"))});
    ASSERT_EQ(resumed.status, 0) << resumed.All();
    EXPECT_EQ(ReadWholeFile(Local("secret.bin")), data);
    EXPECT_EQ(FolderTree(Local("tree")), FolderTree(root / "tree"));

    CliResult ls = cli.Run({"--ca-file", server.CertFile(), "ls", Url("/")});
    ASSERT_EQ(ls.status, 0) << ls.All();
    EXPECT_NE(ls.out.find(" secret.bin\n"), std::string::npos) << ls.All();
    // The workers' own connections take the authority too.
    CliResult get = cli.Run({"--ca-file", server.CertFile(), "get", Url("/secret.bin"), Local()});
    ASSERT_EQ(get.status, 0) << get.All();
    EXPECT_EQ(ReadWholeFile(Local("secret.bin")), data);
    CliResult put = cli.Run({"--ca-file", server.CertFile(), "put", Local("secret.bin"), Url("/in/")});
    ASSERT_EQ(put.status, 0) << put.All();
    EXPECT_EQ(ReadWholeFile(root / "in/secret.bin"), data);
}

INSTANTIATE_TEST_SUITE_P(Servers, CliTlsServer, testing::Values("vsftpd", "pure-ftpd", "proftpd"),
                         [](const testing::TestParamInfo<const char*>& parameter) {
                             std::string name = parameter.param;
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

// The stored offset of the transfer named name, or -1 while it has no row. Read-only and
// without waiting, so a writer stopped in the middle of a transaction does not hold it up.
long long StoredOffset(const std::string& home, const std::string& name)
{
    sqlite3* db = nullptr;
    long long offset = -1;
    if (sqlite3_open_v2(CTransferDatabase::DatabasePath(home).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT dwDownloaded FROM Transfers WHERE csFileName = ?", -1, &statement,
                               nullptr) == SQLITE_OK) {
            sqlite3_bind_text(statement, 1, name.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(statement) == SQLITE_ROW)
                offset = sqlite3_column_int64(statement, 0);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return offset;
}

TEST_F(CliAgainstServer, KilledDownloadResumesFromTheStoredOffset)
{
    if (!StartServer("vsftpd", false))
        GTEST_SKIP() << m_skip;
    // Large enough that a run let go 1 ms at a time passes several of its once-a-second
    // stores before the end, however much the socket buffers hold between its slices.
    const std::size_t size = 256u << 20;
    const std::string data = RandomBytes(size, 11);
    WriteWholeFile(root / "large.bin", data);

    const std::vector<std::string> command = {"-q", "get", Url("/large.bin"), Local()};
    const pid_t pid = cli.Start(command);
    // Slowed down by stopping it most of the time, it is killed once its list has stored
    // an offset in the middle of the file.
    long long stored = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        ::kill(pid, SIGCONT);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::kill(pid, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        stored = StoredOffset(cli.Home(), "large.bin");
        if (stored > 0 && stored < static_cast<long long>(size))
            break;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            FAIL() << "the download ended before it could be killed (stored " << stored << ")\n"
                   << ReadWholeFile(work / "cli.err") << ReadWholeFile(cli.Home() + "/Data/Logs/large.bin.log");
    }
    ::kill(pid, SIGKILL);
    ::kill(pid, SIGCONT);
    CliResult killed = cli.Wait(pid);
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.All();
    ASSERT_GT(stored, 0) << "no offset was stored in time";
    ASSERT_LT(stored, static_cast<long long>(size));
    ASSERT_GE(fs::file_size(Local("large.bin")), static_cast<std::uintmax_t>(stored));

    CliResult again = cli.Run(command);
    ASSERT_EQ(again.status, 0) << again.All();
    const std::string resumed = "resuming large.bin from byte ";
    const std::size_t at = again.err.find(resumed);
    ASSERT_NE(at, std::string::npos) << again.All();
    EXPECT_GE(std::stoll(again.err.substr(at + resumed.size())), stored) << again.All();
    EXPECT_TRUE(ReadWholeFile(Local("large.bin")) == data) << "the resumed file differs";
    // The transfer's own log tells that it was started again with its offset.
    const std::string log = ReadWholeFile(cli.Home() + "/Data/Logs/large.bin.log");
    EXPECT_NE(log.find("Start resume"), std::string::npos);
}

// Kill-and-resume soak: a download and an upload against vsftpd, korvalo-cli killed with
// SIGKILL several times at random offsets and started again each time, by the same
// command or by "korvalo-cli resume". Every new run must go on from the stored offset:
// its "resuming NAME from byte N" line names it, the destination never gets shorter
// than it, and the server moved no more than the rest from it (the last run exactly the
// rest). The result is byte-identical.
//
//   KORVALO_SOAK_MIB   size of the file in MiB (default 256); e.g. 1024 for a benchmark run
//   KORVALO_SOAK_SEED  the seed of the kill offsets (default: a random one; printed)
//
// Each run is slowed down by stopping the process (SIGSTOP/SIGCONT) so that it reaches its
// kill offset in about RUN_PACE, after the run has stored an offset of its own.

constexpr int SOAK_KILLS = 4;
constexpr auto RUN_PACE = std::chrono::milliseconds(1500);

std::uint64_t SoakBytes()
{
    const char* text = std::getenv("KORVALO_SOAK_MIB");
    const long long mib = text && *text ? std::atoll(text) : 256;
    return static_cast<std::uint64_t>(std::max(8LL, mib)) << 20;
}

std::uint64_t SoakSeed()
{
    if (const char* text = std::getenv("KORVALO_SOAK_SEED"); text && *text)
        return std::strtoull(text, nullptr, 10);
    return (static_cast<std::uint64_t>(std::random_device()()) << 32) | std::random_device()();
}

// A file of size pseudo-random bytes, written in pieces (it may be larger than memory).
void WriteRandomFile(const std::string& path, std::uint64_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<std::uint32_t> piece(1 << 18);
    for (std::uint64_t left = size; left > 0;) {
        for (std::uint32_t& word : piece)
            word = random();
        const std::uint64_t n = std::min<std::uint64_t>(left, piece.size() * sizeof(std::uint32_t));
        out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(n));
        left -= n;
    }
    ASSERT_TRUE(out.good()) << path;
}

// Empty when both files hold the same bytes, else where they first differ.
std::string CompareFiles(const std::string& expected, const std::string& actual)
{
    std::ifstream a(expected, std::ios::binary);
    std::ifstream b(actual, std::ios::binary);
    if (!a || !b)
        return "cannot open " + expected + " or " + actual;
    std::vector<char> x(1 << 20);
    std::vector<char> y(1 << 20);
    for (std::uint64_t at = 0;; at += static_cast<std::uint64_t>(a.gcount())) {
        a.read(x.data(), static_cast<std::streamsize>(x.size()));
        b.read(y.data(), static_cast<std::streamsize>(y.size()));
        if (a.gcount() != b.gcount())
            return "the sizes differ (within the piece at byte " + std::to_string(at) + ")";
        const auto n = static_cast<std::size_t>(a.gcount());
        if (n == 0)
            return {};
        if (std::memcmp(x.data(), y.data(), n) != 0) {
            const auto where = std::mismatch(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n), y.begin());
            return "the bytes differ from byte " + std::to_string(at + static_cast<std::uint64_t>(where.first - x.begin()));
        }
    }
}

long long SizeOf(const std::string& path)
{
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    return error ? -1 : static_cast<long long>(size);
}

// The offset of the process's open descriptor of file (its read or write position), -1
// while it has none open.
long long OpenFilePosition(pid_t pid, const std::string& file)
{
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(fds, error)) {
        std::error_code ignored;
        if (fs::read_symlink(entry.path(), ignored) != file)
            continue;
        std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + entry.path().filename().string());
        std::string key;
        long long position = -1;
        if (info >> key >> position && key == "pos:")
            return position;
    }
    return -1;
}

struct SoakCase {
    const char* name;
    bool upload;
    // The runs (0 is the first, SOAK_KILLS the last) that are "korvalo-cli resume" instead
    // of the same command.
    std::vector<int> resumeRuns;
};

void PrintTo(const SoakCase& soak, std::ostream* out) { *out << soak.name; }

class CliKillSoak : public CliAgainstServer, public testing::WithParamInterface<SoakCase> {
protected:
    // One run of command. With a kill offset: paced by stopping it, so that its position
    // in the local file (localFile) moves from from to killAt in about RUN_PACE, and
    // killed once it is there and the run has stored an offset beyond from. Without one
    // (killAt < 0): left to its end.
    struct Run {
        bool killed = false;
        long long smallest = -1;   // the smallest size of the destination seen
        CliResult result;
    };
    Run RunOnce(const std::vector<std::string>& command, const std::string& localFile, const std::string& destination,
                const std::string& name, long long from, long long killAt)
    {
        Run run;
        const pid_t pid = cli.Start(command);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        const double perSecond =
            killAt < 0 ? 0 : static_cast<double>(killAt - from) / std::chrono::duration<double>(RUN_PACE).count();
        // The time the pace allows for: a pause of this test does not let the run rush.
        double paced = 0;
        auto last = std::chrono::steady_clock::now();
        // Over loopback a slice of a millisecond can move MiBs, and more once the sockets'
        // buffers (tens of MiB) have filled or drained while it was stopped: the file is
        // large against that. The slice is halved while it moves more than step and grown
        // while it moves much less; it stays long enough for the program's other threads
        // (progress reports, the periodic save) to run.
        const long long step = std::max(256LL << 10, (killAt - from) / 32);
        auto slice = std::chrono::microseconds(2000);
        long long stored = -1;
        const std::string file = fs::weakly_canonical(localFile).string();
        // A stop takes effect some time after the signal: wait until it has (or the
        // process has ended; its status is kept then).
        int status = 0;
        bool ended = false;
        auto stop = [&] {
            ::kill(pid, SIGSTOP);
            ended = ::waitpid(pid, &status, WUNTRACED) == pid && !WIFSTOPPED(status);
            return !ended;
        };
        auto kill = [&] {
            ::kill(pid, SIGKILL);
            ::kill(pid, SIGCONT);
            return cli.Wait(pid);
        };
        if (killAt >= 0)
            stop();
        for (;;) {
            const long long size = SizeOf(destination);
            if (size >= 0 && (run.smallest < 0 || size < run.smallest))
                run.smallest = size;
            if (ended || (killAt < 0 && ::waitpid(pid, &status, WNOHANG) == pid)) {
                // Ended by itself, and already reaped: what it wrote is read here.
                run.result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                run.result.out = ReadWholeFile(work / "cli.out");
                run.result.err = ReadWholeFile(work / "cli.err");
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                run.result = kill();
                run.result.err += "(the run was killed after the time limit)\n";
                break;
            }
            if (killAt < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            // Stopped here, so its position holds still while it is read.
            const long long position = OpenFilePosition(pid, file);
            if (position >= killAt && stored > from) {
                run.result = kill();
                run.killed = true;
                break;
            }
            const auto now = std::chrono::steady_clock::now();
            paced += std::min(0.02, std::chrono::duration<double>(now - last).count());
            last = now;
            if (position > from + static_cast<long long>(perSecond * paced)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            ::kill(pid, SIGCONT);
            // Its database is read only while it runs: a reader can wait seconds for a
            // lock that a stopped writer holds.
            if (position >= killAt)
                stored = StoredOffset(cli.Home(), name);
            std::this_thread::sleep_for(slice);
            if (!stop())
                continue;
            const long long moved = position < 0 ? -1 : OpenFilePosition(pid, file) - position;
            if (moved > step)
                slice = std::max(std::chrono::microseconds(1000), slice / 2);
            else if (moved >= 0 && moved < step / 4)
                slice = std::min(std::chrono::microseconds(20000), slice * 3 / 2);
        }
        return run;
    }
    // The byte counts of the transfers of name that vsftpd has logged, in their order (a
    // download cut off is logged as failed, an upload cut off as complete).
    std::vector<long long> ServerTransfers(const std::string& name) const
    {
        std::vector<long long> counts;
        std::istringstream log(ReadWholeFile(server.StateDir() + "/vsftpd.log"));
        for (std::string line; std::getline(log, line);) {
            const std::string file = "/" + name + "\", ";
            const std::size_t at = line.find(file);
            if (at == std::string::npos ||
                (line.find(" DOWNLOAD: ") == std::string::npos && line.find(" UPLOAD: ") == std::string::npos))
                continue;
            counts.push_back(std::atoll(line.c_str() + at + file.size()));
        }
        return counts;
    }
};

TEST_P(CliKillSoak, KilledRunsResumeFromTheStoredOffsetToAnIdenticalFile)
{
    const SoakCase& soak = GetParam();
    if (!StartServer("vsftpd", false))
        GTEST_SKIP() << m_skip;
    const std::uint64_t size = SoakBytes();
    const std::uint64_t seed = SoakSeed();
    std::cout << "soak " << soak.name << ": " << (size >> 20) << " MiB, KORVALO_SOAK_SEED=" << seed << std::endl;
    SCOPED_TRACE("KORVALO_SOAK_SEED=" + std::to_string(seed));
    std::mt19937_64 random(seed);

    const std::string name = std::string("soak-") + soak.name + ".bin";
    const std::string source = soak.upload ? Local(name) : root / name;
    const std::string destination = soak.upload ? root / ("in/" + name) : Local(name);
    WriteRandomFile(source, size, static_cast<unsigned>(seed));
    const std::vector<std::string> command =
        soak.upload ? std::vector<std::string>{"-q", "put", source, Url("/in/")}
                    : std::vector<std::string>{"-q", "--connections", "1", "get", Url("/" + name), Local()};
    // One connection: the file grows from its stored offset (a download over several
    // connections resumes every range of its own).
    const std::vector<std::string> resume = {"-q", "--connections", "1", "resume"};
    const std::string logPath = cli.Home() + "/Data/Logs/" + name + ".log";

    long long stored = 0;   // the offset stored when the last run was killed
    std::vector<long long> starts;
    std::vector<long long> serverHad;   // the destination's size when each run began
    for (int runIndex = 0; runIndex <= SOAK_KILLS; ++runIndex) {
        const bool last = runIndex == SOAK_KILLS;
        const bool byResume = std::find(soak.resumeRuns.begin(), soak.resumeRuns.end(), runIndex) != soak.resumeRuns.end();
        // The kill offset: a random share of the rest, so that every run has some left.
        const long long rest = static_cast<long long>(size) - stored;
        const double share = std::uniform_real_distribution<double>(0.4, 1.0)(random) / (SOAK_KILLS - runIndex + 1);
        const long long killAt = last ? -1 : stored + std::max(1LL << 20, static_cast<long long>(share * static_cast<double>(rest)));
        SCOPED_TRACE("run " + std::to_string(runIndex) + (byResume ? " (resume)" : "") + " from " + std::to_string(stored) +
                     ", kill at " + std::to_string(killAt));
        const long long logBefore = std::max(0LL, SizeOf(logPath));

        starts.push_back(stored);
        serverHad.push_back(std::max(0LL, SizeOf(destination)));
        Run run = RunOnce(byResume ? resume : command, Local(name), destination, name, stored, killAt);
        std::string log = ReadWholeFile(logPath);
        log.erase(0, std::min(log.size(), static_cast<std::size_t>(logBefore)));
        if (runIndex > 0) {
            // Started again from the stored offset, not from zero.
            EXPECT_GE(run.smallest, stored) << "the destination shrank below the stored offset\n" << run.result.All();
            if (!byResume) {
                const std::string line = "resuming " + name + " from byte " + std::to_string(stored) + "\n";
                EXPECT_NE(run.result.err.find(line), std::string::npos) << run.result.All();
            }
        }
        // On a slow build (sanitizers) a run can reach the end before its kill point; after
        // at least one kill, such a run is the last one.
        const bool finishedEarly = !last && runIndex > 0 && !run.killed && run.result.status == 0;
        if (last || finishedEarly) {
            ASSERT_FALSE(run.killed);
            ASSERT_EQ(run.result.status, 0) << run.result.All() << log;
            if (finishedEarly)
                std::cout << "  run " << runIndex << " finished before its kill point" << std::endl;
            break;
        }
        ASSERT_TRUE(run.killed) << "the run ended before it could be killed\n" << run.result.All() << log
                                 << ReadWholeFile(server.StateDir() + "/vsftpd.log");
        ASSERT_EQ(run.result.status, 128 + SIGKILL) << run.result.All();
        const long long now = StoredOffset(cli.Home(), name);
        ASSERT_GT(now, stored) << "the run stored no offset of its own";
        ASSERT_LT(now, static_cast<long long>(size));
        // What the offset counts has reached the destination (the server writes the last
        // of an upload soon after the connection has been cut).
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (SizeOf(destination) < now && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GE(SizeOf(destination), now) << "the stored offset is beyond the bytes that arrived";
        std::cout << "  run " << runIndex << (byResume ? " (resume)" : "") << " killed at stored offset " << now
                  << " (destination " << SizeOf(destination) << " bytes)" << std::endl;
        stored = now;
    }
    EXPECT_EQ(CompareFiles(source, destination), "");

    // Nothing unfinished is left: a further "resume" transfers nothing again.
    const auto written = fs::last_write_time(destination);
    CliResult again = cli.Run(resume);
    EXPECT_EQ(again.status, 0) << again.All();
    EXPECT_EQ(fs::last_write_time(destination), written);
    CliResult list = cli.Run({"list"});
    EXPECT_NE(list.out.find("100%"), std::string::npos) << list.All();

    // The server's side: one transfer per run, none after the end; each moved at most
    // what was left from its start, and the last exactly that (an upload goes on from what
    // the server holds, which may be more than the stored offset and grow for a moment
    // after a kill).
    const std::vector<long long> moved = ServerTransfers(name);
    const std::string serverLog = ReadWholeFile(server.StateDir() + "/vsftpd.log");
    ASSERT_EQ(moved.size(), starts.size()) << serverLog;
    for (std::size_t i = 0; i < moved.size(); ++i)
        EXPECT_LE(moved[i], static_cast<long long>(size) - starts[i]) << "run " << i << "\n" << serverLog;
    if (soak.upload)
        EXPECT_LE(moved.back(), static_cast<long long>(size) - serverHad.back()) << serverLog;
    else
        EXPECT_EQ(moved.back(), static_cast<long long>(size) - starts.back()) << serverLog;
}

INSTANTIATE_TEST_SUITE_P(Directions, CliKillSoak,
                         testing::Values(SoakCase{"download", false, {SOAK_KILLS}}, SoakCase{"upload", true, {2}}),
                         [](const testing::TestParamInfo<SoakCase>& parameter) { return std::string(parameter.param.name); });

// Servers that misbehave, scripted: every command ends within its time-out, and the message
// names the command and the reply or what timed out.
TEST(CliAgainstFakeServer, FailuresEndPromptlyAndNameTheirCause)
{
    struct Case {
        const char* name;
        std::function<void(testsupport::FakeFtpScript&)> script;
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {"a silent server", [](testsupport::FakeFtpScript& s) { s.unanswered.insert("LIST"); }, "/",
         "cannot list /: LIST: no reply from the server for 1 s (control connection timed out)"},
        {"a refused folder",
         [](testsupport::FakeFtpScript& s) { s.replies["CWD"] = "550 Failed to change directory.\r\n"; }, "/nope/",
         "cannot open the folder /nope/: CWD /nope/: 550 Failed to change directory."},
        {"a refused listing", [](testsupport::FakeFtpScript& s) { s.replies["LIST"] = "425 Use PORT or PASV first.\r\n"; },
         "/", "cannot list /: LIST: 425 Use PORT or PASV first."},
        // The entries are printed as they arrive; a listing that never closes still fails.
        {"no closing reply after the entries",
         [](testsupport::FakeFtpScript& s) {
             s.listing = "-rw-r--r--    1 ftp      ftp             5 Dec 11 03:43 a.txt\r\n";
             s.silentAfterData = true;
         },
         "/", "cannot list /: LIST: no reply from the server for 1 s (control connection timed out)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::FakeFtpScript script;
        c.script(script);
        testsupport::FakeFtpServer server(script);
        TempFolder folder;
        CliProcess cli(folder);
        const CliResult result =
            cli.Run({"--timeout", "1", "ls", "ftp://u:p@127.0.0.1:" + std::to_string(server.Port()) + c.path});
        EXPECT_NE(result.status, 0) << result.All();
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.All();
    }
    int closedPort = 0;
    {
        testsupport::FakeTcpServer closed([](int) {});
        closedPort = closed.Port();
    }
    TempFolder folder;
    CliProcess cli(folder);
    const CliResult refused = cli.Run({"ls", "ftp://127.0.0.1:" + std::to_string(closedPort) + "/"});
    EXPECT_NE(refused.err.find("cannot connect to 127.0.0.1:" + std::to_string(closedPort) +
                               ": 127.0.0.1: Connection refused"),
              std::string::npos)
        << refused.All();
}

TEST(CliAgainstFakeServer, LongNamesAreFetchedAsListed)
{
    for (std::size_t length : {255u, 256u, 300u}) {
        SCOPED_TRACE(length);
        const std::string name(length, 'n');
        testsupport::FakeFtpScript script;
        script.listing = "-rw-r--r--    1 ftp      ftp             5 Dec 11 03:43 " + name + "\r\n";
        script.fileData = "12345";
        testsupport::FakeFtpServer server(script, 4);
        TempFolder folder;
        CliProcess cli(folder);
        const std::string url = "ftp://u:p@127.0.0.1:" + std::to_string(server.Port()) + "/pub/" + name;
        const CliResult result = cli.Run({"-q", "get", url, folder.Path()});
        if (length <= 255) {
            EXPECT_EQ(result.status, 0) << result.All();
            EXPECT_EQ(ReadWholeFile(folder / name), "12345");
        } else {
            // No Linux file system takes the name: the server is not blamed for it.
            EXPECT_NE(result.status, 0);
            EXPECT_EQ(result.err.find("no such file"), std::string::npos) << result.All();
            EXPECT_NE(result.err.find("longer than 255 bytes"), std::string::npos) << result.All();
        }
    }
}

TEST(CliAgainstFakeServer, NamesFromTheServerReachTheTerminalEscaped)
{
    testsupport::FakeFtpScript script;
    script.listing = "-rw-r--r--    1 ftp      ftp             5 Dec 11 03:43 evil\x1b[2J\rname \xff.txt\r\n";
    testsupport::FakeFtpServer server(script);
    TempFolder folder;
    CliProcess cli(folder);
    const CliResult result = cli.Run({"ls", "ftp://u:p@127.0.0.1:" + std::to_string(server.Port()) + "/"});
    EXPECT_EQ(result.status, 0) << result.All();
    EXPECT_NE(result.out.find("evil\\x1b[2J\\x0dname \\xff.txt\n"), std::string::npos) << result.All();
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
}

TEST(CliAgainstFakeServer, FolderWithLinksAndARefusedFileEndsWithASummary)
{
    const std::string line = "-rw-r--r--    1 ftp      ftp             3 Jan 01 12:00 ";
    testsupport::FakeFtpScript script;
    script.folders["/"] = "drwxr-xr-x    2 ftp      ftp          4096 Jan 01 12:00 pub\r\n";
    script.folders["/pub"] = line + "a.txt\r\n" + line + "broken.txt\r\n" +
                             "lrwxrwxrwx    1 ftp      ftp             5 Jan 01 12:00 tofile -> a.txt\r\n"
                             "lrwxrwxrwx    1 ftp      ftp             1 Jan 01 12:00 loop -> .\r\n";
    script.folders["/pub/loop"] = script.folders["/pub"];
    script.files = {{"/pub/a.txt", "aaa"}, {"/pub/tofile", "aaa"}};
    testsupport::FakeFtpServer server(script, 20);
    TempFolder folder;
    CliProcess cli(folder);
    const CliResult result =
        cli.Run({"get", "ftp://u:p@127.0.0.1:" + std::to_string(server.Port()) + "/pub", folder.Path()});
    EXPECT_NE(result.status, 0) << result.All();
    EXPECT_NE(result.err.find("failed: broken.txt"), std::string::npos) << result.All();
    EXPECT_NE(result.err.find("skipped: loop"), std::string::npos) << result.All();
    EXPECT_NE(result.err.find("korvalo-cli: 2 done, 1 failed, 1 skipped"), std::string::npos) << result.All();
    EXPECT_EQ(ReadWholeFile(folder / "pub/tofile"), "aaa");
}

// The small files of a listed folder go by their listed sizes (no SIZE each); a file that
// changed since the listing is still fetched whole, as the server's closing reply confirms.
TEST(CliAgainstFakeServer, FilesThatChangedSinceTheirFoldersListingAreFetchedWhole)
{
    const std::string prefix = "-rw-r--r--    1 ftp      ftp             ";
    testsupport::FakeFtpScript script;
    script.folders["/"] = "drwxr-xr-x    2 ftp      ftp          4096 Jan 01 12:00 pub\r\n";
    script.folders["/pub"] = prefix + "3 Jan 01 12:00 grew.txt\r\n" + prefix + "9 Jan 01 12:00 shrank.txt\r\n";
    script.files = {{"/pub/grew.txt", "0123456789"}, {"/pub/shrank.txt", "ab"}};
    testsupport::FakeFtpServer server(script, 20);
    TempFolder folder;
    CliProcess cli(folder);
    const CliResult result =
        cli.Run({"get", "ftp://u:p@127.0.0.1:" + std::to_string(server.Port()) + "/pub", folder.Path()});
    EXPECT_EQ(result.status, 0) << result.All();
    EXPECT_EQ(ReadWholeFile(folder / "pub/grew.txt"), "0123456789");
    EXPECT_EQ(ReadWholeFile(folder / "pub/shrank.txt"), "ab");
    EXPECT_EQ(server.IndexOf("SIZE"), -1);
    const CliResult list = cli.Run({"list"});
    EXPECT_NE(list.out.find("Complete"), std::string::npos) << list.All();
    EXPECT_EQ(list.out.find("Error"), std::string::npos) << list.All();
}

}  // namespace
