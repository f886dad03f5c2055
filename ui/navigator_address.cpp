#include "ui/navigator_address.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace {

std::string Upper(std::string text)
{
    // The cast to unsigned char keeps bytes above 127 from reaching std::toupper as negative
    // values, which it does not accept.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string Trimmed(const std::string& text)
{
    // Only spaces, tabs and line ends count as blanks; text made only of them gives an empty
    // string.
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// "C:\dir\x" -> "/dir/x", "\dir" -> "/dir", "~/x" -> "$HOME/x"; other paths unchanged.
std::string LocalPath(std::string path)
{
    // A drive letter is dropped only when a ':' follows it, so "C:\dir" becomes "/dir" and "C:"
    // alone falls to the "/" below.
    if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':')
        path.erase(0, 2);
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.empty())
        return "/";
    // Only a lone "~" or "~/..." is expanded; with HOME unset or empty, "~/x" becomes "/x".
    if (path[0] == '~' && (path.size() == 1 || path[1] == '/')) {
        const char* home = std::getenv("HOME");
        path = std::string(home && *home ? home : "") + path.substr(1);
    }
    return path;
}

}  // namespace

CPaneAddress ParsePaneAddress(const std::string& text)
{
    CPaneAddress result;
    const std::string typed = Trimmed(text);
    if (typed == PANE_MY_COMPUTER || typed.empty()) {
        result.csAddress = PANE_MY_COMPUTER;
        result.csBaseUrl = PANE_MY_COMPUTER;
        result.csProtocol = "FILE";
        result.csRemotePath = "/";
        return result;
    }
    const std::size_t scheme = typed.find("://");
    if (scheme == std::string::npos) {
        result.csProtocol = "FILE";
        result.csBaseUrl = "file://";
        result.csRemotePath = LocalPath(typed);
        result.csAddress = result.csRemotePath;
        return result;
    }
    result.csProtocol = Upper(typed.substr(0, scheme));
    std::string rest = typed.substr(scheme + 3);
    const std::size_t pathStart = rest.find_first_of("/\\");
    std::string host = pathStart == std::string::npos ? rest : rest.substr(0, pathStart);
    std::string path = pathStart == std::string::npos ? std::string("/") : rest.substr(pathStart);
    std::replace(path.begin(), path.end(), '\\', '/');

    if (result.csProtocol == "FILE") {
        // file:///home/me, file://localhost/home/me
        result.csBaseUrl = "file://";
        result.csRemotePath = LocalPath(path);
        result.csAddress = result.csRemotePath;
        return result;
    }

    // The last "@" ends the login and the first ":" in it ends the user, so "anna:p:w@host" gives
    // user anna and password p:w; host keeps only what follows, which is how the login stays out
    // of csAddress.
    const std::size_t at = host.rfind('@');
    if (at != std::string::npos) {
        const std::string login = host.substr(0, at);
        host.erase(0, at + 1);
        const std::size_t colon = login.find(':');
        result.bHasLogin = true;
        result.csUser = login.substr(0, colon);
        if (colon != std::string::npos)
            result.csPassword = login.substr(colon + 1);
    }
    // The port follows the last ":" that is not inside an IPv6 literal's brackets.
    const std::size_t bracket = host.rfind(']');
    const std::size_t colon = host.rfind(':');
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket))
        result.csPort = host.substr(colon + 1);
    result.bTls = result.csProtocol == "FTPS";
    // Only FTP, FTPS and SFTP get a default port (22 for SFTP, 21 otherwise), also written into
    // the host: "host" and "[::1]" get ":21", while "host:" with its empty port gets just "21".
    if (result.csPort.empty() && result.IsServer()) {
        result.csPort = result.csProtocol == "SFTP" ? "22" : "21";
        if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket))
            host += ":" + result.csPort;
        else
            host += result.csPort;
    }
    result.csHostPart = host;
    result.csRemotePath = path;
    result.csBaseUrl = Lower(result.csProtocol) + "://" + host;
    result.csAddress = result.csBaseUrl + path;
    return result;
}

std::string NormaliseTypedAddress(const std::string& text)
{
    std::string typed = Trimmed(text);
    if (typed.empty() || typed == PANE_MY_COMPUTER)
        return typed;
    if (typed.find("://") == std::string::npos)
        typed = LocalPath(typed);
    if (typed.back() != '/' && typed.back() != '\\')
        typed += '/';
    return typed;
}

std::string ParentAddress(const CPaneAddress& address, bool (*isMountPoint)(const std::string&))
{
    if (address.IsMyComputer())
        return address.csAddress;
    std::string path = address.csRemotePath;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (address.csProtocol == "FILE") {
        if (path == "/" || (isMountPoint && isMountPoint(path)))
            return PANE_MY_COMPUTER;
    } else if (path == "/") {
        return address.csAddress;
    }
    const std::size_t slash = path.rfind('/');
    // The parent keeps its trailing "/": "/pub/x/" gives "/pub/", "/pub" gives "/", and a server's
    // parent is prefixed with its base URL.
    const std::string parent = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash + 1);
    return address.csProtocol == "FILE" ? parent : address.csBaseUrl + parent;
}
