/*
 * Runs helper processes for widget tests that need a real X display. Start forks Xvfb, reads the
 * display number the server writes to a pipe, and points DISPLAY and Qt's xcb platform at it.
 * StartWindowManager forks openbox, which inherits that DISPLAY, and waits for a marker file that
 * openbox's start-up command creates. Keys and Type run xdotool and report its exit status. The
 * object keeps the two child pids, and Stop, also run by the destructor, terminates openbox before
 * the server and reaps both.
 */
#include "ui/xvfb_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace testsupport {

XvfbDisplay::~XvfbDisplay() { Stop(); }

bool XvfbDisplay::Start(std::string& error)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        error = "no pipe for Xvfb";
        return false;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = "cannot fork for Xvfb";
        return false;
    }
    // Child: keeps only the pipe's write end, silences output and becomes Xvfb; if exec fails it
    // exits with 127, and the parent then reads no number.
    if (pid == 0) {
        ::close(pipeFds[0]);
        // The server writes its display number to this descriptor once it is ready.
        const std::string fd = std::to_string(pipeFds[1]);
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x900x24", "-nolisten", "tcp",
                "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    m_pid = pid;
    std::string number;
    pollfd wait {pipeFds[0], POLLIN, 0};
    // Each byte may take up to 10 s to arrive. Reading stops at a newline, at end of file or on a
    // read error, so "99\n" gives number "99" and DISPLAY ":99".
    while (::poll(&wait, 1, 10000) > 0) {
        char c = 0;
        if (::read(pipeFds[0], &c, 1) != 1 || c == '\n')
            break;
        number += c;
    }
    ::close(pipeFds[0]);
    // An empty number means Xvfb exited or never wrote; Stop kills and reaps the child so no
    // process is left running.
    if (number.empty()) {
        error = "Xvfb did not start (is the xvfb package installed?)";
        Stop();
        return false;
    }
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    return true;
}

bool XvfbDisplay::StartWindowManager(std::string& error)
{
    if (::access("/usr/bin/openbox", X_OK) != 0) {
        error = "openbox is not installed";
        return false;
    }
    // mkstemp is used only for a unique name. The file is deleted at once, so its reappearance
    // shows that openbox ran the touch command.
    char pattern[] = "/tmp/korvalo-wm-XXXXXX";
    const int fd = ::mkstemp(pattern);
    if (fd < 0) {
        error = "no file for openbox's start signal";
        return false;
    }
    ::close(fd);
    ::unlink(pattern);
    const std::string ready = pattern;
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = "cannot fork for openbox";
        return false;
    }
    if (pid == 0) {
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        // openbox runs the start-up command once it manages the screen.
        const std::string startup = "touch " + ready;
        ::execl("/usr/bin/openbox", "openbox", "--sm-disable", "--startup", startup.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    m_windowManager = pid;
    // Up to 200 checks 50 ms apart, about 10 s. If openbox exits early, waitpid has reaped it, so
    // its pid is cleared and Stop will not signal it.
    for (int i = 0; i < 200; ++i) {
        if (::access(ready.c_str(), F_OK) == 0) {
            ::unlink(ready.c_str());
            return true;
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            m_windowManager = 0;
            break;
        }
        ::usleep(50000);
    }
    error = "openbox did not start";
    return false;
}

namespace {

// Forks and execs xdotool with the given arguments and waits for it; returns true only on a normal
// exit with status 0, so a failed exec (127) returns false.
bool RunXdotool(const std::vector<std::string>& arguments)
{
    const pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>("xdotool"));
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execv("/usr/bin/xdotool", argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool XvfbDisplay::HaveXdotool() { return ::access("/usr/bin/xdotool", X_OK) == 0; }

// --clearmodifiers makes xdotool release modifiers that are currently held while it sends the
// keys.
bool XvfbDisplay::Keys(const std::string& keys) { return RunXdotool({"key", "--clearmodifiers", keys}); }

// --delay 1 puts 1 ms between typed characters.
bool XvfbDisplay::Type(const std::string& text) { return RunXdotool({"type", "--clearmodifiers", "--delay", "1", text}); }

// Each pid is zeroed after it is reaped, so a second call, such as the destructor after an
// explicit Stop, does nothing.
void XvfbDisplay::Stop()
{
    if (m_windowManager > 0) {
        ::kill(m_windowManager, SIGTERM);
        ::waitpid(m_windowManager, nullptr, 0);
        m_windowManager = 0;
    }
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = 0;
}

}  // namespace testsupport
