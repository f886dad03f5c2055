#pragma once
// The one reporting path of Setup: a line in the error log ("... Error ID=<errno>") and,
// when asked, a message box shown through the handler the front end installs.

#include <functional>
#include <mutex>
#include <string>

namespace setup {

class CErrorReporter {
public:
    using BoxHandler = std::function<void(const std::string& csText)>;

    void SetLogPath(const std::string& csPath);
    const std::string& LogPath() const { return m_csLogPath; }
    void SetBoxHandler(BoxHandler handler);

    // Takes errno as it stands when called. The failure counts against the run.
    void ReportError(const std::string& csMessage, const std::string& csDetail, bool bToLog,
                     bool bShowBox, const std::string& csLineEnd = "\r\n");
    // A line in the error log that explains what was left alone; not a failure.
    void LogNote(const std::string& csMessage, const std::string& csDetail);

    int Failures() const;

    // The log line for a report: "%s. Error ID=%i" or "%s. %s Error ID=%i".
    static std::string LogLine(const std::string& csMessage, const std::string& csDetail, int nCode);

private:
    void Append(const std::string& csLine);

    mutable std::mutex m_mutex;
    std::string m_csLogPath;
    BoxHandler m_boxHandler;
    int m_nFailures = 0;
};

}  // namespace setup
