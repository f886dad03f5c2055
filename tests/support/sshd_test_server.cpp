/*
 * Drives an external shell script, named by a build-time macro, that starts and stops sshd with
 * its state in a private temporary folder. Every command goes through RunShell, which captures
 * stdout and stderr, and Quoted wraps each argument. Start passes its settings as environment
 * assignments and takes the port from the script's output. Stop acts only while a port is set, and
 * the destructor stops the server and then deletes the folder.
 */
#include "support/sshd_test_server.h"

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "support/temp_folder.h"

namespace testsupport {

namespace {

// Single-quotes the text for the shell, each ' becoming '\'' so that it's turns into 'it'\''s'.
std::string Quoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

// Returns the exit status, or -1 when popen fails or the command did not exit normally.
int RunShell(const std::string& command, std::string& output)
{
    output.clear();
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return -1;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, got);
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool MakeKey(const std::string& path, const std::string& passphrase)
{
    std::string output;
    return RunShell("ssh-keygen -q -t ed25519 -C korvalo-test -N " + Quoted(passphrase) + " -f " + Quoted(path),
                    output) == 0;
}

SshdTestServer::SshdTestServer()
{
    // If mkdtemp fails, m_state stays empty and the destructor deletes nothing.
    char pattern[] = "/tmp/korvalo-sshd-XXXXXX";
    if (::mkdtemp(pattern))
        m_state = pattern;
}

SshdTestServer::~SshdTestServer()
{
    Stop();
    std::error_code ignored;
    if (!m_state.empty())
        std::filesystem::remove_all(m_state, ignored);
}

bool SshdTestServer::Available()
{
    std::string output;
    return RunShell("command -v ssh-keygen", output) == 0 && RunShell("command -v apt-get", output) == 0;
}

bool SshdTestServer::PasswordLogin() { return ::geteuid() == 0; }

bool SshdTestServer::Start(const std::string& home, const std::string& authorizedKeys, const std::string& subsystem)
{
    Stop();
    const std::string command = "ROOT=" + Quoted(home) + " AUTHORIZED_KEYS=" + Quoted(authorizedKeys) +
                                " SFTP_SUBSYSTEM=" + Quoted(subsystem) +
                                " OWNER_PID=" + std::to_string(::getpid()) + " " + Quoted(KORVALO_SSHD_SCRIPT) +
                                " start " + Quoted(m_state);
    if (RunShell(command, m_output) != 0)
        return false;
    // atoi reads the leading number of the output; anything else gives 0, and Start fails.
    m_port = std::atoi(m_output.c_str());
    return m_port > 0;
}

void SshdTestServer::Stop()
{
    if (m_port == 0)
        return;
    std::string output;
    RunShell(Quoted(KORVALO_SSHD_SCRIPT) + " stop " + Quoted(m_state), output);
    m_port = 0;
}

std::string ScriptedSftpSubsystem(const std::string& modeFile)
{
    // Three levels up from tests/integration/servers/sshd.sh is tests, so the script is
    // tests/support/scripted_sftp_server.py.
    const std::string script = std::filesystem::path(KORVALO_SSHD_SCRIPT).parent_path().parent_path().parent_path() /
                               "support/scripted_sftp_server.py";
    return "/usr/bin/python3 " + Quoted(script) + " " + Quoted(modeFile);
}

int SshdTestServer::KillSessions()
{
    // The sftp-server processes below the server's launcher.
    std::string pid = ReadWholeFile(m_state + "/pid");
    std::string table;
    RunShell("ps -e -o pid=,ppid=,comm=", table);
    // Maps each process to its parent and name from ps, then kills every sftp-server that has the
    // launcher pid from the state folder among its ancestors. The walk stops at pid 1 or an
    // unknown parent; with no pid file, root is 0 and nothing is killed.
    std::map<int, int> parent;
    std::map<int, std::string> name;
    std::istringstream lines(table);
    int p = 0;
    int pp = 0;
    std::string comm;
    while (lines >> p >> pp >> comm) {
        parent[p] = pp;
        name[p] = comm;
    }
    const int root = std::atoi(pid.c_str());
    int killed = 0;
    for (const auto& [process, command] : name) {
        if (command != "sftp-server")
            continue;
        for (int up = process; up > 1 && parent.count(up); up = parent[up]) {
            if (up == root) {
                killed += ::kill(process, SIGKILL) == 0;
                break;
            }
        }
    }
    return killed;
}

std::string SshdTestServer::User() const
{
    if (PasswordLogin())
        return "tester";
    const char* user = std::getenv("USER");
    return user ? user : "";
}

std::string SshdTestServer::HostPublicKey() const { return ReadWholeFile(m_state + "/host_ed25519.pub"); }

std::string SshdTestServer::Log() const { return ReadWholeFile(m_state + "/log"); }

}  // namespace testsupport
