/*
 * Runs a dbus-daemon child on a config written into the scratch folder and takes the bus address
 * it prints on a pipe. Start must succeed before Address is usable. The destructor sends SIGTERM
 * and reaps the child whenever a pid was recorded, even after a failed Start.
 */
#include "support/private_bus.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace testsupport {

std::string PrivateBus::Binary()
{
    for (const char* path : {"/usr/bin/dbus-daemon", "/bin/dbus-daemon"})
        if (::access(path, X_OK) == 0)
            return path;
    return {};
}

PrivateBus::~PrivateBus()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
}

bool PrivateBus::Start()
{
    const std::string binary = Binary();
    if (binary.empty()) {
        m_output = "dbus-daemon is not installed (Debian package dbus-daemon)";
        return false;
    }
    // The config listens in the scratch folder, allows every send and every name, and lists no
    // service directory.
    const std::string config = m_folder / "bus.conf";
    WriteWholeFile(config,
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig>\n  <type>session</type>\n  <listen>unix:dir=" + m_folder.Path() + "</listen>\n"
                   "  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
                   "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n    <allow eavesdrop=\"true\"/>\n"
                   "    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n");
    int out[2];
    if (::pipe(out) != 0) {
        m_output = "no pipe";
        return false;
    }
    const pid_t pid = ::fork();
    // --nofork keeps the daemon as this child, so m_pid is what the destructor stops.
    // --print-address=1 writes the address onto the pipe duplicated to stdout, and 127 is the exit
    // code if exec fails.
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        const std::string configArgument = "--config-file=" + config;
        ::execl(binary.c_str(), binary.c_str(), "--nofork", "--print-address=1", configArgument.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    m_pid = pid;
    // Reads until a newline, end of file or 10 s. Closing the write end above lets end of file
    // arrive when the child exits.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string text;
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd entry{out[0], POLLIN, 0};
        if (::poll(&entry, 1, 100) <= 0)
            continue;
        char buffer[512];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    const auto end = text.find('\n');
    if (end == std::string::npos || end == 0) {
        m_output = "dbus-daemon printed no address: " + text;
        return false;
    }
    m_address = text.substr(0, end);
    return true;
}

}  // namespace testsupport
