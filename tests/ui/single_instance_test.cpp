// One Korvalo per data folder, as processes: a second start hands its link to the running
// program (which opens it: its Navigator logs in at the test's server) and ends with 0,
// and korvalo-cli refuses the data folder while the program has it open.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/vexo_app.h"
#include "support/fake_tcp_server.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;
using testsupport::FakeTcpServer;
using testsupport::TempFolder;

namespace {

// Waits for done() up to 30 s.
bool WaitUntil(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

class SingleInstance : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(folder / "prog");
        fs::create_directories(folder / "run");
        ::chmod((folder / "run").c_str(), 0700);
        // The programs' runtime folder, where this process looks for their socket too.
        ::setenv("XDG_RUNTIME_DIR", (folder / "run").c_str(), 1);
        // The programs in a folder of their own, which then holds their data.
        fs::copy_file(KORVALO_PROGRAM, program);
        fs::copy_file(KORVALO_CLI_PROGRAM, folder / "prog/korvalo-cli");
    }
    void TearDown() override
    {
        for (pid_t pid : started)
            if (::kill(pid, SIGTERM) == 0)
                ::waitpid(pid, nullptr, 0);
    }

    pid_t Start(const std::string& path, const std::vector<std::string>& args, const std::string& output)
    {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
            ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            // No desktop services: the machine's buses stay out of the test.
            const std::string noBus = "unix:path=" + folder / "no-bus";
            ::setenv("DBUS_SESSION_BUS_ADDRESS", noBus.c_str(), 1);
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", noBus.c_str(), 1);
            const int out = ::open((folder / output).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            std::vector<std::string> copy = args;
            std::vector<char*> argv{const_cast<char*>(path.c_str())};
            for (std::string& arg : copy)
                argv.push_back(arg.data());
            argv.push_back(nullptr);
            ::execv(path.c_str(), argv.data());
            ::_exit(127);
        }
        started.push_back(pid);
        return pid;
    }
    // The exit status of a process that should end by itself.
    int Finish(pid_t pid)
    {
        int status = 0;
        if (!WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::erase(started, pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Starts the program and waits until it takes links.
    pid_t StartFirst(const std::vector<std::string>& args = {})
    {
        const pid_t pid = Start(program, args, "first.out");
        const std::string socket = CVexoApp::InstancePath(folder / "prog", ".socket");
        EXPECT_TRUE(WaitUntil([&] { return fs::exists(socket); })) << testsupport::ReadWholeFile(folder / "first.out");
        return pid;
    }
    std::string Log() { return testsupport::ReadWholeFile(folder / "prog/Data/Logs/Korvalo.log"); }

    // An FTP server that greets and notes the login the program sends.
    std::atomic<int> logins = 0;
    FakeTcpServer ftp{[this](int client) {
                          testsupport::SendAll(client, "220 ready\r\n");
                          if (testsupport::ReceiveLine(client).rfind("USER ", 0) == 0)
                              ++logins;
                      },
                      4};

    TempFolder folder;
    std::string program = folder / "prog/korvalo";
    std::vector<pid_t> started;
};

TEST_F(SingleInstance, ASecondStartHandsItsLinkToTheRunningProgramAndEnds)
{
    const pid_t first = StartFirst();
    const std::string link = "ftp://127.0.0.1:" + std::to_string(ftp.Port()) + "/pub/";
    EXPECT_EQ(Finish(Start(program, {link}, "second.out")), 0) << testsupport::ReadWholeFile(folder / "second.out");
    // The first opened it: its Navigator logs in at the server.
    EXPECT_TRUE(WaitUntil([&] { return logins >= 1; })) << Log();
    EXPECT_NE(Log().find("Opening the link " + link + " in the Navigator"), std::string::npos) << Log();
    // A start without links only brings the window forward.
    EXPECT_EQ(Finish(Start(program, {}, "third.out")), 0);

    // korvalo-cli uses the same data: not while the program has them open.
    EXPECT_EQ(Finish(Start(folder / "prog/korvalo-cli", {"list"}, "cli.out")), 1);
    EXPECT_NE(testsupport::ReadWholeFile(folder / "cli.out").find(ALREADY_RUNNING_TEXT),
              std::string::npos)
        << testsupport::ReadWholeFile(folder / "cli.out");

    // However the program ends, the data are free afterwards.
    ::kill(first, SIGKILL);
    ::waitpid(first, nullptr, 0);
    std::erase(started, first);
    EXPECT_EQ(Finish(Start(folder / "prog/korvalo-cli", {"list"}, "cli.out")), 0)
        << testsupport::ReadWholeFile(folder / "cli.out");
}

TEST_F(SingleInstance, WithoutARunningProgramTheStartOpensItsLinkItself)
{
    const std::string link = "ftp://127.0.0.1:" + std::to_string(ftp.Port()) + "/pub/";
    StartFirst({link});
    EXPECT_TRUE(WaitUntil([&] { return logins >= 1; })) << Log();
}

}  // namespace
