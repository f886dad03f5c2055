/*
 * Parses the header of an HTTP/1.x response into a CHttpResponse. The status line is checked
 * character by character. Each following line, up to the first empty one, is split at its first
 * colon, its name compared in lower case, and only the fields the downloader uses are kept.
 * Numbers pass through ParseDecimal64, so only plain digits up to 2^63-1 are taken. Validator
 * picks what a resumed range sends back.
 */
#include "http/http_response.h"

#include <cctype>
#include <limits>

namespace {

std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string Trim(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    // find_last_not_of cannot fail here, since find_first_not_of already found a character.
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// "bytes first-last/total" or "bytes first-last/*".
bool ParseContentRange(const std::string& text, CHttpResponse& out)
{
    const std::string value = Lower(Trim(text));
    // rfind at position 0 is a prefix test; the whole value was lowered first, so "Bytes 0-9/10"
    // passes too.
    if (value.rfind("bytes ", 0) != 0)
        return false;
    const std::string range = Trim(value.substr(6));
    const std::size_t dash = range.find('-');
    const std::size_t slash = range.find('/');
    if (dash == std::string::npos || slash == std::string::npos || slash < dash)
        return false;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    // Example "bytes 100-199/1000": first 100, last 199, total 1000. The pieces are not trimmed,
    // so "100 - 199" fails on the spaces.
    if (!ParseDecimal64(range.substr(0, dash), first) || !ParseDecimal64(range.substr(dash + 1, slash - dash - 1), last) ||
        last < first)
        return false;
    out.qwRangeFirst = first;
    out.qwRangeLast = last;
    const std::string total = range.substr(slash + 1);
    if (total != "*") {
        std::uint64_t size = 0;
        // The total must exceed the last byte: "bytes 0-99/100" passes, "bytes 0-100/100" is
        // refused.
        if (!ParseDecimal64(total, size) || size <= last)
            return false;
        out.qwRangeTotal = size;
    }
    return true;
}

}  // namespace

bool ParseDecimal64(const std::string& text, std::uint64_t& value)
{
    // At most 19 digits: the largest, 9999999999999999999, still fits in 64 unsigned bits, so the
    // loop cannot wrap before the int64 limit check. Leading zeros count toward the 19.
    if (text.empty() || text.size() > 19)
        return false;
    std::uint64_t result = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
        result = result * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (result > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return false;
    // value is written only on success.
    value = result;
    return true;
}

std::string CHttpResponse::Validator() const
{
    // A weak ETag ("W/...") falls back to Last-Modified, which may itself be empty.
    if (!csETag.empty() && csETag.rfind("W/", 0) != 0)
        return csETag;
    return csLastModified;
}

bool ParseResponseHeader(const std::string& header, CHttpResponse& out, std::string& error)
{
    out = CHttpResponse();
    std::size_t end = header.find("\r\n");
    // Without any CR LF the whole text is taken as the status line.
    if (end == std::string::npos)
        end = header.size();
    out.csStatusLine = header.substr(0, end);
    // "HTTP/1.1 200" is exactly 12 characters; a reason must follow a space, so "HTTP/1.1 200OK"
    // is refused.
    const std::string& line = out.csStatusLine;
    // "HTTP/1.x NNN[ reason]"
    if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 || !std::isdigit(static_cast<unsigned char>(line[7])) ||
        line[8] != ' ' || !std::isdigit(static_cast<unsigned char>(line[9])) ||
        !std::isdigit(static_cast<unsigned char>(line[10])) || !std::isdigit(static_cast<unsigned char>(line[11])) ||
        (line.size() > 12 && line[12] != ' ')) {
        error = "The server's answer is not an HTTP response: " + line.substr(0, 80);
        return false;
    }
    out.nStatus = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');

    // When the status line took the whole text, start passes its end and no fields are read.
    std::size_t start = end + 2;
    while (start < header.size()) {
        std::size_t stop = header.find("\r\n", start);
        if (stop == std::string::npos)
            stop = header.size();
        const std::string field = header.substr(start, stop - start);
        start = stop + 2;
        // The empty line ends the header; anything after it is ignored.
        if (field.empty())
            break;
        const std::size_t colon = field.find(':');
        // A colon at 0 means an empty name, refused like a line without one.
        if (colon == std::string::npos || colon == 0) {
            error = "Malformed header line in the server's response: " + field.substr(0, 80);
            return false;
        }
        const std::string name = Lower(field.substr(0, colon));
        const std::string value = Trim(field.substr(colon + 1));
        if (name == "content-length") {
            std::uint64_t length = 0;
            if (!ParseDecimal64(value, length)) {
                error = "The server sent an invalid Content-Length: " + value.substr(0, 40);
                return false;
            }
            // Repeating the same length is accepted; only differing values fail.
            if (out.qwContentLength && *out.qwContentLength != length) {
                error = "The server sent two different Content-Length values";
                return false;
            }
            out.qwContentLength = length;
        } else if (name == "transfer-encoding") {
            // "chunked" anywhere in the value counts, as in "gzip, chunked"; a later
            // Transfer-Encoding line replaces the earlier verdict.
            out.bChunked = Lower(value).find("chunked") != std::string::npos;
        } else if (name == "location") {
            // For Location, ETag and Last-Modified, a repeated field keeps the last value.
            out.csLocation = value;
        } else if (name == "etag") {
            out.csETag = value;
        } else if (name == "last-modified") {
            out.csLastModified = value;
        } else if (name == "retry-after") {
            // Seconds only; a date is taken as "no time given".
            std::uint64_t seconds = 0;
            // A Retry-After that is not a plain number is ignored rather than failing the parse.
            if (ParseDecimal64(value, seconds))
                out.qwRetryAfterSeconds = seconds;
        } else if (name == "content-range") {
            // A bad Content-Range fails the whole header, whatever the status.
            if (!ParseContentRange(value, out)) {
                error = "The server sent an invalid Content-Range: " + value.substr(0, 80);
                return false;
            }
        }
    }
    return true;
}
