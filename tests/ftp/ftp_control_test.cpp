/*
 * Checks the FTP protocol class's control-connection commands one call at a time against the
 * scripted fake server, then reads back the commands the server received. Each test opens a
 * CLoggedFtpProtocol to the fake and calls login, folder, type or protection methods. It then
 * compares return values, m_nLastReply, m_csCurrentDir, m_csError and the exact command order.
 * Scripts answer by verb or through a handler that sees the whole line with its CR LF and runs on
 * the server's session thread, so any state the handler shares is guarded by a mutex. A log sink
 * captures the client's log-window text to test how names are escaped.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "ftp/fake_ftp_server.h"
#include "ftp/ftp_protocol.h"
#include "ftp/ftp_session.h"
#include "platform/log_sink.h"

using testsupport::CLoggedFtpProtocol;
using testsupport::FakeFtpScript;
using testsupport::FakeFtpServer;

namespace {

// result is what Login returns: 1 when logged in, 530 for a refused password, 0 for other
// failures; passSent tells whether PASS must reach the server.
struct LoginCase {
    const char* name;
    std::string greeting;
    std::string userReply;
    std::string passReply;
    int result;
    bool passSent;
};

TEST(FtpLogin, RepliesOfRealAndOddServers)
{
    const LoginCase cases[] = {
        {"plain", "220 (vsFTPd 3.0.3)\r\n", "331 Please specify the password.\r\n", "230 Login successful.\r\n", 1, true},
        {"multi-line greeting and welcome",
         "220-Welcome\r\n220-line with 220 inside\r\n220 You will be disconnected.\r\n",
         "331-Password\r\n331-needed\r\n331 now\r\n", "230-Welcome\r\n230-230 is here too\r\n230 Login successful.\r\n", 1,
         true},
        {"refused password", "220 x\r\n", "331 Password\r\n", "530 Login incorrect.\r\n", 530, true},
        {"other failure", "220 x\r\n", "331 Password\r\n", "421 Too many users\r\n", 0, true},
        {"230 without password", "220 x\r\n", "230 Logged in\r\n", "", 1, false},
    };
    for (const LoginCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFtpScript script;
        script.greeting = c.greeting;
        script.replies["USER"] = c.userReply;
        // An empty passReply leaves PASS to the default reply; in the 230 case PASS must not be
        // sent at all.
        if (!c.passReply.empty())
            script.replies["PASS"] = c.passReply;
        FakeFtpServer server(script);
        CLoggedFtpProtocol ftp;
        ASSERT_TRUE(ftp.Open(server.Port()));
        // The greeting is kept whole, all its lines included.
        EXPECT_EQ(ftp.m_csGreeting, c.greeting);
        EXPECT_EQ(ftp.Login(ftp.m_control.m_socket, "tester", "s3cret"), c.result);
        ftp.Quit();
        EXPECT_EQ(server.IndexOf("PASS") >= 0, c.passSent);
        // The password never appears in the log, and a sent PASS is logged as PASS [hidden].
        EXPECT_EQ(ftp.AllLog().find("s3cret"), std::string::npos);
        if (c.passSent) {
            EXPECT_NE(ftp.AllLog().find("PASS [hidden]\r\n"), std::string::npos);
        }
        if (c.result == 1) {
            // The whole welcome was read before the next command went out.
            const int rest = server.IndexOf("REST 100");
            ASSERT_GE(rest, 0);
            EXPECT_EQ(server.Commands()[rest + 1], "REST 0");
            EXPECT_EQ(server.IndexOf("QUIT"), rest + 2);
        }
    }
}

TEST(FtpLogin, TlsRefusedMeansNoClearTextLogin)
{
    FakeFtpScript script;
    script.replies["AUTH"] = "500 AUTH not understood\r\n";
    FakeFtpServer server(script);
    CLoggedFtpProtocol ftp;
    ASSERT_TRUE(ftp.Open(server.Port(), true));
    // The script keys on the verb, so AUTH TLS and then AUTH SSL are both refused, and Login gives
    // 0 without sending USER or PASS.
    EXPECT_EQ(ftp.Login(ftp.m_control.m_socket, "tester", "s3cret"), 0);
    ftp.Quit();
    const std::vector<std::string> commands = server.Commands();
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[0], "AUTH TLS");
    EXPECT_EQ(commands[1], "AUTH SSL");
    EXPECT_EQ(server.IndexOf("USER"), -1);
    EXPECT_EQ(server.IndexOf("PASS"), -1);
    EXPECT_EQ(ftp.m_control.m_csError, FTP_TLS_REFUSED);
}

TEST(FtpLogin, ServerThatWantsTlsBeforeUserIsNotGivenThePassword)
{
    FakeFtpScript script;
    script.replies["USER"] = "530 Non-anonymous sessions must use encryption.\r\n";
    // USER is refused for lack of encryption; the client then tries AUTH TLS, is refused with 504,
    // and must not go on to PASS.
    script.replies["AUTH"] = "504 no\r\n";
    FakeFtpServer server(script);
    CLoggedFtpProtocol ftp;
    ASSERT_TRUE(ftp.Open(server.Port()));
    EXPECT_EQ(ftp.Login(ftp.m_control.m_socket, "tester", "s3cret"), 0);
    ftp.Quit();
    EXPECT_GE(server.IndexOf("AUTH TLS"), 0);
    EXPECT_EQ(server.IndexOf("PASS"), -1);
}

TEST(FtpControl, CurrentFolderAndUrl)
{
    struct {
        int labelPort;
        std::string reply;
        std::string dir;
        std::string url;
    } cases[] = {
        {21, "257 \"/home/user\" is current directory\r\n", "/home/user", "ftp://127.0.0.1/home/user"},
        {2121, "257 \"/home/user\" is current directory\r\n", "/home/user", "ftp://127.0.0.1:2121/home/user"},
        {21, "257 \"pub\"\r\n", "pub", "ftp://127.0.0.1/pub"},
        {21, "257 no quotes\r\n", "", "ftp://127.0.0.1/"},
        {21, "257 \"unterminated\r\n", "", "ftp://127.0.0.1/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        FakeFtpScript script;
        script.replies["PWD"] = c.reply;
        FakeFtpServer server(script);
        CLoggedFtpProtocol ftp;
        ASSERT_TRUE(ftp.Open(server.Port()));
        // The label supplies host and port for the URL: port 21 is left out of it, while 2121 is
        // kept.
        ftp.m_csLabel = "127.0.0.1:" + std::to_string(c.labelPort) + ":0";
        ASSERT_TRUE(ftp.QueryCurrentFolder());
        EXPECT_EQ(ftp.m_csCurrentDir, c.dir);
        EXPECT_EQ(ftp.m_csUrl, c.url);
    }
}

TEST(FtpControl, MakeDirectoryWalksUpThenDown)
{
    std::set<std::string> existing = {"/"};
    std::mutex lock;
    FakeFtpScript script;
    // Answers MKD with 257 only when the parent exists and records the new path; the lock guards
    // the set this handler updates on the session thread.
    script.handler = [&](const std::string& line) -> std::string {
        if (line.rfind("MKD ", 0) != 0)
            return "";
        // Drops the four bytes of "MKD " and the two of CR LF, so "MKD /a" plus CR LF gives /a.
        std::string path = line.substr(4, line.size() - 6);
        std::lock_guard guard(lock);
        // The parent is cut at the last slash: /a/b/c gives /a/b, and /a gives an empty string,
        // which becomes /.
        std::string parent = path.substr(0, path.rfind('/'));
        if (parent.empty())
            parent = "/";
        if (!existing.count(parent))
            return "550 No such parent\r\n";
        existing.insert(path);
        return "257 \"" + path + "\" created\r\n";
    };
    FakeFtpServer server(script);
    CLoggedFtpProtocol ftp;
    ASSERT_TRUE(ftp.Open(server.Port()));
    EXPECT_TRUE(ftp.MakeDirectory("/a/b/c"));
    ftp.Quit();
    // The client steps up while the server answers 550 (/a/b/c, then /a/b), succeeds at /a, and
    // then creates /a/b and /a/b/c in turn.
    const std::vector<std::string> expected = {"MKD /a/b/c", "MKD /a/b", "MKD /a", "MKD /a/b", "MKD /a/b/c", "QUIT"};
    EXPECT_EQ(server.Commands(), expected);
    // The last reply is the 257 of the final MKD.
    EXPECT_EQ(ftp.m_nLastReply, 257);
}

TEST(FtpControl, FolderCommandsAndTheirReplies)
{
    FakeFtpScript script;
    script.replies["CDUP"] = "550 No such directory.\r\n";
    // Lines are compared whole, CR LF included; returning "" falls back to the verb's reply or the
    // default.
    script.handler = [](const std::string& line) -> std::string {
        if (line == "CWD /missing\r\n")
            return "550 Failed to change directory.\r\n";
        if (line == "CWD /multi\r\n")
            return "250-first\r\n250-second\r\n250 done\r\n";
        if (line == "CWD /bad\r\n")
            return "501 Syntax\r\n";
        if (line == "RMD full\r\n")
            return "550 Directory not empty\r\n";
        if (line == "PWD\r\n")
            return "257 \"/where\"\r\n";
        return "";
    };
    FakeFtpServer server(script);
    CLoggedFtpProtocol ftp;
    ASSERT_TRUE(ftp.Open(server.Port()));
    EXPECT_TRUE(ftp.ChangeToParent());   // a CDUP answered 550 still counts

    EXPECT_EQ(ftp.ChangeDirectory("/missing"), 0);
    EXPECT_EQ(ftp.m_csCurrentDir, "/where");   // corrected by the PWD after the refusal
    EXPECT_EQ(ftp.ChangeDirectory("/multi"), 1);
    EXPECT_EQ(ftp.m_csCurrentDir, "/multi");
    EXPECT_FALSE(ftp.ChangeOrMakeDirectory("/bad"));   // 501 creates nothing

    // The entry carries fields separated by CR LF; with true it is removed by RMD, and the 550
    // Directory not empty makes it fail.
    EXPECT_FALSE(ftp.DeleteEntry("full\r\n/multi\r\n-1", true));
    EXPECT_EQ(ftp.m_nLastReply, 550);
    // With false the name goes out as DELE, after a CWD to the second field, /other.
    EXPECT_TRUE(ftp.DeleteEntry("file.txt\r\n/other\r\n-1", false));
    ftp.Quit();

    const std::vector<std::string> commands = server.Commands();
    // The multi-line 250 was read to its end: the next command follows it directly.
    EXPECT_EQ(server.IndexOf("CWD /bad"), server.IndexOf("CWD /multi") + 1);
    EXPECT_EQ(server.IndexOf("MKD"), -1);
    // CWD /other directly follows RMD full, so the second delete steps into its entry's folder
    // before DELE.
    EXPECT_EQ(server.IndexOf("CWD /other"), server.IndexOf("RMD full") + 1);
    EXPECT_EQ(server.IndexOf("DELE file.txt"), server.IndexOf("CWD /other") + 1);
}

// Keeps what reaches the log window.
class WindowLog : public platform::LogSink {
public:
    // Registers itself as the log sink for its lifetime, and the destructor unregisters it so no
    // later log line reaches a destroyed object.
    WindowLog() { platform::SetLogSink(this); }
    ~WindowLog() override { platform::ClearLogSink(this); }
    // File lines are accepted and dropped; only window text is kept.
    bool WriteLine(const std::string&, const std::string&) override { return true; }
    bool ShowInLogWindow(const std::string& text, const std::string&) override
    {
        // ShowInLogWindow and Text share m_csText under m_lock.
        std::lock_guard guard(m_lock);
        m_csText += text;
        return true;
    }
    std::string Text()
    {
        std::lock_guard guard(m_lock);
        return m_csText;
    }

private:
    std::mutex m_lock;
    std::string m_csText;
};

// Logs the way the client does, to the log window.
class WindowLoggedFtpProtocol : public CLoggedFtpProtocol {
protected:
    // Calls CFtpProtocol::Log directly, skipping CLoggedFtpProtocol's override, so lines take the
    // client's path to the window sink.
    void Log(const std::string& text) override { CFtpProtocol::Log(text); }
};

TEST(FtpControl, NamesReachTheLogEscapedAndTheServerAsTheyAre)
{
    // Control bytes, DEL and lone bytes above 0x7F show as \xNN and a backslash is doubled. A C1
    // control encoded in UTF-8 is escaped byte by byte, while valid UTF-8 passes unchanged.
    const struct {
        std::string name;
        std::string shown;
    } cases[] = {
        {"odd\x01name", "odd\\x01name"},
        {"esc\x1b[31mred", "esc\\x1b[31mred"},
        {"bell\x07\x7f", "bell\\x07\\x7f"},
        {"back\\slash", "back\\\\slash"},
        {"latin1 caf\xe9", "latin1 caf\\xe9"},
        {"c1 \xc2\x9b", "c1 \\xc2\\x9b"},
        {"utf-8 caf\xc3\xa9", "utf-8 caf\xc3\xa9"},
    };
    FakeFtpScript script;
    script.handler = [](const std::string& line) -> std::string {
        if (line.rfind("CWD ", 0) == 0)
            return "250 Now in " + line.substr(4, line.size() - 6) + "\r\n";
        if (line == "PWD\r\n")
            return "257 \"/\"\r\n";
        return "";
    };
    FakeFtpServer server(script);
    WindowLog window;
    WindowLoggedFtpProtocol ftp;
    ASSERT_TRUE(ftp.Open(server.Port()));
    ftp.m_bLogToWindow = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        // Only the text logged during this case's CWD is examined.
        const std::size_t before = window.Text().size();
        EXPECT_EQ(ftp.ChangeDirectory(c.name), 1);
        const std::string logged = window.Text().substr(before);
        const std::vector<std::string> sent = server.Commands();
        EXPECT_NE(std::find(sent.begin(), sent.end(), "CWD " + c.name), sent.end()) << "the real bytes on the wire";
        EXPECT_NE(logged.find("CWD " + c.shown + "\r\n"), std::string::npos) << logged;
        EXPECT_NE(logged.find("250 Now in " + c.shown + "\r\n"), std::string::npos) << logged;
        // Every logged byte outside CR LF must be at least 0x20 and not 0x7F; bytes from 0x80 up
        // pass, as valid UTF-8 does.
        for (std::size_t at = 0; at < logged.size(); ++at) {
            const unsigned char byte = static_cast<unsigned char>(logged[at]);
            const bool lineEnd = logged.compare(at, 2, "\r\n") == 0 || (at > 0 && logged.compare(at - 1, 2, "\r\n") == 0);
            EXPECT_TRUE(lineEnd || (byte >= 0x20 && byte != 0x7F)) << "raw byte " << int(byte) << " in " << logged;
        }
    }
}

TEST(FtpControl, ChangeOrMakeCreatesMissingFolderAndMarksTheJob)
{
    std::mutex lock;
    bool made = false;
    FakeFtpScript script;
    // CWD is refused until MKD has run and accepted after it; the lock guards made between handler
    // calls on the session thread.
    script.handler = [&](const std::string& line) -> std::string {
        std::lock_guard guard(lock);
        if (line == "CWD /new/sub\r\n")
            return made ? "250 OK\r\n" : "550 No such directory\r\n";
        if (line == "MKD /new/sub\r\n") {
            made = true;
            return "257 created\r\n";
        }
        return "";
    };
    FakeFtpServer server(script);
    CLoggedFtpProtocol ftp;
    ASSERT_TRUE(ftp.Open(server.Port()));
    CTransferRecord job;
    // A job is added so the test can check the mark ChangeOrMakeDirectory leaves on m_aJob[0].
    ftp.m_aJob.Add(job);
    EXPECT_TRUE(ftp.ChangeOrMakeDirectory("/new/sub"));
    // Creating the missing folder sets the job's nFolderAction to 4.
    EXPECT_EQ(ftp.m_aJob[0].nFolderAction, 4);
    EXPECT_EQ(ftp.m_csCurrentDir, "/new/sub");
}

TEST(FtpControl, TypeAndProtectionAreSentOnlyWhenTheyChange)
{
    FakeFtpScript script;
    script.replies["PBSZ"] = "500 no\r\n";
    FakeFtpServer server(script);
    CLoggedFtpProtocol ftp;
    ASSERT_TRUE(ftp.Open(server.Port()));
    EXPECT_TRUE(ftp.SetTransferType("I"));
    EXPECT_TRUE(ftp.SetTransferType("I"));
    EXPECT_TRUE(ftp.SetTransferType("A"));
    // PBSZ 0 is refused with 500, so SetProtectionLevel fails and no PROT follows it.
    EXPECT_FALSE(ftp.SetProtectionLevel("P"));
    EXPECT_EQ(ftp.m_nLastReply, 500);
    ftp.Quit();
    const std::vector<std::string> expected = {"TYPE I", "TYPE A", "PBSZ 0", "QUIT"};
    EXPECT_EQ(server.Commands(), expected);
}

TEST(FtpControl, LostConnectionIsAnEmptyReply)
{
    FakeFtpScript script;
    script.replies["CWD"] = "421 Closing\r\n";
    FakeFtpServer server(script);
    CLoggedFtpProtocol ftp;
    ASSERT_TRUE(ftp.Open(server.Port()));
    EXPECT_EQ(ftp.ChangeDirectory("/x"), 0);   // 421 is an answer
    EXPECT_EQ(ftp.ChangeDirectory("/y"), -1);  // then the server is gone
}

// Faults of servers on the control connection: each fails (or repeats) its own command,
// and the error names the command and the reply or what went wrong.
TEST(FtpControl, ServerFaultsFailTheirOwnCommand)
{
    struct Case {
        const char* name;
        std::function<void(FakeFtpScript&)> script;
        std::string path;
        int result;
        std::vector<std::string> commands;   // from the first CWD or CDUP on
        std::string error;                   // the start of m_csError ("" when the command succeeded)
    };
    // The first CWD is answered 530 as if the login were lost, and later ones 250. The counter
    // lives in a shared_ptr so every copy of the handler shares it, and with reloginWorks false,
    // PASS is refused too.
    auto loginLost = [](bool reloginWorks) {
        return [reloginWorks](FakeFtpScript& script) {
            auto cwds = std::make_shared<int>(0);
            script.handler = [=](const std::string& line) -> std::string {
                if (line.rfind("CWD", 0) == 0)
                    return ++*cwds == 1 ? "530 Please login with USER and PASS.\r\n" : "250 OK\r\n";
                if (line.rfind("PASS", 0) == 0 && !reloginWorks)
                    return "530 Login incorrect.\r\n";
                return "";
            };
        };
    };
    // A new login repeats USER, PASS and the REST 100, REST 0 pair before the CWD is sent again.
    const Case cases[] = {
        {"CWD answered 530 is sent again after the new login", loginLost(true), "/pub", 1,
         {"CWD /pub", "USER tester", "PASS s3cret", "REST 100", "REST 0", "CWD /pub"}, ""},
        {"a refused new login fails the CWD", loginLost(false), "/pub", 0,
         {"CWD /pub", "USER tester", "PASS s3cret"}, "CWD /pub: 530 Please login"},
        {"two dots inside a name are no parent step", [](FakeFtpScript&) {}, "/pub/v1..2", 1, {"CWD /pub/v1..2"}, ""},
        {"a parent step is CDUP", [](FakeFtpScript&) {}, "..", 1, {"CDUP"}, ""},
        {"a refusal names the command and its reply, not the PWD after it",
         [](FakeFtpScript& script) { script.replies["CWD"] = "550 Failed to change directory.\r\n"; }, "/nope", 0,
         {"CWD /nope", "PWD"}, "CWD /nope: 550 Failed to change directory."},
        {"a reply of more than 64 KiB fails the command",
         [](FakeFtpScript& script) {
             // 1000 lines of 106 bytes each ("250-", 100 x, CR LF) make about 106,000 bytes, over
             // the 65,536 of 64 KiB, so the command gives -1.
             std::string endless = "250-start\r\n";
             for (int i = 0; i < 1000; ++i)
                 endless += "250-" + std::string(100, 'x') + "\r\n";
             script.replies["CWD"] = endless + "250 end\r\n";
         },
         "/big", -1, {"CWD /big"}, "CWD /big: The server's reply is longer than 64 KiB"},
        {"a silent server times out and says so",
         [](FakeFtpScript& script) { script.unanswered.insert("CWD"); }, "/slow", -1, {"CWD /slow"},
         "CWD /slow: no reply from the server for 1 s (control connection timed out)"},
    };
    const CFtpTimeOuts saved = FtpTimeOuts();
    // A 500 ms control time-out keeps the silent-server case short; the saved values are restored
    // after the loop.
    SetFtpTimeOuts({500, saved.dataMs});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFtpScript script;
        c.script(script);
        FakeFtpServer server(script);
        CLoggedFtpProtocol ftp;
        ASSERT_TRUE(ftp.Open(server.Port()));
        // User and password are set so the lost-login cases can log in again.
        ftp.m_csUser = "tester";
        ftp.m_csPassword = "s3cret";
        // Cleared so only this command's error is compared.
        ftp.m_control.m_csError.clear();
        EXPECT_EQ(ftp.ChangeDirectory(c.path), c.result);
        if (c.error.empty())
            EXPECT_EQ(ftp.m_control.m_csError, "");
        else
            EXPECT_EQ(ftp.m_control.m_csError.rfind(c.error, 0), 0u) << ftp.m_control.m_csError;
        // Disconnects before Commands is read; the expected lists end at the command under test.
        ftp.m_control.Disconnect(true);
        std::vector<std::string> commands = server.Commands();
        EXPECT_EQ(commands, c.commands);
    }
    SetFtpTimeOuts(saved);
}

}  // namespace
