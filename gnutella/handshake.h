#pragma once
// The texts of the connection handshake and the reading of the peer's reply.

#include <chrono>
#include <string>
#include <string_view>

inline constexpr const char* PRODUCT_NAME = "Korvalo";
inline constexpr const char* HANDSHAKE_ACCEPT = "GNUTELLA/0.6 200 OK\r\n\r\n";

// "GNUTELLA CONNECT/0.6" with our user agent, leaf mode, query routing and the offer to
// receive a compressed stream.
std::string HandshakeRequest();

struct CHandshakeReply {
    std::string csStatusLine;   // the first line, without CR LF
    int nStatus = 0;            // the number after "GNUTELLA/0.6", 0 when there is none
    bool bAccepted = false;     // the first line contains "200 "
    bool bDeflate = false;      // "Content-Encoding: deflate"
    // For 429: how long the host wants us to stay away ("Retry-After" in seconds, or
    // "Banned for 5m" in the status line); zero when it named no time.
    std::chrono::seconds banFor{0};
};

CHandshakeReply ParseHandshakeReply(std::string_view reply);
