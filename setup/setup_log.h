#pragma once
// The setup log: one record a line, each written once. Folder records end with '/',
// registry lines hold '<', every other line is a file record.

#include <string>
#include <string_view>
#include <vector>

namespace setup {

class CErrorReporter;

class CSetupLog {
public:
    CSetupLog(std::string csPath, CErrorReporter& reporter) : m_csPath(std::move(csPath)), m_reporter(reporter) {}

    const std::string& Path() const { return m_csPath; }
    void SetSmallMode(bool bSmall) { m_bSmallMode = bSmall; }

    // Creates the log empty, replacing an older one.
    bool Create();
    // Appends text + lineEnd unless the log already holds exactly that anywhere.
    bool WriteLog(const std::string& csText, const std::string& csLineEnd = "\r\n");

private:
    std::string m_csPath;
    CErrorReporter& m_reporter;
    bool m_bSmallMode = false;
};

struct LogRecords {
    std::vector<std::string> files;     // in log order
    std::vector<std::string> folders;   // in log order, each ending with '/'
    std::vector<std::string> groups;    // the program group folders Setup made, each ending with '/'
};

inline constexpr std::size_t kMaxLogLine = 4095;

// The line that records a program group folder Setup made for its menu entries. Readers
// that do not know it skip it, as every line holding '<'.
std::string GroupRecord(const std::string& csFolder);

// The file, folder and group records of a log. Text after the last "\r\n" and lines longer
// than kMaxLogLine are ignored.
LogRecords ReadLogRecords(std::string_view log);

}  // namespace setup
