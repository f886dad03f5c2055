#pragma once
// A real FTP server (vsftpd, pure-ftpd or proftpd) on 127.0.0.1 for tests, run by
// tests/integration/servers/ftp-server.sh. It needs root: the script binds copies of
// /etc/passwd and /etc/shadow in the server's own mount namespace. A normal user runs the
// script through sudo (when sudo works without asking). A server that is not
// installed is fetched once with apt-get (a few seconds) into /tmp/korvalo-ftp-pkgs.
//
//     if (!FtpTestServer::Available("vsftpd")) GTEST_SKIP() << FtpTestServer::WhyUnavailable("vsftpd");
//     FtpTestServer server;
//     ASSERT_TRUE(server.Start("vsftpd", root.Path(), true)) << server.Output();
//     ... ftp://server.User():server.Password()@127.0.0.1:server.Port(), CA file server.CertFile()
//
// The user logs in with the uid/gid of the served folder's owner and is locked into it.
// The destructor stops the server; a watchdog kills it too when the test process dies
// without stopping it.

#include <map>
#include <string>
#include <vector>

namespace testsupport {

class FtpTestServer {
public:
    FtpTestServer() = default;
    ~FtpTestServer();
    FtpTestServer(const FtpTestServer&) = delete;
    FtpTestServer& operator=(const FtpTestServer&) = delete;

    // True where servers can run: as root, through sudo, or under CI (CI=true), where a server that
    // cannot start must fail the test rather than skip it. False for an unknown name.
    static bool Available(const std::string& name);
    static std::string WhyUnavailable(const std::string& name);

    // A further setting (environment variable) of ftp-server.sh for the next Start, e.g.
    // ("PASV_MIN", "10100"), ("PORT", "2121"), ("FTP_USER", "anna"), or ("OWNER_PID", pid)
    // for a watchdog on another process than this one.
    void Set(const std::string& key, const std::string& value) { m_settings[key] = value; }

    // Starts name serving root (created if missing) and returns once it greets with 220.
    // tls: explicit AUTH TLS is offered, with a self-signed certificate (CertFile()) for
    // localhost and 127.0.0.1; tlsRequired: logins and data must be encrypted.
    // False when it did not come up; Output() then tells why. A running server is
    // stopped first.
    bool Start(const std::string& name, const std::string& root, bool tls, bool tlsRequired = false);
    // Ends the server and every process it started (sessions included). Safe to call twice.
    void Stop();

    bool Running() const { return m_port != 0; }
    int Port() const { return m_port; }
    std::string CertFile() const;   // PEM, use it as the CA file; empty without TLS
    std::string User() const;
    std::string Password() const;
    const std::string& Name() const { return m_name; }
    const std::string& StateDir() const { return m_state; }   // configuration and logs
    // What the script printed (and, after a failed start, the server's own output).
    const std::string& Output() const { return m_output; }
    // The live processes of the running server: its launcher, the server, its sessions.
    std::vector<int> Processes() const;

private:
    int RunScript(const std::string& command, int timeoutSeconds);
    std::string Setting(const std::string& key, const std::string& fallback) const;

    std::map<std::string, std::string> m_settings;
    std::string m_name;
    std::string m_state;
    std::string m_output;
    bool m_tls = false;
    int m_port = 0;
    int m_group = 0;
};

// True while process pid exists and is not a zombie.
bool ProcessAlive(int pid);

}  // namespace testsupport
