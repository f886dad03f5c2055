// Stages Korvalo from this build, installs it through the wizard in a home of its own,
// starts it from its menu entry, and removes it again, comparing the home before and
// after. Runs under Xvfb (run-under-xvfb.sh); each page is saved as a PNG on the way.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QThread>
#include <QTimer>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "platform/registry.h"
#include "setup/error_reporter.h"
#include "setup/setup_paths.h"
#include "setup/unattended.h"
#include "setup/wizard_frame.h"
#include "setup/wizard_pages.h"
#include "support/temp_folder.h"

using namespace setup;
using testsupport::ReadWholeFile;
using testsupport::WriteWholeFile;

namespace {

// The uninstall entry the installer writes; the test checks it appears after install and is gone
// after uninstall.
const char* const kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Korvalo";

// Polls done, processing Qt events for up to 50 ms and sleeping 5 ms between checks, so timers,
// queued signals and page changes get delivered while waiting. Returns true at once if done
// already holds, and false once the deadline passes.
bool WaitFor(const std::function<bool()>& done, int milliseconds)
{
    QDeadlineTimer deadline(milliseconds);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(5);
    }
    return true;
}

// Pending events are processed first so the page just shown is laid out and painted before the
// grab. create_directories does nothing when the folder exists, so calling it each time is
// harmless.
void SavePicture(QWidget& widget, const std::string& name)
{
    std::filesystem::create_directories(KORVALO_SCREENSHOT_DIR);
    QCoreApplication::processEvents();
    EXPECT_TRUE(widget.grab().save(QString::fromStdString(std::string(KORVALO_SCREENSHOT_DIR) + "/" + name + ".png")));
}

// Refuses buttons a user could not press. Being an ASSERT inside a void helper, a failure returns
// only from this helper, not from the calling test.
void Click(QPushButton* button)
{
    ASSERT_TRUE(button->isVisible() && button->isEnabled()) << button->text().toStdString();
    button->click();
    QCoreApplication::processEvents();
}

// Gives the command's exit code, or -1 when the shell did not exit normally, for example when
// killed by a signal.
int Shell(const std::string& command)
{
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Quote(const std::string& text) { return "'" + text + "'"; }

// Every entry below root by relative path.
std::set<std::string> Listing(const std::string& root)
{
    std::set<std::string> names;
    for (const auto& entry : testsupport::FolderTree(root))
        names.insert(entry.first);
    return names;
}

// The program of a menu entry's Exec line: "<path>" with the Exec escapes undone.
std::string ExecProgram(const std::string& desktopFile)
{
    std::string text = ReadWholeFile(desktopFile);
    std::size_t start = text.find("\nExec=\"");
    // No quoted Exec line yields an empty path, which the caller's comparison then rejects.
    if (start == std::string::npos)
        return {};
    // Seven is the length of "\nExec=\"", so start lands on the first character of the path.
    start += 7;
    std::size_t end = text.find("\"\n", start);
    return end == std::string::npos ? std::string() : text.substr(start, end - start);
}

// Each test gets a temporary folder holding a fake home, an all-users menu folder, a cache and a
// temporary directory. SetUp points the environment at them and TearDown restores it, so setup and
// the program it starts touch only that folder.
class SetupEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A user file and a foreign menu group are planted so the final comparison can show setup
        // leaves them alone, and so the group page has exactly one existing group.
        home = temp / "home";
        std::filesystem::create_directories(home + "/.local/share/applications/Games");
        std::filesystem::create_directories(temp / "tmp");
        WriteWholeFile(home + "/notes.txt", "the user's own file");
        WriteWholeFile(home + "/.local/share/applications/Games/chess.desktop", "[Desktop Entry]\nType=Application\nName=Chess\nExec=chess\n");
        // Unset variables are saved as nullopt so TearDown can unset them again rather than set
        // them empty.
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_DATA_DIRS", "TMPDIR"}) {
            const char* value = std::getenv(name);
            savedEnvironment[name] = value ? std::optional<std::string>(value) : std::nullopt;
        }
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
        setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
        setenv("TMPDIR", (temp / "tmp").c_str(), 1);
        // The all-users menu folder is one of the test's own.
        common = temp / "system/share/applications";
        std::filesystem::create_directories(common);
        // The test's system folder comes first; the install test expects setup to choose it as the
        // all-users menu folder.
        setenv("XDG_DATA_DIRS", (temp / "system/share:/usr/local/share:/usr/share").c_str(), 1);
        // Caches of the libraries Korvalo loads (fonts) are no part of the comparison.
        setenv("XDG_CACHE_HOME", (temp / "cache").c_str(), 1);
        unsetenv("XDG_DOCUMENTS_DIR");
        // The folder the start context is expected to propose under this home.
        installFolder = home + "/.local/opt/Korvalo";
        // Boxes reported through the reporter are recorded here, so a test can require that none
        // appeared.
        reporter.SetBoxHandler([this](const std::string& text) { boxes.push_back(text); });
    }

    // The next test's temporary folder must not land in this one's, removed by then.
    void TearDown() override
    {
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_DATA_DIRS", "TMPDIR"}) {
            // SetUp saved every one of these names, so the lookup always finds an entry.
            auto saved = savedEnvironment.find(name);
            if (saved->second.has_value())
                setenv(name, saved->second->c_str(), 1);
            else
                unsetenv(name);
        }
    }

    void Stage()
    {
        // Runs the staging CMake script in script mode with the built programs and the source
        // folder, output discarded. Staging counts as done only when it exits 0 and the setup
        // script exists in the staging folder.
        ASSERT_EQ(Shell(std::string("cmake -DKORVALO=") + Quote(KORVALO_PROGRAM) + " -DKORVALO_CLI=" + Quote(KORVALO_CLI_PROGRAM) +
                      " -DKORVALO_SETUP=" + Quote(KORVALO_SETUP_PROGRAM) + " -DSOURCE_DIR=" + Quote(KORVALO_SOURCE_DIR) +
                      " -P " + Quote(std::string(KORVALO_SOURCE_DIR) + "/setup/stage.cmake") + " >/dev/null"),
                  0);
        ASSERT_TRUE(std::filesystem::exists(StagingFolder() + kScriptName));
    }

    // Starts the program of the menu entry, waits until Korvalo has recorded where it runs
    // from, and ends it. Without a network of its own when the system allows it.
    void StartFromMenu(const std::string& desktopFile)
    {
        std::string program = ExecProgram(desktopFile);
        ASSERT_EQ(program, installFolder + "/korvalo");
        std::vector<std::string> argv = {program};
        // unshare -n is tried with a harmless command first; only when that succeeds is the
        // program wrapped in it, otherwise it starts directly.
        if (Shell("unshare -n true 2>/dev/null") == 0)
            argv = {"/usr/bin/unshare", "-n", program};
        std::vector<char*> raw;
        // posix_spawn takes a null-terminated array of mutable pointers; these point into argv,
        // which must outlive the call.
        for (std::string& part : argv)
            raw.push_back(part.data());
        raw.push_back(nullptr);
        pid_t child = 0;
        ASSERT_EQ(::posix_spawn(&child, raw[0], nullptr, nullptr, raw.data(), environ), 0);
        // The start is detected by ExePath appearing under the program key, waited for up to a
        // minute.
        bool started = WaitFor([&] { return registry.GetString(kProgramKey, "ExePath").has_value(); }, 60000);
        ::kill(child, SIGTERM);
        int status = 0;
        for (int i = 0; i < 200 && ::waitpid(child, &status, WNOHANG) == 0; ++i)
            ::usleep(50000);
        if (::waitpid(child, &status, WNOHANG) == 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        // Checked only after the child is reaped, so a failed start leaves no process running.
        ASSERT_TRUE(started) << "Korvalo did not start from " << program;
        EXPECT_EQ(registry.GetString(kProgramKey, "ExePath"), program);
    }

    testsupport::TempFolder temp;
    std::string home;
    std::string installFolder;
    std::string common;
    platform::Registry registry{""};
    CErrorReporter reporter;
    std::vector<std::string> boxes;
    std::map<std::string, std::optional<std::string>> savedEnvironment;
};

}  // namespace

TEST_F(SetupEndToEnd, InstallThroughTheWizardStartAndUninstallLeaveTheHomeAsItWas)
{
    // The installed program runs as its own process, and its ExePath is read back through this
    // store, so this test uses the current user's store.
    registry = platform::Registry::CurrentUser();
    // Every path under the home with its content, compared with the home at the end.
    const auto before = testsupport::FolderTree(home);
    Stage();

    // Install through the wizard: Next on every page, then Finish.
    CSetupContext context = MakeStartContext(registry);
    EXPECT_EQ(context.csInstallFolder, installFolder);
    reporter.SetLogPath(context.ErrorLogPath());
    {
        CWizardFrame frame(CWizardFrame::Mode::Install, context, registry, reporter);
        frame.show();
        ASSERT_TRUE(WaitFor([&] { return frame.isVisible(); }, 5000));
        ASSERT_EQ(frame.CurrentPage(), kPageWelcome);
        EXPECT_EQ(frame.windowTitle(), "Welcome");
        SavePicture(frame, "setup-101-welcome");

        // The exit confirmation, answered with Resume.
        QTimer::singleShot(300, [] {
            QWidget* box = QApplication::activeModalWidget();
            ASSERT_NE(box, nullptr);
            SavePicture(*box, "setup-108-exit-confirmation");
            for (QPushButton* button : box->findChildren<QPushButton*>())
                if (button->text() == "Resume")
                    button->click();
        });
        frame.AskExit();
        EXPECT_FALSE(frame.Ended());

        // The pages Next must reach in order, each saved under its picture name; the step from the
        // start page begins installing.
        const std::vector<std::pair<int, const char*>> pages = {
            {kPageReadMe, "setup-102-read-me"}, {kPageDestination, "setup-103-destination"},
            {kPageGroup, "setup-104-group"}, {kPageStart, "setup-105-start"}, {kPageInstalling, "setup-107-installing"}};
        for (const auto& [page, picture] : pages) {
            Click(frame.NextButton());
            ASSERT_EQ(frame.CurrentPage(), page);
            SavePicture(frame, picture);
            // Only the Games group planted in SetUp exists, so the list must show it alone.
            if (page == kPageGroup) {
                auto* list = frame.Page()->findChild<QListWidget*>();
                ASSERT_NE(list, nullptr);
                ASSERT_EQ(list->count(), 1);
                EXPECT_EQ(list->item(0)->text(), "Games");
            }
        }
        // Installing proceeds while events are processed, for up to two minutes, until the
        // complete page shows.
        ASSERT_TRUE(WaitFor([&] { return frame.CurrentPage() == kPageComplete; }, 120000));
        EXPECT_FALSE(frame.NextButton()->isVisible());
        SavePicture(frame, "setup-106-complete");
        Click(frame.FinishButton());
        ASSERT_TRUE(frame.Ended());
        EXPECT_TRUE(frame.Completed());
    }
    EXPECT_TRUE(boxes.empty()) << boxes.front();
    EXPECT_FALSE(std::filesystem::exists(context.csStagingFolder)) << "the staging folder is emptied at the end";

    const std::string group = home + "/.local/share/applications/Korvalo";
    EXPECT_EQ(context.csCommonPrograms, common);
    // Both entries in both the user's group and the all-users folder must pass
    // desktop-file-validate, which exits 0 only for a valid file.
    for (const std::string& folder : {group, common + "/Korvalo"})
        for (const char* entry : {"/Korvalo.desktop", "/Uninstall Korvalo.desktop"})
            EXPECT_EQ(Shell("desktop-file-validate " + Quote(folder + entry)), 0) << folder << entry;
    EXPECT_EQ(registry.GetString(kUninstallKey, "UninstallString"), installFolder + "/korvalo-setup");
    EXPECT_EQ(ReadWholeFile(installFolder + "/korvalo"), ReadWholeFile(KORVALO_PROGRAM));
    // The uninstall reads this log; once a full uninstall has removed it, a later uninstall fails.
    EXPECT_TRUE(std::filesystem::exists(installFolder + "/setup_log.tmp"));

    StartFromMenu(group + "/Korvalo.desktop");

    // Default uninstall through the wizard: Korvalo's own key stays.
    {
        CSetupContext uninstallContext = MakeStartContext(registry);
        CWizardFrame frame(CWizardFrame::Mode::Uninstall, uninstallContext, registry, reporter, installFolder);
        frame.show();
        ASSERT_TRUE(WaitFor([&] { return frame.isVisible(); }, 5000));
        ASSERT_EQ(frame.CurrentPage(), kPageUninstallMethod);
        // The first radio button, the default uninstall, starts selected.
        EXPECT_TRUE(frame.Page()->findChildren<QRadioButton*>().at(0)->isChecked());
        SavePicture(frame, "setup-110-uninstall-method");
        Click(frame.NextButton());
        ASSERT_EQ(frame.CurrentPage(), kPageUninstallReady);
        SavePicture(frame, "setup-114-uninstall-ready");
        Click(frame.FinishButton());
        ASSERT_EQ(frame.CurrentPage(), kPageUninstalling);
        SavePicture(frame, "setup-115-uninstalling");
        ASSERT_TRUE(WaitFor([&] { return frame.Ended(); }, 120000));
        EXPECT_TRUE(frame.Completed());
        EXPECT_FALSE(frame.FullUninstall());
    }
    EXPECT_TRUE(boxes.empty()) << boxes.front();
    // The default uninstall leaves the program's key, so the ExePath recorded at start remains.
    // The uninstall key, both menu groups and the program file go, while the all-users folder
    // itself stays.
    EXPECT_EQ(registry.GetString(kProgramKey, "ExePath"), installFolder + "/korvalo");
    EXPECT_FALSE(registry.KeyExists(kUninstallKey));
    EXPECT_FALSE(std::filesystem::exists(group));
    EXPECT_FALSE(std::filesystem::exists(common + "/Korvalo"));
    EXPECT_TRUE(std::filesystem::exists(common));
    EXPECT_FALSE(std::filesystem::exists(installFolder + "/korvalo"));

    // Install again without a window; the user saves a file of their own in the folder; a
    // full uninstall from the installed copy removes Korvalo's key and keeps that file.
    Stage();
    // Runs as a separate process; the result is judged by its exit code alone.
    ASSERT_EQ(Shell(Quote(KORVALO_SETUP_PROGRAM) + " --unattended install"), kExitCompleted);
    ASSERT_TRUE(std::filesystem::exists(installFolder + "/korvalo-setup"));
    WriteWholeFile(installFolder + "/my-notes.txt", "keep me");
    ASSERT_EQ(Shell(Quote(installFolder + "/korvalo-setup") + " --unattended uninstall --full 2>/dev/null"), kExitCompleted);
    EXPECT_FALSE(registry.KeyExists(kProgramKey));
    EXPECT_FALSE(registry.KeyExists(kUninstallKey));
    EXPECT_EQ(ReadWholeFile(installFolder + "/my-notes.txt"), "keep me");
    EXPECT_EQ(Listing(common), std::set<std::string>{});

    // A second uninstall finds no log: it reports, fails and removes nothing.
    const auto beforeSecond = Listing(home);
    // The listing before and after must match, so the failed run removes nothing.
    EXPECT_EQ(Shell(Quote(KORVALO_SETUP_PROGRAM) + " --unattended uninstall 2>/dev/null"), kExitFailed);
    EXPECT_EQ(Listing(home), beforeSecond);

    // The home holds everything it held before, unchanged; what is new is the user's file
    // with the folders around it, what Korvalo itself keeps beside the program, and the
    // settings store.
    const auto after = testsupport::FolderTree(home);
    // Every path present before must still exist with identical content.
    for (const auto& [path, content] : before) {
        auto found = after.find(path);
        ASSERT_NE(found, after.end()) << path;
        EXPECT_EQ(found->second, content) << path;
    }
    const std::set<std::string> userFile = {".local/opt", ".local/opt/Korvalo", ".local/opt/Korvalo/my-notes.txt"};
    // Any new path must be the user's file or its folders, something under Data or TEMP in the
    // install folder, the host cache file, or the settings under .config.
    for (const auto& [path, content] : after) {
        if (before.count(path) || userFile.count(path))
            continue;
        // Beside its data, Korvalo writes its peer host cache there at its first start.
        bool korvalosOwn = path.rfind(".local/opt/Korvalo/Data", 0) == 0 || path.rfind(".local/opt/Korvalo/TEMP", 0) == 0 ||
                           path == ".local/opt/Korvalo/GnuCache.net";
        bool settings = path == ".config" || path.rfind(".config/Korvalo", 0) == 0;
        EXPECT_TRUE(korvalosOwn || settings) << "left behind: " << path;
    }
}

TEST_F(SetupEndToEnd, SmallModeShowsOnlyInstallingAndCompleteAndKeepsNoLog)
{
    // A store in the test's own folder, so this test leaves the current user's store untouched.
    registry = platform::Registry(temp / "registry");
    CSetupContext context = MakeStartContext(registry);
    std::filesystem::create_directories(context.csStagingFolder);
    // The INST_DIALOG tag sets small mode; StagedFile gives the staged names of entries 1 and 2.
    WriteWholeFile(context.csStagingFolder + kScriptName,
                   "<INST_DIALOG=\"sup_small\"><LNK1=NULL<P1=\"a.txt\"><SETUP><LNK2=NULL<P2=\"b.txt\"><REGISTRY></REGISTRY>");
    WriteWholeFile(StagedFile(context.csStagingFolder, 1), "a");
    WriteWholeFile(StagedFile(context.csStagingFolder, 2), "b");
    reporter.SetLogPath(context.ErrorLogPath());

    std::vector<int> shown;
    CWizardFrame frame(CWizardFrame::Mode::Install, context, registry, reporter);
    // Every page shown is recorded so the test can require that only installing and complete
    // appeared.
    QObject::connect(&frame, &CWizardFrame::pageShown, [&](int page) { shown.push_back(page); });
    frame.show();
    ASSERT_TRUE(WaitFor([&] { return frame.CurrentPage() == kPageComplete; }, 60000));
    EXPECT_EQ(shown, (std::vector<int>{kPageInstalling, kPageComplete}));
    Click(frame.FinishButton());
    EXPECT_TRUE(frame.Completed());
    EXPECT_EQ(ReadWholeFile(installFolder + "/b.txt"), "b");
    // Small mode keeps no setup log, and the staging folder is removed at the end.
    EXPECT_FALSE(std::filesystem::exists(installFolder + "/setup_log.tmp"));
    EXPECT_FALSE(std::filesystem::exists(context.csStagingFolder));
}

TEST_F(SetupEndToEnd, ExitSetupEndsTheRunIncompleteAndInstallsNothing)
{
    registry = platform::Registry(temp / "registry");
    CSetupContext context = MakeStartContext(registry);
    std::filesystem::create_directories(context.csStagingFolder);
    WriteWholeFile(context.csStagingFolder + kScriptName, "<LNK1=NULL<P1=\"a.txt\"><SETUP><REGISTRY></REGISTRY>");
    WriteWholeFile(StagedFile(context.csStagingFolder, 1), "a");

    CWizardFrame frame(CWizardFrame::Mode::Install, context, registry, reporter);
    frame.show();
    Click(frame.NextButton());
    ASSERT_EQ(frame.CurrentPage(), kPageReadMe);
    // Cancel opens a modal confirmation; the timer presses Exit Setup in it before the click
    // returns.
    QTimer::singleShot(100, [] {
        QWidget* box = QApplication::activeModalWidget();
        ASSERT_NE(box, nullptr);
        for (QPushButton* button : box->findChildren<QPushButton*>())
            if (button->text() == "Exit Setup")
                button->click();
    });
    Click(frame.CancelButton());
    EXPECT_TRUE(frame.Ended());
    EXPECT_TRUE(frame.Cancelled());
    EXPECT_FALSE(frame.Completed());
    // Ending on the read-me page installs nothing, yet the staged script is still removed.
    EXPECT_FALSE(std::filesystem::exists(installFolder));
    EXPECT_FALSE(std::filesystem::exists(context.csStagingFolder + kScriptName));
}

int main(int argc, char** argv)
{
    // InitGoogleTest runs first and strips its own flags from argv. The QApplication then exists
    // before any widget is built and lives through RUN_ALL_TESTS.
    testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
