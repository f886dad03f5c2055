#include "ui/xvfb_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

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
    while (::poll(&wait, 1, 10000) > 0) {
        char c = 0;
        if (::read(pipeFds[0], &c, 1) != 1 || c == '\n')
            break;
        number += c;
    }
    ::close(pipeFds[0]);
    if (number.empty()) {
        error = "Xvfb did not start (is the xvfb package installed?)";
        Stop();
        return false;
    }
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    return true;
}

void XvfbDisplay::Stop()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = 0;
}

}  // namespace testsupport
