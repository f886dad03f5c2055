// korvalo-cli search run as a process against two scripted peers on 127.0.0.1.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "../gnutella/scripted_peer.h"
#include "gnutella/gnutella_message.h"
#include "support/cli_process.h"
#include "support/fake_tcp_server.h"
#include "support/peer_source.h"
#include "support/temp_folder.h"

using testpeer::HitPayload;
using testpeer::Message;
using testpeer::PeerSession;
using testpeer::Received;
using testpeer::ScriptedPeer;

namespace {

// Unlike testsupport::CliResult used further down, this one holds only the status and the two
// outputs RunCli collects.
struct CliResult {
    int status = -1;
    std::string out;
    std::string err;
};

// With terminal, the error output goes to a terminal (a pseudo-terminal read meanwhile).
CliResult RunCli(const testsupport::TempFolder& folder, const std::vector<std::string>& args, bool terminal = false)
{
    int master = -1;
    int slave = -1;
    // If openpty fails, a default result with status -1 comes back before anything is started.
    if (terminal && ::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return {};
    const pid_t pid = ::fork();
    // The home and config variables point into folder. Runs given different folders share no
    // stored state, while runs given the same folder do.
    if (pid == 0) {
        ::setenv("KORVALO_HOME", (folder / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
        // stdin is /dev/null, so the program never waits for input. stdout always goes to cli.out.
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open((folder / "cli.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // With terminal, stderr is the pty slave, so the program sees a terminal there; otherwise
        // stderr goes to cli.err.
        const int err = terminal ? slave : ::open((folder / "cli.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // KORVALO_CLI_PATH names the program and becomes argv[0]. args is copied because execv
        // needs mutable char pointers and args is const.
        std::string program = KORVALO_CLI_PATH;
        std::vector<std::string> copy = args;
        std::vector<char*> argv{program.data()};
        for (std::string& arg : copy)
            argv.push_back(arg.data());
        // execv needs the list to end with nullptr. If execv returns, _exit(127) ends the child at
        // once without running the test process's exit handlers.
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    // The parent closes its copy of the slave, so only the child holds the terminal's writing end.
    if (terminal)
        ::close(slave);
    std::string shown;
    // Drains the master without blocking. poll with a 0 timeout returns 1 only while bytes are
    // waiting, and a read of 0 or an error, as once the child is gone, ends the loop. Reading
    // during the wait also keeps the child from stalling on a full pty buffer.
    auto readTerminal = [&] {
        char buffer[4096];
        pollfd entry{master, POLLIN, 0};
        while (::poll(&entry, 1, 0) == 1) {
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0)
                break;
            shown.append(buffer, static_cast<std::size_t>(n));
        }
    };
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // WNOHANG returns 0 while the child runs. After the deadline the child is killed and reaped
    // with a blocking wait. The next WNOHANG call then finds no child and returns -1, which ends
    // the loop with status already filled.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        if (terminal)
            readTerminal();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    CliResult result;
    // A death by signal maps to 128 plus the signal number, as a shell reports it, so the
    // timeout's SIGKILL gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = testsupport::ReadWholeFile(folder / "cli.out");
    if (terminal) {
        // A last read collects what the child wrote after the final poll, before the master is
        // closed.
        readTerminal();
        ::close(master);
        result.err = shown;
    } else {
        result.err = testsupport::ReadWholeFile(folder / "cli.err");
    }
    return result;
}

// Builds a script for one peer connection: it answers the handshake, waits for the CLI's query and
// replies with a single query hit carrying payload. payload is captured by value because the
// script runs after Answering has returned.
ScriptedPeer::Script Answering(std::string payload)
{
    return [payload](PeerSession& session) {
        session.ReadRequest();
        session.SendPlain(testpeer::DEFLATE_REPLY);
        session.ReadBytes(23);
        Received query;
        // If no query arrives, the session ends without a hit.
        if (!session.ReadMessageOfType(GNUTELLA_QUERY, query))
            return;
        // The hit carries the id of the query it answers.
        session.Send(Message(GNUTELLA_QUERY_HIT, 5, 1, payload, query.Id()));
        session.WaitClosed(20000);
    };
}

}  // namespace

TEST(CliSearch, PrintsOneLinePerFileWithItsSourcesFromTwoPeers)
{
    // Both peers offer tune.mp3 with this same SHA-1, which lets the two offers merge into one
    // file with two sources.
    const std::string sha = "urn:sha1:PLSTHIPQGSSZTS5FJUPAKUZWUGYQYPFB";
    ScriptedPeer first(Answering(HitPayload("1.1.1.1", 6346,
                                            {{1, 4000, "abc tune.mp3", sha}, {2, 10, "abc small.txt", "urn:sha1:S"},
                                             {3, 50, "abc\x1b[2Jbad.txt", "urn:sha1:E"}, {4, 30, "abc one.txt", ""},
                                             {5, 40, "abc two.txt", ""}})),
                       true);
    ScriptedPeer second(Answering(HitPayload("2.2.2.2", 6347, {{7, 4000, "abc tune.mp3", sha}})), true);
    testsupport::TempFolder folder;
    // --min 20 drops small.txt (10) but keeps one.txt (30) and two.txt (40), while --time 4 bounds
    // how long the search runs.
    const CliResult result = RunCli(folder, {"search", "abc", "--min", "20", "--time", "4", "-v", "--hosts",
                                             first.HostText() + "," + second.HostText()});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    // The file both offer ends with two sources; the small one is filtered; a name with a
    // control character is dropped; two files without a SHA-1 are two files.
    EXPECT_NE(result.out.find("abc tune.mp3\t4000\t2 source(s)\t" + sha + "\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("abc small.txt"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("bad.txt"), std::string::npos) << result.out;
    // A file without a SHA-1 prints the bare "urn:sha1:" prefix, and the two such files stay on
    // separate lines.
    EXPECT_NE(result.out.find("abc one.txt\t30\t1 source(s)\turn:sha1:\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("abc two.txt\t40\t1 source(s)\turn:sha1:\n"), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("connected: " + first.HostText() + ":1"), std::string::npos) << result.err;
    // The three are tune.mp3, one.txt and two.txt.
    EXPECT_NE(result.err.find("3 file(s) found"), std::string::npos) << result.err;
}

TEST(CliSearch, GetDownloadsTheListedFileFromItsSourcesAndChecksIt)
{
    testsupport::PeerSourceOptions options;
    options.csName = "abc tune.mp3";
    options.qwSize = 700000;
    options.qwFirstRangeCap = 512 * 1024;
    testsupport::PeerSource source(options);
    ScriptedPeer peer(Answering(HitPayload("127.0.0.1", static_cast<std::uint16_t>(source.Port()),
                                           {{1, static_cast<std::uint32_t>(options.qwSize), "abc tune.mp3", source.Urn()}})),
                      true, 3);
    testsupport::TempFolder folder;
    ::mkdir((folder / "into").c_str(), 0755);
    const CliResult result = RunCli(folder, {"search", "abc", folder / "into", "--get", "1", "--time", "20", "--hosts",
                                             peer.HostText()});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    // substr(9) drops the 9 characters of "urn:sha1:", leaving the hash the CLI prints.
    EXPECT_NE(result.err.find("abc tune.mp3: SHA-1 verified: " + source.Urn().substr(9)), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("done: abc tune.mp3"), std::string::npos) << result.err;
    std::string bytes(options.qwSize, '\0');
    // Fill with the same seed rebuilds the bytes the source served, so the saved file can be
    // compared byte for byte.
    testsupport::PeerSource::Fill(options.nSeed, 0, bytes.data(), bytes.size());
    EXPECT_TRUE(testsupport::ReadWholeFile(folder / "into/abc tune.mp3") == bytes);

    // On a terminal the download shows its progress on a line redrawn in place.
    testsupport::TempFolder shownFolder;
    ::mkdir((shownFolder / "into").c_str(), 0755);
    const CliResult shown = RunCli(shownFolder, {"search", "abc", shownFolder / "into", "--get", "1", "--time", "20",
                                                 "--hosts", peer.HostText()},
                                   true);
    ASSERT_EQ(shown.status, 0) << shown.err;
    // With stderr on a terminal, each redraw starts with a carriage return and an erase-line
    // sequence, followed by the name.
    EXPECT_NE(shown.err.find("\r\x1B[Kabc tune.mp3  "), std::string::npos) << shown.err;
    EXPECT_NE(shown.err.find("%  "), std::string::npos) << shown.err;

    // A number beyond the files found fails once the search time is over.
    const CliResult missing = RunCli(folder, {"search", "abc", folder / "into", "--get", "5", "--time", "2", "--hosts",
                                              peer.HostText()});
    // Only one file is found, so --get 5 fails with exit 1 once the 2 s search is over.
    EXPECT_EQ(missing.status, 1) << missing.err;
    EXPECT_NE(missing.err.find("file 5 was not found"), std::string::npos) << missing.err;
}

TEST(CliSearch, AFileOfTheNameThereIsKeptUnlessOverwriteIsGiven)
{
    testsupport::PeerSourceOptions options;
    options.csName = "abc tune.mp3";
    options.qwSize = 70000;
    testsupport::PeerSource source(options);
    ScriptedPeer peer(Answering(HitPayload("127.0.0.1", static_cast<std::uint16_t>(source.Port()),
                                           {{1, static_cast<std::uint32_t>(options.qwSize), "abc tune.mp3", source.Urn()}})),
                      true, 2);
    testsupport::TempFolder folder;
    ::mkdir((folder / "into").c_str(), 0755);
    // A file of the same name already sits in the target folder before the download.
    testsupport::WriteWholeFile(folder / "into/abc tune.mp3", "the user's own file");
    const std::vector<std::string> args = {"search", "abc", folder / "into", "--get", "1", "--time", "20", "--hosts",
                                           peer.HostText()};
    const CliResult kept = RunCli(folder, args);
    EXPECT_EQ(kept.status, 1) << kept.err;
    EXPECT_NE(kept.err.find("abc tune.mp3 already exists: it is kept and nothing is downloaded (--overwrite replaces it)"),
              std::string::npos)
        << kept.err;
    EXPECT_EQ(testsupport::ReadWholeFile(folder / "into/abc tune.mp3"), "the user's own file");
    // Zero connections to the source show that nothing was requested before the refusal.
    EXPECT_EQ(source.Connections(), 0);

    std::vector<std::string> overwrite = args;
    overwrite.push_back("--overwrite");
    // The same arguments plus --overwrite replace the user's file with the served bytes.
    const CliResult replaced = RunCli(folder, overwrite);
    ASSERT_EQ(replaced.status, 0) << replaced.err;
    std::string bytes(options.qwSize, '\0');
    testsupport::PeerSource::Fill(options.nSeed, 0, bytes.data(), bytes.size());
    EXPECT_TRUE(testsupport::ReadWholeFile(folder / "into/abc tune.mp3") == bytes);
}

TEST(CliSearch, WhatTheSourceAnswersIsPrinted)
{
    struct Case {
        const char* what;
        std::string answer;     // to every request, or empty: the scripted servent, busy once
        // Holds PORT as a placeholder for the port chosen in each case.
        std::string printed;
        int status;
    } cases[] = {
        {"sharing disabled", "HTTP/1.1 500 Sharing currently disabled\r\nContent-Length: 0\r\n\r\n",
         "failed: abc x.bin: the source 127.0.0.1:PORT refused the file (HTTP/1.1 500 Sharing currently disabled)", 1},
        {"banned", "HTTP/1.1 429 Banned for 5m\r\nRetry-After: 300\r\nContent-Length: 0\r\n\r\n",
         "failed: abc x.bin: the source 127.0.0.1:PORT refused the file (HTTP/1.1 429 Banned for 5m)", 1},
        {"queued", "", "abc x.bin: the source 127.0.0.1:PORT is busy (HTTP/1.1 503 Queued (slot 1, ETA 30)): it is asked again in 1 s", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::PeerSourceOptions options;
        options.csName = "abc x.bin";
        options.qwSize = 5000;
        // The busy answer and retry time matter only for the queued case. Its printed line ends
        // with "asked again in 1 s", and the download still ends with exit 0.
        options.nBusyAnswers = 1;
        options.qwRetryAfter = 1;
        testsupport::PeerSource servent(options);
        // refusing sends every connection the case's fixed answer, then waits for the client to
        // close.
        testsupport::FakeTcpServer refusing(
            [&](int client) {
                testsupport::ReceiveUntil(client, "\r\n\r\n");
                testsupport::SendAll(client, c.answer);
                testsupport::WaitForPeerClose(client);
            },
            5);
        // An empty answer points the hit at the PeerSource, otherwise at the refusing server.
        // servent is built in every case because its Urn goes into the hit.
        const int port = c.answer.empty() ? servent.Port() : refusing.Port();
        ScriptedPeer peer(Answering(HitPayload("127.0.0.1", static_cast<std::uint16_t>(port),
                                               {{1, static_cast<std::uint32_t>(options.qwSize), "abc x.bin", servent.Urn()}})),
                          true);
        testsupport::TempFolder folder;
        ::mkdir((folder / "into").c_str(), 0755);
        const CliResult result = RunCli(folder, {"search", "abc", folder / "into", "--get", "1", "--time", "20",
                                                 "--hosts", peer.HostText()});
        EXPECT_EQ(result.status, c.status) << result.err;
        std::string printed = c.printed;
        // 4 is the length of "PORT", which is replaced by the port picked above.
        printed.replace(printed.find("PORT"), 4, std::to_string(port));
        EXPECT_NE(result.err.find(printed), std::string::npos) << result.err;
    }
}

TEST(CliSearch, RefusesABadCommandLine)
{
    testsupport::TempFolder folder;
    // Each command line must be refused with exit 2. args.back() in the message shows which one
    // failed.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"search", "abc", "--hosts", "127.0.0.1"}, {"search", "abc", "--min", "x"},
          {"search", "abc", "--time", "0"}, {"search"}, {"search", "abc", "--get", "0"},
          {"search", "abc", "/tmp"}, {"search", "abc", "/no/such/folder", "--get", "1"}}) {
        const CliResult result = RunCli(folder, args);
        EXPECT_EQ(result.status, 2) << args.back() << result.err;
    }
}

// korvalo-cli started on a pseudo-terminal of its own (its controlling terminal, as in a
// shell), so that a Ctrl-C typed there reaches it as it does a user's.
pid_t StartOnTerminal(const testsupport::TempFolder& folder, const std::vector<std::string>& args, int& master)
{
    int slave = -1;
    // Returns -1 when openpty fails, the same value a failed fork gives, so the caller only checks
    // pid > 0.
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return -1;
    const pid_t pid = ::fork();
    // setsid gives the child a new session without a controlling terminal, which TIOCSCTTY needs
    // before it can make the slave that terminal. With the slave as stdin, a Ctrl-C byte written
    // to the master arrives as a terminal-generated SIGINT.
    if (pid == 0) {
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::setenv("KORVALO_HOME", (folder / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
        // Unlike RunCli, both outputs go to files here. The terminal serves only as input and as
        // the controlling terminal.
        const int out = ::open((folder / "cli.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open((folder / "cli.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(slave, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        std::string program = KORVALO_CLI_PATH;
        std::vector<std::string> copy = args;
        std::vector<char*> argv{program.data()};
        for (std::string& arg : copy)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(slave);
    // The caller receives master and must close it once the child has ended.
    return pid;
}

// A peer download stopped by Ctrl-C exits 130 and keeps what reached the disk; running the
// same command again, or `resume ID`, asks the peer for the rest from there.
TEST(CliSearch, AnInterruptedDownloadResumesFromTheBytesOnDisk)
{
    constexpr std::uint64_t HELD_AT = 300000;
    // The loop runs twice, each time with a new source, peer and folder: once rerunning the same
    // command, once resuming by the listed id.
    for (const bool byId : {false, true}) {
        SCOPED_TRACE(byId ? "resume ID" : "the same command again");
        testsupport::PeerSourceOptions options;
        options.csName = "abc tune.mp3";
        options.qwSize = 700000;
        options.qwFirstRangeCap = 200000;
        options.qwHoldAt = HELD_AT;
        testsupport::PeerSource source(options);
        ScriptedPeer peer(Answering(HitPayload("127.0.0.1", static_cast<std::uint16_t>(source.Port()),
                                               {{1, static_cast<std::uint32_t>(options.qwSize), "abc tune.mp3",
                                                 source.Urn()}})),
                          true, 4);
        testsupport::TempFolder folder;
        ::mkdir((folder / "into").c_str(), 0755);
        const std::string file = folder / "into/abc tune.mp3";
        const std::vector<std::string> args = {"search", "abc", folder / "into", "--get", "1", "--time", "20",
                                               "--hosts", peer.HostText()};
        // This cli is only used to wait for the process started on the terminal and to run the
        // later commands.
        testsupport::CliProcess cli(folder);
        int terminal = -1;
        const pid_t pid = StartOnTerminal(folder, args, terminal);
        ASSERT_GT(pid, 0);
        // The source holds the body at HELD_AT: Ctrl-C comes while the download runs.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // info is zero-initialized, so if stat never succeeds the check below fails on 0 instead
        // of reading garbage.
        struct stat info {};
        while ((::stat(file.c_str(), &info) != 0 || static_cast<std::uint64_t>(info.st_size) < HELD_AT) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The size must be exactly HELD_AT before the interrupt, not past it.
        ASSERT_EQ(static_cast<std::uint64_t>(info.st_size), HELD_AT);
        // The terminal turns the byte 0x03 written to the master into SIGINT for the program, as a
        // typed Ctrl-C would.
        ASSERT_EQ(::write(terminal, "\x03", 1), 1);
        const testsupport::CliResult interrupted = cli.Wait(pid);
        ::close(terminal);
        EXPECT_EQ(interrupted.status, 130) << interrupted.All();
        // The source is released only after the process has ended, so the later run can get the
        // remaining bytes.
        source.Release();
        // Counting the requests now makes requests[asked] below the first request of the second
        // run.
        const std::size_t asked = source.Requests().size();

        testsupport::CliResult again;
        if (byId) {
            const testsupport::CliResult listed = cli.Run({"list"});
            ASSERT_EQ(listed.status, 0) << listed.All();
            EXPECT_NE(listed.out.find("abc tune.mp3"), std::string::npos) << listed.out;
            // atoll reads the number at the start of the list output, which is the first row's id.
            again = cli.Run({"resume", std::to_string(std::atoll(listed.out.c_str()))});
        } else {
            again = cli.Run(args);
        }
        ASSERT_EQ(again.status, 0) << again.All();
        EXPECT_NE(again.err.find("done: abc tune.mp3"), std::string::npos) << again.err;
        const std::vector<std::string> requests = source.Requests();
        ASSERT_GT(requests.size(), asked);
        // The second run must ask from byte 300000 onward, not from 0.
        EXPECT_NE(requests[asked].find("Range: bytes=" + std::to_string(HELD_AT) + "-"), std::string::npos)
            << requests[asked];
        std::string bytes(options.qwSize, '\0');
        testsupport::PeerSource::Fill(options.nSeed, 0, bytes.data(), bytes.size());
        EXPECT_TRUE(testsupport::ReadWholeFile(file) == bytes);
    }
}

TEST(CliSearch, ASearchListsOnlyTheResultsItReceivedItself)
{
    const std::string sha = "urn:sha1:PLSTHIPQGSSZTS5FJUPAKUZWUGYQYPFB";
    testsupport::TempFolder folder;
    // Port 1 on loopback, which no peer here listens on.
    const std::string nobody = "127.0.0.1:1";
    {
        // The braces destroy this first peer before the later runs.
        ScriptedPeer peer(Answering(HitPayload("1.1.1.1", 6346, {{1, 4000, "abc tune.mp3", sha}})), true);
        const CliResult found = RunCli(folder, {"search", "abc", "--time", "3", "--hosts", peer.HostText()});
        ASSERT_EQ(found.status, 0) << found.out << found.err;
        ASSERT_NE(found.out.find("abc tune.mp3\t4000\t1 source(s)"), std::string::npos) << found.out;
    }
    // No peer answers now: the result the first run stored is not found again.
    const CliResult none = RunCli(folder, {"search", "abc", "--time", "2", "--hosts", nobody});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "");
    EXPECT_NE(none.err.find("0 file(s) found"), std::string::npos) << none.err;
    // With nothing found, --get 1 has no file 1 and must exit non-zero.
    const CliResult get = RunCli(folder, {"search", "abc", "--time", "2", "--get", "1", "--hosts", nobody});
    EXPECT_NE(get.status, 0);
    EXPECT_NE(get.err.find("file 1 was not found"), std::string::npos) << get.err;
    // The same result received again is found again, once.
    ScriptedPeer again(Answering(HitPayload("1.1.1.1", 6346, {{1, 4000, "abc tune.mp3", sha}})), true);
    // A new peer sending the same hit gets the file listed once, with one source, not added to the
    // stored one.
    const CliResult refound = RunCli(folder, {"search", "abc", "--time", "3", "--hosts", again.HostText()});
    ASSERT_EQ(refound.status, 0) << refound.err;
    EXPECT_NE(refound.out.find("abc tune.mp3\t4000\t1 source(s)"), std::string::npos) << refound.out;
}
