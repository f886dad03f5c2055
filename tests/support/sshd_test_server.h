#pragma once
// OpenSSH's sshd with its sftp-server on 127.0.0.1 for tests, run by
// tests/integration/servers/sshd.sh (KORVALO_SSHD_SCRIPT). The test user's home is the
// served folder; it logs in with the public keys given, and with a password where the
// test runs as root. The destructor stops the server and its sessions.

#include <string>
#include <vector>

namespace testsupport {

class SshdTestServer {
public:
    SshdTestServer();
    ~SshdTestServer();
    SshdTestServer(const SshdTestServer&) = delete;
    SshdTestServer& operator=(const SshdTestServer&) = delete;

    // True where the script can run (it fetches openssh-server once with apt-get).
    static bool Available();
    static bool PasswordLogin();   // root only

    // Serves home with the keys of authorizedKeys (a file of public keys, may be empty);
    // subsystem, when given, is the command line that speaks SFTP instead of sftp-server.
    bool Start(const std::string& home, const std::string& authorizedKeys, const std::string& subsystem = {});
    void Stop();
    // Ends the running SFTP sessions (as a server that drops its connections).
    int KillSessions();

    int Port() const { return m_port; }
    std::string User() const;
    std::string Password() const { return "secret"; }
    std::string HostPublicKey() const;   // "ssh-ed25519 AAAA... comment"
    std::string Log() const;
    const std::string& Output() const { return m_output; }

private:
    std::string m_state;
    std::string m_output;
    int m_port = 0;
};

// The command line of tests/support/scripted_sftp_server.py taking its orders from modeFile.
std::string ScriptedSftpSubsystem(const std::string& modeFile);

// Runs a command line through the shell; its output (stdout and stderr) into output.
int RunShell(const std::string& command, std::string& output);

// A new ed25519 key pair at path (path.pub beside it), with passphrase when not empty.
bool MakeKey(const std::string& path, const std::string& passphrase = {});

}  // namespace testsupport
