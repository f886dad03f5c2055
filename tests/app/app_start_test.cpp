/*
 * Tests starting and ending CVexoApp against a temporary program folder and registry file: where
 * its working, data, log, update and temp folders resolve, which tables its database gets, which
 * registry values it writes or keeps, how a database that cannot be opened is reported, and where
 * an installed program keeps its data. The single-instance test runs the app_instance_child
 * program in separate processes joined by pipes, holding the first one after its "ready" line
 * until the test closes its input. Update timing is checked directly through IsUpdateDueAt.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "app/app_host.h"
#include "app/main_frame.h"
#include "app/update_key.h"
#include "app/vexo_app.h"
#include "platform/system.h"
#include "platform/window_table.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;
using platform::Registry;

namespace {

// Keeps the fatal text instead of showing it, so a test can compare it with the expected message
// after InitInstance fails.
class RecordingHost : public CAppHost {
public:
    void FatalError(const std::string& text) override { fatal = text; }
    std::string fatal;
};

// Gives the user tables in name order, leaving out SQLite's own sqlite_ tables; the database is
// opened read-only so the check never creates it, and an open that fails gives an empty list,
// which no expectation matches.
std::vector<std::string> TableNames(const std::string& databasePath)
{
    sqlite3* db = nullptr;
    std::vector<std::string> names;
    if (sqlite3_open_v2(databasePath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        // If preparing fails, statement stays null, the loop does not run, and sqlite3_finalize on
        // null does nothing.
        sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name",
                           -1, &statement, nullptr);
        while (statement && sqlite3_step(statement) == SQLITE_ROW)
            names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        sqlite3_finalize(statement);
    }
    // Closed even after a failed open, since sqlite3_open_v2 can still hand back a handle that
    // must be released.
    sqlite3_close(db);
    return names;
}

// Gives -1 when the database cannot be opened or the Transfers table cannot be counted, so that
// case never passes for a real count.
long CountRows(const std::string& databasePath)
{
    sqlite3* db = nullptr;
    long rows = -1;
    if (sqlite3_open_v2(databasePath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM Transfers", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            rows = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return rows;
}

class AppStart : public testing::Test {
protected:
    // The program path lies in a "program" subfolder of the temp folder, so everything created
    // beside the program stays inside it. The current folder is saved because InitInstance moves
    // into the program folder.
    void SetUp() override
    {
        platform::SetUiThread();
        platform::ResetQuit();
        programFolder = folder / "program";
        fs::create_directories(programFolder);
        programPath = programFolder + "/korvalo";
        registryPath = folder / "registry";
        originalFolder = fs::current_path().string();
    }
    // Restores the current folder before the temp folder is removed, so later tests do not run
    // inside a deleted folder.
    void TearDown() override
    {
        fs::current_path(originalFolder);
        platform::ResetQuit();
    }

    testsupport::TempFolder folder;
    std::string programFolder, programPath, registryPath, originalFolder;
};

}  // namespace

TEST_F(AppStart, FirstStartMakesTheFoldersDatabaseAndRegistryValuesBelowTheProgramFolder)
{
    // Started from another folder: everything still lands beside the program.
    fs::current_path(folder.Path());
    // Read before the start, so each stamp the start writes must lie between this and the time
    // read after it.
    const std::uint64_t before = platform::FileTimeNow();
    {
        CVexoApp app(programPath, Registry(registryPath));
        RecordingHost host;
        ASSERT_TRUE(app.InitInstance(host));
        EXPECT_EQ(GetApp(), &app);
        EXPECT_EQ(app.m_csWorkingFolder, programFolder + "/");
        EXPECT_EQ(fs::current_path().string(), programFolder);
        EXPECT_EQ(app.m_csDataDir, programFolder + "/Data/");
        EXPECT_EQ(app.m_csLogsDir, programFolder + "/Data/Logs/");
        EXPECT_EQ(app.m_csUpdateDir, programFolder + "/Data/Update/");
        EXPECT_EQ(app.m_csTempDir, programFolder + "/TEMP/");
        EXPECT_FALSE(app.m_bUpdateDue);
        EXPECT_EQ(app.ExitInstance(0), 0);
    }
    for (const char* sub : {"Data", "Data/Logs", "Data/Update", "TEMP"})
        EXPECT_TRUE(fs::is_directory(programFolder + "/" + sub)) << sub;
    // TableNames sorts by name, so the three tables are expected in that order.
    EXPECT_EQ(TableNames(programFolder + "/Data/Info.mdb"), (std::vector<std::string>{"Find_Result", "Transfer_Segments", "Transfers"}));

    Registry registry(registryPath);
    EXPECT_EQ(registry.GetString(PROGRAM_KEY, "ExePath"), programPath);
    for (const char* name : {"Data", "Updated"}) {
        std::uint64_t stamp = 0;
        auto bytes = registry.GetBinary(UPDATE_KEY, name);
        ASSERT_TRUE(bytes && platform::FileTimeFromBytes(*bytes, stamp)) << name;
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, platform::FileTimeNow());
    }
    // Once the app has exited and gone out of scope, GetApp gives null again.
    EXPECT_EQ(GetApp(), nullptr);
}

// Two starts in a row: the first inserts one record and the second must still find exactly that
// one, so the database is kept, not made anew. An ExePath already stored is left as it is.
TEST_F(AppStart, SecondStartKeepsDataAndAnExistingExePath)
{
    Registry(registryPath).SetString(PROGRAM_KEY, "ExePath", "/elsewhere/korvalo");
    // Two trees of empty folders and one holding a file, to see which of them a start removes from
    // TEMP.
    fs::create_directories(programFolder + "/TEMP/empty/deeper");
    fs::create_directories(programFolder + "/TEMP/kept/empty");
    testsupport::WriteWholeFile(programFolder + "/TEMP/kept/file.part", "partial");
    for (int start = 0; start < 2; ++start) {
        CVexoApp app(programPath, Registry(registryPath));
        RecordingHost host;
        ASSERT_TRUE(app.InitInstance(host)) << "start " << start;
        if (start == 0) {
            CTransferRecord record;
            record.csFileName = "kept.bin";
            ASSERT_TRUE(app.MainFrame()->m_database.InsertRecord(ETransferTable::Transfers, record));
        }
        app.ExitInstance(0);
    }
    EXPECT_EQ(Registry(registryPath).GetString(PROGRAM_KEY, "ExePath"), "/elsewhere/korvalo");
    EXPECT_EQ(CountRows(programFolder + "/Data/Info.mdb"), 1);
    // Empty sub-folders of TEMP go; one holding a file stays with its parents.
    EXPECT_FALSE(fs::exists(programFolder + "/TEMP/empty"));
    // The empty subfolder of kept goes, while kept itself stays because file.part is in it.
    EXPECT_FALSE(fs::exists(programFolder + "/TEMP/kept/empty"));
    EXPECT_EQ(testsupport::ReadWholeFile(programFolder + "/TEMP/kept/file.part"), "partial");
}

TEST_F(AppStart, ADatabaseThatCannotBeCreatedEndsTheStartWithTheFatalMessage)
{
    // A plain file named Data stops the Data folder, and so the database, from being made; the
    // start must fail and report through the host's FatalError.
    testsupport::WriteWholeFile(programFolder + "/Data", "a file where the folder belongs");
    CVexoApp app(programPath, Registry(registryPath));
    RecordingHost host;
    EXPECT_FALSE(app.InitInstance(host));
    EXPECT_EQ(host.fatal, "Fatal error: could not open program's database.");
    app.ExitInstance(0);
}

TEST_F(AppStart, AnInstalledProgramKeepsItsDataInTheUserDataFolderAndReadsItsHelpFromShare)
{
    // /usr/bin/korvalo beside /usr/share/korvalo/, as the Debian package installs it.
    const std::string prefix = folder / "usr";
    // Executable in a bin folder with share/korvalo beside it; XDG_DATA_HOME is pointed into the
    // temp folder so the user data folder is made there.
    fs::create_directories(prefix + "/bin");
    fs::create_directories(prefix + "/share/korvalo/doc/help");
    // The old value is put back afterwards, and a variable that was unset is unset again rather
    // than left set to an empty text.
    const char* oldDataHome = std::getenv("XDG_DATA_HOME");
    const std::string savedDataHome = oldDataHome ? oldDataHome : "";
    setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
    {
        CVexoApp app(prefix + "/bin/korvalo", Registry(registryPath));
        RecordingHost host;
        EXPECT_TRUE(app.InitInstance(host)) << host.fatal;
        EXPECT_EQ(app.m_csWorkingFolder, folder / "data/Korvalo/");
        EXPECT_EQ(app.m_csHelpPath, prefix + "/share/korvalo/doc/help/index.html");
        app.ExitInstance(0);
    }
    if (oldDataHome)
        setenv("XDG_DATA_HOME", savedDataHome.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
    EXPECT_TRUE(fs::exists(folder / "data/Korvalo/Data/Info.mdb"));
    // Nothing is made beside the installed executable.
    EXPECT_FALSE(fs::exists(prefix + "/bin/Data"));
}

// Runs the child with the data of programPath; with hold, returns once it has started and
// keeps its input open in holdInput (closing it lets the child go on).
pid_t StartChild(const std::string& programPath, const std::string& registryPath, int count, std::string* output,
                 int* holdInput = nullptr)
{
    // in carries the child's standard input, out its standard output.
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0)
        return -1;
    const pid_t child = fork();
    // In the child the pipe ends become stdin and stdout and the parent's ends are closed, so the
    // child sees the end of its input only when the parent closes in[1].
    if (child == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[1]);
        close(out[0]);
        // Without holdInput the fourth argument is null and ends the list, so the child gets three
        // arguments; with it, "hold" is added. _exit(127) is reached only when exec fails.
        execl(APP_INSTANCE_CHILD, APP_INSTANCE_CHILD, programPath.c_str(), registryPath.c_str(),
              std::to_string(count).c_str(), holdInput ? "hold" : static_cast<char*>(nullptr), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (holdInput)
        *holdInput = in[1];
    else
        close(in[1]);
    // Everything it prints until it ends (with hold: until its "ready" line).
    char buffer[256];
    ssize_t n = 0;
    // Without hold, reading ends when the child exits and its output closes. With hold the child
    // waits on its input and never closes its output, so reading has to stop at "ready\n".
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) {
        output->append(buffer, static_cast<std::size_t>(n));
        if (holdInput && output->find("ready\n") != std::string::npos)
            break;
    }
    close(out[0]);
    return child;
}

// Gives -1 when waitpid does not return this child or the child ended other than by exiting.
int ExitCode(pid_t child)
{
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(AppStart, ASecondInstanceOnTheSameDataIsRefusedUntilTheFirstHasEnded)
{
    constexpr int COUNT = 200;
    std::string firstOutput;
    int holdFirst = -1;
    const pid_t first = StartChild(programPath, registryPath, COUNT, &firstOutput, &holdFirst);
    // The held first instance must have printed nothing but its ready line.
    ASSERT_EQ(firstOutput, "ready\n");

    std::string secondOutput;
    // Started while the first holds the data, the second ends with 3 and prints the
    // already-running text followed by the working folder.
    EXPECT_EQ(ExitCode(StartChild(programPath, registryPath, COUNT, &secondOutput)), 3);
    EXPECT_EQ(secondOutput, std::string(ALREADY_RUNNING_TEXT) + programFolder + "/\n");

    // Closing the held input lets the first write its lines and rows and exit; only after that may
    // a new instance start and succeed.
    close(holdFirst);
    EXPECT_EQ(ExitCode(first), 0);
    EXPECT_EQ(ExitCode(StartChild(programPath, registryPath, COUNT, &secondOutput)), 0);
    // Only the two instances that ran added rows, COUNT each; the refused one added none.
    EXPECT_EQ(CountRows(programFolder + "/Data/Info.mdb"), 2 * COUNT);

    const std::string log = testsupport::ReadWholeFile(programFolder + "/Data/Logs/Korvalo.log");
    const std::regex line(R"(instance \d+ line \d+\. TIME=\d+/\d+/\d+   \d+:\d+  \d+\r\n)");
    int whole = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
        ++whole;
    // Every line of both instances must match whole, so none was lost or mixed with another.
    EXPECT_EQ(whole, 2 * COUNT);
}

TEST(UpdateDue, TenDaysAfterTheLastOfferIsNotYetDueOneUnitLaterIs)
{
    testsupport::TempFolder folder;
    Registry registry(folder / "registry");
    const std::uint64_t offer = 133000000000000000ULL;
    // This first call, on an empty registry, must not be due, and the cases below are measured
    // from offer, so that call must leave offer as the last offer time.
    EXPECT_FALSE(IsUpdateDueAt(registry, offer)) << "a created key is not due";
    struct Case {
        std::uint64_t now;
        bool due;
    } cases[] = {
        {offer, false},
        {offer + UPDATE_INTERVAL, false},
        {offer + UPDATE_INTERVAL + 1, true},
        {offer - 1, true},   // the clock was set back
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsUpdateDueAt(registry, c.now), c.due) << c.now - offer;
    // Pins the interval's value, so a change to it shows here and not only in the bounds above.
    EXPECT_EQ(UPDATE_INTERVAL, 0x7DBA8218000ULL);
}
