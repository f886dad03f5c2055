#include "support/nginx_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace testsupport {

namespace {

bool Accepts(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

int FreeLocalPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

std::string NginxTestServer::Binary()
{
    // Fetched and unpacked once by the script (never installed: the package starts a
    // server on every interface); later calls ask it again, which then only prints the path.
    static const std::string binary = [] {
        const std::string script = std::string(KORVALO_SOURCE_DIR) + "/tests/integration/servers/nginx-binary.sh";
        std::string path;
        if (FILE* out = ::popen(("bash '" + script + "' 2>/dev/null").c_str(), "r")) {
            char line[4096];
            while (std::fgets(line, sizeof line, out))
                path += line;
            ::pclose(out);
        }
        while (!path.empty() && (path.back() == '\n' || path.back() == ' '))
            path.pop_back();
        return ::access(path.c_str(), X_OK) == 0 ? path : std::string();
    }();
    return binary;
}

NginxTestServer::~NginxTestServer() { Stop(); }

bool NginxTestServer::Start(const std::string& root, const std::string& extraConfig, const std::string& certFile,
                            const std::string& keyFile)
{
    Stop();
    const std::string binary = Binary();
    if (binary.empty()) {
        m_output = "nginx could not be fetched (tests/integration/servers/nginx-binary.sh)";
        return false;
    }
    const std::string prefix = m_prefix.Path();
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = FreeLocalPort();
        m_tlsPort = certFile.empty() ? 0 : FreeLocalPort();
        std::string extra = extraConfig;
        for (const auto& [mark, port] : {std::pair<std::string, int>{"@PORT@", m_port}, {"@TLSPORT@", m_tlsPort}})
            for (std::size_t at = extra.find(mark); at != std::string::npos; at = extra.find(mark))
                extra.replace(at, mark.size(), std::to_string(port));
        std::string server = "    root " + root + ";\n    location = /__alive { return 204; }\n" + extra + "\n";
        std::string config = "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + prefix +
                             "/nginx.pid;\nerror_log " + prefix + "/error.log warn;\n"
                             "events { worker_connections 256; }\n"
                             "http {\n  access_log off;\n  sendfile on;\n  default_type application/octet-stream;\n"
                             "  client_body_temp_path " + prefix + "/body;\n  proxy_temp_path " + prefix + "/proxy;\n"
                             "  fastcgi_temp_path " + prefix + "/fastcgi;\n  uwsgi_temp_path " + prefix + "/uwsgi;\n"
                             "  scgi_temp_path " + prefix + "/scgi;\n"
                             "  server {\n    listen 127.0.0.1:" + std::to_string(m_port) + ";\n" + server + "  }\n";
        if (!certFile.empty())
            config += "  server {\n    listen 127.0.0.1:" + std::to_string(m_tlsPort) + " ssl;\n    ssl_certificate " +
                      certFile + ";\n    ssl_certificate_key " + keyFile + ";\n" + server + "  }\n";
        config += "}\n";
        WriteWholeFile(prefix + "/nginx.conf", config);
        std::filesystem::remove(prefix + "/error.log");

        const pid_t pid = ::fork();
        if (pid == 0) {
            // -e: the unpacked package's own log folder does not exist.
            ::execl(binary.c_str(), binary.c_str(), "-p", (prefix + "/").c_str(), "-e", (prefix + "/error.log").c_str(),
                    "-c", (prefix + "/nginx.conf").c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        m_pid = pid;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                m_pid = 0;
                break;
            }
            if (Accepts(m_port) && (m_tlsPort == 0 || Accepts(m_tlsPort)))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        m_output = ReadWholeFile(prefix + "/error.log");
        Stop();
        // A port taken meanwhile by someone else: try other ports.
        if (m_output.find("Address already in use") == std::string::npos)
            return false;
    }
    return false;
}

void NginxTestServer::Stop()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (::waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    m_pid = 0;
}

}  // namespace testsupport
