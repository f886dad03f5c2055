/*
 * Handles http and https addresses as CHttpUrl values. ParseHttpUrl refuses anything that would
 * split or garble a request line, fills in the scheme's default port, and keeps path and query as
 * they will be sent. ResolveLocation hands absolute and scheme-relative redirects back to
 * ParseHttpUrl and merges the others into the current address's target, with RemoveDotSegments
 * collapsing "." and "..". FileNameFromTarget turns the last path segment into a local file name.
 */
#include "http/http_url.h"

#include <cctype>

#include "base/host_address.h"

namespace {

std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Refuses space, control characters, DEL and every byte above 0x7E, so non-ASCII text must come
// percent-encoded.
bool IsRequestSafe(const std::string& text)
{
    for (unsigned char c : text)
        if (c <= 0x20 || c >= 0x7F)
            return false;
    return true;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Resolves "." and ".." segments of an absolute path.
std::string RemoveDotSegments(const std::string& path)
{
    // The path must start with '/', since reading begins at index 1. Example "/a/b/../c": "/a",
    // "/a/b", then ".." cuts back to "/a", giving "/a/c". A trailing ".." or "." keeps the slash:
    // "/a/b/.." gives "/a/". Empty segments stay, so "/a//b" is unchanged.
    std::string out;
    std::size_t start = 1;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string segment = path.substr(start, end - start);
        const bool last = end == path.size();
        if (segment == "..") {
            const std::size_t cut = out.rfind('/');
            // On an empty result rfind finds nothing and the size becomes 0, so ".." above the
            // root stays at the root: "/.." gives "/".
            out.resize(cut == std::string::npos ? 0 : cut);
            if (last)
                out += '/';
        } else if (segment == ".") {
            if (last)
                out += '/';
        } else {
            out += '/';
            out += segment;
        }
        start = end + 1;
    }
    return out.empty() ? "/" : out;
}

}  // namespace

std::string CHttpUrl::HostHeader() const
{
    return JoinHostPort(csHost, IsDefaultPort() ? std::string() : std::to_string(nPort));
}

std::string CHttpUrl::Origin() const { return std::string(bTls ? "https://" : "http://") + HostHeader(); }

bool ParseHttpUrl(const std::string& text, CHttpUrl& out, std::string& error)
{
    // Without "://" the scheme is empty and refused, so substr(colon + 3) is never reached with
    // npos.
    const std::size_t colon = text.find("://");
    const std::string scheme = colon == std::string::npos ? std::string() : Lower(text.substr(0, colon));
    if (scheme != "http" && scheme != "https") {
        error = "not an http:// or https:// address: " + text;
        return false;
    }
    std::string rest = text.substr(colon + 3);
    // The fragment is dropped before the character check, so its contents are never judged.
    rest = rest.substr(0, rest.find('#'));
    if (!IsRequestSafe(rest)) {
        error = "the address holds a space or a character that cannot be sent (write it as %XX): " + text;
        return false;
    }
    // The authority ends at the first '/' or '?'.
    const std::size_t pathStart = rest.find_first_of("/?");
    const std::string authority = rest.substr(0, pathStart);
    if (authority.find('@') != std::string::npos) {
        error = "user names in http addresses are not supported: " + text;
        return false;
    }
    const CHostPort where = SplitHostPort(authority);
    if (where.csHost.empty()) {
        error = "the address has no host: " + text;
        return false;
    }
    CHttpUrl url;
    url.bTls = scheme == "https";
    url.csHost = where.csHost;
    url.nPort = url.bTls ? 443 : 80;
    if (!where.csPort.empty()) {
        unsigned long port = 0;
        // Digits only; the loop stops early once the value passes 65535. "8080" gives 8080, "0"
        // and "99999" are refused, and "000080" is refused by the length check although its value
        // is 80.
        for (char c : where.csPort) {
            if (!std::isdigit(static_cast<unsigned char>(c)) || port > 65535) {
                port = 0;
                break;
            }
            port = port * 10 + static_cast<unsigned long>(c - '0');
        }
        if (port == 0 || port > 65535 || where.csPort.size() > 5) {
            error = "bad port in " + text;
            return false;
        }
        url.nPort = static_cast<std::uint16_t>(port);
    }
    url.csTarget = pathStart == std::string::npos ? "/" : rest.substr(pathStart);
    if (url.csTarget.front() == '?')
        url.csTarget.insert(0, "/");
    out = url;
    return true;
}

bool ResolveLocation(const CHttpUrl& base, const std::string& location, CHttpUrl& out, std::string& error)
{
    const std::string trimmed = location.substr(0, location.find('#'));
    // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
    std::size_t schemeEnd = 0;
    while (schemeEnd < trimmed.size() &&
           (std::isalpha(static_cast<unsigned char>(trimmed[schemeEnd])) ||
            (schemeEnd > 0 && (std::isdigit(static_cast<unsigned char>(trimmed[schemeEnd])) ||
                               trimmed[schemeEnd] == '+' || trimmed[schemeEnd] == '-' || trimmed[schemeEnd] == '.'))))
        ++schemeEnd;
    if (schemeEnd > 0 && schemeEnd < trimmed.size() && trimmed[schemeEnd] == ':') {
        const std::string name = Lower(trimmed.substr(0, schemeEnd));
        if (name != "http" && name != "https") {
            error = "redirected to an unsupported address: " + location;
            return false;
        }
        return ParseHttpUrl(trimmed, out, error);
    }
    // A scheme-relative Location keeps the current address's scheme.
    if (trimmed.rfind("//", 0) == 0)
        return ParseHttpUrl(std::string(base.bTls ? "https:" : "http:") + trimmed, out, error);
    // These remaining forms skip ParseHttpUrl, so they get the same character check here.
    if (!IsRequestSafe(trimmed)) {
        error = "the redirect holds characters that cannot be sent: " + location;
        return false;
    }
    // out starts as base, so TLS, host and port carry over; an empty Location leads back to the
    // same address.
    out = base;
    if (trimmed.empty())
        return true;
    if (trimmed.front() == '?') {
        // A query-only Location keeps base's path and replaces its query: "/a/b?x" with "?y" gives
        // "/a/b?y".
        out.csTarget = base.csTarget.substr(0, base.csTarget.find('?')) + trimmed;
        return true;
    }
    std::string path = trimmed.substr(0, trimmed.find('?'));
    const std::string query = trimmed.find('?') == std::string::npos ? "" : trimmed.substr(trimmed.find('?'));
    // path cannot be empty here: trimmed is not empty and does not start with '?'. A relative path
    // joins base's directory: base "/a/b/c?q" with "../d" gives "/a/b/../d", then "/a/d".
    if (path.front() != '/') {
        const std::string basePath = base.csTarget.substr(0, base.csTarget.find('?'));
        path = basePath.substr(0, basePath.rfind('/') + 1) + path;
    }
    out.csTarget = RemoveDotSegments(path) + query;
    return true;
}

std::string FileNameFromTarget(const std::string& target)
{
    const std::string path = target.substr(0, target.find('?'));
    // With no '/' rfind gives npos, and npos + 1 wraps to 0, so the whole path is the segment.
    const std::string segment = path.substr(path.rfind('/') + 1);
    std::string name;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        char c = segment[i];
        // Decodes only when both hex digits exist, so "%2" at the end stays as written.
        if (c == '%' && i + 2 < segment.size() && HexValue(segment[i + 1]) >= 0 && HexValue(segment[i + 2]) >= 0) {
            c = static_cast<char>(HexValue(segment[i + 1]) * 16 + HexValue(segment[i + 2]));
            i += 2;
        }
        const unsigned char u = static_cast<unsigned char>(c);
        // Checked after decoding, so "a%2Fb" becomes "a_b"; bytes above 0x7F are kept.
        name += (u < 0x20 || u == 0x7F || c == '/' || c == '\\') ? '_' : c;
    }
    // A target "/" or "/dir/" gives "index.html".
    if (name.empty() || name == "." || name == "..")
        return "index.html";
    return name;
}
