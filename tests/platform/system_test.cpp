/*
 * Tests the platform layer's system helpers: the 100-nanosecond file-time clock and its byte form,
 * size-capped appends both one-shot and through an OpenAppendFiles cache, XDG folder lookup from
 * the environment, starting a child process in a chosen folder, and turning arbitrary names into
 * single-line log file names. The file tests work inside a testsupport::TempFolder. The
 * OpenAppendFiles tests check that keeping descriptors open never shows to callers. Output must
 * match what reopening the file for each append would give, even with other writers, deletions,
 * evictions and many threads.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/log_sink.h"
#include "platform/open_append_files.h"
#include "platform/system.h"
#include "support/temp_folder.h"

using namespace platform;

TEST(System, FileTimeIsCountedFrom1601InHundredNanoseconds)
{
    // 2026-01-01T00:00:00Z is 1767225600 s after 1970.
    const std::uint64_t unixEpoch = 116444736000000000ULL;
    // Ticks are 100 ns, so one second is 10,000,000 of them; the clock must read later than
    // unixEpoch plus the seconds in the comment above.
    std::uint64_t now = FileTimeNow();
    EXPECT_GT(now, unixEpoch + 1767225600ULL * 10000000ULL);
    std::uint64_t back = 0;
    // The value has eight different bytes, so a round trip through the byte form catches any
    // swapped or dropped byte.
    ASSERT_TRUE(FileTimeFromBytes(FileTimeToBytes(0x0123456789ABCDEFULL), back));
    EXPECT_EQ(back, 0x0123456789ABCDEFULL);
    EXPECT_EQ(FileTimeToBytes(1)[0], 1);   // little-endian, as stored by the program
    // A 3-byte input is refused rather than read as a partial value.
    EXPECT_FALSE(FileTimeFromBytes({1, 2, 3}, back));
}

TEST(System, AppendEmptiesAFileOverTheLimitFirst)
{
    testsupport::TempFolder folder;
    const std::string path = folder / "log";
    // The size is checked before writing and the file is emptied only when the limit is strictly
    // exceeded. Traced: 0+3, then 3+7 gives exactly 10, then 10+1 gives 11, and only the append
    // after that finds 11 > 10.
    ASSERT_TRUE(AppendToFileWithLimit(path, "abc", 10));
    ASSERT_TRUE(AppendToFileWithLimit(path, "defghij", 10));   // 3 bytes: not over the limit
    EXPECT_EQ(testsupport::ReadWholeFile(path), "abcdefghij");
    ASSERT_TRUE(AppendToFileWithLimit(path, "k", 10));          // 10 bytes: still not over
    ASSERT_TRUE(AppendToFileWithLimit(path, "new", 10));        // 11 bytes: emptied first
    EXPECT_EQ(testsupport::ReadWholeFile(path), "new");
    // A missing parent folder makes the append fail; the folder is not created.
    EXPECT_FALSE(AppendToFileWithLimit(folder / "missing/log", "x", 10));
}

TEST(System, FilesKeptOpenAppendAsIfReopenedEachTime)
{
    testsupport::TempFolder folder;
    // Keeps descriptors open between calls, yet the direct append made between its calls must land
    // in order and count toward the limit (3+3+4 = 10).
    OpenAppendFiles files;
    const std::string path = folder / "log";
    ASSERT_TRUE(files.Append(path, "abc", 10));
    ASSERT_TRUE(AppendToFileWithLimit(path, "def", 10));   // another writer meanwhile
    ASSERT_TRUE(files.Append(path, "ghij", 10));
    EXPECT_EQ(testsupport::ReadWholeFile(path), "abcdefghij");
    ASSERT_TRUE(files.Append(path, "k", 10));
    ASSERT_TRUE(files.Append(path, "new", 10));   // over the limit: emptied first
    EXPECT_EQ(testsupport::ReadWholeFile(path), "new");

    // Deleted while open: the next line is a new file.
    std::filesystem::remove(path);
    // After the removal the append must create a fresh file rather than write into the unlinked
    // one.
    ASSERT_TRUE(files.Append(path, "again", 10));
    EXPECT_EQ(testsupport::ReadWholeFile(path), "again");

    // Beyond the files kept open the oldest is closed, and appended to again when asked.
    for (std::size_t i = 0; i < OpenAppendFiles::KEPT_OPEN + 3; ++i)
        ASSERT_TRUE(files.Append(folder / ("f" + std::to_string(i)), "1", 10));
    // KEPT_OPEN+3 distinct paths leave the count capped at KEPT_OPEN, so f0, opened first, has
    // been closed and is reopened here.
    EXPECT_EQ(files.OpenCount(), OpenAppendFiles::KEPT_OPEN);
    ASSERT_TRUE(files.Append(folder / "f0", "2", 10));
    EXPECT_EQ(testsupport::ReadWholeFile(folder / "f0"), "12");
    // A failed open adds no entry and leaves the count unchanged.
    EXPECT_FALSE(files.Append(folder / "missing/log", "x", 10));
    EXPECT_EQ(files.OpenCount(), OpenAppendFiles::KEPT_OPEN);
}

TEST(System, FilesKeptOpenTakeAppendsFromManyThreadsWholeAndInEachThreadsOrder)
{
    // More files than are kept open, so descriptors leave the kept ones while other
    // threads still append through them.
    testsupport::TempFolder folder;
    OpenAppendFiles files;
    // FILES exceeds KEPT_OPEN, and each thread walks the files by (t + i) % FILES, so threads keep
    // evicting descriptors that other threads may be appending through.
    constexpr int THREADS = 8, LINES = 300, FILES = static_cast<int>(OpenAppendFiles::KEPT_OPEN) + 4;
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < LINES; ++i) {
                const std::string path = folder / ("f" + std::to_string((t + i) % FILES));
                // This overload takes a callable that builds the line. The 1 MiB limit is far
                // above the few kilobytes written, so no file is emptied and every line can be
                // counted.
                EXPECT_TRUE(files.Append(path, [&] { return std::to_string(t) + " " + std::to_string(i) + "\n"; }, 1 << 20));
            }
        });
    for (std::thread& writer : writers)
        writer.join();
    EXPECT_EQ(files.OpenCount(), OpenAppendFiles::KEPT_OPEN);

    int lines = 0;
    for (int f = 0; f < FILES; ++f) {
        std::vector<int> last(THREADS, -1);
        std::istringstream text(testsupport::ReadWholeFile(folder / ("f" + std::to_string(f))));
        int t = 0, i = 0;
        // Each line is a thread number, then an index; a torn or mixed line would fail the checks
        // below or break the total count.
        while (text >> t >> i) {
            ++lines;
            ASSERT_TRUE(t >= 0 && t < THREADS);
            EXPECT_EQ((t + i) % FILES, f) << "a line in the wrong file";
            // Within one file, one thread's indexes must rise, because that thread appended them
            // to that file in rising order.
            EXPECT_GT(i, last[t]) << "thread " << t << "'s line " << i << " came after a later one";
            last[t] = i;
        }
    }
    EXPECT_EQ(lines, THREADS * LINES) << "every line arrived once and whole";
}

TEST(System, XdgFoldersFollowTheEnvironment)
{
    testsupport::TempFolder folder;
    // Saved and restored at the end because setenv changes the environment of the whole test
    // process.
    const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
    std::string saved = oldConfig ? oldConfig : "";
    setenv("XDG_CONFIG_HOME", folder.Path().c_str(), 1);
    EXPECT_EQ(ConfigHome(), folder.Path());
    // user-dirs.dirs is read from the config home just set, comment lines are skipped, and $HOME
    // inside a value is expanded.
    testsupport::WriteWholeFile(folder / "user-dirs.dirs", "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/MyDocs\"\n");
    EXPECT_EQ(DocumentsFolder(), std::string(std::getenv("HOME")) + "/MyDocs");
    // A relative XDG_CONFIG_HOME is ignored and $HOME/.config is used instead.
    setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
    EXPECT_EQ(ConfigHome(), std::string(std::getenv("HOME")) + "/.config");
    if (oldConfig)
        setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

TEST(System, StartProcessRunsInTheGivenFolder)
{
    testsupport::TempFolder folder;
    ASSERT_TRUE(StartProcess("/bin/sh", {"-c", "pwd > out.txt"}, folder.Path()));
    const std::string out = folder / "out.txt";
    // StartProcess returns before the child has written its output, so the file is polled for up
    // to 200 × 10 ms = 2 s.
    for (int i = 0; i < 200 && testsupport::ReadWholeFile(out).empty(); ++i)
        usleep(10000);
    EXPECT_EQ(testsupport::ReadWholeFile(out), folder.Path() + "\n");
    // A program that does not exist makes StartProcess return false.
    EXPECT_FALSE(StartProcess(folder / "no-such-program", {}, folder.Path()));
}

TEST(LogFileNames, StayInTheLogsFolderAndOnOneLine)
{
    // Slashes become underscores, and CR, LF, NUL, tab and DEL are dropped. A result left empty
    // becomes "_", and ".." gets a leading underscore so it no longer names the parent folder. The
    // explicit length 12 keeps the embedded NUL in the input.
    const std::pair<std::string, std::string> cases[] = {
        {"song.mp3", "song.mp3"},
        {"a/b", "a_b"},
        {"evil\r\nname.mp3", "evilname.mp3"},
        {std::string("nul\0tab\tdel\x7F", 12), "nultabdel"},
        {"", "_"},
        {"..", "_.."},
        {"\r\n", "_"},
    };
    for (const auto& [name, safe] : cases)
        EXPECT_EQ(SafeLogFileName(name), safe) << name;
}
