/*
 * Builds the CONNECT text this program sends and reads the peer's reply. The status line gives the
 * accept flag, the three-digit status and, for a 429, a ban time. Each following "name: value"
 * line is compared in lower case, trimmed, and may set the deflate flag or the Retry-After time.
 */
#include "gnutella/handshake.h"

#include <cctype>

namespace {

std::string Lower(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

std::string_view Trim(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

// "5m", "90s", "1h", "300" (seconds): zero when it is not such a text.
std::chrono::seconds Duration(std::string_view text)
{
    long long value = 0;
    std::size_t i = 0;
    // At most nine digits are read, so the value times 3600 stays well inside long long. A unit
    // letter after the digits scales the value; any other letter, or none, means seconds: "5m"
    // gives 300 and "90x" gives 90.
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && i < 9; ++i)
        value = value * 10 + (text[i] - '0');
    if (i == 0)
        return std::chrono::seconds(0);
    const char unit = i < text.size() ? static_cast<char>(std::tolower(static_cast<unsigned char>(text[i]))) : 's';
    if (unit == 'm')
        value *= 60;
    else if (unit == 'h')
        value *= 3600;
    return std::chrono::seconds(value);
}

}  // namespace

std::string HandshakeRequest()
{
    return std::string("GNUTELLA CONNECT/0.6\r\nUser-Agent: ") + PRODUCT_NAME +
           " 1.0.0.0\r\nX-Ultrapeer: False\r\nX-Query-Routing: 0.1\r\nAccept-Encoding: deflate\r\n\r\n";
}

CHandshakeReply ParseHandshakeReply(std::string_view reply)
{
    CHandshakeReply parsed;
    // When the reply has no CR LF, end is npos: the whole reply becomes the status line and the
    // header loop is skipped.
    std::size_t end = reply.find("\r\n");
    parsed.csStatusLine = std::string(reply.substr(0, end));
    parsed.bAccepted = parsed.csStatusLine.find("200 ") != std::string::npos;
    const std::size_t space = parsed.csStatusLine.find(' ');
    // A status is taken only after "GNUTELLA/" and only when three digits follow the first space:
    // "GNUTELLA/0.6 42 x" gives 0.
    if (space != std::string::npos && parsed.csStatusLine.compare(0, 9, "GNUTELLA/") == 0) {
        std::string_view rest = std::string_view(parsed.csStatusLine).substr(space + 1);
        int status = 0;
        std::size_t i = 0;
        for (; i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])); ++i)
            status = status * 10 + (rest[i] - '0');
        parsed.nStatus = i == 3 ? status : 0;
    }
    const std::string status = Lower(parsed.csStatusLine);
    const std::size_t forAt = status.find(" for ");
    // The line is lower-cased first so that "Banned For 5m" matches; the text after " for " is
    // read as a duration.
    if (parsed.nStatus == 429 && forAt != std::string::npos)
        parsed.banFor = Duration(std::string_view(status).substr(forAt + 5));

    // Each pass takes the line after the previous CR LF. Lines with no colon, such as the blank
    // closing line, are skipped. A Retry-After found later replaces a time taken from the status
    // line.
    while (end != std::string_view::npos && end + 2 < reply.size()) {
        const std::size_t start = end + 2;
        end = reply.find("\r\n", start);
        const std::string_view line = reply.substr(start, end == std::string_view::npos ? end : end - start);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string name = Lower(Trim(line.substr(0, colon)));
        const std::string value = Lower(Trim(line.substr(colon + 1)));
        if (name == "content-encoding" && value == "deflate")
            parsed.bDeflate = true;
        else if (name == "retry-after" && parsed.nStatus == 429)
            parsed.banFor = Duration(value);
    }
    return parsed;
}
