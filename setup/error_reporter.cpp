/*
 * Keeps a failure count, an optional log file and an optional message-box handler behind one
 * mutex. ReportError and LogNote both format a line with LogLine and append it through Append, but
 * only ReportError counts a failure and may show a box.
 */
#include "setup/error_reporter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace setup {

void CErrorReporter::SetLogPath(const std::string& csPath)
{
    std::lock_guard lock(m_mutex);
    m_csLogPath = csPath;
}

void CErrorReporter::SetBoxHandler(BoxHandler handler)
{
    std::lock_guard lock(m_mutex);
    m_boxHandler = std::move(handler);
}

std::string CErrorReporter::LogLine(const std::string& csMessage, const std::string& csDetail, int nCode)
{
    std::string line = csMessage + ". ";
    if (!csDetail.empty())
        line += csDetail + " ";
    // ("Copy failed", "", 2) gives "Copy failed. Error ID=2"; with detail "/x" it gives "Copy
    // failed. /x Error ID=2".
    return line + "Error ID=" + std::to_string(nCode);
}

void CErrorReporter::ReportError(const std::string& csMessage, const std::string& csDetail, bool bToLog,
                                 bool bShowBox, const std::string& csLineEnd)
{
    // errno is read first, before locking and string building can change it.
    int code = errno;
    BoxHandler handler;
    {
        std::lock_guard lock(m_mutex);
        ++m_nFailures;
        // The handler is copied under the lock and called outside it, so a box that blocks does
        // not hold up other reports.
        handler = m_boxHandler;
    }
    if (bToLog)
        Append(LogLine(csMessage, csDetail, code) + csLineEnd);
    if (bShowBox && handler)
        handler(csMessage + "\r\n" + std::strerror(code) + "\r\nError ID: " + std::to_string(code));
}

void CErrorReporter::LogNote(const std::string& csMessage, const std::string& csDetail)
{
    Append(LogLine(csMessage, csDetail, errno) + "\r\n");
}

int CErrorReporter::Failures() const
{
    std::lock_guard lock(m_mutex);
    return m_nFailures;
}

void CErrorReporter::Append(const std::string& csLine)
{
    std::lock_guard lock(m_mutex);
    // An empty path turns logging off. The lock is held across open and write, so lines from
    // concurrent reports are not interleaved.
    if (m_csLogPath.empty())
        return;
    // Never through a link planted at its name.
    const int fd = ::open(m_csLogPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    for (std::size_t done = 0; done < csLine.size();) {
        const ssize_t put = ::write(fd, csLine.data() + done, csLine.size() - done);
        if (put <= 0)
            break;
        done += static_cast<std::size_t>(put);
    }
    ::close(fd);
}

}  // namespace setup
