// Host texts, the host cache file, message framing, query hits and handshake replies,
// from tables of input as peers send it.

#include <gtest/gtest.h>

#include <set>

#include "gnutella/gnutella_message.h"
#include "gnutella/handshake.h"
#include "gnutella/host_cache_file.h"
#include "gnutella/host_learning.h"
#include "gnutella/host_text.h"
#include "gnutella/query_hits.h"
#include "scripted_peer.h"
#include "support/temp_folder.h"

using testpeer::HitPayload;
using testpeer::HitRecord;

// SplitHostText keeps only the address and the port. A third field such as ":1" is ignored.
TEST(HostText, SplitsForConnecting)
{
    // The expectations show that a stray sign or trailing letters do not stop the port from being
    // read, and that a port above 65535 wraps modulo 65536: 70000 - 65536 = 4464.
    struct Case {
        const char* text;
        const char* address;
        int port;
        bool hasPort;
    } cases[] = {
        {"1.2.3.4:6346:1", "1.2.3.4", 6346, true},
        {"5.6.7.8", "5.6.7.8", 0, false},
        {"host.example:-6347x", "host.example", 6347, true},
        {"1.2.3.4:70000", "1.2.3.4", 70000 - 65536, true},
    };
    for (const Case& c : cases) {
        std::string address;
        int port = -1;
        bool hasPort = false;
        SplitHostText(c.text, address, port, hasPort);
        EXPECT_EQ(address, c.address) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
        EXPECT_EQ(hasPort, c.hasPort) << c.text;
    }
}

// A valid host needs exactly four dotted numbers from 0 to 255 and a port of 1 to 65535 made only
// of digits. An optional third field is allowed, as in the third good entry. A missing port, empty
// parts, names and the empty string are all rejected.
TEST(HostText, OnlyWellFormedPeerHostsAreUsed)
{
    for (const char* good : {"1.2.3.4:6346", "255.255.255.255:65535", "9.9.9.9:6347:1"})
        EXPECT_TRUE(IsValidPeerHost(good)) << good;
    for (const char* bad : {"1.2.3.4", "1.2.3:6346", "1.2.3.4.5:6346", "256.1.1.1:6346", "1.2.3.4:0",
                            "1.2.3.4:65536", "a.b.c.d:6346", "1.2.3.4:63x6", ":6346", "1..3.4:6346", ""})
        EXPECT_FALSE(IsValidPeerHost(bad)) << bad;
}

TEST(HostText, BusyReplyOffersItsTryHosts)
{
    const std::string reply =
        "GNUTELLA/0.6 503 Busy\r\nX-Try-Ultrapeers: 1.2.3.4:6346,5.6.7.8:6348\r\n"
        "x-try: 9.9.9.9:6347 , bogus:1, 300.1.1.1:6346,1.1.1.1:99999\r\nX-Other: 7.7.7.7:6346\r\n\r\n";
    EXPECT_EQ(HarvestTryHosts(reply),
              (std::vector<std::string>{"1.2.3.4:6346:1", "5.6.7.8:6348:1", "9.9.9.9:6347:1"}));
}

// Reading a missing file gives no lines and creates it empty.
TEST(HostCacheFile, ReadsEveryLineAndWritesThroughATemporaryFile)
{
    testsupport::TempFolder folder;
    const std::string path = folder / HOST_CACHE_FILE;
    EXPECT_TRUE(ReadLines(path).empty());
    EXPECT_EQ(testsupport::ReadWholeFile(path), "") << "a missing file is created empty";

    // Lines are split at CRLF, and a last line with no line ending is still returned.
    testsupport::WriteWholeFile(path, "1.2.3.4:6346:1\r\n5.6.7.8\r\nlast");
    EXPECT_EQ(ReadLines(path), (std::vector<std::string>{"1.2.3.4:6346:1", "5.6.7.8", "last"}));

    // Every line is written with CRLF. The folder still holds a single file afterwards, so the
    // temporary file was renamed or removed.
    ASSERT_TRUE(WriteLines({"a", "b"}, path));
    EXPECT_EQ(testsupport::ReadWholeFile(path), "a\r\nb\r\n");
    EXPECT_EQ(testsupport::FolderTree(folder.Path()).size(), 1u) << "no temporary file is left";
}

// Learned hosts come first with duplicates removed, then cache lines not seen yet, cut off at 500.
TEST(HostCacheFile, SavingPutsLearnedHostsFirstAndKeeps500DistinctLines)
{
    std::vector<std::string> learned;
    std::vector<std::string> cache;
    // i / 256 and i % 256 form the last two octets, so every address is distinct; for example, i =
    // 300 gives 10.0.1.44.
    for (int i = 0; i < 400; ++i)
        learned.push_back("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":6346:1");
    for (int i = 0; i < 300; ++i)
        cache.push_back("20.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":6346:1");
    cache[0] = learned[5];   // a learned host the file already had
    // Learned now has 401 entries but only 400 distinct ones; the repeat of learned[0] must not
    // appear twice.
    learned.push_back(learned[0]);

    const std::vector<std::string> merged = MergeHostCache(learned, cache);
    ASSERT_EQ(merged.size(), 500u);
    EXPECT_EQ(std::set<std::string>(merged.begin(), merged.end()).size(), 500u);
    EXPECT_TRUE(std::equal(merged.begin(), merged.begin() + 400, learned.begin()));
    // cache[0] is already among the learned hosts, so the first cache line added is cache[1].
    // Lines cache[1] to cache[100] fill places 400 to 499.
    EXPECT_EQ(merged[400], cache[1]);
}

// The call reports true only when it moved something. A host already last, or a host that is
// absent, returns false and leaves the list as it was.
TEST(HostCacheFile, ASilentHostMovesToTheEnd)
{
    std::vector<std::string> cache{"a", "b", "c"};
    EXPECT_TRUE(MoveHostToEnd(cache, "a"));
    EXPECT_EQ(cache, (std::vector<std::string>{"b", "c", "a"}));
    EXPECT_FALSE(MoveHostToEnd(cache, "a")) << "already last";
    EXPECT_FALSE(MoveHostToEnd(cache, "x"));
    EXPECT_EQ(cache, (std::vector<std::string>{"b", "c", "a"}));
}

// Byte 8 is always 0xFF and byte 15 always 0x00. A set of 1000 ids made in a row must contain no
// repeats.
TEST(Messages, IdsAreRandomWithTheirFixedBytes)
{
    std::set<CMessageId> seen;
    for (int i = 0; i < 1000; ++i) {
        const CMessageId id = MakeMessageId();
        EXPECT_EQ(id[8], 0xFF);
        EXPECT_EQ(id[15], 0x00);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u) << "ids made within one second differ";
}

// 29 bytes = 16 of id + 13 more: 9 bytes before the text, then "abc" and its closing zero byte.
// The explicit length 13 keeps the embedded zero bytes in the expected string.
TEST(Messages, QueryForAbcIs29BytesWithTheFlagsFormOfTheSpeed)
{
    const CMessageId id = MakeMessageId();
    const std::string query = BuildQuery(id, "abc");
    ASSERT_EQ(query.size(), 29u);
    EXPECT_EQ(query.substr(0, 16), std::string(id.begin(), id.end()));
    EXPECT_EQ(query.substr(16), std::string("\x80\x07\x00\x06\x00\x00\x00\xC0\x00" "abc\0", 13));
}

// The cases show pings with 0 or 1 hops answered with the same TTL and hops. With 2 hops, the TTL
// drops by one and the hops rise by one, so 7/2 gives 6/3 and 1/2 gives 0/3.
TEST(Messages, PongAnswersAPingWithItsTtlAndHops)
{
    struct Case {
        std::uint8_t pingTtl, pingHops, ttl, hops;
    } cases[] = {{1, 0, 1, 0}, {1, 1, 1, 1}, {7, 2, 6, 3}, {1, 2, 0, 3}};
    for (const Case& c : cases) {
        std::uint8_t ttl = 0;
        std::uint8_t hops = 0;
        PongTtlHops(c.pingTtl, c.pingHops, ttl, hops);
        EXPECT_EQ(ttl, c.ttl) << int(c.pingTtl) << "/" << int(c.pingHops);
        EXPECT_EQ(hops, c.hops) << int(c.pingTtl) << "/" << int(c.pingHops);
    }
    // 37 bytes = a 23-byte header + a 14-byte payload. Only bytes from 16 on are compared, because
    // the id is random.
    const std::string pong = BuildPong(MakeMessageId(), 1, 0, 5050, "127.0.0.1", 1, 10);
    ASSERT_EQ(pong.size(), 37u);
    EXPECT_EQ(pong.substr(16, 7), std::string("\x01\x01\x00\x0E\x00\x00\x00", 7));
    EXPECT_EQ(pong.substr(23), std::string("\xBA\x13\x7F\x00\x00\x01\x01\x00\x00\x00\x0A\x00\x00\x00", 14));
}

namespace {

CTransferRecordArray Parse(std::string_view payload, const std::string& query = "abc", CSearchFilter filter = {},
                           std::string_view peer = "8.8.8.8")
{
    CTransferRecordArray results;
    ParseHits(payload, query, filter, peer, results);
    return results;
}

}  // namespace

// The address joins the hit's IP and port with a colon. Only the URN part of the extension is
// kept; the bytes after the 0x1C are dropped. A record with an empty extension still gets a bare
// "urn:sha1:".
TEST(QueryHits, ResultsCarryTheHitsFields)
{
    const std::string sha1 = "urn:sha1:PLSTHIPQGSSZTS5FJUPAKUZWUGYQYPFB";
    const CTransferRecordArray results = Parse(HitPayload(
        "172.32.0.1", 50000,
        {{7, 123456, "abc song.mp3", sha1 + "\x1C\xC3\x82GGEPDATA"}, {8, 99, "abc.txt", ""}}));
    ASSERT_EQ(results.GetSize(), 2u);
    EXPECT_EQ(results[0].csAddress, "172.32.0.1:50000");
    EXPECT_EQ(results[0].csProtocol, "GNUTELLA");
    EXPECT_EQ(results[0].FtpAttributes, "-");
    EXPECT_EQ(results[0].dwFileIndex, 7);
    EXPECT_EQ(results[0].qwFileSize, 123456u);
    EXPECT_EQ(results[0].csFileName, "abc song.mp3");
    EXPECT_EQ(results[0].csExBlock, sha1);
    EXPECT_EQ(results[0].csFindQuery, "abc");
    EXPECT_EQ(results[1].csExBlock, "urn:sha1:");
}

// The filters read as {minimum, maximum, exact}. Both size bounds are inclusive: 1000 and 2000 are
// kept, 999 and 2001 dropped. In exact mode the query must appear inside the name as one run,
// ignoring case, so "ab c" fails there but passes the default word match. Names are compared after
// case folding and canonical composition, so the accents and the sharp s match, but a plain letter
// never matches its accented form.
TEST(QueryHits, FiltersDropSizesAndInexactNames)
{
    const CSearchFilter exact{0, 0xFFFFFFFFu, true};
    struct Case {
        const char* what;
        std::uint32_t size;
        std::string name;
        std::string query;
        CSearchFilter filter;
        bool kept;
    } cases[] = {
        {"below minimum", 999, "abc", "abc", {1000, 2000, false}, false},
        {"minimum", 1000, "abc", "abc", {1000, 2000, false}, true},
        {"maximum", 2000, "abc", "abc", {1000, 2000, false}, true},
        {"above maximum", 2001, "abc", "abc", {1000, 2000, false}, false},
        {"no maximum", 0xFFFFFFFFu, "abc", "abc", {1000, 0xFFFFFFFFu, false}, true},
        {"exact inside", 5, "xabcx.mp3", "abc", exact, true},
        {"exact ignores case", 5, "ABC.mp3", "abc", exact, true},
        {"exact needs the phrase", 5, "ab c.mp3", "abc", exact, false},
        {"words need no phrase", 5, "ab c.mp3", "abc", {}, true},
        // "déjà" with combining accents (as current servents spell it) and precomposed.
        {"decomposed name", 5, "D\x65\xCC\x81ja\xCC\x80 vu.mp3", "d\xC3\xA9j\xC3\xA0", exact, true},
        {"decomposed query", 5, "d\xC3\xA9j\xC3\xA0.mp3", "DE\xCC\x81JA\xCC\x80", exact, true},
        {"folded sharp s", 5, "STRASSE.txt", "stra\xC3\x9F" "e", exact, true},
        {"an accent is not its letter", 5, "deja.mp3", "d\xC3\xA9j\xC3\xA0", exact, false},
    };
    for (const Case& c : cases) {
        const CTransferRecordArray results = Parse(HitPayload("1.1.1.1", 6346, {{1, c.size, c.name, ""}}), c.query, c.filter);
        EXPECT_EQ(results.GetSize(), c.kept ? 1u : 0u) << c.what;
    }
}

TEST(QueryHits, LocalAndInternalHostsOnlyFromAPeerInTheirRange)
{
    struct Case {
        const char* hit;
        const char* peer;
        bool kept;
    } cases[] = {
        {"1.1.1.1", "8.8.8.8", true},       {"1.1.1.1", "127.0.0.1", true},
        {"127.0.0.1", "8.8.8.8", false},    {"127.0.0.1", "127.0.0.1", true},   {"127.9.9.9", "::1", true},
        {"127.0.0.1", "::ffff:127.0.0.1", true},
        {"169.254.1.1", "8.8.8.8", false},  {"169.254.1.1", "169.254.7.7", true},
        {"0.1.2.3", "8.8.8.8", false},      {"224.0.0.1", "8.8.8.8", false},    {"239.1.1.1", "239.1.1.1", false},
        {"255.255.255.255", "8.8.8.8", false},
        {"10.0.0.7", "8.8.8.8", false},     {"10.0.0.7", "10.9.9.9", true},     {"10.0.0.7", "192.168.1.1", false},
        {"172.16.4.4", "8.8.8.8", false},   {"172.20.0.1", "8.8.8.8", false},   {"172.31.255.1", "8.8.8.8", false},
        {"172.20.0.1", "172.31.0.1", true}, {"172.32.0.1", "8.8.8.8", true},    {"172.15.0.1", "8.8.8.8", true},
        {"192.168.1.5", "8.8.8.8", false},  {"192.168.1.5", "192.168.0.1", true}, {"192.169.1.5", "8.8.8.8", true},
        {"127.0.0.1", "", false},           {"10.0.0.1", "not an address", false},
    };
    for (const Case& c : cases) {
        const CTransferRecordArray results =
            Parse(HitPayload(c.hit, 6346, {{1, 10, "abc", ""}}), "abc", {}, c.peer);
        EXPECT_EQ(results.GetSize(), c.kept ? 1u : 0u) << c.hit << " from " << c.peer;
    }
}

// Names are dropped for CR and LF, tab, DEL, or a C1 control in UTF-8. Plain UTF-8 letters are
// kept, so only record 5 remains.
TEST(QueryHits, NamesWithControlCharactersAreDropped)
{
    const CTransferRecordArray results = Parse(HitPayload(
        "1.1.1.1", 6346,
        {{1, 10, "a.mp3 HTTP/1.1\r\nX-Evil: 1\r\n\r\nGET /x", ""}, {2, 10, "tab\there", ""}, {3, 10, "del\x7F", ""},
         {4, 10, "c1\xC2\x85line", ""}, {5, 10, "caf\xC3\xA9 ok.mp3", ""}}));
    ASSERT_EQ(results.GetSize(), 1u);
    EXPECT_EQ(results[0].dwFileIndex, 5);
}

TEST(QueryHits, MalformedPayloadsAreReadOnlyInside)
{
    const std::string good = HitPayload("1.1.1.1", 6346, {{1, 10, "one", "urn:sha1:A"}, {2, 20, "two", "urn:sha1:B"}});
    // This index value makes the whole hit yield nothing.
    EXPECT_EQ(Parse(HitPayload("1.1.1.1", 6346, {{0x415A4152, 10, "x", ""}})).GetSize(), 0u) << "RAZA";
    std::string raza = good;
    // Offset 11 is just past the count, port, address and four fixed bytes, so this overwrites the
    // first record's index with the same value.
    raza.replace(11, 4, "RAZA");
    EXPECT_EQ(Parse(raza).GetSize(), 0u);

    // Every cut of the payload parses without reading past it, keeping whole records only.
    for (std::size_t cut = 0; cut < good.size(); ++cut) {
        // Copying into a vector of exactly cut bytes leaves nothing after the last byte, so any
        // read past the view falls outside the allocation.
        const std::vector<char> exact(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
        const std::size_t count = Parse(std::string_view(exact.data(), exact.size())).GetSize();
        EXPECT_LE(count, 2u);
    }
    std::string claimsMore = good;
    // The count byte now claims 255 records, but parsing stops at the trailer after the two real
    // ones.
    claimsMore[0] = '\xFF';
    EXPECT_EQ(Parse(claimsMore).GetSize(), 2u) << "a count beyond the records ends at the trailer";
}

// The second record, with the same name and URN, is skipped; the first, index 1, is the one kept.
TEST(QueryHits, ANameTwiceInOneHitStaysOnce)
{
    const CTransferRecordArray results =
        Parse(HitPayload("1.1.1.1", 6346, {{1, 10, "same.mp3", "urn:sha1:A"}, {2, 10, "same.mp3", "urn:sha1:A"},
                                           {3, 20, "other.mp3", "urn:sha1:B"}}));
    ASSERT_EQ(results.GetSize(), 2u);
    EXPECT_EQ(results[0].dwFileIndex, 1);
    EXPECT_EQ(results[1].csFileName, "other.mp3");
}

// The reply's status is its number, and deflate is set only by a Content-Encoding: deflate header.
// The ban comes from the reason text ("5m" gives 300 seconds) or from Retry-After. A 429 with
// neither gives 0, and an empty reply leaves every field at zero.
TEST(Handshake, RequestAndRepliesAsCurrentServentsSendThem)
{
    EXPECT_EQ(HandshakeRequest(),
              "GNUTELLA CONNECT/0.6\r\nUser-Agent: Korvalo 1.0.0.0\r\nX-Ultrapeer: False\r\n"
              "X-Query-Routing: 0.1\r\nAccept-Encoding: deflate\r\n\r\n");
    struct Case {
        const char* reply;
        int status;
        bool accepted;
        bool deflate;
        long banSeconds;
    } cases[] = {
        {"GNUTELLA/0.6 200 OK\r\nContent-Encoding: deflate\r\nX-Ultrapeer: True\r\n\r\n", 200, true, true, 0},
        {"GNUTELLA/0.6 200 OK\r\nWhatever: x\r\n\r\n", 200, true, false, 0},
        {"GNUTELLA/0.6 403 Gnet connection not compressed\r\n\r\n", 403, false, false, 0},
        {"GNUTELLA/0.6 429 Banned for 5m\r\n\r\n", 429, false, false, 300},
        {"GNUTELLA/0.6 429 Too many\r\nRetry-After: 90\r\n\r\n", 429, false, false, 90},
        {"GNUTELLA/0.6 429 Too many\r\n\r\n", 429, false, false, 0},
        {"HTTP/1.1 200 OK\r\n\r\n", 0, true, false, 0},
        {"", 0, false, false, 0},
    };
    for (const Case& c : cases) {
        const CHandshakeReply parsed = ParseHandshakeReply(c.reply);
        EXPECT_EQ(parsed.nStatus, c.status) << c.reply;
        EXPECT_EQ(parsed.bAccepted, c.accepted) << c.reply;
        EXPECT_EQ(parsed.bDeflate, c.deflate) << c.reply;
        EXPECT_EQ(parsed.banFor.count(), c.banSeconds) << c.reply;
    }
}

// Only ports 6346 to 6348 with ":1" as the third field are learned. A text is matched on its host
// part, so trailing words still count as a repeat. A host already in the cache returns true but is
// not added to Learned. The 22nd host is refused, and Reset clears the count so learning starts
// again.
TEST(HostLearning, StandardPortsOnlyOnceEachAndAtMost21)
{
    CHostLearning learning;
    learning.Reset({"8.8.8.8:6346:1"}, true);
    for (const char* other : {"9.9.9.9:8080:1", "9.9.9.9:63461:1", "9.9.9.9:16346:1", "9.9.9.9:6346:2"})
        EXPECT_FALSE(learning.AddNewGnutellaIP(other, 1000, 0)) << other << ": not a standard port";
    EXPECT_TRUE(learning.AddNewGnutellaIP("9.9.9.9:6347:1", 1000, 0));
    EXPECT_FALSE(learning.AddNewGnutellaIP("9.9.9.9:6347:1 trailing", 1000, 0)) << "already learned";
    EXPECT_TRUE(learning.AddNewGnutellaIP("8.8.8.8:6346:1", 1000, 0)) << "known from the cache file";
    EXPECT_EQ(learning.Learned(), std::vector<std::string>{"9.9.9.9:6347:1"});
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(learning.AddNewGnutellaIP("7.7.7." + std::to_string(i) + ":6348:1", 1000, 0));
    EXPECT_FALSE(learning.AddNewGnutellaIP("7.7.8.1:6346:1", 1000, 0)) << "the 22nd";
    EXPECT_EQ(learning.Learned().size(), 21u);
    learning.Reset({}, true);
    EXPECT_TRUE(learning.AddNewGnutellaIP("7.7.8.1:6346:1", 1000, 0)) << "after saving";
}
