/*
 * Splits and joins host and port text, putting IPv6 hosts in square brackets; HostPortOfUrl and
 * AuthorityOf extract the host part of a full address.
 */
#include "base/host_address.h"

CHostPort SplitHostPort(std::string_view text)
{
    CHostPort out;
    std::string_view rest;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        // Without a closing bracket, the rest is the host and there is no port.
        if (close == std::string_view::npos) {
            out.csHost = std::string(text.substr(1));
            return out;
        }
        out.csHost = std::string(text.substr(1, close - 1));
        rest = text.substr(close + 1);
        // Text after "]" that does not start with a colon is dropped.
        if (rest.empty() || rest.front() != ':')
            return out;
        rest.remove_prefix(1);
    } else {
        const std::size_t colon = text.find(':');
        // Without brackets the first colon splits, so a bare "::1" gives an empty host.
        out.csHost = std::string(text.substr(0, colon));
        if (colon == std::string_view::npos)
            return out;
        rest = text.substr(colon + 1);
    }
    // The port ends at the next colon: "h:21:x" gives "21".
    out.csPort = std::string(rest.substr(0, rest.find(':')));
    return out;
}

// Any colon marks the host as IPv6.
bool IsIpv6Host(std::string_view host) { return host.find(':') != std::string_view::npos; }

std::string JoinHostPort(std::string_view host, std::string_view port)
{
    // JoinHostPort("::1", "21") gives "[::1]:21".
    std::string out = IsIpv6Host(host) ? "[" + std::string(host) + "]" : std::string(host);
    if (!port.empty())
        out += ":" + std::string(port);
    return out;
}

CHostPort HostPortOfUrl(std::string_view url)
{
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos)
        return {};
    std::string_view rest = url.substr(scheme + 3);
    return SplitHostPort(rest.substr(0, rest.find('/')));
}

std::string AuthorityOf(std::string_view address)
{
    std::size_t start = address.find("//");
    char separator = '/';
    if (start == std::string_view::npos) {
        // A backslash form such as "\\\\srv\\share" gives "srv".
        start = address.find("\\\\");
        separator = '\\';
    }
    if (start == std::string_view::npos)
        return std::string(address);
    const std::string_view rest = address.substr(start + 2);
    return std::string(rest.substr(0, rest.find(separator)));
}
