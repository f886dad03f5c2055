#include "setup/error_reporter.h"

#include <cerrno>
#include <cstring>
#include <fstream>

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
    return line + "Error ID=" + std::to_string(nCode);
}

void CErrorReporter::ReportError(const std::string& csMessage, const std::string& csDetail, bool bToLog,
                                 bool bShowBox, const std::string& csLineEnd)
{
    int code = errno;
    BoxHandler handler;
    {
        std::lock_guard lock(m_mutex);
        ++m_nFailures;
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
    if (m_csLogPath.empty())
        return;
    std::ofstream out(m_csLogPath, std::ios::binary | std::ios::app);
    out << csLine;
}

}  // namespace setup
