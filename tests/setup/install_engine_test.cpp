/*
 * Runs the setup engine end to end. A script and numbered payload files are staged. CInstaller
 * copies them into an installation folder, makes desktop entries and registry values, and writes a
 * setup log. CUninstaller later removes what that log lists. The SetupEngine fixture puts every
 * folder and the registry store inside one temporary folder, so listings before and after can be
 * compared. Success is read from Completed, because most runs return 0 even when an entry was
 * refused. Other tests cover escaping paths, a tampered log, small mode, missing or broken
 * scripts, defaults, groups, unattended command lines and staging-folder checks.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "platform/registry.h"
#include "setup/error_reporter.h"
#include "setup/installer.h"
#include "setup/setup_paths.h"
#include "setup/unattended.h"
#include "setup/uninstaller.h"
#include "support/temp_folder.h"

using namespace setup;
using testsupport::FolderTree;
using testsupport::ReadWholeFile;
using testsupport::TempFolder;
using testsupport::WriteWholeFile;

namespace {

const char* const kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Korvalo";

// The entries below root, by relative path.
std::set<std::string> Listing(const std::string& root)
{
    // FolderTree maps each relative path to its contents, with "<dir>" for folders; only the paths
    // are kept here.
    std::set<std::string> names;
    for (const auto& entry : FolderTree(root))
        names.insert(entry.first);
    return names;
}

bool Exists(const std::string& path)
{
    struct stat info {};
    // lstat does not follow a symbolic link, so a link counts as existing even when its target is
    // gone.
    return ::lstat(path.c_str(), &info) == 0;
}

// A staging folder, an installation folder, a programs folder and a registry store, all in
// one temporary folder.
class SetupEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The installation folder is left for the installer to make, so its log records home/,
        // home/opt/ and the folder itself.
        std::filesystem::create_directories(temp / "staging");
        std::filesystem::create_directories(temp / "share/applications");
        // Stage appends kScriptName directly to this path, so the trailing slash is needed.
        context.csStagingFolder = temp / "staging/";
        context.csInstallFolder = temp / "home/opt/Korvalo";
        context.csUserPrograms = temp / "share/applications";
        // The error log path comes from the context, so ErrorLog reads back what this reporter
        // wrote.
        reporter.SetLogPath(context.ErrorLogPath());
    }

    void Stage(const std::string& script, const std::vector<std::string>& payloads)
    {
        // Payload i of the vector becomes staged file i+1, matching the script's entry numbers
        // LNK1/P1, LNK2/P2 and so on.
        WriteWholeFile(context.csStagingFolder + kScriptName, script);
        for (std::size_t i = 0; i < payloads.size(); ++i)
            WriteWholeFile(StagedFile(context.csStagingFolder, static_cast<int>(i) + 1), payloads[i]);
    }

    void StageKorvalo()
    {
        // Entry 1 is a program with a shortcut and the <RUN> mark, entry 2 has no shortcut, and
        // entry 3 is the uninstaller shortcut marked <SETUP>. Entry 4's backslash path must become
        // a subfolder. The registry section writes three values under the uninstall key, then a
        // <DEL line naming the same key. Payload 1 is a large random file.
        Stage("<LNK1=PROG,N=\"Korvalo\"<P1=\"korvalo\"><RUN>\r\n"
              "<LNK2=NULL<P2=\"readme.txt\">\r\n"
              "<LNK3=PROG,N=\"Uninstall Korvalo\"<P3=\"korvalo-setup\"><SETUP>\r\n"
              "<LNK4=NULL<P4=\"help\\index.html\">\r\n"
              "<REGISTRY>\r\n"
              "<R1=\"HKCU\\" + std::string(kUninstallKey) + "\">\r\n"
              "<VAL1=\"Korvalo\"><TYPE=\"REG_SZ\"><NAME=\"DisplayName\"></VAL1>\r\n"
              "<VAL2=\"korvalo-setup\"><TYPE=\"REG_SZ\"><NAME=\"UninstallString\"></VAL2>\r\n"
              "<VAL3=\"1\"><TYPE=\"REG_DWORD\"><NAME=\"NoModify\"></VAL3>\r\n"
              "</R1><DEL<R1=\"HKCU\\" + std::string(kUninstallKey) + "\">\r\n"
              "</REGISTRY>\r\n",
              {testsupport::RandomBytes(120000, 1), "read me\n", "setup bytes", "<html></html>"});
    }

    int Install()
    {
        CInstaller installer(context, registry, reporter);
        // Completed is read separately because a run can return 0 yet leave entries undone.
        int result = installer.Run(progress);
        installCompleted = installer.Completed();
        return result;
    }

    int Uninstall(bool full)
    {
        CUninstaller uninstaller(context, registry, reporter);
        // With full set, the program's own key and its settings store go too, as the tests below
        // check.
        int result = uninstaller.Run(context.csInstallFolder, full, progress);
        uninstallCompleted = uninstaller.Completed();
        return result;
    }

    std::string ErrorLog() const { return ReadWholeFile(context.ErrorLogPath()); }

    TempFolder temp;
    CSetupContext context;
    CErrorReporter reporter;
    platform::Registry registry{temp / "registry"};
    IProgressSink progress;
    bool installCompleted = false;
    bool uninstallCompleted = false;
};

}  // namespace

TEST_F(SetupEngine, InstallsLogsAndUninstallsByTheLog)
{
    StageKorvalo();
    // Taken before installing so the listing after uninstall can be compared to it.
    auto homeBefore = Listing(temp.Path());
    ASSERT_EQ(Install(), 0);
    EXPECT_TRUE(installCompleted) << ErrorLog();

    const std::string& dir = context.csInstallFolder;
    const std::string group = temp / "share/applications/Korvalo";
    EXPECT_EQ(ReadWholeFile(dir + "/help/index.html"), "<html></html>");
    EXPECT_EQ(context.csRunTarget, dir + "/korvalo");
    EXPECT_EQ(context.csSetupFolder, dir);
    // The desktop entry quotes the absolute program path in Exec.
    EXPECT_NE(ReadWholeFile(group + "/Korvalo.desktop").find("Exec=\"" + dir + "/korvalo\""), std::string::npos);
    EXPECT_TRUE(Exists(group + "/Uninstall Korvalo.desktop"));
    // Entries of type NULL get no desktop entry.
    EXPECT_FALSE(Exists(group + "/readme.desktop"));

    // Folders top down as they were made, files in entry order, the registry section, the
    // program group, then the menu entries.
    const std::string log = ReadWholeFile(dir + "/setup_log.tmp");
    // Folders come first, top down with a trailing slash, then files in script order, and every
    // line ends in CRLF.
    const std::string expectedStart = temp.Path() + "/home/\r\n" + temp.Path() + "/home/opt/\r\n" + dir + "/\r\n" +
                                      dir + "/korvalo\r\n" + dir + "/readme.txt\r\n" + dir + "/korvalo-setup\r\n" + dir +
                                      "/help/\r\n" + dir + "/help/index.html\r\n<REGISTRY>\r\n";
    EXPECT_EQ(log.substr(0, expectedStart.size()), expectedStart);
    // After the registry section come the group folder, a <GROUP=...> record of the same path, and
    // each desktop entry in order.
    const std::string expectedEnd = "</REGISTRY>\r\n" + group + "/\r\n<GROUP=\"" + group + "/\">\r\n" + group +
                                    "/Korvalo.desktop\r\n" + group + "/Uninstall Korvalo.desktop\r\n";
    ASSERT_GE(log.size(), expectedEnd.size());
    EXPECT_EQ(log.substr(log.size() - expectedEnd.size()), expectedEnd);

    EXPECT_EQ(registry.GetString(kUninstallKey, "UninstallString"), dir + "/korvalo-setup");
    EXPECT_EQ(registry.GetString(kUninstallKey, "DisplayName"), "Korvalo");
    EXPECT_EQ(registry.GetDword(kUninstallKey, "NoModify"), 1U);

    // Korvalo keeps its own key; a default uninstall leaves it.
    registry.SetString(kProgramKey, "ExePath", dir + "/korvalo");
    ASSERT_EQ(Uninstall(false), 0);
    EXPECT_TRUE(uninstallCompleted) << ErrorLog();
    // The logged registry section removes the uninstall key.
    EXPECT_FALSE(registry.KeyExists(kUninstallKey));
    EXPECT_EQ(registry.GetString(kProgramKey, "ExePath"), dir + "/korvalo");
    registry.DeleteKey(kProgramKey);
    auto homeAfter = Listing(temp.Path());
    // The store files and the staged copies of the log and error log may remain; everything else
    // the install made must be gone.
    for (const char* name : {"registry", "registry.lock", "staging/setup_log.tmp", "staging/setup_error.log"})
        homeAfter.erase(name);
    EXPECT_EQ(homeAfter, homeBefore);

    // The log is consumed: a second run reports and removes nothing.
    int failures = reporter.Failures();
    // The install folder, and setup_log.tmp with it, is gone, so this run returns -1 and reports
    // one more failure.
    EXPECT_EQ(Uninstall(false), -1);
    EXPECT_FALSE(uninstallCompleted);
    EXPECT_EQ(reporter.Failures(), failures + 1);
    EXPECT_NE(ErrorLog().find("Could not to open setup-log file in dialog's MyThreadDelete. setup_log.tmp Error ID=2"),
              std::string::npos);
}

TEST_F(SetupEngine, UserFilesSurviveAndFullUninstallRemovesTheProgramKey)
{
    // The user installs into a folder that already holds their files.
    std::filesystem::create_directories(temp / "home");
    WriteWholeFile(temp / "home/mine.txt", "mine");
    // The install folder already exists and already holds a user file.
    context.csInstallFolder = temp / "home";
    StageKorvalo();
    ASSERT_EQ(Install(), 0);
    WriteWholeFile(context.csInstallFolder + "/help/notes.txt", "saved later");
    registry.SetString(kProgramKey, "ExePath", context.csInstallFolder + "/korvalo");
    // A subkey below the program key checks that a full uninstall removes the key together with
    // what lies under it.
    registry.SetString(std::string(kProgramKey) + "\\Last Update", "Data", "x");

    ASSERT_EQ(Uninstall(true), 0);
    EXPECT_TRUE(uninstallCompleted) << ErrorLog();
    EXPECT_FALSE(registry.KeyExists(kProgramKey));
    auto left = FolderTree(temp / "home");
    // Only what the installer made goes. help stays because of notes.txt, and home stays because
    // of mine.txt and help, and each is reported as kept.
    EXPECT_EQ(left, (std::map<std::string, std::string>{
                        {"mine.txt", "mine"}, {"help", "<dir>"}, {"help/notes.txt", "saved later"}}));
    EXPECT_FALSE(Exists(temp / "share/applications/Korvalo"));
    EXPECT_NE(ErrorLog().find("Folder kept: it holds files that the installation did not make. " + temp / "home/help/"),
              std::string::npos);
    EXPECT_NE(ErrorLog().find("Folder kept: it holds files that the installation did not make. " + temp / "home/"),
              std::string::npos);
}

TEST_F(SetupEngine, ScriptPathsOutsideTheFolderAreRefused)
{
    WriteWholeFile(temp / "victim.txt", "keep");
    Stage("<LNK1=NULL<P1=\"ok.txt\"><SETUP>"
          "<LNK2=NULL<P2=\"..\\..\\..\\victim.txt\">"
          "<LNK3=NULL<P3=\"" + temp.Path() + "/abs.txt\">"
          "<LNK4=PROG,N=\"../../escape\"<P4=\"x\">"
          "<REGISTRY></REGISTRY>",
          {"ok", "evil", "evil", "x"});
    // The group name is refused too, so no group folder is made and the programs folder stays
    // empty.
    context.csGroupName = "../../escaped";
    // Refusals do not stop the run: it returns 0 and still installs entry 1, but Completed is
    // false.
    ASSERT_EQ(Install(), 0);
    EXPECT_FALSE(installCompleted);
    EXPECT_EQ(ReadWholeFile(temp / "victim.txt"), "keep");
    EXPECT_FALSE(Exists(temp / "abs.txt"));
    EXPECT_FALSE(Exists(temp / "escape.desktop"));
    EXPECT_EQ(ReadWholeFile(context.csInstallFolder + "/ok.txt"), "ok");
    EXPECT_NE(ErrorLog().find("Refused the script path of entry 2"), std::string::npos);
    EXPECT_NE(ErrorLog().find("Refused the script path of entry 3"), std::string::npos);
    EXPECT_NE(ErrorLog().find("Refused the shortcut name of entry 4"), std::string::npos);
    EXPECT_NE(ErrorLog().find("Refused the program group name. ../../escaped"), std::string::npos);
    EXPECT_FALSE(Exists(temp / "escaped"));
    EXPECT_EQ(Listing(temp / "share/applications"), std::set<std::string>{});
}

TEST_F(SetupEngine, LogLinesOutsideTheLoggedFoldersAreRefused)
{
    StageKorvalo();
    ASSERT_EQ(Install(), 0);
    WriteWholeFile(temp / "victim.txt", "keep");
    std::filesystem::create_directories(temp / "emptyfolder");
    // A folder of the user's that happens to sit below one named "applications".
    std::filesystem::create_directories(temp / "Documents/applications/X");
    WriteWholeFile(temp / "Documents/applications/X/notes.txt", "mine");
    const std::string logPath = context.csInstallFolder + "/setup_log.tmp";
    // Lines are appended to a real log: an outside file, a path that climbs out through the
    // install folder, an outside empty folder, a relative path, and a user folder with a notes
    // file.
    WriteWholeFile(logPath, ReadWholeFile(logPath) + temp / "victim.txt\r\n" + context.csInstallFolder +
                                "/../../victim.txt\r\n" + temp / "emptyfolder/\r\n" + "relative.txt\r\n" +
                                temp / "Documents/applications/X/\r\n" + temp / "Documents/applications/X/notes.txt\r\n");
    // Each refused line is reported while the rest of the log is still carried out, so the install
    // folder and the recorded group go but Completed is false.
    ASSERT_EQ(Uninstall(false), 0);
    EXPECT_FALSE(uninstallCompleted);
    EXPECT_EQ(ReadWholeFile(temp / "victim.txt"), "keep");
    EXPECT_EQ(ReadWholeFile(temp / "Documents/applications/X/notes.txt"), "mine");
    // The outside folder is refused even though it is empty.
    EXPECT_TRUE(Exists(temp / "emptyfolder"));
    EXPECT_FALSE(Exists(context.csInstallFolder));
    EXPECT_FALSE(Exists(temp / "share/applications/Korvalo")) << "the recorded program group goes";
    EXPECT_NE(ErrorLog().find("Refused to remove a file outside the installation folders. " + temp / "victim.txt"),
              std::string::npos);
    EXPECT_NE(ErrorLog().find("Refused to remove a folder outside the installation folders. " + temp / "emptyfolder/"),
              std::string::npos);
}

TEST_F(SetupEngine, SmallModeWritesNoLogAndMissingPayloadIsReported)
{
    // SUP_SMALL in INST_DIALOG turns on small mode; only one payload is staged, so entry 2 has
    // nothing to copy.
    Stage("<INST_DIALOG=\"SUP_SMALL\"><LNK1=NULL<P1=\"a.txt\"><SETUP><LNK2=NULL<P2=\"b.txt\"><REGISTRY></REGISTRY>",
          {"a"});
    ASSERT_EQ(Install(), 0);
    EXPECT_TRUE(context.bSmallMode);
    EXPECT_FALSE(installCompleted);   // entry 2 has no payload
    EXPECT_EQ(ReadWholeFile(context.csInstallFolder + "/a.txt"), "a");
    EXPECT_FALSE(Exists(context.csInstallFolder + "/b.txt"));
    // Small mode writes no log into the install folder and leaves the staged log without content.
    EXPECT_FALSE(Exists(context.csInstallFolder + "/setup_log.tmp"));
    EXPECT_EQ(ReadWholeFile(context.StagedLogPath()), "");
}

TEST_F(SetupEngine, WithoutAScriptNothingIsInstalledAndAnEarlierLogStays)
{
    std::filesystem::create_directories(context.csInstallFolder);
    WriteWholeFile(context.csInstallFolder + "/setup_log.tmp", "earlier\r\n");
    // With no script staged, the run still returns 0, reports the missing script file, and leaves
    // the earlier log untouched.
    ASSERT_EQ(Install(), 0);
    EXPECT_FALSE(installCompleted);
    EXPECT_EQ(ReadWholeFile(context.csInstallFolder + "/setup_log.tmp"), "earlier\r\n");
    EXPECT_NE(ErrorLog().find("Could not create file in dialog's GetViewFile. " + context.csStagingFolder + "KVFiles0.tmp Error ID=2"),
              std::string::npos);
}

TEST_F(SetupEngine, ScriptErrorStopsTheRegistryButNotTheFiles)
{
    // The registry part is reported as a script error. The files before it are still installed,
    // but key B is never written.
    Stage("<LNK1=NULL<P1=\"a.txt\"><SETUP><REGISTRY><R1=\"HKCU\\A\"><VAL1=\"x\"><TYPE=\"REG_SZ\"><NAME=\"n\"></VAL1>"
          "<R2=\"HKCU\\B\"></R2></REGISTRY>",
          {"a"});
    ASSERT_EQ(Install(), 0);
    EXPECT_FALSE(installCompleted);
    EXPECT_TRUE(Exists(context.csInstallFolder + "/a.txt"));
    EXPECT_FALSE(registry.KeyExists("B"));
    EXPECT_NE(ErrorLog().find("Error in Script File"), std::string::npos);
}

TEST(SetupPaths, DefaultFolderGroupsAndCommandLine)
{
    TempFolder temp;
    platform::Registry registry(temp / "registry");
    const char* oldHome = std::getenv("HOME");
    std::string savedHome = oldHome ? oldHome : "";
    // With HOME fixed and no stored ExePath, the default folder lies below $HOME/.local/opt.
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(DefaultInstallFolder(registry), "/home/someone/.local/opt/Korvalo");
    // A stored ExePath takes precedence, and its folder becomes the default.
    registry.SetString(kProgramKey, "ExePath", "/srv/apps/Korvalo/korvalo");
    EXPECT_EQ(DefaultInstallFolder(registry), "/srv/apps/Korvalo");
    setenv("HOME", savedHome.c_str(), 1);

    for (const char* folder : {"user/Games", "user/Office", "common/Games", "common/Tools"})
        std::filesystem::create_directories(temp / folder);
    WriteWholeFile(temp / "user/plain.desktop", "");
    // Group names are the folder names under both roots, merged with Games listed once. Files such
    // as plain.desktop are skipped, and an empty common root adds nothing.
    EXPECT_EQ(ProgramGroups(temp / "user", temp / "common"), (std::vector<std::string>{"Games", "Office", "Tools"}));
    EXPECT_EQ(ProgramGroups(temp / "user", ""), (std::vector<std::string>{"Games", "Office"}));

    // Installing into a folder of other files deserves a warning; an empty folder, one with
    // an earlier Korvalo, or a folder still to be made does not.
    std::filesystem::create_directories(temp / "empty");
    std::filesystem::create_directories(temp / "earlier");
    WriteWholeFile(temp / "earlier/korvalo", "");
    WriteWholeFile(temp / "earlier/notes.txt", "");
    // user holds folders and a file the installer did not make. earlier holds a korvalo file,
    // which marks an earlier installation, so its notes.txt brings no warning.
    EXPECT_TRUE(HoldsForeignFiles(temp / "user"));
    EXPECT_FALSE(HoldsForeignFiles(temp / "empty"));
    EXPECT_FALSE(HoldsForeignFiles(temp / "earlier"));
    EXPECT_FALSE(HoldsForeignFiles(temp / "not-there"));

    struct Case {
        std::vector<std::string> arguments;
        bool ok;
        bool install;
        bool full;
        bool run;
    };
    // install accepts --run but not --full, uninstall accepts --full but not --run, and a missing
    // or unknown verb fails.
    const Case cases[] = {
        {{"--unattended", "install"}, true, true, false, false},
        {{"--unattended", "install", "--run"}, true, true, false, true},
        {{"--unattended", "uninstall"}, true, false, false, false},
        {{"--unattended", "uninstall", "--full"}, true, false, true, false},
        {{"--unattended", "install", "--full"}, false, false, false, false},
        {{"--unattended", "uninstall", "--run"}, false, false, false, false},
        {{"--unattended"}, false, false, false, false},
        {{"--unattended", "remove"}, false, false, false, false},
    };
    for (const Case& c : cases) {
        UnattendedOptions options;
        std::string error;
        ASSERT_EQ(ParseUnattended(c.arguments, options, error), c.ok) << c.arguments.size();
        if (!c.ok) {
            // Every rejected command line must come with an error text.
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(options.bInstall, c.install);
        EXPECT_EQ(options.bFullUninstall, c.full);
        EXPECT_EQ(options.bRun, c.run);
    }
    // Without --unattended the command line is not unattended, even when it has a verb.
    EXPECT_FALSE(IsUnattended({"install"}));
    EXPECT_FALSE(IsUnattended({}));
}

TEST_F(SetupEngine, ALogWithoutGroupRecordsTakesOnlyFoldersOfTheProgramsFolders)
{
    StageKorvalo();
    ASSERT_EQ(Install(), 0);
    std::filesystem::create_directories(temp / "Documents/applications/X");
    WriteWholeFile(temp / "Documents/applications/X/notes.txt", "mine");
    // The log as earlier versions wrote it: no group record.
    const std::string logPath = context.csInstallFolder + "/setup_log.tmp";
    std::string log = ReadWholeFile(logPath);
    const std::size_t group = log.find("<GROUP=");
    ASSERT_NE(group, std::string::npos);
    // Erases from <GROUP= through the CRLF that ends its line; the +2 covers the CRLF.
    log.erase(group, log.find("\r\n", group) + 2 - group);
    WriteWholeFile(logPath, log + temp / "Documents/applications/X/\r\n" + temp / "Documents/applications/X/notes.txt\r\n");
    // With no group record, only folders of the programs folder are accepted. The installed
    // Korvalo group still goes, while the Documents lines are refused.
    ASSERT_EQ(Uninstall(false), 0);
    EXPECT_EQ(ReadWholeFile(temp / "Documents/applications/X/notes.txt"), "mine");
    EXPECT_FALSE(Exists(temp / "share/applications/Korvalo"));
    EXPECT_NE(ErrorLog().find("Refused to remove a file outside the installation folders. " +
                              temp / "Documents/applications/X/notes.txt"),
              std::string::npos);
}

TEST_F(SetupEngine, AFullUninstallTakesTheEmptySettingsStoreAndItsFolder)
{
    // Two rounds on one fixture, each installing, recording ExePath and fully uninstalling, so the
    // second starts from an install folder the first round removed.
    for (bool otherSettings : {false, true}) {
        SCOPED_TRACE(otherSettings ? "other settings beside the store" : "the store alone");
        const std::string settings = temp / (otherSettings ? "config2/Korvalo" : "config/Korvalo");
        // A store in its own settings folder, separate from the fixture's store.
        platform::Registry store(settings + "/registry");
        StageKorvalo();
        CInstaller installer(context, store, reporter);
        ASSERT_EQ(installer.Run(progress), 0);
        store.SetString(kProgramKey, "ExePath", context.csInstallFolder + "/korvalo");
        if (otherSettings)
            WriteWholeFile(settings + "/Korvalo.conf", "[Window]\n");
        CUninstaller uninstaller(context, store, reporter);
        ASSERT_EQ(uninstaller.Run(context.csInstallFolder, true, progress), 0);
        EXPECT_TRUE(uninstaller.Completed()) << ErrorLog();
        EXPECT_FALSE(Exists(settings + "/registry"));
        EXPECT_FALSE(Exists(settings + "/registry.lock"));
        // The settings folder goes with the store only when nothing else is left in it;
        // Korvalo.conf keeps it.
        EXPECT_EQ(Exists(settings), otherSettings);
    }
}

TEST(StagingFolder, UsedOnlyWhenItIsTheUsersOwnFolderThatNobodyElseMayWrite)
{
    TempFolder temp;
    std::filesystem::create_directories(temp / "elsewhere");
    WriteWholeFile(temp / "elsewhere/victim.txt", "keep");
    WriteWholeFile(temp / "a-file", "x");
    std::filesystem::create_directories(temp / "open");
    ::chmod((temp / "open").c_str(), 0777);
    std::filesystem::create_directories(temp / "foreign");
    // chown must succeed exactly when running as root; otherwise the foreign case is skipped
    // below.
    ASSERT_EQ(::chown((temp / "foreign").c_str(), 65534, 65534) == 0, ::geteuid() == 0);
    std::filesystem::create_symlink(temp / "elsewhere", temp / "link");
    std::filesystem::create_directories(temp / "mine");
    ::chmod((temp / "mine").c_str(), 0755);
    // create says whether a missing folder may be made; reason is the text expected after the
    // fixed prefix of the refusal.
    struct Case {
        const char* name;
        bool create;
        bool usable;
        const char* reason;
    } cases[] = {
        {"missing", true, true, ""},
        {"absent", false, false, "No such file or directory"},
        {"mine", false, true, ""},
        {"open", true, false, "others may write into it"},
        {"foreign", true, false, "it belongs to another user (uid 65534)"},
        {"link", true, false, "it is a symbolic link"},
        {"a-file", true, false, "it is not a folder"},
    };
    for (const Case& c : cases) {
        if (std::string(c.name) == "foreign" && ::geteuid() != 0)
            continue;   // only root can give a folder away
        SCOPED_TRACE(std::string(c.name) + (c.create ? " (create)" : ""));
        const std::string folder = temp / c.name;
        std::string why;
        // The folder is passed with a trailing slash, but the refusal names it without one.
        EXPECT_EQ(PrepareStagingFolder(folder + "/", c.create, why), c.usable) << why;
        if (c.usable)
            continue;
        EXPECT_EQ(why, "The staging folder " + folder + " is not used: " + c.reason);
    }
    struct stat info {};
    ASSERT_EQ(::lstat((temp / "missing").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << "made for this user alone";
    // The link to elsewhere was refused, not followed, so the file behind it is unchanged.
    EXPECT_EQ(ReadWholeFile(temp / "elsewhere/victim.txt"), "keep");
}

TEST_F(SetupEngine, LinksInTheStagingFolderAreNeverFollowed)
{
    WriteWholeFile(temp / "victim.txt", "keep");
    // Both the staged log and the error log are planted as links to victim.txt before anything is
    // written.
    std::filesystem::create_symlink(temp / "victim.txt", context.StagedLogPath());
    std::filesystem::create_symlink(temp / "victim.txt", context.ErrorLogPath());
    StageKorvalo();
    ASSERT_EQ(Install(), 0);
    // Forces a write to the error log after installing.
    reporter.ReportError("A failure after the links were planted", "", true, false);
    EXPECT_EQ(ReadWholeFile(temp / "victim.txt"), "keep");
    // The staged log is now a regular file, so the link was replaced rather than written through.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(context.StagedLogPath())));
    EXPECT_NE(ReadWholeFile(context.csInstallFolder + "/setup_log.tmp").find("/korvalo\r\n"), std::string::npos);
}

TEST(StagingFolder, AnUnattendedRunRefusesAFolderOthersMayWriteAndInstallsNothing)
{
    TempFolder temp;
    std::filesystem::create_directories(temp / "staging");
    ::chmod((temp / "staging").c_str(), 0777);
    // A planted script and payloads in a folder that anyone may write into.
    WriteWholeFile(temp / "staging/KVFiles0.tmp", "<LNK1=NULL<P1=\"planted\"><RUN>\r\n<LNK2=NULL<P2=\"readme.txt\">\r\n");
    WriteWholeFile(temp / "staging/KVFiles1.tmp", "#!/bin/sh\n");
    WriteWholeFile(temp / "staging/KVFiles2.tmp", "read me");
    CSetupContext context;
    context.csStagingFolder = temp / "staging/";
    context.csInstallFolder = temp / "opt/Korvalo";
    context.csUserPrograms = temp / "share/applications";
    platform::Registry registry(temp / "registry");
    UnattendedOptions options;
    options.bInstall = true;
    options.bRun = true;
    testing::internal::CaptureStderr();
    // RunUnattended refuses the staging folder, returns kExitFailed and says why on stderr.
    EXPECT_EQ(RunUnattended(options, context, registry), kExitFailed);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("The staging folder " + temp / "staging" + " is not used: others may write into it"), std::string::npos)
        << said;
    // Nothing from the planted script reaches the install folder.
    EXPECT_FALSE(Exists(temp / "opt/Korvalo/planted"));
}
