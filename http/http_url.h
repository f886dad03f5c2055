#pragma once
// HTTP and HTTPS addresses: parsing, the Host header, the request target, following a
// Location header, and the local file name a download takes from its path.

#include <cstdint>
#include <string>

struct CHttpUrl {
    bool bTls = false;        // https
    std::string csHost;       // without brackets
    std::uint16_t nPort = 80;
    std::string csTarget;     // path and query as sent ("/" at least); never holds a fragment

    bool IsDefaultPort() const { return nPort == (bTls ? 443 : 80); }
    // "host" or "host:port" when the port is not the scheme's default (IPv6 in brackets).
    std::string HostHeader() const;
    // "http://host[:port]" or "https://host[:port]".
    std::string Origin() const;
    std::string Text() const { return Origin() + csTarget; }
};

// Parses "http://host[:port][/path][?query][#fragment]" (scheme case-insensitive). False
// with error set for another scheme, an empty host, a bad port, or a control character,
// a space or a character above 0x7E in it (which would split or garble the request).
bool ParseHttpUrl(const std::string& text, CHttpUrl& out, std::string& error);

// The address a Location header leads to from base: absolute, scheme-relative ("//h/p"),
// absolute-path ("/p") or relative ("p", "../p"). False with error set when the result
// is not an http or https address.
bool ResolveLocation(const CHttpUrl& base, const std::string& location, CHttpUrl& out, std::string& error);

// The last segment of the target's path with its %XX escapes decoded, made safe as a
// local file name: no "/", no control characters, never "", "." or ".." (then
// "index.html").
std::string FileNameFromTarget(const std::string& target);
