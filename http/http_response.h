#pragma once
// The response header of an HTTP/1.x server, parsed strictly: only the bytes received
// are read, header names match in any case, and a length that is not a plain decimal
// number fitting 63 bits is refused rather than guessed.

#include <cstdint>
#include <optional>
#include <string>

// How the body of a response ends.
enum class EHttpBodyKind { Length, Chunked, Close };

struct CHttpResponse {
    int nStatus = 0;
    std::string csStatusLine;                 // without its CR LF
    std::optional<std::uint64_t> qwContentLength;
    bool bChunked = false;
    std::string csLocation;
    std::string csETag;
    std::string csLastModified;
    // Content-Range "bytes first-last/total" of a 206 (total absent when it is "*").
    std::optional<std::uint64_t> qwRangeFirst;
    std::optional<std::uint64_t> qwRangeLast;
    std::optional<std::uint64_t> qwRangeTotal;
    // Retry-After in seconds (a busy server's wish); absent when not given as a number.
    std::optional<std::uint64_t> qwRetryAfterSeconds;

    EHttpBodyKind BodyKind() const
    {
        if (bChunked)
            return EHttpBodyKind::Chunked;
        return qwContentLength ? EHttpBodyKind::Length : EHttpBodyKind::Close;
    }
    bool IsRedirect() const
    {
        return nStatus == 301 || nStatus == 302 || nStatus == 303 || nStatus == 307 || nStatus == 308;
    }
    // What validates a resumed range: the ETag when there is one (a strong one only),
    // otherwise Last-Modified; empty when neither can.
    std::string Validator() const;
};

// Parses a header ending in an empty line. False with error set for a status line that
// is not "HTTP/1.x NNN", a malformed header line, or a bad Content-Length (not digits,
// negative, larger than 2^63-1, or two different values).
bool ParseResponseHeader(const std::string& header, CHttpResponse& out, std::string& error);

// A plain decimal number of at most 63 bits; false for anything else.
bool ParseDecimal64(const std::string& text, std::uint64_t& value);
