/*
 * Writes the setup log one record at a time without repeats and parses a finished log back into
 * file, folder and program-group records. Create must run first: WriteLog opens the file without
 * creating it, so a missing log makes each write fail and be reported. Writer and reader share
 * only the line format, records ending in "\r\n" and group records wrapped by GroupRecord.
 */
#include "setup/setup_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "setup/error_reporter.h"
#include "setup/setup_paths.h"

namespace setup {

namespace {

bool ReadAll(int fd, std::string& text)
{
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

bool WriteAll(int fd, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t put = ::write(fd, data.data() + done, data.size() - done);
        if (put <= 0)
            return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace

bool CSetupLog::Create()
{
    int fd = OpenForWriting(m_csPath, false, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

bool CSetupLog::WriteLog(const std::string& csText, const std::string& csLineEnd)
{
    // Small mode keeps no log and counts every write as done.
    if (m_bSmallMode)
        return true;
    // A fresh descriptor starts at offset 0, so ReadAll sees the whole log, while O_APPEND still
    // puts the new record at the end.
    int fd = ::open(m_csPath.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        m_reporter.ReportError("Could not to open/create setup-log file in dialog's WriteLog", m_csPath, true, true);
        return false;
    }
    ::flock(fd, LOCK_EX);
    std::string record = csText + csLineEnd;
    std::string content;
    bool ok = ReadAll(fd, content);
    if (ok && (content.empty() || content.find(record) == std::string::npos))
        ok = WriteAll(fd, record);
    ::close(fd);
    if (!ok)
        m_reporter.ReportError("Unexpected error in dialog's WriteLog procedure", m_csPath, true, true);
    return ok;
}

namespace {

constexpr std::string_view kGroupOpening = "<GROUP=\"";
constexpr std::string_view kGroupClosing = "\">";

}  // namespace

std::string GroupRecord(const std::string& csFolder)
{
    return std::string(kGroupOpening) + csFolder + std::string(kGroupClosing);
}

LogRecords ReadLogRecords(std::string_view log)
{
    LogRecords records;
    std::size_t start = 0;
    for (std::size_t end; (end = log.find("\r\n", start)) != std::string_view::npos; start = end + 2) {
        std::string_view line = log.substr(start, end - start);
        if (line.empty() || line.size() > kMaxLogLine)
            continue;
        // The length test leaves a non-empty folder between the wrappers, so folder.back() is
        // valid; a group line failing the checks is dropped, not read as a file.
        if (line.size() > kGroupOpening.size() + kGroupClosing.size() && line.substr(0, kGroupOpening.size()) == kGroupOpening &&
            line.substr(line.size() - kGroupClosing.size()) == kGroupClosing) {
            std::string_view folder =
                line.substr(kGroupOpening.size(), line.size() - kGroupOpening.size() - kGroupClosing.size());
            if (folder.back() == '/' && folder.find_first_of("<\"") == std::string_view::npos)
                records.groups.emplace_back(folder);
            continue;
        }
        // Any other line holding '<', such as a registry record, is skipped.
        if (line.find('<') != std::string_view::npos)
            continue;
        if (line.back() == '/')
            records.folders.emplace_back(line);
        else
            records.files.emplace_back(line);
    }
    return records;
}

}  // namespace setup
