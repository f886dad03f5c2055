#pragma once
// The server side of a TLS connection run by the test itself, for faults a real server
// will not produce: a record forged in the middle of the data, a close without the
// close-notify. Runs on an accepted socket (a FakeTcpServer session); every wait is
// bounded by the socket's time-outs (5 s).

#include <string>

#include <openssl/ssl.h>

namespace testsupport {

class ScriptedTlsPeer {
public:
    ScriptedTlsPeer(int client, const std::string& certFile, const std::string& keyFile);
    ~ScriptedTlsPeer();
    ScriptedTlsPeer(const ScriptedTlsPeer&) = delete;
    ScriptedTlsPeer& operator=(const ScriptedTlsPeer&) = delete;

    // Runs the handshake; false when the client did not complete it.
    bool Accept();
    // Decrypted bytes up to and including the terminator (what came with it too).
    std::string ReceiveUntil(const std::string& terminator);
    bool Send(const std::string& plaintext);
    // A record of application data that no key made: the client cannot decrypt it.
    bool SendForgedRecord();
    void CloseNotify();

private:
    int m_fd;
    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
};

}  // namespace testsupport
