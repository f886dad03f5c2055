// The parts of korvalo-cli that need no server: URLs and paths, the command line, the
// progress texts, the trust answers and the speed limits the window saved.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/transfer_settings.h"
#include "base/rate_limit.h"
#include "cli/commands.h"
#include "cli/location.h"
#include "cli/options.h"
#include "cli/progress_display.h"
#include "cli/terminal.h"
#include "cli/trust.h"
#include "support/temp_folder.h"

namespace {

// One row of the ParseLocation table. Refused rows give only the text and false, so every later
// field keeps its default (port 21, empty strings). Those fields are read only for rows that
// parse.
struct LocationCase {
    const char* text = "";
    bool ok = false;
    bool remote = false;
    bool tls = false;
    const char* host = "";
    int port = 21;
    const char* user = "";
    bool hasPassword = false;
    const char* password = "";
    const char* path = "";
};

// Each row is parsed against the base folder "/base", so local relative paths resolve under it.
// "relative/file.txt" becomes "/base/relative/file.txt", and "../up/" climbs from /base to "/up/"
// and keeps its trailing slash.
TEST(CliLocation, ParsesUrlsAndPaths)
{
    // Among other things the rows pin down these rules. The scheme matches in any case while the
    // host keeps its case. A bare host gets the path "/" and port 21. "anna:@" counts as a given,
    // empty password, unlike "anna@", which has none. Percent escapes are decoded in user,
    // password and path. A bracketed IPv6 host keeps its brackets.
    const LocationCase cases[] = {
        {"ftp://example.org", true, true, false, "example.org", 21, "", false, "", "/"},
        {"ftp://example.org/", true, true, false, "example.org", 21, "", false, "", "/"},
        {"FTPS://Example.org:990/a/b.bin", true, true, true, "Example.org", 990, "", false, "", "/a/b.bin"},
        {"ftp://anna@h/x/", true, true, false, "h", 21, "anna", false, "", "/x/"},
        {"ftp://anna:@h/x", true, true, false, "h", 21, "anna", true, "", "/x"},
        {"ftp://anna:s%3Acr%40t@h:2121/x", true, true, false, "h", 2121, "anna", true, "s:cr@t", "/x"},
        // The last "@" ends the login: a password may hold a plain "@".
        {"ftp://anna:p@ss@h/x", true, true, false, "h", 21, "anna", true, "p@ss", "/x"},
        {"ftp://[::1]:2121/with%20blank.txt", true, true, false, "[::1]", 2121, "", false, "", "/with blank.txt"},
        {"ftp://[::1]/", true, true, false, "[::1]", 21, "", false, "", "/"},
        {"relative/file.txt", true, false, false, "", 21, "", false, "", "/base/relative/file.txt"},
        {"../up/", true, false, false, "", 21, "", false, "", "/up/"},
        {"/abs/olute", true, false, false, "", 21, "", false, "", "/abs/olute"},
        {"file:///abs/f%20g", true, false, false, "", 21, "", false, "", "/abs/f g"},
        // Refused: unknown schemes, bad ports and hosts, broken escapes, and line breaks
        // that would end an FTP command early.
        {"http://example.org/", false},
        {"ftp://", false},
        {"ftp:///path", false},
        {"ftp://h:0/", false},
        {"ftp://h:65536/", false},
        {"ftp://h:/", false},
        {"ftp://h:21x/", false},
        {"ftp://[::1/", false},
        {"ftp://[::1]x/", false},
        {"ftp://h/a%2", false},
        {"ftp://h/a%zz", false},
        {"ftp://h/a%0D%0ADELE%20x", false},
        {"ftp://anna:a%0Ab@h/", false},
        {"ftp://h/a%00b", false},
        {"file://relative", false},
        {"", false},
    };
    // The rows have no names, so SCOPED_TRACE labels each failure with the input text.
    for (const LocationCase& c : cases) {
        SCOPED_TRACE(c.text);
        CCliLocation where;
        std::string error;
        // ASSERT stops the row on a wrong outcome, so the field checks below never read a location
        // that was not filled. The parser's message is printed with the failure.
        ASSERT_EQ(ParseLocation(c.text, "/base", where, error), c.ok) << error;
        if (!c.ok) {
            // Every refusal must explain itself.
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(where.bRemote, c.remote);
        EXPECT_EQ(where.bTls, c.tls);
        EXPECT_EQ(where.csHost, c.host);
        EXPECT_EQ(where.nPort, c.port);
        EXPECT_EQ(where.csUser, c.user);
        // bHasUser has no column of its own: it must be true exactly when the expected user is not
        // empty.
        EXPECT_EQ(where.bHasUser, std::string(c.user) != "");
        EXPECT_EQ(where.bHasPassword, c.hasPassword);
        EXPECT_EQ(where.csPassword, c.password);
        EXPECT_EQ(where.csPath, c.path);
    }
}

// Name is the last path element, with a trailing slash ignored: "/in/sub/" gives "sub" and Folder
// "/in/". Server drops user and password and always writes the port, even sftp's 22 when none was
// given. Display keeps the user, never the password, and here writes the port only for the address
// that gave one.
TEST(CliLocation, NamesFoldersAndNeverShowsThePassword)
{
    CCliLocation where;
    std::string error;
    ASSERT_TRUE(ParseLocation("ftps://anna:secret@h:2121/in/sub/", "/", where, error));
    EXPECT_EQ(where.Name(), "sub");
    EXPECT_EQ(where.Folder(), "/in/");
    EXPECT_EQ(where.Server(), "ftps://h:2121");
    EXPECT_EQ(where.Display(), "ftps://anna@h:2121/in/sub/");
    ASSERT_TRUE(ParseLocation("sftp://anna@h/srv/f", "/", where, error));
    EXPECT_EQ(where.Server(), "sftp://h:22");
    EXPECT_EQ(where.Display(), "sftp://anna@h/srv/f");
    ASSERT_TRUE(ParseLocation("ftp://h/file.bin", "/", where, error));
    EXPECT_EQ(where.Name(), "file.bin");
    EXPECT_EQ(where.Folder(), "/");
    // At the root there is no last element, so Name is empty.
    ASSERT_TRUE(ParseLocation("ftp://h/", "/", where, error));
    EXPECT_EQ(where.Name(), "");
}

// Options may come before or after the command, in "--x y" or "--x=y" form, and "--" ends option
// parsing, so "-odd-name" is an argument. The counts each command accepts show in the rows: ls
// needs 1, get 1 or 2, put and copy 2, list and resume none. Unknown commands and options, and an
// option without its value, are refused.
TEST(CliOptions, CommandsArgumentsAndOptions)
{
    struct Case {
        std::vector<std::string> args;
        bool ok;
        const char* command;
        std::size_t count;
    };
    // Command and count are checked only for rows that parse. A rate with a blank inside ("5 M")
    // or an empty value is refused.
    const Case cases[] = {
        {{"ls", "ftp://h/"}, true, "ls", 1},
        {{"get", "ftp://h/a"}, true, "get", 1},
        {{"get", "ftp://h/a", "dir"}, true, "get", 2},
        {{"--ca-file", "ca.pem", "put", "a", "ftp://h/"}, true, "put", 2},
        {{"copy", "-q", "a", "--ca-file=x.pem", "b"}, true, "copy", 2},
        {{"list"}, true, "list", 0},
        {{"resume"}, true, "resume", 0},
        {{"--", "get", "-odd-name", "dir"}, true, "get", 2},
        {{}, false, "", 0},
        {{"fetch", "x"}, false, "", 0},
        {{"ls"}, false, "", 0},
        {{"put", "a"}, false, "", 0},
        {{"list", "x"}, false, "", 0},
        {{"--ca-file"}, false, "", 0},
        {{"--unknown", "list"}, false, "", 0},
        {{"--limit-rate", "5M", "list"}, true, "list", 0},
        {{"get", "--limit-rate=1.5k", "ftp://h/a"}, true, "get", 1},
        {{"--limit-rate", "5 M", "list"}, false, "", 0},
        {{"--limit-rate=", "list"}, false, "", 0},
        {{"list", "--limit-rate"}, false, "", 0},
    };
    for (const Case& c : cases) {
        cli::CCliOptions options;
        std::string error;
        const bool ok = cli::ParseOptions(c.args, options, error);
        // The first argument and the parser's message identify a failing row.
        ASSERT_EQ(ok, c.ok) << (c.args.empty() ? "(none)" : c.args[0]) << ": " << error;
        if (ok) {
            EXPECT_EQ(options.csCommand, c.command);
            EXPECT_EQ(options.aArguments.size(), c.count);
        }
    }
    // --ca-file may repeat. Both spellings add to one list in command-line order.
    cli::CCliOptions options;
    std::string error;
    ASSERT_TRUE(cli::ParseOptions({"--ca-file", "one.pem", "--ca-file=two.pem", "-q", "list"}, options, error));
    EXPECT_EQ(options.aCaFiles, (std::vector<std::string>{"one.pem", "two.pem"}));
    EXPECT_TRUE(options.bQuiet);
    // The suffix multiplies by powers of 1024: 2G is 2 × 1024^3 = 2147483648, which equals 2ull <<
    // 30.
    ASSERT_TRUE(cli::ParseOptions({"--limit-rate", "2G", "list"}, options, error));
    EXPECT_EQ(options.qwLimitRate, 2ull << 30);
    // A bare number is taken as bytes per second.
    ASSERT_TRUE(cli::ParseOptions({"--limit-rate=1536", "list"}, options, error));
    EXPECT_EQ(options.qwLimitRate, 1536u);
    // A negative rate is refused, and the exact message is checked.
    EXPECT_FALSE(cli::ParseOptions({"--limit-rate", "-5", "list"}, options, error));
    EXPECT_EQ(error, "--limit-rate: \"-5\" is not a rate: a number of bytes per second, with K, M or G after it "
                     "for 1024, 1024^2 or 1024^3 (as 500K or 2M)");
    // --help succeeds even though get is given no URL, where a bare "ls" is refused, so help skips
    // the argument count.
    ASSERT_TRUE(cli::ParseOptions({"get", "--help"}, options, error));
    EXPECT_TRUE(options.bHelp);
}

TEST(CliProgress, SizesRatesAndTimeLeft)
{
    EXPECT_EQ(cli::FormatBytes(0), "0 B");
    EXPECT_EQ(cli::FormatBytes(1023), "1023 B");
    EXPECT_EQ(cli::FormatBytes(1536), "1.5 KiB");
    EXPECT_EQ(cli::FormatBytes(5ULL << 30), "5.0 GiB");
    EXPECT_EQ(cli::FormatRate(-1), "--");
    EXPECT_EQ(cli::FormatRate(2 << 20), "2.0 MiB/s");
    EXPECT_EQ(cli::FormatEta(100, 0, 0), "--:--");
    EXPECT_EQ(cli::FormatEta(100, 0, -1), "--:--");
    EXPECT_EQ(cli::FormatEta(100, 100, 10), "0:00");
    EXPECT_EQ(cli::FormatEta(1000, 0, 10), "1:40");
    EXPECT_EQ(cli::FormatEta(3725, 0, 1), "1:02:05");
    // Files over 4 GiB: the arithmetic stays 64-bit.
    EXPECT_EQ(cli::FormatEta(10ULL << 30, 0, 1 << 20), "2:50:40");
    // 512 of 1024 is 50%, and the 512 bytes left at 256 B/s take 2 s. A zero-size file shows 100%
    // rather than dividing by zero, and its unknown rate gives "--" and "--:--".
    EXPECT_EQ(cli::FormatProgressLine("a.bin", 512, 1024, 256), "a.bin  512 B / 1.0 KiB  50%  256 B/s  0:02 left");
    EXPECT_EQ(cli::FormatProgressLine("empty", 0, 0, -1), "empty  0 B / 0 B  100%  --  --:-- left");
}

// An answer is trimmed and compared in any case. "o" or "once" trusts once, "a" or "always" trusts
// always, and anything else, the empty answer and "yes" included, refuses. The question must name
// the host, the certificate error and the fingerprint.
TEST(CliTrust, AnswersAndQuestion)
{
    EXPECT_EQ(cli::TrustAnswerFromText("o"), ETrustAnswer::TrustOnce);
    EXPECT_EQ(cli::TrustAnswerFromText(" Once "), ETrustAnswer::TrustOnce);
    EXPECT_EQ(cli::TrustAnswerFromText("A"), ETrustAnswer::TrustAlways);
    EXPECT_EQ(cli::TrustAnswerFromText("always"), ETrustAnswer::TrustAlways);
    EXPECT_EQ(cli::TrustAnswerFromText(""), ETrustAnswer::Refuse);
    EXPECT_EQ(cli::TrustAnswerFromText("yes"), ETrustAnswer::Refuse);
    CCertificateInfo info;
    info.csHost = "h.example";
    info.csError = "self-signed certificate";
    info.csFingerprint = "ab:cd";
    const std::string text = cli::CertificateQuestionText(info);
    EXPECT_NE(text.find("h.example"), std::string::npos);
    EXPECT_NE(text.find("self-signed certificate"), std::string::npos);
    EXPECT_NE(text.find("ab:cd"), std::string::npos);
}

}  // namespace

// Escaped leaves valid multi-byte UTF-8 alone. Control bytes and DEL become "\x" with two
// lowercase hex digits. Bytes of a malformed sequence are escaped one by one, even when the lead
// byte alone looks valid. A backslash is doubled, so a real "\x" in a name can't pass for an
// escape. The NUL row builds its string with an explicit length of 8, so the byte stays inside.
TEST(CliTerminal, NamesAreEscapedForTheTerminal)
{
    const struct {
        std::string raw;
        std::string shown;
    } cases[] = {
        {"plain name.txt", "plain name.txt"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\x1B[2Jcleared", "\\x1b[2Jcleared"},
        {"over\rwritten\n", "over\\x0dwritten\\x0a"},
        {"del\x7F", "del\\x7f"},
        {"bad \xFF\xC3 utf8 \xC0\xAF", "bad \\xff\\xc3 utf8 \\xc0\\xaf"},
        {"surrogate \xED\xA0\x80", "surrogate \\xed\\xa0\\x80"},
        {"C1 \xC2\x9B" "31m", "C1 \\xc2\\x9b31m"},
        {"back\\slash", "back\\\\slash"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
    };
    // The expected text is printed with a failure, since the raw text may hold control bytes.
    for (const auto& c : cases)
        EXPECT_EQ(cli::Escaped(c.raw), c.shown) << c.shown;
}

// ApplySpeedLimits reads Korvalo/Korvalo.ini under XDG_CONFIG_HOME, which the test points into a
// temporary folder and restores at the end. Without a profile both limits are 0. Only keys under
// [Preferences] count, so [General]'s 7 and [Other]'s 9 are ignored. A non-zero option replaces
// both directions. Values are trimmed of blanks and "\r", but "2M" is not a plain number and
// leaves the upload limit 0.
TEST(CliSpeedLimits, TheWindowsSavedLimitsHoldUnlessTheOptionIsGiven)
{
    testsupport::TempFolder folder;
    const char* before = std::getenv("XDG_CONFIG_HOME");
    // The old value is copied into a string before setenv, which may overwrite the text getenv
    // returned.
    const std::string kept = before ? before : "";
    ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    struct Case {
        const char* label;
        const char* profile;   // nullptr: no profile file
        std::uint64_t option;
        std::uint64_t down;
        std::uint64_t up;
    };
    const Case cases[] = {
        {"no profile", nullptr, 0, 0, 0},
        {"both saved", "[General]\nDownloadLimit=7\n[Preferences]\nDownloadLimit=2097152\nUploadLimit=512000\n", 0,
         2097152, 512000},
        {"the option wins both ways", "[Preferences]\nDownloadLimit=2097152\nUploadLimit=512000\n", 1000, 1000, 1000},
        {"only under [Preferences], numbers only", "[Other]\nUploadLimit=9\n[Preferences]\nDownloadLimit = 300 \r\nUploadLimit=2M\n",
         0, 300, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts without a configuration folder, so no profile is left over from the
        // case before.
        std::filesystem::remove_all(folder / "config");
        if (c.profile) {
            std::filesystem::create_directories(folder / "config/Korvalo");
            testsupport::WriteWholeFile(folder / "config/Korvalo/Korvalo.ini", c.profile);
        }
        cli::CCliOptions options;
        options.qwLimitRate = c.option;
        cli::ApplySpeedLimits(options);
        // CSpeedLimits is one instance for the whole process, so the limits ApplySpeedLimits set
        // are read back from it.
        EXPECT_EQ(CSpeedLimits::Instance().Global(ERateDirection::Down), c.down);
        EXPECT_EQ(CSpeedLimits::Instance().Global(ERateDirection::Up), c.up);
    }
    // Both limits go back to 0, so later tests in the same process are not throttled.
    CSpeedLimits::Instance().SetGlobal(ERateDirection::Down, 0);
    CSpeedLimits::Instance().SetGlobal(ERateDirection::Up, 0);
    if (before)
        ::setenv("XDG_CONFIG_HOME", kept.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
}
