#pragma once
// nginx on 127.0.0.1 for tests and benchmarks, with a configuration and a prefix folder of
// its own (never the system's service): a plain server and, with certificate files, an
// HTTPS server, both serving root. Extra lines go into both server blocks, e.g.
// "location = /busy { return 503; }"; "@PORT@" and "@TLSPORT@" in them stand for the
// two ports. The destructor stops it.
//
//     NginxTestServer nginx;
//     ASSERT_TRUE(nginx.Start(root, certificates.localhost)) << nginx.Output();
//     ... http://127.0.0.1:nginx.Port()/file, https://localhost:nginx.TlsPort()/file

#include <string>

#include "support/temp_folder.h"

namespace testsupport {

class NginxTestServer {
public:
    NginxTestServer() = default;
    ~NginxTestServer();
    NginxTestServer(const NginxTestServer&) = delete;
    NginxTestServer& operator=(const NginxTestServer&) = delete;

    static std::string Binary();   // empty when nginx could not be fetched

    // certFile/keyFile empty: no HTTPS server. False when it did not come up (Output()
    // tells why).
    bool Start(const std::string& root, const std::string& extraConfig = {}, const std::string& certFile = {},
               const std::string& keyFile = {});
    void Stop();

    int Port() const { return m_port; }
    int TlsPort() const { return m_tlsPort; }
    const std::string& Output() const { return m_output; }

private:
    TempFolder m_prefix;
    int m_pid = 0;
    int m_port = 0;
    int m_tlsPort = 0;
    std::string m_output;
};

// A free TCP port on 127.0.0.1 (free when asked; bind it soon).
int FreeLocalPort();

}  // namespace testsupport
