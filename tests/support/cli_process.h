#pragma once
// korvalo-cli run as a process with its data and settings in a test's folders and no
// terminal. KORVALO_CLI_PATH names the program.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_folder.h"

namespace testsupport {

struct CliResult {
    int status = -1;
    std::string out;
    std::string err;
    std::string All() const { return "status " + std::to_string(status) + "\n--- stdout\n" + out + "--- stderr\n" + err; }
};

// Runs korvalo-cli with its data and settings in the test's folders and no terminal.
class CliProcess {
public:
    explicit CliProcess(const TempFolder& folder) : m_home(folder / "home"), m_config(folder / "config"), m_io(folder.Path()) {}

    pid_t Start(const std::vector<std::string>& args)
    {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("KORVALO_HOME", m_home.c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", m_config.c_str(), 1);
            for (const auto& [name, value] : m_env) {
                if (value.empty())
                    ::unsetenv(name.c_str());
                else
                    ::setenv(name.c_str(), value.c_str(), 1);
            }
            const int in = ::open("/dev/null", O_RDONLY);
            const int out = ::open((m_io + "/cli.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open((m_io + "/cli.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            std::vector<char*> argv;
            std::string program = KORVALO_CLI_PATH;
            argv.push_back(program.data());
            std::vector<std::string> copy = args;
            for (std::string& arg : copy)
                argv.push_back(arg.data());
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        return pid;
    }
    CliResult Wait(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(60))
    {
        CliResult result;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                result.err = "(killed after the time limit)\n";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.out = ReadWholeFile(m_io + "/cli.out");
        result.err += ReadWholeFile(m_io + "/cli.err");
        return result;
    }
    CliResult Run(const std::vector<std::string>& args) { return Wait(Start(args)); }

    std::string Home() const { return m_home; }
    // An environment variable of the runs to come (an empty value removes it).
    void SetEnv(const std::string& name, const std::string& value) { m_env.emplace_back(name, value); }

private:
    std::string m_home;
    std::string m_config;
    std::string m_io;
    std::vector<std::pair<std::string, std::string>> m_env;
};

}  // namespace testsupport
