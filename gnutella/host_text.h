#pragma once
// Host texts of the peer network: "address", "address:port" or the recorded form
// "address:port:1", and the checks applied to hosts that peers name.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr int GNUTELLA_DEFAULT_PORT = 6346;

// The key under which an open connection is registered and a learned host is recorded:
// "%s:%i:1".
std::string HostKey(const std::string& address, int port);

// Splits a host text for connecting: the address is everything before the first ":";
// when there is a ":", the port is the decimal value of the digits after it (a sign is
// dropped, reading stops at the first other character) taken as a 16-bit number.
// hasPort is false for a text without ":".
void SplitHostText(std::string_view text, std::string& address, int& port, bool& hasPort);

// True for "a.b.c.d:port" (optionally followed by ":1"): four decimal parts of 0-255 and a
// port of 1-65535, nothing else. Hosts named by peers are used only when this holds.
bool IsValidPeerHost(std::string_view text);

// The hosts a busy reply offers: every header whose name starts with "X-Try" (any case)
// is split at ",", items are trimmed, and the valid ones ("a.b.c.d:port") are returned
// in order, each with ":1" appended.
std::vector<std::string> HarvestTryHosts(std::string_view reply);
