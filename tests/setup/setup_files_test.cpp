/*
 * Checks the setup helpers. The setup log records each installed folder or file once, as a line
 * ending in "\r\n", and ReadLogRecords splits such a log into folders and files. MyCreateDirectory
 * makes missing folders and records each one it makes in the log. Also checked are the chunk size,
 * progress scale and time-remaining numbers used while copying, CopyWithProgress itself, the error
 * line format and the text of desktop entries. Each test makes its own TempFolder, so no test sees
 * another's files.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "setup/desktop_entry.h"
#include "setup/error_reporter.h"
#include "setup/file_copier.h"
#include "setup/folder_maker.h"
#include "setup/setup_log.h"
#include "support/temp_folder.h"

using namespace setup;
using testsupport::ReadWholeFile;
using testsupport::TempFolder;

// The duplicate check compares whole strings, so "/A" and "/A/" are kept as separate records, and
// four writes leave three lines.
TEST(SetupLog, WritesEachRecordOnceAndReadsItBack)
{
    TempFolder temp;
    CErrorReporter reporter;
    CSetupLog log(temp / "setup_log.tmp", reporter);
    ASSERT_TRUE(log.Create());
    log.WriteLog(temp.Path() + "/A/");
    log.WriteLog(temp.Path() + "/A/f.txt");
    log.WriteLog(temp.Path() + "/A/");   // already there
    log.WriteLog(temp.Path() + "/A");    // differs from "/A/" with its line end
    EXPECT_EQ(ReadWholeFile(log.Path()),
              temp.Path() + "/A/\r\n" + temp.Path() + "/A/f.txt\r\n" + temp.Path() + "/A\r\n");

    // In small mode WriteLog writes nothing, so a log that was created stays empty.
    CSetupLog small(temp / "small.tmp", reporter);
    ASSERT_TRUE(small.Create());
    small.SetSmallMode(true);
    small.WriteLog("/x/");
    EXPECT_EQ(ReadWholeFile(small.Path()), "");

    // The folder "none" does not exist, so the write fails and the shared reporter counts one
    // failure, its first in this test.
    CSetupLog missing(temp / "none/log.tmp", reporter);
    EXPECT_FALSE(missing.WriteLog("/x/"));
    EXPECT_EQ(reporter.Failures(), 1);
}

TEST(SetupLog, RecordsByKind)
{
    // An entry ending in '/' is read as a folder and any other entry as a file. The blank line and
    // the lines of the REGISTRY block end up in neither list.
    const std::string log =
        "/opt/K/\r\n"
        "/opt/K/korvalo\r\n"
        "\r\n"
        "<REGISTRY>\r\n"
        "<R1=\"HKCU\\X\"></R1>\r\n"
        "</REGISTRY>\r\n"
        "/home/u/.local/share/applications/Korvalo/\r\n"
        "/home/u/.local/share/applications/Korvalo/Korvalo.desktop\r\n"
        "/opt/K/truncated";   // no line end: ignored
    LogRecords records = ReadLogRecords(log);
    EXPECT_EQ(records.folders, (std::vector<std::string>{"/opt/K/", "/home/u/.local/share/applications/Korvalo/"}));
    EXPECT_EQ(records.files,
              (std::vector<std::string>{"/opt/K/korvalo", "/home/u/.local/share/applications/Korvalo/Korvalo.desktop"}));
    EXPECT_TRUE(ReadLogRecords("").files.empty());
    // A single line one character longer than kMaxLogLine yields no record.
    EXPECT_TRUE(ReadLogRecords(std::string(kMaxLogLine + 1, 'a') + "\r\n").files.empty());
}

TEST(MyCreateDirectory, MakesFoldersTopDownAndLogsEachOnce)
{
    TempFolder temp;
    CErrorReporter reporter;
    CSetupLog log(temp / "log.tmp", reporter);
    ASSERT_TRUE(log.Create());
    const std::string a = temp.Path() + "/A";
    // The path passed ends in a file name, so only A and A/B are made, top down. Each is logged
    // with a trailing slash.
    ASSERT_TRUE(MyCreateDirectory(a + "/B/f.txt", log));
    struct stat info {};
    EXPECT_EQ(::stat((a + "/B").c_str(), &info), 0);
    // The existing folder above the first one made is not logged.
    EXPECT_EQ(ReadWholeFile(log.Path()), a + "/\r\n" + a + "/B/\r\n");
    // A/B already exists, so nothing is made and the log is unchanged.
    ASSERT_TRUE(MyCreateDirectory(a + "/B/g.txt", log));
    EXPECT_EQ(ReadWholeFile(log.Path()), a + "/\r\n" + a + "/B/\r\n");
    // An existing file's own folder is logged.
    ASSERT_TRUE(MyCreateDirectory(temp.Path() + "/h.txt", log));
    EXPECT_EQ(ReadWholeFile(log.Path()), a + "/\r\n" + a + "/B/\r\n" + temp.Path() + "/\r\n");
    // A folder whose place is taken by a file cannot be made.
    testsupport::WriteWholeFile(temp / "plain", "x");
    EXPECT_FALSE(MyCreateDirectory(temp.Path() + "/plain/sub/f.txt", log));
}

TEST(CopyNumbers, ChunksScaleAndTimeLeft)
{
    struct Case {
        std::uint64_t length;
        std::uint64_t chunk;
    };
    // The shown cases: 0, 5000 and 9999 come back unchanged, 50000 gives half (25000) and 1000000
    // gives a tenth (100000).
    for (const Case& c : {Case{5000, 5000}, Case{50000, 25000}, Case{1000000, 100000}, Case{0, 0}, Case{9999, 9999}})
        EXPECT_EQ(CopyChunkSize(c.length), c.chunk) << c.length;
    EXPECT_EQ(ProgressScale(1000000), 10001U);
    // Integer division gives 1000000 / 10001 = 99, so a one-megabyte copy takes 99 progress steps.
    EXPECT_EQ(1000000 / ProgressScale(1000000), 99U);
    EXPECT_EQ(SecondsRemaining(1000000, 100000, 1000), 10);
    // An elapsed time of zero gives -1, and so do 1 byte done in 5000.
    EXPECT_EQ(SecondsRemaining(1000000, 100000, 0), -1);
    EXPECT_EQ(SecondsRemaining(1000000, 1, 5000), -1);
    // 125 seconds is 2 × 60 + 5, shown as minutes and seconds.
    EXPECT_EQ(TimeRemainingText(125), "Time Remaining 2 minutes 5 seconds");
}

TEST(CopyWithProgress, CopiesBytesModeAndReplacesAFileInUse)
{
    TempFolder temp;
    CErrorReporter reporter;
    reporter.SetLogPath(temp / "errors.log");
    IProgressSink progress;
    // The source holds 250000 bytes, so the copy runs through several chunks.
    const std::string data = testsupport::RandomBytes(250000, 3);
    testsupport::WriteWholeFile(temp / "src", data);
    ::chmod((temp / "src").c_str(), 0755);

    CopyJob job;
    job.csSource = temp / "src";
    job.csDestination = temp / "dest";
    job.qwTotal = data.size();
    CopyResult result = CopyWithProgress(job, reporter, progress);
    ASSERT_TRUE(result.bOk);
    EXPECT_EQ(result.csWrittenName, job.csDestination);
    EXPECT_EQ(ReadWholeFile(job.csDestination), data);
    struct stat info {};
    ASSERT_EQ(::stat(job.csDestination.c_str(), &info), 0);
    // Only the permission bits are compared. The source was made 0755 and the copy keeps them.
    EXPECT_EQ(info.st_mode & 0777, 0755U);

    // A running program cannot be opened for writing (ETXTBSY): it is written under the
    // "~~" name and renamed over the planned one at once.
    job.csDestination = temp / "busy";
    // The destination is a copy of sleep, run with the argument 30 so it is still executing while
    // the copy runs.
    testsupport::WriteWholeFile(job.csDestination, ReadWholeFile("/bin/sleep"));
    ::chmod(job.csDestination.c_str(), 0755);
    std::string seconds = "30";
    char* argv[] = {job.csDestination.data(), seconds.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, job.csDestination.c_str(), nullptr, nullptr, argv, environ), 0);
    // The loop polls every 10 ms, up to 200 times (about 2 s), until the child's cmdline names
    // "busy". At that point the exec has happened and the file is in use.
    for (int i = 0; i < 200 && ReadWholeFile("/proc/" + std::to_string(child) + "/cmdline").find("busy") == std::string::npos; ++i)
        ::usleep(10000);
    // The child is killed and reaped right after the copy, so it does not outlive the test.
    result = CopyWithProgress(job, reporter, progress);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(result.bOk);
    EXPECT_EQ(result.csWrittenName, temp / "busy~~");
    EXPECT_EQ(ReadWholeFile(job.csDestination), data);
    // The "~~" file is gone after the rename, while the planned name holds the new bytes.
    EXPECT_NE(::stat((temp / "busy~~").c_str(), &info), 0);
    // Writing through the "~~" name is not counted as a failure.
    EXPECT_EQ(reporter.Failures(), 0);

    job.csSource = temp / "missing";
    job.csDestination = temp / "never";
    // A missing source makes the copy fail before the destination is created. The logged error
    // names the source and Error ID=2, which is ENOENT on Linux.
    result = CopyWithProgress(job, reporter, progress);
    EXPECT_FALSE(result.bOk);
    EXPECT_NE(::stat(job.csDestination.c_str(), &info), 0);
    EXPECT_NE(ReadWholeFile(temp / "errors.log").find("Could not create file in dialog's GetViewFile. " + temp / "missing" + " Error ID=2\r\n"),
              std::string::npos);
}

TEST(ErrorReporter, LineFormat)
{
    // With empty data the text is followed by ". Error ID=". Otherwise the data and a space come
    // between the text and "Error ID=".
    EXPECT_EQ(CErrorReporter::LogLine("Could not to find file in dialog's ExitSetup", "", 2),
              "Could not to find file in dialog's ExitSetup. Error ID=2");
    EXPECT_EQ(CErrorReporter::LogLine("Could not to set registry value", "data", 13),
              "Could not to set registry value. data Error ID=13");
}

TEST(DesktopEntry, ProgramAndLinkEntries)
{
    EXPECT_EQ(DesktopExecValue("/opt/My Apps/korvalo"), "\"/opt/My Apps/korvalo\"");
    // A '$' or '"' gets a backslash, which is itself escaped, giving two backslashes in the
    // result. A '%' is doubled and the whole value is wrapped in quotes.
    EXPECT_EQ(DesktopExecValue("/opt/a$b\"c%d"), "\"/opt/a\\\\$b\\\\\"c%%d\"");
    std::string program = DesktopEntryText("/opt/K/korvalo", "Korvalo", ShortcutClass::Program);
    EXPECT_NE(program.find("Type=Application\n"), std::string::npos);
    EXPECT_NE(program.find("Exec=\"/opt/K/korvalo\"\n"), std::string::npos);
    std::string link = DesktopEntryText("/opt/K/read me.txt", "read me", ShortcutClass::Other);
    EXPECT_NE(link.find("Type=Link\n"), std::string::npos);
    EXPECT_NE(link.find("URL=file:///opt/K/read%20me.txt\n"), std::string::npos);
    // A name containing "..", the name ".." itself and the empty name are all rejected. A name
    // with a space is accepted.
    EXPECT_FALSE(IsPlainName("../x"));
    EXPECT_FALSE(IsPlainName(".."));
    EXPECT_FALSE(IsPlainName(""));
    EXPECT_TRUE(IsPlainName("Korvalo Tools"));
}
