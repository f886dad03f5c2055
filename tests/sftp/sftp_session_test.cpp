// CSftpSession against OpenSSH's sshd on 127.0.0.1: host keys (unknown, kept, changed),
// the logins (file keys with and without a passphrase, the agent, passwords), names with
// control characters, and offsets past 4 GiB.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "sftp/known_hosts.h"
#include "sftp/sftp_session.h"
#include "support/sshd_test_server.h"
#include "support/temp_folder.h"

using testsupport::MakeKey;
using testsupport::ReadWholeFile;
using testsupport::RunShell;
using testsupport::SshdTestServer;
using testsupport::TempFolder;
using testsupport::WriteWholeFile;

namespace {

// Each test gets a home folder served by sshd and a client folder whose .ssh holds the keys,
// config and known_hosts. The global config and global known_hosts point at "/nonexistent", so the
// machine's own files cannot change results. The agent is off unless a test turns it on, and every
// log line is collected in logged, so a test can check what was written and what was not.
class SftpSessionTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (!SshdTestServer::Available())
            GTEST_SKIP() << "ssh-keygen or apt-get missing";
        // Made owner-only, as an ~/.ssh folder is.
        std::filesystem::create_directories(sshDir);
        ::chmod(sshDir.c_str(), 0700);
        paths.csSshFolder = sshDir;
        paths.csGlobalConfig = "/nonexistent";
        paths.csGlobalKnownHosts = "/nonexistent";
        paths.bUseAgent = false;
        callbacks.log = [this](const std::string& line) { logged += line + "\n"; };
    }
    // Makes an ed25519 key pair in the ssh folder, encrypted when a passphrase is given, and
    // starts the server with its .pub as the authorized key. Returns false if either step fails,
    // and a failed start also reports the server's output.
    bool StartWithKey(const std::string& passphrase = {})
    {
        if (!MakeKey(sshDir + "/id_ed25519", passphrase))
            return false;
        const bool started = server.Start(home.Path(), sshDir + "/id_ed25519.pub");
        if (!started)
            ADD_FAILURE() << server.Output();
        return started;
    }
    void TrustServer()
    {
        // The bracketed host form with a port matches the name the session asks about, so Open
        // finds the key without asking.
        WriteWholeFile(sshDir + "/known_hosts",
                       "[127.0.0.1]:" + std::to_string(server.Port()) + " " + server.HostPublicKey());
    }
    bool Open(CSftpSession& session, std::string& error, const std::string& password = {})
    {
        // An empty password leaves the login to keys and the agent.
        return session.Open("127.0.0.1", server.Port(), server.User(), password, callbacks, error, paths);
    }

    TempFolder home;
    TempFolder client;
    std::string sshDir = client / ".ssh";
    CSshPaths paths;
    CSftpCallbacks callbacks;
    std::string logged;
    // Declared last, so it is destroyed before the temp folders it serves.
    SshdTestServer server;
};

TEST_F(SftpSessionTest, UnknownHostKeyIsAskedWithItsFingerprintAndKeptHashedWhenTrustedAlways)
{
    ASSERT_TRUE(StartWithKey());
    // The user config asks for hashed known_hosts entries for every host.
    WriteWholeFile(sshDir + "/config", "Host *\n    HashKnownHosts yes\n");
    std::string fingerprint;
    WriteWholeFile(client / "host.pub", server.HostPublicKey());
    // The second field of ssh-keygen -l is the SHA256 fingerprint. The trailing newline is cut on
    // the next line, so it can be compared with the question's text.
    RunShell("ssh-keygen -l -E sha256 -f " + (client / "host.pub") + " | cut -d' ' -f2", fingerprint);
    fingerprint.erase(fingerprint.find_last_not_of("\n") + 1);

    // No one to ask: refused, and the reason names the key.
    CSftpSession refused;
    std::string error;
    // No askHostKey callback is set, so the unknown key is refused and nothing is written.
    EXPECT_FALSE(Open(refused, error));
    EXPECT_NE(error.find(fingerprint), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(sshDir + "/known_hosts"));

    int asked = 0;
    EHostKeyAnswer answer = EHostKeyAnswer::Once;
    // answer is captured by reference, so each Open gets the value it holds at that moment.
    callbacks.askHostKey = [&](const CHostKeyQuestion& question) {
        ++asked;
        EXPECT_EQ(question.csFingerprint, fingerprint);
        EXPECT_EQ(question.csHost, "[127.0.0.1]:" + std::to_string(server.Port()));
        return answer;
    };
    CSftpSession once;
    ASSERT_TRUE(Open(once, error)) << error;
    // Once lets this session in but writes no known_hosts entry.
    EXPECT_FALSE(std::filesystem::exists(sshDir + "/known_hosts"));
    answer = EHostKeyAnswer::Always;
    CSftpSession always;
    ASSERT_TRUE(Open(always, error)) << error;
    // The Always answer was the second question; it is counted and written.
    EXPECT_EQ(asked, 2);

    // Written the way OpenSSH reads it: hashed, and found by ssh-keygen -F.
    const std::string known = ReadWholeFile(sshDir + "/known_hosts");
    // The file starts with "|1|", the hashed form, and the plain address appears nowhere in it.
    EXPECT_EQ(known.rfind("|1|", 0), 0u) << known;
    EXPECT_EQ(known.find("127.0.0.1"), std::string::npos) << known;
    std::string found;
    // ssh-keygen -F exits 0 only if it finds the hashed entry for this host and port.
    EXPECT_EQ(RunShell("ssh-keygen -F '[127.0.0.1]:" + std::to_string(server.Port()) + "' -f " + sshDir +
                           "/known_hosts",
                       found),
              0)
        << found;
    CSftpSession known_now;
    ASSERT_TRUE(Open(known_now, error)) << error;
    // The fourth Open finds the kept key, so the count stays at 2.
    EXPECT_EQ(asked, 2);
}

TEST_F(SftpSessionTest, ChangedHostKeyIsRefusedWithAWarningAndNeverAsked)
{
    ASSERT_TRUE(StartWithKey());
    ASSERT_TRUE(MakeKey(client / "other"));
    // The recorded key for this host and port is a different key from the server's.
    WriteWholeFile(sshDir + "/known_hosts",
                   "[127.0.0.1]:" + std::to_string(server.Port()) + " " + ReadWholeFile(client / "other.pub"));
    bool asked = false;
    callbacks.askHostKey = [&](const CHostKeyQuestion&) {
        asked = true;
        return EHostKeyAnswer::Always;
    };
    CSftpSession session;
    std::string error;
    EXPECT_FALSE(Open(session, error));
    // A changed key fails without consulting the callback, even though the callback would answer
    // Always.
    EXPECT_FALSE(asked);
    EXPECT_NE(error.find("CHANGED"), std::string::npos) << error;
}

TEST_F(SftpSessionTest, KnownHostsWrittenUnhashedWhereTheConfigSaysNo)
{
    TempFolder folder;
    WriteWholeFile(folder / "user", "# mine\nHost other\n  HashKnownHosts yes\n");
    WriteWholeFile(folder / "global", "Host *\n  HashKnownHosts no\n");
    // The user file sets hashing only under "Host other", so the global "Host *" no decides and
    // the result is false.
    EXPECT_FALSE(HashKnownHostsSetting(folder / "user", folder / "global"));
    WriteWholeFile(folder / "user", "HashKnownHosts=yes\n");
    // A top-level user setting written with '=' is read and wins over the global no.
    EXPECT_TRUE(HashKnownHostsSetting(folder / "user", folder / "global"));
    std::string error;
    // The false argument means no hashing, so the line is written exactly as given.
    ASSERT_TRUE(AppendKnownHost(folder / "kh", "[h]:2222 ssh-ed25519 AAAA\n", false, error)) << error;
    EXPECT_EQ(ReadWholeFile(folder / "kh"), "[h]:2222 ssh-ed25519 AAAA\n");
}

TEST_F(SftpSessionTest, LogsInWithAnEncryptedKeyAfterAskingItsPassphrase)
{
    ASSERT_TRUE(StartWithKey("open sesame"));
    TrustServer();
    std::string prompt;
    callbacks.askSecret = [&](const std::string& text, bool, std::string& answer) {
        prompt = text;
        // The passphrase is given through the secret callback, and the prompt must name the key
        // file.
        answer = "open sesame";
        return true;
    };
    CSftpSession session;
    std::string error;
    ASSERT_TRUE(Open(session, error)) << error << logged;
    EXPECT_NE(prompt.find("id_ed25519"), std::string::npos) << prompt;
    // The passphrase never reaches the log.
    EXPECT_EQ(logged.find("open sesame"), std::string::npos);
}

TEST_F(SftpSessionTest, LogsInWithTheAgentsKey)
{
    // The key is only in the agent, not in the ssh folder.
    ASSERT_TRUE(MakeKey(client / "agent_key"));
    ASSERT_TRUE(server.Start(home.Path(), client / "agent_key.pub")) << server.Output();
    TrustServer();
    const std::string socket = client / "agent.sock";
    std::string output;
    // ssh-agent listens on the given socket and prints shell lines that set its variables; they
    // are saved to agent.env.
    ASSERT_EQ(RunShell("ssh-agent -a " + socket + " > " + (client / "agent.env"), output), 0) << output;
    const std::string env = ReadWholeFile(client / "agent.env");
    const std::size_t at = env.find("SSH_AGENT_PID=");
    // "SSH_AGENT_PID=" is 14 characters, and atoi reads the digits after it up to the ';'.
    const int agentPid = std::atoi(env.c_str() + at + 14);
    ASSERT_EQ(RunShell("SSH_AUTH_SOCK=" + socket + " ssh-add " + (client / "agent_key"), output), 0) << output;
    const char* before = std::getenv("SSH_AUTH_SOCK");
    // An unset variable and an empty one are both treated as unset when restoring.
    const std::string saved = before ? before : "";
    ::setenv("SSH_AUTH_SOCK", socket.c_str(), 1);
    paths.bUseAgent = true;
    CSftpSession session;
    std::string error;
    // Open runs with SSH_AUTH_SOCK pointing at this agent. The variable is put back and the agent
    // stopped before any check, so a failed check leaves neither changed.
    const bool opened = Open(session, error);
    if (saved.empty())
        ::unsetenv("SSH_AUTH_SOCK");
    else
        ::setenv("SSH_AUTH_SOCK", saved.c_str(), 1);
    ::kill(agentPid, SIGTERM);
    EXPECT_TRUE(opened) << error << logged;
    EXPECT_NE(logged.find("agent"), std::string::npos) << logged;
}

TEST_F(SftpSessionTest, PasswordLoginAndAWrongPasswordNeverLogged)
{
    if (!SshdTestServer::PasswordLogin())
        GTEST_SKIP() << "password logins need the test user of a root run";
    // No authorized key is given, so only a password can log in.
    ASSERT_TRUE(server.Start(home.Path(), "")) << server.Output();
    TrustServer();
    CSftpSession wrong;
    std::string error;
    EXPECT_FALSE(Open(wrong, error, "not-the-password"));
    // A wrong password is reported as a refused login, not as some other failure.
    EXPECT_TRUE(wrong.LoginRefused());
    EXPECT_NE(error.find("refused"), std::string::npos) << error;
    CSftpSession right;
    ASSERT_TRUE(Open(right, error, server.Password())) << error;
    // The session keeps the password that worked.
    EXPECT_EQ(right.Password(), server.Password());
    EXPECT_EQ(logged.find("not-the-password"), std::string::npos) << logged;
    // The right password never ends a log line; "[hidden]" stands where it would be.
    EXPECT_EQ(logged.find(server.Password() + "\n"), std::string::npos) << logged;
    EXPECT_NE(logged.find("[hidden]"), std::string::npos) << logged;
}

TEST_F(SftpSessionTest, NamesWithControlCharactersAreRealOnTheWireAndEscapedInTexts)
{
    ASSERT_TRUE(StartWithKey());
    TrustServer();
    // The name holds a BEL (0x07) and a tab (0x09).
    const std::string odd = std::string("bell\x07") + "tab\tname";
    WriteWholeFile(home / odd, "x");
    CSftpSession session;
    std::string error;
    ASSERT_TRUE(Open(session, error)) << error;
    std::vector<CSftpEntry> entries;
    ASSERT_TRUE(session.List(home.Path(), entries, error)) << error;
    ASSERT_EQ(entries.size(), 1u);
    // Listing returns the name's exact bytes, control characters included.
    EXPECT_EQ(entries[0].csName, odd);
    // The rename sends the raw name, and the renamed file exists.
    ASSERT_TRUE(session.Rename(home / odd, home / (odd + "2"), error)) << error;
    EXPECT_TRUE(std::filesystem::exists(home / (odd + "2")));
    EXPECT_EQ(logged.find('\x07'), std::string::npos);
    // In the log each control character becomes \x and two hex digits: 0x07 becomes \x07 and the
    // tab becomes \x09.
    EXPECT_NE(logged.find("bell\\x07tab\\x09name"), std::string::npos) << logged;
}

TEST_F(SftpSessionTest, FolderOperationsAndADeletedTreeLeavesWhatItsLinksLeadTo)
{
    ASSERT_TRUE(StartWithKey());
    TrustServer();
    std::filesystem::create_directories(home / "keep");
    WriteWholeFile(home / "keep/precious", "stays");
    CSftpSession session;
    std::string error;
    ASSERT_TRUE(Open(session, error)) << error;
    ASSERT_TRUE(session.MakeFolder(home / "gone", error)) << error;
    ASSERT_TRUE(session.MakeFolder(home / "gone/inner", error)) << error;
    WriteWholeFile(home / "gone/inner/file", "x");
    std::filesystem::create_directory_symlink(home / "keep", home / "gone/link");
    // Making a folder that exists fails, and the error names the MKDIR request.
    EXPECT_FALSE(session.MakeFolder(home / "gone", error));
    EXPECT_NE(error.find("MKDIR"), std::string::npos) << error;

    // The tree holds a folder, a file and a link to keep. The link is removed rather than
    // followed, so keep/precious survives.
    ASSERT_TRUE(session.RemoveTree(home / "gone", error)) << error;
    EXPECT_FALSE(std::filesystem::exists(home / "gone"));
    EXPECT_EQ(ReadWholeFile(home / "keep/precious"), "stays");
    // The log shows an outgoing RMDIR request.
    EXPECT_NE(logged.find("> RMDIR"), std::string::npos) << logged;
}

TEST_F(SftpSessionTest, OffsetsPastFourGibibytesInBothDirections)
{
    ASSERT_TRUE(StartWithKey());
    TrustServer();
    // 5 × 2^30 + 123 = 5368709243, well past what 32 bits can hold.
    constexpr std::uint64_t FAR = (std::uint64_t{5} << 30) + 123;
    const std::string tail = "the end of a sparse file";
    {
        const int fd = ::open((home / "sparse").c_str(), O_WRONLY | O_CREAT, 0644);
        // Writing the 24-byte tail at FAR makes a sparse file of FAR + 24 bytes.
        ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(FAR)), static_cast<ssize_t>(tail.size()));
        ::close(fd);
    }
    CSftpSession session;
    std::string error;
    ASSERT_TRUE(Open(session, error)) << error;
    CSftpEntry entry;
    ASSERT_TRUE(session.Stat(home / "sparse", entry, error)) << error;
    // Stat reports the full 64-bit size.
    EXPECT_EQ(entry.qwSize, FAR + tail.size());

    const std::string local = client / "sparse";
    const int down = ::open(local.c_str(), O_RDWR | O_CREAT, 0644);
    std::uint64_t done = 0;
    // Downloading from offset FAR writes the remote bytes at the same offset in the local file.
    // done counts the 24 bytes moved.
    EXPECT_EQ(session.Download(home / "sparse", down, FAR, {}, done, error), CSftpSession::EEnd::Done) << error;
    EXPECT_EQ(done, tail.size());
    std::string back(tail.size(), '\0');
    EXPECT_EQ(::pread(down, back.data(), back.size(), static_cast<off_t>(FAR)), static_cast<ssize_t>(back.size()));
    EXPECT_EQ(back, tail);

    // The same bytes up again, written at their offset into the server's file.
    EXPECT_EQ(session.Upload(down, FAR, home / "up", {}, done, error), CSftpSession::EEnd::Done) << error;
    ::close(down);
    EXPECT_EQ(std::filesystem::file_size(home / "up"), FAR + tail.size());
    std::ifstream up(home / "up", std::ios::binary);
    up.seekg(static_cast<std::streamoff>(FAR));
    std::string got(tail.size(), '\0');
    up.read(got.data(), static_cast<std::streamsize>(got.size()));
    // The bytes read back at FAR match the tail, so the offset was kept in full on the way up.
    EXPECT_EQ(got, tail);
}

}  // namespace
