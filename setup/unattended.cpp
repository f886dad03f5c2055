/*
 * Runs Setup from the command line with no window. IsUnattended picks this path from the first
 * argument, and ParseUnattended turns the rest into UnattendedOptions. MakeStartContext fills in
 * the folders a run needs. RunUnattended then prepares the staging folder and drives the installer
 * or the uninstaller with a progress sink that shows nothing, while the reporter's message boxes
 * go to stderr. Its result, kExitCompleted or kExitFailed, is meant as the process exit status.
 */
#include "setup/unattended.h"

#include <cstdio>
#include <filesystem>

#include "platform/system.h"
#include "setup/error_reporter.h"
#include "setup/installer.h"
#include "setup/setup_paths.h"
#include "setup/setup_run.h"
#include "setup/uninstaller.h"

namespace setup {

namespace {

// Box handler for the error reporter: each CR LF pair becomes one space, so a box text "A\r\nB"
// prints as the single stderr line "A B".
void PrintBox(const std::string& text)
{
    std::string line = text;
    for (std::size_t pos; (pos = line.find("\r\n")) != std::string::npos;)
        line.replace(pos, 2, " ");
    std::fprintf(stderr, "korvalo-setup: %s\n", line.c_str());
}

}  // namespace

bool IsUnattended(const std::vector<std::string>& arguments)
{
    return !arguments.empty() && arguments[0] == "--unattended";
}

bool ParseUnattended(const std::vector<std::string>& arguments, UnattendedOptions& options, std::string& csError)
{
    if (arguments.size() < 2 || arguments[0] != "--unattended" ||
        (arguments[1] != "install" && arguments[1] != "uninstall")) {
        csError = "usage: korvalo-setup --unattended install [--run] | --unattended uninstall [--full]";
        return false;
    }
    // Reset to defaults so no flag from an earlier parse into the same options carries over.
    options = UnattendedOptions{};
    options.bInstall = arguments[1] == "install";
    // Each flag is checked against the mode: --run is accepted only after install and --full only
    // after uninstall. Any other word fails the whole parse, so "install --full" is a usage error.
    for (std::size_t i = 2; i < arguments.size(); ++i) {
        if (options.bInstall && arguments[i] == "--run") {
            options.bRun = true;
        } else if (!options.bInstall && arguments[i] == "--full") {
            options.bFullUninstall = true;
        } else {
            csError = "unknown option for " + arguments[1] + ": " + arguments[i];
            return false;
        }
    }
    return true;
}

CSetupContext MakeStartContext(const platform::Registry& registry)
{
    CSetupContext context;
    context.csStagingFolder = StagingFolder();
    context.csInstallFolder = DefaultInstallFolder(registry);
    context.csUserPrograms = UserProgramsFolder();
    context.csCommonPrograms = CommonProgramsFolder();
    context.csSetupPath = platform::ExecutablePath();
    return context;
}

int RunUnattended(const UnattendedOptions& options, CSetupContext& context, platform::Registry& registry)
{
    CErrorReporter reporter;
    reporter.SetBoxHandler(PrintBox);
    IProgressSink quiet;
    bool completed = false;
    std::string unsafe;
    // The staging folder is checked before either mode; when it is refused, its reason is printed
    // and nothing else runs.
    if (!PrepareStagingFolder(context.csStagingFolder, true, unsafe)) {
        PrintBox(unsafe);
        return kExitFailed;
    }
    if (options.bInstall) {
        reporter.SetLogPath(context.ErrorLogPath());
        CInstaller installer(context, registry, reporter);
        int result = installer.Run(quiet);
        // Completion needs both a zero result and the installer's own flag, since Run can return 0
        // after reporting failures.
        completed = result == 0 && installer.Completed();
        // ExitSetup runs before any run target starts; its last argument is true when the install
        // did not complete.
        ExitSetup(context, reporter, !completed);
        // The target starts only after a completed install with --run, and a failed start turns
        // the whole run into a failure.
        if (completed && options.bRun)
            completed = StartRunTarget(context, reporter);
    } else {
        reporter.SetLogPath(context.ErrorLogPath());
        // Setup's own folder is its path up to the last '/'; this is where the uninstaller looks
        // for the setup log.
        std::string ownFolder = context.csSetupPath.substr(0, context.csSetupPath.rfind('/'));
        CUninstaller uninstaller(context, registry, reporter);
        int result = uninstaller.Run(ownFolder, options.bFullUninstall, quiet);
        completed = result == 0 && uninstaller.Completed();
        std::error_code error;
        // file_size returns an all-ones value on error, so the error code must be checked too; the
        // note appears only after a completed uninstall that logged something.
        if (completed && std::filesystem::file_size(context.ErrorLogPath(), error) > 0 && !error)
            std::fprintf(stderr, "korvalo-setup: what stayed and why: %s\n", context.ErrorLogPath().c_str());
        RemoveEmptyStagingFolder(context);
    }
    if (!completed)
        PrintBox(FailureReport(context));
    return completed ? kExitCompleted : kExitFailed;
}

}  // namespace setup
