#pragma once
// Host and port in address texts: "host", "host:port", "[v6]" and "[v6]:port". Every
// place that splits or joins them goes through here, so IPv6 literals work everywhere.
// Hosts are kept without brackets; joining adds them back where a port follows.

#include <string>
#include <string_view>

struct CHostPort {
    std::string csHost;   // without brackets
    std::string csPort;   // as written, "" when none
};

// Splits "host[:port[:more]]" or "[v6][:port[:more]]"; what follows the port is ignored
// (worker labels carry more fields after it).
CHostPort SplitHostPort(std::string_view text);

// "host:port", "[v6]:port" for a host holding ':'; just the host (bracketed when it holds
// ':') when port is empty.
std::string JoinHostPort(std::string_view host, std::string_view port);

// Host and port of "scheme://authority/path": the authority ends at the first "/" (a
// colon after it belongs to the path). Both empty when there is no "://".
CHostPort HostPortOfUrl(std::string_view url);

// The authority text of an address: what follows "//" up to the next "/" (or "\\" after
// "\\\\"), or the whole text when there is neither.
std::string AuthorityOf(std::string_view address);

// Whether host is an IPv6 address (holds a ':').
bool IsIpv6Host(std::string_view host);
