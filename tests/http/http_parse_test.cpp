// The pure parts of HTTP: addresses, redirects, file names, requests and response headers.

#include <gtest/gtest.h>

#include "http/command_http.h"
#include "http/http_client.h"
#include "http/http_response.h"
#include "http/http_url.h"

// Default ports follow the scheme, and HostHeader adds the port only when it is not the default
// one. An IPv6 host is bare in csHost but bracketed in the header. The fragment is dropped, and a
// bare query gets "/" as its path. Other schemes, an empty host, port 0, ports above 65535, spaces
// and CR LF are refused.
TEST(HttpUrl, ParsesAddressesAndRefusesWhatCannotBeSent)
{
    struct Case {
        const char* text;
        bool ok;
        bool tls;
        const char* host;
        int port;
        const char* target;
        const char* hostHeader;
    } cases[] = {
        {"http://example.org", true, false, "example.org", 80, "/", "example.org"},
        {"HTTPS://example.org/a/b.iso?x=1#frag", true, true, "example.org", 443, "/a/b.iso?x=1", "example.org"},
        {"http://127.0.0.1:8080/f", true, false, "127.0.0.1", 8080, "/f", "127.0.0.1:8080"},
        {"https://[::1]:8443/f", true, true, "::1", 8443, "/f", "[::1]:8443"},
        {"https://host:443/f", true, true, "host", 443, "/f", "host"},
        {"http://host?q", true, false, "host", 80, "/?q", "host"},
        {"ftp://host/f", false, false, "", 0, "", ""},
        {"http:///f", false, false, "", 0, "", ""},
        {"http://host:0/f", false, false, "", 0, "", ""},
        {"http://host:70000/f", false, false, "", 0, "", ""},
        {"http://host/a b", false, false, "", 0, "", ""},
        {"http://host/a\r\nX-Evil: 1", false, false, "", 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CHttpUrl url;
        std::string error;
        // ASSERT_EQ stops at the first mismatch and prints the parser's error.
        ASSERT_EQ(ParseHttpUrl(c.text, url, error), c.ok) << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(url.bTls, c.tls);
        EXPECT_EQ(url.csHost, c.host);
        EXPECT_EQ(url.nPort, c.port);
        EXPECT_EQ(url.csTarget, c.target);
        EXPECT_EQ(url.HostHeader(), c.hostHeader);
    }
}

TEST(HttpUrl, ResolvesRedirectsAndRefusesOtherSchemes)
{
    CHttpUrl base;
    std::string error;
    ASSERT_TRUE(ParseHttpUrl("https://a.example:8443/dir/sub/file?x", base, error));
    struct Case {
        const char* location;
        const char* expected;   // nullptr: refused
    } cases[] = {
        {"http://b.example/x", "http://b.example/x"},
        {"//c.example/y", "https://c.example/y"},
        {"/root.bin", "https://a.example:8443/root.bin"},
        {"other.bin", "https://a.example:8443/dir/sub/other.bin"},
        {"../up.bin?q=1", "https://a.example:8443/dir/up.bin?q=1"},
        {"?page=2", "https://a.example:8443/dir/sub/file?page=2"},
        {"ftp://files.example/f", nullptr},
        {"file:///etc/passwd", nullptr},
        {"javascript:alert(1)", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        CHttpUrl next;
        error.clear();
        const bool ok = ResolveLocation(base, c.location, next, error);
        if (!c.expected) {
            EXPECT_FALSE(ok) << next.Text();
            // Refused locations must say "unsupported" in their error.
            EXPECT_NE(error.find("unsupported"), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(next.Text(), c.expected);
    }
}

// The name comes from the last path segment without its query, percent-decoded. A decoded ".." or
// an empty segment becomes index.html. Decoded slashes and line breaks turn into "_", and a "%"
// without two hex digits stays as it is.
TEST(HttpUrl, FileNamesFromTheLastSegmentAreDecodedAndSafe)
{
    struct Case {
        const char* target;
        const char* name;
    } cases[] = {
        {"/pub/debian-12.iso", "debian-12.iso"},
        {"/a/My%20File.txt?download=1", "My File.txt"},
        {"/a/%2e%2e", "index.html"},
        {"/a/..%2F..%2Fetc%2Fpasswd", ".._.._etc_passwd"},
        {"/a/b%0Ac", "b_c"},
        {"/dir/", "index.html"},
        {"/", "index.html"},
        {"/a/100%", "100%"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FileNameFromTarget(c.target), c.name) << c.target;
}

// With offset 0 no Range is sent even when a validator is known. The 5368709120 resume gets Range
// and If-Range together, and an empty validator drops If-Range while the Range at 10 remains.
TEST(HttpRequest, RangeOnlyWhenResumingAndGuardedWhenAValidatorIsKnown)
{
    CHttpUrl url;
    std::string error;
    ASSERT_TRUE(ParseHttpUrl("http://host:8080/update/update.txt?a=1", url, error));
    const std::string fresh = BuildGetRequest(url, 0, "\"etag\"");
    EXPECT_EQ(fresh.rfind("GET /update/update.txt?a=1 HTTP/1.1\r\nHost: host:8080\r\n", 0), 0u) << fresh;
    EXPECT_NE(fresh.find("User-Agent: Korvalo/"), std::string::npos);
    EXPECT_EQ(fresh.find("Range"), std::string::npos);
    // The request must end with the blank line that closes the header.
    EXPECT_EQ(fresh.substr(fresh.size() - 4), "\r\n\r\n");

    const std::string resumed = BuildGetRequest(url, 5368709120ULL, "\"etag\"");
    EXPECT_NE(resumed.find("\r\nRange: bytes=5368709120-\r\nIf-Range: \"etag\"\r\n"), std::string::npos) << resumed;
    EXPECT_EQ(BuildGetRequest(url, 10, "").find("If-Range"), std::string::npos);
}

// HttpSourceOf joins csAddress, csFolder and csFileName into the address. The second call shows
// that m_csQueryString is appended after "?" and that the scheme and port come from csAddress.
TEST(HttpRequest, UpdateRecordsNameTheirFileInTheUpdateFolder)
{
    CTransferRecord record;
    record.csAddress = "https://updates.example";
    record.csFolder = "update";
    record.csFileName = "update.txt";
    record.bSsl = 1;
    CHttpUrl url;
    std::string error;
    ASSERT_TRUE(HttpSourceOf(record, url, error)) << error;
    EXPECT_EQ(url.Text(), "https://updates.example/update/update.txt");
    record.m_csQueryString = "a=1";
    record.bSsl = 0;
    record.csAddress = "http://host:81";
    ASSERT_TRUE(HttpSourceOf(record, url, error));
    EXPECT_EQ(url.Text(), "http://host:81/update/update.txt?a=1");
}

// Header names match in any case and values are trimmed, and lengths past 32 bits are kept. An
// absent length leaves qwContentLength empty. Negative, overflowing, junk-laden, conflicting or
// reversed values are refused with their reasons.
TEST(HttpResponse, ParsesHeadersInAnyCaseAndRefusesBadLengths)
{
    struct Case {
        const char* name;
        std::string header;
        bool ok;
        int status;
        long long length;   // -1: none
        const char* error;
    } cases[] = {
        {"200 with length", "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", true, 200, 1234, ""},
        {"names in any case", "HTTP/1.1 200 OK\r\ncOnTeNt-LeNgTh:   77  \r\n\r\n", true, 200, 77, ""},
        {"206", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-19/20\r\nContent-Length: 10\r\n\r\n", true, 206, 10, ""},
        {"over 4 GiB", "HTTP/1.1 200 OK\r\nContent-Length: 5368709120\r\n\r\n", true, 200, 5368709120LL, ""},
        {"no length", "HTTP/1.0 200 OK\r\n\r\n", true, 200, -1, ""},
        {"503", "HTTP/1.1 503 Service Unavailable\r\n\r\n", true, 503, -1, ""},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", false, 0, -1, "not an HTTP response"},
        {"bad status", "HTTP/1.1 2x0 OK\r\n\r\n", false, 0, -1, "not an HTTP response"},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", false, 200, -1, "invalid Content-Length"},
        {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", false, 200, -1, "invalid Content-Length"},
        {"length with junk", "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", false, 200, -1, "invalid Content-Length"},
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", false, 200, -1, "two different"},
        {"bad range", "HTTP/1.1 206 Partial\r\nContent-Range: bytes 20-10/30\r\n\r\n", false, 206, -1, "Content-Range"},
        {"line without colon", "HTTP/1.1 200 OK\r\nGarbage\r\n\r\n", false, 200, -1, "Malformed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CHttpResponse response;
        std::string error;
        ASSERT_EQ(ParseResponseHeader(c.header, response, error), c.ok) << error;
        if (!c.ok) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(response.nStatus, c.status);
        // The optional is set exactly when the case expects a length, that is when length is 0 or
        // more.
        EXPECT_EQ(response.qwContentLength.has_value(), c.length >= 0);
        if (c.length >= 0) {
            EXPECT_EQ(*response.qwContentLength, static_cast<std::uint64_t>(c.length));
        }
    }
}
