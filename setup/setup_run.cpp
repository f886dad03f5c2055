/*
 * Ends a run by clearing the staging folder, building the failure message and launching the
 * installed program. ExitSetup and RemoveEmptyStagingFolder both finish with rmdir, which removes
 * the folder only when nothing is left in it.
 */
#include "setup/setup_run.h"

#include <unistd.h>

#include <filesystem>

#include "platform/system.h"
#include "setup/error_reporter.h"
#include "setup/setup_paths.h"

namespace setup {

void ExitSetup(const CSetupContext& context, CErrorReporter& reporter, bool bKeepErrorLog)
{
    std::error_code error;
    std::filesystem::directory_iterator it(context.csStagingFolder, error);
    if (error) {
        // A missing staging folder leaves nothing to clean and is not reported; other errors are,
        // with errno set from the error code for the reporter.
        if (error != std::errc::no_such_file_or_directory) {
            errno = error.value();
            reporter.ReportError("Could not to find file in dialog's ExitSetup", context.csStagingFolder, true, false);
        }
        return;
    }
    for (const auto& entry : it) {
        std::string path = entry.path().string();
        if (bKeepErrorLog && path == context.ErrorLogPath())
            continue;
        // Sub-folders are left alone and, like a kept error log, keep the folder non-empty, so the
        // closing rmdir then fails quietly.
        if (!entry.is_directory(error) && ::unlink(path.c_str()) != 0)
            reporter.ReportError("Could not to delete the staged file in ExitSetup", path, true, false);
    }
    std::string folder = context.csStagingFolder;
    if (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    ::rmdir(folder.c_str());
}

void RemoveEmptyStagingFolder(const CSetupContext& context)
{
    std::string folder = context.csStagingFolder;
    if (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    ::rmdir(folder.c_str());
}

std::string FailureReport(const CSetupContext& context)
{
    std::string staged = context.ErrorLogPath();
    std::string documents = platform::DocumentsFolder();
    // With no documents folder, or when the copy fails, the message names the staged log; only
    // after a good copy is the staged log removed and the documents folder shown by its last part
    // alone.
    if (documents.empty())
        return "Setup Error log-file was saved in\r\n" + staged + "\r\nplease email it to support of program\r\nKorvalo";
    std::string target = documents + "/setup_error.log";
    if (!CopyFileNoFollow(staged, target, 0600))
        return "Setup log-file with an errorhas been saved to\r\n" + staged + "\r\nplease email to support service of Korvalo\r\n";
    ::unlink(staged.c_str());
    std::string shown = std::filesystem::path(documents).filename().string() + "/setup_error.log";
    return "Setup Error log-file was saved in\r\n" + shown + "\r\nplease email it to support of program\r\nKorvalo";
}

bool StartRunTarget(const CSetupContext& context, CErrorReporter& reporter)
{
    if (context.csRunTarget.empty())
        return true;
    std::string folder = context.csRunTarget.substr(0, context.csRunTarget.rfind('/'));
    // The program gets Setup's own path as its only argument.
    if (platform::StartProcess(context.csRunTarget, {context.csSetupPath}, folder))
        return true;
    reporter.ReportError("Could not to create new process in dialog's WinMain", context.csRunTarget, true, true);
    return false;
}

}  // namespace setup
