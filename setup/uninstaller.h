#pragma once
// The uninstallation: removes what the setup log in Setup's own folder names, and no more.
// A logged folder goes only when it is empty afterwards; a log line outside the installation
// folder and the program group folders is refused.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "setup/install_progress.h"
#include "setup/setup_context.h"

namespace setup {

class CErrorReporter;
struct LogRecords;

struct ListedFile {
    std::string csPath;
    std::uint64_t qwSize = 0;
};

class CUninstaller {
public:
    CUninstaller(CSetupContext& context, platform::Registry& registry, CErrorReporter& reporter)
        : m_context(context), m_registry(registry), m_reporter(reporter) {}

    // csSetupFolder holds the log and is the installation folder as the log knows it.
    // 0 when it ran to its end, -1 when there was no log.
    int Run(const std::string& csSetupFolder, bool bFullUninstall, IProgressSink& progress);
    bool Completed() const { return m_bCompleted; }

    // The folders whose contents a log may name: the setup folder and the program group
    // folders the log records as Setup's own. A log written before groups were recorded
    // has its folder records directly below this system's programs folders instead.
    static std::vector<std::string> AllowedRoots(const LogRecords& records, const std::string& csSetupFolder,
                                                 const std::vector<std::string>& programsFolders);
    static bool IsAllowedFile(const std::string& csPath, const std::vector<std::string>& roots);
    static bool IsAllowedFolder(const std::string& csFolder, const std::vector<std::string>& roots);

    std::vector<ListedFile> FillFileList(const LogRecords& records, const std::vector<std::string>& roots);
    std::vector<std::string> FillFolderList(const LogRecords& records, const std::vector<std::string>& roots);

private:
    void RemoveEmptySettings();
    void DeleteListedFiles(const std::vector<ListedFile>& files, IProgressSink& progress);
    void DeleteListedFolders(const std::vector<std::string>& folders);

    CSetupContext& m_context;
    platform::Registry& m_registry;
    CErrorReporter& m_reporter;
    std::uint64_t m_qwTotalBytes = 0;
    bool m_bCompleted = false;
};

}  // namespace setup
