/*
 * Runs an installation: reads the staged script, copies each entry under the install folder while
 * logging every folder and file written, logs and applies the registry section, then makes the
 * menu entries and, unless the script chose small mode, copies the log beside the installed Setup.
 * A cancel through IProgressSink returns before the later steps. CopyTempFiles fills m_shortcuts
 * and the context's setup folder and run target, so it must run before MakeShortcuts.
 */
#include "setup/installer.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "setup/desktop_entry.h"
#include "setup/error_reporter.h"
#include "setup/file_copier.h"
#include "setup/folder_maker.h"
#include "setup/registry_apply.h"
#include "setup/setup_log.h"
#include "setup/setup_paths.h"

namespace setup {

namespace {

// Reads in binary; false only when the file cannot be opened or a read fails badly, so an empty
// file yields true and empty text.
bool ReadWholeFile(const std::string& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
    return !in.bad();
}

std::string FileName(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Counts only regular files directly in the folder, without descending; a folder that cannot be
// opened yields 0.
std::uint64_t CInstaller::StagedBytes(const std::string& csStagingFolder)
{
    std::uint64_t total = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(csStagingFolder, error))
        if (entry.is_regular_file(error))
            total += entry.file_size(error);
    return total;
}

int CInstaller::Run(IProgressSink& progress)
{
    m_bCompleted = false;
    // Completed compares against this count, so reports made before this run do not spoil it.
    int failuresBefore = m_reporter.Failures();
    CSetupLog log(m_context.StagedLogPath(), m_reporter);
    // A log that cannot be created is reported, but the run goes on.
    if (!log.Create())
        m_reporter.ReportError("Could not to open/create setup-log file in dialog's MyThreadCopy", log.Path(), true, true);

    m_qwTotalBytes = StagedBytes(m_context.csStagingFolder);
    // The range is in ProgressScale units: 1,000,000 bytes gives a scale of 10,001 and a range of
    // 99; 0 bytes gives 0.
    progress.OverallProgress(0, static_cast<int>(m_qwTotalBytes / ProgressScale(m_qwTotalBytes)));

    CopyOutcome outcome = CopyTempFiles(log, progress);
    if (outcome == CopyOutcome::Cancelled)
        return -1;
    if (outcome == CopyOutcome::Done) {
        int result = MakeShortcuts(log);
        if (result != 0)
            return result;
    }

    // Without a script there is nothing to log, and an earlier installation's log in that
    // folder must not be replaced by an empty one.
    if (outcome == CopyOutcome::Done && !m_context.bSmallMode) {
        // The folder of the script's setup entry if one was copied, else the install folder.
        std::string folder = m_context.csSetupFolder.empty() ? m_context.csInstallFolder : m_context.csSetupFolder;
        std::string target = folder + "/" + kSetupLogName;
        if (!CopyFileNoFollow(log.Path(), target, 0644)) {
            m_reporter.ReportError("Could not to copy setup-log file in dialog's MyThreadCopy",
                                   "from:" + log.Path() + " to:" + target, true, true);
        }
    }
    m_bCompleted = outcome == CopyOutcome::Done && m_reporter.Failures() == failuresBefore;
    return 0;
}

CInstaller::CopyOutcome CInstaller::CopyTempFiles(CSetupLog& log, IProgressSink& progress)
{
    std::string scriptPath = m_context.csStagingFolder + kScriptName;
    std::string script;
    if (!ReadWholeFile(scriptPath, script)) {
        m_reporter.ReportError("Could not create file in dialog's GetViewFile", scriptPath, true, true);
        return CopyOutcome::NoScript;
    }
    ScriptContent content = ReadScript(script);
    m_context.bSmallMode = content.bSmallMode;
    log.SetSmallMode(content.bSmallMode);
    // Cleared so that a second run does not repeat the first run's menu entries.
    m_shortcuts.clear();

    std::uint64_t copied = 0;
    std::uint64_t scale = ProgressScale(m_qwTotalBytes);
    int overallRange = static_cast<int>(m_qwTotalBytes / scale);
    for (const ScriptEntry& entry : content.entries) {
        std::string relative;
        std::string why;
        // An entry whose path is refused is reported and skipped; nothing of it is made or logged.
        if (!RelativeInstallPath(entry.csPath, relative, why)) {
            errno = EINVAL;
            m_reporter.ReportError("Refused the script path of entry " + std::to_string(entry.n) + ": " + why,
                                   entry.csPath, true, true);
            continue;
        }
        std::string destination = m_context.csInstallFolder + "/" + relative;
        // A refused shortcut name drops only the menu entry; the file is still copied.
        if (entry.bShortcut) {
            if (IsPlainName(ShortcutName(entry.csShortcutName, destination))) {
                m_shortcuts.push_back({destination, entry.shortcutClass, entry.csShortcutName});
            } else {
                errno = EINVAL;
                m_reporter.ReportError("Refused the shortcut name of entry " + std::to_string(entry.n),
                                       entry.csShortcutName, true, true);
            }
        }
        if (entry.n == content.nSetupEntry)
            m_context.csSetupFolder = destination.substr(0, destination.rfind('/'));
        if (entry.n == content.nRunEntry)
            m_context.csRunTarget = destination;

        // The setup folder and run target are already taken from this entry, even when the entry
        // is skipped here.
        if (!MyCreateDirectory(destination, log)) {
            m_reporter.ReportError("Unexpected error in dialog's MyCreateDirectory", destination, true, true);
            continue;
        }
        progress.CurrentFile(destination);
        CopyJob job;
        job.csSource = StagedFile(m_context.csStagingFolder, entry.n);
        job.csDestination = destination;
        job.qwBefore = copied;
        job.qwTotal = m_qwTotalBytes;
        // Only the file named kProgramName gets fresh times instead of the source's.
        job.bKeepTimes = FileName(destination) != kProgramName;
        CopyResult result = CopyWithProgress(job, m_reporter, progress);
        if (result.bCancelled)
            return CopyOutcome::Cancelled;
        // When the planned name could not be opened, the file went to the name plus "~~" and both
        // names are logged.
        if (!result.csWrittenName.empty()) {
            log.WriteLog(result.csWrittenName);
            if (result.csWrittenName != destination)
                log.WriteLog(destination);
        }
        copied += result.qwLength;
        progress.OverallProgress(static_cast<int>(copied / scale), overallRange);
        // A cancel between files ends the copy with the registry section neither logged nor
        // applied.
        if (!progress.Checkpoint())
            return CopyOutcome::Cancelled;
    }

    // The raw registry section is logged between markers; UpdateRegistry's result is not checked,
    // and its failures count only through the reporter.
    log.WriteLog("<REGISTRY>");
    log.WriteLog(content.csRegistrySection);
    log.WriteLog("</REGISTRY>");
    UpdateRegistry(script, false, m_registry, m_context.csInstallFolder, m_reporter);
    return CopyOutcome::Done;
}

int CInstaller::MakeShortcuts(CSetupLog& log)
{
    const std::string& user = m_context.csUserPrograms;
    const std::string& common = m_context.csCommonPrograms;
    if (user.empty() && common.empty()) {
        m_reporter.ReportError("Could not to find any folder of program's group", "", true, true);
        return -5;
    }
    // A group name that is not a plain name makes no menu entries, yet returns 0, so Run still
    // copies the log.
    if (!IsPlainName(m_context.csGroupName)) {
        errno = EINVAL;
        m_reporter.ReportError("Refused the program group name", m_context.csGroupName, true, true);
        return 0;
    }
    // Each known programs folder gets the group folder; the trailing slash makes MyCreateDirectory
    // treat the whole path as the folder.
    for (const std::string& programs : {user, common}) {
        if (programs.empty())
            continue;
        const std::string group = programs + "/" + m_context.csGroupName + "/";
        if (MyCreateDirectory(group, log))
            log.WriteLog(GroupRecord(group));   // the uninstaller removes menu entries only below these
        else
            m_reporter.ReportError("Unexpected error in dialog's MyCreateDirectory", programs, true, true);
    }

    for (const Shortcut& shortcut : m_shortcuts) {
        if (!user.empty())
            CreateShortcut(shortcut, user, log);
        if (!common.empty())
            CreateShortcut(shortcut, common, log);
    }
    return 0;
}

bool CInstaller::CreateShortcut(const Shortcut& shortcut, const std::string& csPrograms, CSetupLog& log)
{
    std::string name = ShortcutName(shortcut.csName, shortcut.csTarget);
    std::string path = csPrograms + "/" + m_context.csGroupName + "/" + name + ".desktop";
    // Logged before writing, so a failed attempt is still named in the log.
    log.WriteLog(path);
    const std::string text = DesktopEntryText(shortcut.csTarget, name, shortcut.shortcutClass);
    const int fd = OpenForWriting(path, false, 0644);
    bool written = fd >= 0;
    // Loops over partial writes; a write returning 0 or -1 stops it with written false.
    for (std::size_t done = 0; written && done < text.size();) {
        const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        written = put > 0;
        done += written ? static_cast<std::size_t>(put) : 0;
    }
    if (fd >= 0)
        ::close(fd);
    if (!written) {
        m_reporter.ReportError("Could not to create the menu entry", path, true, true);
        return false;
    }
    return true;
}

}  // namespace setup
