// The update check: the description's date, and the whole check as the program runs it
// at a start, against nginx over HTTPS on 127.0.0.1 with a certificate the test makes.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/update_check.h"
#include "app/update_key.h"
#include "app/vexo_app.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "support/nginx_test_server.h"
#include "support/temp_folder.h"
#include "support/test_certificates.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

// One day in the 100-nanosecond ticks of the file times: 86400 seconds times 10,000,000 ticks per
// second.
constexpr std::uint64_t DAY = 864000000000ULL;

// When a text does not parse, this records a test failure and does not abort, then returns 0, so
// any comparison built on it fails as well.
std::uint64_t Date(const std::string& text)
{
    std::uint64_t time = 0;
    EXPECT_TRUE(ParseUpdateDate(text, time)) << text;
    return time;
}

}  // namespace

TEST(UpdateDate, ReadsMonthDayYearAfterTheFirstColon)
{
    std::uint64_t time = 0;
    ASSERT_TRUE(ParseUpdateDate("Korvalo 2.1 setup: 3.1.2026", time));
    EXPECT_EQ(time, 134167968000000000ULL) << "2026-03-01 00:00 UTC";
    // Spaces around and inside the date and a trailing CR LF are accepted. 12.31.2025 plus one day
    // must equal 1.1.2026, which also checks that the step across the year is counted.
    EXPECT_EQ(Date("x:  12.31. 2025 \r\n") + DAY, Date("x:1.1.2026"));
    EXPECT_EQ(Date("Korvalo 2.1 (build 7): 1.2.2026"), Date("x: 1.2.2026")) << "what comes before the colon";
    // These are rejected: no colon, a missing year, month 13, February 30, month 0, letters and an
    // empty text.
    for (const char* bad : {"3.1.2026", "x: 3.1", "x: 13.1.2026", "x: 2.30.2026", "x: 0.1.2026", "x: a.b.c", ""})
        EXPECT_FALSE(ParseUpdateDate(bad, time)) << bad;
}

class UpdateCheckRun : public testing::Test {
protected:
    void SetUp() override
    {
        // Without nginx the test is skipped locally, but with CI set it goes on and fails at
        // Start, so a build server never passes it silently.
        if (NginxTestServer::Binary().empty() && !std::getenv("CI"))
            GTEST_SKIP() << "nginx could not be fetched";
        fs::create_directories(www / "update");
        fs::create_directories(folder / "program");
        // The updater leaves a mark in its working folder.
        WriteWholeFile(www / "update/Updrin", "#!/bin/sh\necho ran > updater-ran\n");
        // The server shows the localhost certificate, which a run accepts only when it is given
        // the test's CA file.
        ASSERT_TRUE(nginx.Start(www.Path(), "", certificates.localhost.cert, certificates.localhost.key)) << nginx.Output();
    }
    // The registry as the last run left it: an offer daysAgo days ago, the last update
    // run on 2026-03-01.
    void Prepare(const std::string& description, std::uint64_t daysAgo)
    {
        WriteWholeFile(www / "update/update.txt", description);
        platform::Registry registry(RegistryFile());
        registry.SetString(PROGRAM_KEY, UPDATE_SERVER_VALUE, "https://127.0.0.1:" + std::to_string(nginx.TlsPort()));
        registry.CreateKey(UPDATE_KEY);
        // The offer lies one tick more than daysAgo whole days back. With 11 that is past ten
        // days; with 9 it is still short of ten.
        offer = platform::FileTimeNow() - daysAgo * DAY - 1;
        registry.SetBinary(UPDATE_KEY, "Data", platform::FileTimeToBytes(offer));
        // "Updated" holds the 3.1.2026 date the descriptions use, so a description with that date
        // is offered and 2.28.2026 counts as older.
        registry.SetBinary(UPDATE_KEY, "Updated", platform::FileTimeToBytes(Date("x: 3.1.2026")));
    }
    // Runs the program once; its exit code.
    int Start(const std::string& answers, bool trusted)
    {
        fs::remove(Questions());
        // Each run gets a process of its own because a started updater ends the program. If exec
        // fails, the child ends with 127.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execl(UPDATE_CHECK_CHILD, UPDATE_CHECK_CHILD, (folder / "program/korvalo").c_str(), RegistryFile().c_str(),
                    answers.c_str(), trusted ? certificates.ca.cert.c_str() : "-", Questions().c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A death by signal maps to 128 plus the signal, so it can never equal the 0 or 3 the
        // tests expect.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::uint64_t Value(const char* name)
    {
        platform::Registry registry(RegistryFile());
        std::uint64_t time = 0;
        auto bytes = registry.GetBinary(UPDATE_KEY, name);
        // Returns 0 when the value is missing or its bytes do not read as a file time.
        return bytes && platform::FileTimeFromBytes(*bytes, time) ? time : 0;
    }
    std::string RegistryFile() const { return folder / "registry"; }
    std::string Questions() const { return folder / "questions"; }
    std::string UpdateDir() const { return folder / "program/Data/Update/"; }
    // An empty string means nothing was asked, because the child writes the file only when a
    // question comes.
    std::string Asked() const { return fs::exists(Questions()) ? ReadWholeFile(Questions()) : std::string(); }

    TestCertificates certificates;
    TempFolder www;
    TempFolder folder;
    NginxTestServer nginx;
    std::uint64_t offer = 0;
};

TEST_F(UpdateCheckRun, AcceptedTwiceDownloadsStartsTheUpdaterAndEndsTheProgramWithZero)
{
    Prepare("Korvalo update: 3.1.2026\r\n", 11);
    const std::uint64_t before = platform::FileTimeNow();
    // Both questions are answered ok: first the offer, then running the updater.
    EXPECT_EQ(Start("ok,ok", true), 0);
    EXPECT_EQ(Asked(), std::string("Quick Update: ") + UPDATE_OFFER_TEXT + "\nQuick Update: " + UPDATE_RUN_TEXT + "\n")
        << "a date equal to \"Updated\" is offered";
    // The updater may write its mark after the child has ended, so the test polls for it for up to
    // 20 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(UpdateDir() + "updater-ran") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(fs::exists(UpdateDir() + "updater-ran"));
    // "Data" moves to the time of this run, and "Updated" is set to the same value.
    EXPECT_GE(Value("Data"), before);
    EXPECT_EQ(Value("Updated"), Value("Data"));
}

TEST_F(UpdateCheckRun, DecliningOrNothingNewChangesNothingAndTheCheckComesAgain)
{
    struct Case {
        const char* name;
        std::string description;
        const char* answers;
        bool trusted;
        int questions;
        bool updaterFetched;
    } cases[] = {
        {"cancel the offer", "Korvalo update: 3.1.2026", "cancel", true, 1, false},
        {"an older description", "Korvalo update: 2.28.2026", "ok,ok", true, 0, false},
        {"no date", "Korvalo update", "ok,ok", true, 0, false},
        {"an untrusted certificate", "Korvalo update: 3.1.2026", "ok,ok", false, 0, false},
        {"cancel the updater", "Korvalo update: 3.1.2026", "ok,cancel", true, 2, true},
        {"a description past any sensible size", "Korvalo update: 3.1.2026\r\n" + std::string(200000, 'x'), "ok,ok",
         true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder is cleared so that each case sees only the files its own run fetched.
        fs::remove_all(UpdateDir());
        Prepare(c.description, 11);
        const std::uint64_t updated = Value("Updated");
        // 3 is the child's exit code whenever no updater started before its workers ended or its
        // deadline passed.
        EXPECT_EQ(Start(c.answers, c.trusted), 3);
        const std::string asked = Asked();
        // The child writes one line per question, so the number of newlines is the number of
        // questions asked.
        EXPECT_EQ(static_cast<int>(std::count(asked.begin(), asked.end(), '\n')), c.questions) << asked;
        EXPECT_EQ(fs::exists(UpdateDir() + "Updrin"), c.updaterFetched);
        EXPECT_FALSE(fs::exists(UpdateDir() + "updater-ran"));
        const std::string description = UpdateDir() + "update.txt";
        // With the 200000-byte description, this checks that at most 65536 bytes are kept in the
        // folder.
        EXPECT_LE(fs::exists(description) ? fs::file_size(description) : 0, 65536u)
            << "a description is stored only up to a bound";
        EXPECT_EQ(Value("Updated"), updated);
        // Once the updater was fetched and then declined, "Data" is renewed. In every other case
        // it stays as it was, and the check is still due.
        if (c.updaterFetched) {
            EXPECT_GT(Value("Data"), offer) << "the updater was offered: the next offer comes ten days later";
        } else {
            EXPECT_EQ(Value("Data"), offer);
            platform::Registry registry(RegistryFile());
            EXPECT_TRUE(IsUpdateDueAt(registry, platform::FileTimeNow())) << "asked again at the next start";
        }
    }
}

TEST_F(UpdateCheckRun, NothingIsFetchedBeforeTenDaysHavePassed)
{
    // Nine days and one tick is less than ten days, so nothing is asked and no description is
    // downloaded.
    Prepare("Korvalo update: 3.1.2026", 9);
    EXPECT_EQ(Start("ok,ok", true), 3);
    EXPECT_EQ(Asked(), "");
    EXPECT_FALSE(fs::exists(UpdateDir() + "update.txt"));
}
