/*
 * Runs the server end of TLS on a socket it does not own: the destructor frees the OpenSSL objects
 * but never closes m_fd. The constructor sets 5 s receive and send limits and loads the
 * certificate and key. If any step fails, m_ssl stays null; then Accept and Send return false and
 * ReceiveUntil returns an empty string.
 */
#include "support/tls_scripted_peer.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <string>

namespace testsupport {

ScriptedTlsPeer::ScriptedTlsPeer(int client, const std::string& certFile, const std::string& keyFile) : m_fd(client)
{
    timeval limit{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    m_ctx = SSL_CTX_new(TLS_server_method());
    if (!m_ctx || SSL_CTX_use_certificate_chain_file(m_ctx, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(m_ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        return;
    // No session tickets: the records that follow the handshake are the test's alone.
    SSL_CTX_set_num_tickets(m_ctx, 0);
    m_ssl = SSL_new(m_ctx);
    if (m_ssl)
        SSL_set_fd(m_ssl, client);
}

ScriptedTlsPeer::~ScriptedTlsPeer()
{
    SSL_free(m_ssl);
    SSL_CTX_free(m_ctx);
}

bool ScriptedTlsPeer::Accept() { return m_ssl && SSL_accept(m_ssl) == 1; }

std::string ScriptedTlsPeer::ReceiveUntil(const std::string& terminator)
{
    std::string text;
    char buffer[4096];
    // Returns what arrived, even without the terminator, when a read fails, times out or the peer
    // closes.
    while (m_ssl && text.find(terminator) == std::string::npos) {
        const int n = SSL_read(m_ssl, buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

bool ScriptedTlsPeer::Send(const std::string& plaintext)
{
    std::size_t sent = 0;
    while (m_ssl && sent < plaintext.size()) {
        const int n = SSL_write(m_ssl, plaintext.data() + sent, static_cast<int>(plaintext.size() - sent));
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return sent == plaintext.size();
}

bool ScriptedTlsPeer::SendForgedRecord()
{
    // Type 23 (application data), version 3.3, 64 bytes that no key encrypted.
    std::string record = {'\x17', '\x03', '\x03', '\x00', '\x40'};
    for (int i = 0; i < 64; ++i)
        record += static_cast<char>(i * 37 + 11);
    // The record is written to the raw socket, bypassing m_ssl, so OpenSSL does not encrypt it.
    return ::send(m_fd, record.data(), record.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(record.size());
}

void ScriptedTlsPeer::CloseNotify()
{
    // A single SSL_shutdown call sends close-notify without waiting for the client's.
    if (m_ssl)
        SSL_shutdown(m_ssl);
}

}  // namespace testsupport
