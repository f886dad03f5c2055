/*
 * Removes an installation using what the setup log in Setup's folder records. Run reads the log,
 * builds the allowed roots, and filters the logged files and folders against them. It then deletes
 * the files with progress, updates the registry from the log, deletes the log, and removes logged
 * folders deepest first when rmdir allows it. A full uninstall also deletes the program key and,
 * if the store is then empty, the store itself. Every error goes to the shared reporter, and
 * Completed turns true only when Run reported no new failure.
 */
#include "setup/uninstaller.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "setup/error_reporter.h"
#include "setup/file_copier.h"
#include "setup/registry_apply.h"
#include "setup/setup_log.h"
#include "setup/setup_paths.h"

namespace setup {

namespace {

// Trailing slashes are dropped, but a lone "/" stays, so "/opt/app//" becomes "/opt/app".
std::string WithoutSlash(std::string folder)
{
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

// Depth is the number of slashes, so "/opt/app" has depth 2.
std::size_t Depth(const std::string& path) { return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')); }

}  // namespace

std::vector<std::string> CUninstaller::AllowedRoots(const LogRecords& records, const std::string& csSetupFolder,
                                                    const std::vector<std::string>& programsFolders)
{
    std::vector<std::string> roots;
    std::string setupFolder = WithoutSlash(csSetupFolder);
    // A root must pass IsCleanAbsolutePath and be at least two levels deep: "/opt/app" qualifies,
    // while "/opt" or "/" never does.
    if (IsCleanAbsolutePath(setupFolder) && Depth(setupFolder) >= 2)
        roots.push_back(setupFolder);
    for (const std::string& record : records.groups) {
        std::string folder = WithoutSlash(record);
        if (IsCleanAbsolutePath(folder) && Depth(folder) >= 2)
            roots.push_back(folder);
    }
    // When the log records any group, folder records add no roots.
    if (!records.groups.empty())
        return roots;
    // Logs with no group records: a logged folder becomes a root only when its parent equals a
    // programs folder. For example, "/home/u/Programs/App" qualifies with the programs folder
    // "/home/u/Programs/".
    for (const std::string& record : records.folders) {
        std::string folder = WithoutSlash(record);
        std::size_t slash = folder.rfind('/');
        if (!IsCleanAbsolutePath(folder) || slash == std::string::npos)
            continue;
        const std::string parent = folder.substr(0, slash);
        for (const std::string& programs : programsFolders)
            if (!programs.empty() && WithoutSlash(programs) == parent)
                roots.push_back(folder);
    }
    return roots;
}

bool CUninstaller::IsAllowedFile(const std::string& csPath, const std::vector<std::string>& roots)
{
    if (!IsCleanAbsolutePath(csPath))
        return false;
    // With no roots, any_of is false, so every file is refused.
    return std::any_of(roots.begin(), roots.end(), [&](const std::string& root) { return IsBelow(csPath, root); });
}

bool CUninstaller::IsAllowedFolder(const std::string& csFolder, const std::vector<std::string>& roots)
{
    std::string folder = WithoutSlash(csFolder);
    if (!IsCleanAbsolutePath(folder))
        return false;
    return std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
        // A folder may equal a root, lie below one, or lie above one. The last case lets a logged
        // parent of a root stay listed, and it only goes if rmdir finds it empty.
        return folder == root || IsBelow(folder, root) || IsBelow(root, folder);
    });
}

std::vector<ListedFile> CUninstaller::FillFileList(const LogRecords& records, const std::vector<std::string>& roots)
{
    std::vector<ListedFile> files;
    // Reset so that a second call does not add to the old total, which DeleteListedFiles scales
    // the progress by.
    m_qwTotalBytes = 0;
    for (const std::string& path : records.files) {
        if (!IsAllowedFile(path, roots)) {
            // EPERM is set just before the report, in place of whatever errno the last call left.
            errno = EPERM;
            m_reporter.ReportError("Refused to remove a file outside the installation folders", path, true, false);
            continue;
        }
        ListedFile file{path, 0};
        struct stat info {};
        // lstat measures a symlink itself rather than its target. A missing file is only noted and
        // kept with size 0, because unlink later treats ENOENT as done.
        if (::lstat(path.c_str(), &info) == 0) {
            file.qwSize = static_cast<std::uint64_t>(info.st_size);
        } else if (errno == ENOENT) {
            m_reporter.LogNote("Could not to open file in dialog's FillFileList", path);
        } else {
            m_reporter.ReportError("Could not to open file in dialog's FillFileList", path, true, false);
        }
        m_qwTotalBytes += file.qwSize;
        files.push_back(std::move(file));
    }
    return files;
}

std::vector<std::string> CUninstaller::FillFolderList(const LogRecords& records, const std::vector<std::string>& roots)
{
    std::vector<std::string> folders;
    for (const std::string& folder : records.folders) {
        if (!IsAllowedFolder(folder, roots)) {
            errno = EPERM;
            m_reporter.ReportError("Refused to remove a folder outside the installation folders", folder, true, false);
            continue;
        }
        // Repeats are dropped in first-seen order, but the comparison is on the logged text, so
        // "/a/b" and "/a/b/" both stay.
        if (std::find(folders.begin(), folders.end(), folder) == folders.end())
            folders.push_back(folder);
    }
    return folders;
}

void CUninstaller::DeleteListedFiles(const std::vector<ListedFile>& files, IProgressSink& progress)
{
    // Position and range are byte sums divided by the same scale, so the bar ends exactly at its
    // range after the last file.
    std::uint64_t scale = ProgressScale(m_qwTotalBytes);
    int range = static_cast<int>(m_qwTotalBytes / scale);
    progress.FileProgress(0, range);
    std::uint64_t sum = 0;
    for (const ListedFile& file : files) {
        sum += file.qwSize;
        progress.CurrentFile(file.csPath);
        // A file already gone counts as removed, and progress still advances by its listed size.
        if (::unlink(file.csPath.c_str()) != 0 && errno != ENOENT)
            m_reporter.ReportError("Could not to delete file in dialog's MyThreadDelete", file.csPath, true, false);
        progress.FileProgress(static_cast<int>(sum / scale), range);
    }
}

void CUninstaller::DeleteListedFolders(const std::vector<std::string>& folders)
{
    // Deepest first, so a logged parent is looked at after its logged children.
    std::vector<std::string> ordered = folders;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const std::string& a, const std::string& b) { return Depth(a) > Depth(b); });
    for (const std::string& folder : ordered) {
        // ENOENT counts as removed. ENOTEMPTY or EEXIST means a non-empty folder, which is written
        // as a note rather than as an error.
        if (::rmdir(folder.c_str()) == 0 || errno == ENOENT)
            continue;
        if (errno == ENOTEMPTY || errno == EEXIST)
            m_reporter.LogNote("Folder kept: it holds files that the installation did not make", folder);
        else
            m_reporter.ReportError("Could not to remove folder in dialog's MyThreadDelete", folder, true, false);
    }
}

void CUninstaller::RemoveEmptySettings()
{
    // The store with nothing left in it, its lock file, and the settings folder when
    // nothing else is in it.
    if (!m_registry.IsEmpty())
        return;
    const std::string store = m_registry.FilePath();
    for (const std::string& path : {store, store + ".lock"})
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            m_reporter.ReportError("Could not delete the settings file", path, true, false);
    const std::size_t slash = store.rfind('/');
    // slash > 0 skips a store directly under "/". A settings folder that still holds other files
    // is left without a report.
    if (slash != std::string::npos && slash > 0 && ::rmdir(store.substr(0, slash).c_str()) != 0 && errno != ENOENT &&
        errno != ENOTEMPTY && errno != EEXIST)
        m_reporter.ReportError("Could not remove the settings folder", store.substr(0, slash), true, false);
}

int CUninstaller::Run(const std::string& csSetupFolder, bool bFullUninstall, IProgressSink& progress)
{
    // Set false first, so an early return leaves Completed false.
    m_bCompleted = false;
    int failuresBefore = m_reporter.Failures();
    std::string logPath = WithoutSlash(csSetupFolder) + "/" + kSetupLogName;
    std::ifstream in(logPath, std::ios::binary);
    if (!in) {
        // Without a log nothing is known to remove, so Run returns -1 before deleting anything.
        m_reporter.ReportError("Could not to open setup-log file in dialog's MyThreadDelete", kSetupLogName, true, true);
        return -1;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    in.close();
    std::string logText = buffer.str();

    LogRecords records = ReadLogRecords(logText);
    // The roots come from the log itself plus the context's two programs folders, and they are
    // built before anything is deleted.
    std::vector<std::string> roots =
        AllowedRoots(records, csSetupFolder, {m_context.csUserPrograms, m_context.csCommonPrograms});
    std::vector<ListedFile> files = FillFileList(records, roots);
    std::vector<std::string> folders = FillFolderList(records, roots);

    DeleteListedFiles(files, progress);
    UpdateRegistry(logText, true, m_registry, WithoutSlash(csSetupFolder), m_reporter);
    // The log goes before the folders, so the folder that held it can go too.
    if (::unlink(logPath.c_str()) != 0 && errno != ENOENT)
        m_reporter.ReportError("Could not to delete setup-log file in dialog's MyThreadDelete", logPath, true, true);
    DeleteListedFolders(folders);

    // A missing program key is not an error; only a failed delete of an existing key is reported.
    if (bFullUninstall && m_registry.KeyExists(kProgramKey) && !m_registry.DeleteKey(kProgramKey))
        m_reporter.ReportError("Could not delete registry key", kProgramKey, true, true);
    if (bFullUninstall)
        RemoveEmptySettings();

    // Comparing failure counts keeps failures reported before this Run from counting against it.
    // Run returns 0 even when a step failed, so callers must also check Completed.
    m_bCompleted = m_reporter.Failures() == failuresBefore;
    return 0;
}

}  // namespace setup
