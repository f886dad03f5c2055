// Peer downloads from a search result to a verified file, through the application's main
// frame, transfers list, find-result thread and HTTP workers, against scripted servents
// on 127.0.0.1.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <vector>

#include "app/app_host.h"
#include "app/main_frame.h"
#include "app/transfers_list.h"
#include "app/vexo_app.h"
#include "base/local_name.h"
#include "base/segment_map.h"
#include "app/find_result_view.h"
#include "app/peer_search.h"
#include "app/transfers_text.h"
#include "http/peer_source_rounds.h"
#include "http/peer_transfer.h"
#include "net/messages.h"
#include "support/fake_tcp_server.h"
#include "support/peer_source.h"
#include "support/serve_sends.h"
#include "support/temp_folder.h"
#include "transfers/peer_download.h"
#include "transfers/transfer_database.h"

using namespace testsupport;

namespace {

TEST(PeerDownloadRules, AddressesRequestsAndRanges)
{
    // Each row gives an address text and the host and port SplitAddress is expected to produce.
    // Traced from the rows: a minus sign before the port is dropped ("-6346" gives 6346), a
    // missing or non-numeric port gives 0, text after a second colon is ignored, and ":6346" keeps
    // the whole text as host while still reading 6346 as the port.
    struct Split {
        const char* text;
        const char* host;
        int port;
    } splits[] = {
        {"1.2.3.4:6346", "1.2.3.4", 6346}, {"1.2.3.4:-6346", "1.2.3.4", 6346}, {"1.2.3.4", "1.2.3.4", 0},
        {":6346", ":6346", 6346},          {"host:80:extra", "host", 80},       {"1.2.3.4:x", "1.2.3.4", 0},
    };
    for (const Split& c : splits) {
        std::string host;
        // Starting at -1 means every row, including those that expect 0, checks that SplitAddress
        // really wrote the port.
        int port = -1;
        SplitAddress(c.text, host, port);
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }

    // For index 12 the space in the name becomes %20, the Host line is the address as given, and
    // the range is open-ended from byte 0.
    EXPECT_EQ(PeerRequestText(12, "song one.mp3", "1.2.3.4:6346", 0),
              "GET /get/12/song%20one.mp3 HTTP/1.1\r\nHost: 1.2.3.4:6346\r\nUser-Agent: Gnutella\r\n"
              "Connection: Keep-Alive\r\nRange: bytes=0-\r\n\r\n");
    // Nothing in a name can end the request line: every byte outside the unreserved set is
    // encoded (UTF-8 byte by byte).
    EXPECT_EQ(PeerRequestText(1, "a.mp3 HTTP/1.1\r\nX-Evil: 1\r\n\r\nGET /x", "h:1", 0)
                  .rfind("GET /get/1/a.mp3%20HTTP%2F1.1%0D%0AX-Evil%3A%201%0D%0A%0D%0AGET%20%2Fx HTTP/1.1\r\nHost: h:1\r\n", 0),
              0u);
    // Letters, digits and "-._~" pass through unchanged. '%' itself becomes %25, so an encoded
    // name cannot be confused with one that already held an escape. The two bytes of "é" are
    // encoded one by one.
    EXPECT_EQ(PercentEncodedName("Az09-._~%/?#\xC3\xA9"), "Az09-._~%25%2F%3F%23%C3%A9");
    // 64-bit offsets: beyond 2 GiB and 4 GiB the range stays what it is.
    for (std::uint64_t offset : {1048576ull, 3000000000ull, 5000000000ull}) {
        // A request that starts at range 0, which each offset then rewrites.
        const std::string request = PeerRequestText(1, "a", "h:1", 0);
        // The offsets 3000000000 and 5000000000 lie past 2^31 and 2^32. The expected text shows
        // the full decimal number, so the offset must not pass through a 32-bit type.
        EXPECT_NE(WithRangeFrom(request, offset).find("\r\nRange: bytes=" + std::to_string(offset) + "-\r\n\r\n"),
                  std::string::npos);
        // WithRangeFrom replaces the Range line instead of adding a second one. Going back to
        // offset 0 gives the original request byte for byte.
        EXPECT_EQ(WithRangeFrom(WithRangeFrom(request, offset), 0), request);
    }
}

TEST(PeerDownloadRules, LocalNamesStayInTheirFolder)
{
    // The fields are std::string so that the row built with an explicit length of 15 keeps its
    // embedded NUL byte. A plain char pointer would end the name at "nul".
    struct Case {
        std::string name;
        std::string local;
    } cases[] = {
        {"song one.mp3", "song one.mp3"},
        {"../../etc/passwd", "_.._etc_passwd"},
        {"..", "download"},
        {"/abs/path.txt", "_abs_path.txt"},
        {"back\\slash.txt", "back_slash.txt"},
        {std::string("nul\0and\x01" "ctl.txt", 15), "nulandctl.txt"},
        {".hidden", "hidden"},
        {"trailing. . ", "trailing"},
        {"", "download"},
    };
    // The expected names fit these rules. '/' and '\' become '_'. Leading dots go, so
    // "../../etc/passwd" becomes ".._.._etc_passwd" and then "_.._etc_passwd". NUL and control
    // bytes are removed. Trailing dots and spaces are stripped. A name left empty, as with "" or
    // "..", becomes "download".
    for (const Case& c : cases)
        EXPECT_EQ(LocalFileName(c.name), c.local) << c.name;
    // The name is 300 'a' plus ".mp3", which is 304 bytes. Per the next checks it is cut to
    // exactly LOCAL_NAME_LIMIT with the extension kept at the end.
    const std::string longName = std::string(300, 'a') + ".mp3";
    const std::string cut = LocalFileName(longName);
    EXPECT_EQ(cut.size(), LOCAL_NAME_LIMIT);
    EXPECT_EQ(cut.substr(cut.size() - 4), ".mp3");
    // Cut on a character boundary: "é" is two bytes.
    std::string wide;
    // 200 two-byte characters make 400 bytes. After the cut the size is even, so no "é" was split
    // in half.
    for (int i = 0; i < 200; ++i)
        wide += "\xC3\xA9";
    const std::string wideCut = LocalFileName(wide);
    EXPECT_LE(wideCut.size(), LOCAL_NAME_LIMIT);
    EXPECT_EQ(wideCut.size() % 2, 0u);
}

// FileSha1Base32 hashes a file's bytes into Base32 text. Sha1OfExBlock takes the digest out of a
// "urn:sha1:" block.
TEST(PeerDownloadRules, Sha1OfFilesAndResults)
{
    TempFolder folder;
    WriteWholeFile(folder / "empty", "");
    std::string error;
    // The expected digest of a file of zero bytes.
    EXPECT_EQ(FileSha1Base32(folder / "empty", error), "3I42H3S6NNFQ2MSVX7XZKYAYSCX5QBYJ");
    // A file that cannot be opened gives an empty digest, and the reason is put in error.
    EXPECT_EQ(FileSha1Base32(folder / "missing", error), "");
    EXPECT_FALSE(error.empty());
    // A lower-case URN is accepted and its digest comes back in upper case.
    EXPECT_EQ(Sha1OfExBlock("urn:sha1:3i42h3s6nnfq2msvx7xzkyayscx5qbyj"), "3I42H3S6NNFQ2MSVX7XZKYAYSCX5QBYJ");
    // A prefix with no digest gives no digest.
    EXPECT_EQ(Sha1OfExBlock("urn:sha1:"), "");
    EXPECT_EQ(Sha1OfExBlock("urn:sha1:3I42H3S6NNFQ2MSVX7XZKYAYSCX5QBY1"), "");   // '1' is not base32
}

// An address where nothing listens: connections are refused at once.
std::string DeadAddress()
{
    // With sin_port left zero by the value initialisation, bind lets the kernel choose a free
    // loopback port. getsockname reads that port back. Once the socket is closed nothing listens
    // on the port.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // ntohs turns the port from network byte order into the number used in the address text.
    return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

// A listener whose queue is full: a connection attempt to it waits until its time-out.
class StalledListener {
public:
    // The listener uses a backlog of 0. Its connections are never accepted, so the two filler
    // connections take up its queue, and a later connect gets no answer until the connecting side
    // gives up.
    StalledListener()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 0);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        for (int& filler : m_fillers) {
            // The fillers are non-blocking, so their connect returns at once instead of holding
            // the test while the handshake is pending.
            filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
    }
    // The fillers are closed before the listener. Until the object is destroyed the queue stays
    // full.
    ~StalledListener()
    {
        for (int filler : m_fillers)
            ::close(filler);
        ::close(m_listener);
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(m_port); }

private:
    int m_listener = -1;
    int m_port = 0;
    int m_fillers[2] = {-1, -1};
};

// A copy of the event code and of the record's try counter and name, taken when the event fires.
// Later checks therefore see the values of that moment, not the record's current state.
struct SeenEvent {
    int nEvent;
    std::int32_t dwTryConnecting;
    std::string csFileName;
};

// Each test gets a fresh application in a temporary folder. The fixture observes the transfers
// list and records every event it reports.
class PeerDownloads : public testing::Test, public CTransfersListObserver {
protected:
    void SetUp() override
    {
        platform::SetUiThread();
        platform::ResetQuit();
        // These are reached through class-level calls, so their state outlives a single
        // application instance. Clearing them here, and setting the default policy, keeps one
        // test's busy sources and rounds from affecting the next.
        CBusySources::Clear();
        CPeerSourceRounds::Clear();
        CPeerSourceRounds::SetPolicy({});
        std::filesystem::create_directories(folder / "program");
        std::filesystem::create_directories(folder / "local");
        app = std::make_unique<CVexoApp>(folder / "program/korvalo", platform::Registry(folder / "registry"));
        // Only the transfers a test starts itself run.
        app->m_bResumeTransfersAtStart = false;
        ASSERT_TRUE(app->InitInstance(host));
        ASSERT_TRUE(app->MainFrame() && app->MainFrame()->m_pTransfersList);
        // The list exists only after InitInstance, which the assertion just before has checked.
        List().AddObserver(this);
    }
    void TearDown() override
    {
        // On a failure every log file of the run is printed, up to 20000 characters each, to show
        // what the workers did.
        if (HasFailure()) {
            std::error_code ignored;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(app->m_csLogsDir, ignored))
                if (entry.is_regular_file())
                    std::cout << "--- " << entry.path().filename().string() << "\n"
                              << ReadWholeFile(entry.path().string()).substr(0, 20000);
        }
        // Running downloads stop with the rows paused.
        std::vector<std::size_t> rows;
        for (std::size_t i = 0; i < List().GetCount(); ++i)
            rows.push_back(i);
        // Every row is paused, not only the running ones. Pause then decides which rows need
        // stopping.
        List().Pause(rows);
        // Messages sent while pausing are served for a while before the observer is removed and
        // the application exits.
        ServeSendsFor(std::chrono::milliseconds(200));
        // Removed before ExitInstance so that events from the shutdown are not recorded in a
        // fixture that is being torn down.
        List().RemoveObserver(this);
        app->ExitInstance(0);
        app.reset();
        platform::ResetQuit();
    }

    void OnTransferEvent(const CTransferRecord& record, int event) override
    {
        // The test thread reads events while transfers are running, so every access to events goes
        // through eventsMutex.
        std::lock_guard lock(eventsMutex);
        events.push_back({event, record.dwTryConnecting, record.csFileName});
    }
    // Returns a copy taken under the lock, so callers can loop over it without holding the mutex.
    std::vector<SeenEvent> Events()
    {
        std::lock_guard lock(eventsMutex);
        return events;
    }
    // Tries of the event 5 reports, in order.
    std::vector<int> Tries()
    {
        // Only TRANSFER_EVENT_NEXT_SOURCE events count. Their try value is the source being
        // connected, counted from 1.
        std::vector<int> tries;
        for (const SeenEvent& seen : Events())
            if (seen.nEvent == TRANSFER_EVENT_NEXT_SOURCE)
                tries.push_back(seen.dwTryConnecting);
        return tries;
    }

    CTransfersList& List() { return *app->MainFrame()->m_pTransfersList; }
    std::string TransferLog(const std::string& name) { return ReadWholeFile(app->m_csLogsDir + name + ".log"); }
    // Ends with a slash, so file names can be appended directly.
    std::string Local() const { return folder / "local/"; }

    bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60))
    {
        // Keeps serving sent messages while it polls done, so work that the main frame must handle
        // can go on while the test waits.
        return testsupport::ServeSendsUntil(done, limit);
    }

    // A stored search result for a source.
    CTransferRecord Result(const PeerSource& source, const PeerSourceOptions& options, const std::string& urn)
    {
        return Result(source.Address(), options, urn);
    }
    // A find-result record as a search would store it. Results stored with the same URN are the
    // sources a download of that file can turn to.
    CTransferRecord Result(const std::string& address, const PeerSourceOptions& options, const std::string& urn)
    {
        CTransferRecord result;
        result.csProtocol = "GNUTELLA";
        result.FtpAttributes = "-";
        result.csAddress = address;
        // The servent's file index, which appears in the "/get/<index>/" path of the request.
        result.dwFileIndex = static_cast<std::int32_t>(options.nIndex);
        result.csFileName = options.csName;
        result.qwFileSize = options.qwSize;
        result.csExBlock = urn;
        result.csFindQuery = "query";
        return result;
    }
    void Store(const CTransferRecord& result)
    {
        // Fails the current test, but not the caller, if the row cannot be inserted. Tests go on
        // after a failed Store.
        ASSERT_TRUE(app->MainFrame()->m_database.InsertRecord(ETransferTable::FindResult, result));
    }
    // Starts the download of a result as the Find result panel does.
    CTransferRecord Start(const CTransferRecord& result, std::int32_t tryConnecting = 0, std::uint64_t downloaded = 0)
    {
        // PeerDownloadRecord builds the download from the result and the target folder. The try
        // counter and bytes already downloaded can be preset to test resuming and source order.
        CTransferRecord record = PeerDownloadRecord(result, Local());
        record.dwTryConnecting = tryConnecting;
        record.dwDownloaded = downloaded;
        // The address of this copy goes into the message. The caller gets the record as it was
        // built.
        CTransferRecord queued = record;
        platform::SendMessage(app->MainFrame()->m_hWnd, WM_QUEUE_TRANSFER, reinterpret_cast<platform::WPARAM>(&queued), 1);
        return record;
    }
    int RowOf(const std::string& name)
    {
        // Returns the first row with that file name, or -1 when there is none.
        for (std::size_t i = 0; i < List().GetCount(); ++i)
            if (List().Row(i).csFileName == name)
                return static_cast<int>(i);
        return -1;
    }
    std::string Status(const std::string& name)
    {
        const int row = RowOf(name);
        // "(no row)" stands in for a missing row, so a failed wait still prints something
        // readable.
        return row < 0 ? std::string("(no row)") : List().StatusText(static_cast<std::size_t>(row));
    }
    bool WaitForStatus(const std::string& name, const std::string& status,
                       std::chrono::seconds limit = std::chrono::seconds(60))
    {
        // On timeout the failure is recorded here, together with the status actually shown, so
        // callers only need to stop on false.
        const bool reached = WaitUntil([&] { return Status(name) == status; }, limit);
        EXPECT_TRUE(reached) << name << ": " << Status(name) << " instead of " << status;
        return reached;
    }
    // Whether the local file holds exactly the source's bytes.
    static bool SameBytes(const std::string& path, const PeerSourceOptions& options)
    {
        // The file is read in chunks of 1 MiB. Each chunk is compared with PeerSource::Fill output
        // for the same seed at the same offset.
        std::ifstream file(path, std::ios::binary);
        std::vector<char> got(1024 * 1024), want(got.size());
        std::uint64_t offset = 0;
        while (file) {
            file.read(got.data(), static_cast<std::streamsize>(got.size()));
            const auto n = static_cast<std::size_t>(file.gcount());
            if (n == 0)
                break;
            // Bytes past qwSize mean the file is longer than the source's file, which counts as a
            // mismatch.
            if (offset + n > options.qwSize)
                return false;
            PeerSource::Fill(options.nSeed, offset, want.data(), n);
            if (std::memcmp(got.data(), want.data(), n) != 0)
                return false;
            offset += n;
        }
        // A file that is shorter, or missing (nothing read, offset 0), passes only when qwSize
        // equals the offset reached.
        return offset == options.qwSize;
    }

    // Members are destroyed in reverse order, so the application goes before host and folder.
    // TearDown resets it before that anyway.
    TempFolder folder;
    CAppHost host;
    std::unique_ptr<CVexoApp> app;
    std::mutex eventsMutex;
    std::vector<SeenEvent> events;
};

TEST_F(PeerDownloads, TheRequestNamesTheHostAndFurtherRangesFollowOnTheSameConnection)
{
    // The file is 2 MiB + 123 bytes, and the source caps its first answer at 512 KiB = 524288
    // bytes. The download must ask for the rest from 524288, and it must do so on the connection
    // already open, which is why Connections() is 1.
    PeerSourceOptions options;
    options.csName = "song one.mp3";
    options.nIndex = 12;
    options.qwSize = 2 * 1024 * 1024 + 123;
    options.qwFirstRangeCap = 512 * 1024;
    PeerSource source(options);
    const CTransferRecord result = Result(source, options, source.Urn());
    Store(result);
    Start(result);
    ASSERT_TRUE(WaitForStatus("song one.mp3", "Complete"));

    const std::vector<std::string> requests = source.Requests();
    // Exactly two requests, so the second answer covered everything from 524288 to the end.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], "GET /get/12/song%20one.mp3 HTTP/1.1\r\nHost: " + source.Address() +
                               "\r\nUser-Agent: Gnutella\r\nConnection: Keep-Alive\r\nRange: bytes=0-\r\n\r\n");
    EXPECT_NE(requests[1].find("\r\nRange: bytes=524288-\r\n"), std::string::npos) << requests[1];
    EXPECT_EQ(source.Connections(), 1);
    EXPECT_TRUE(SameBytes(Local() + "song one.mp3", options));
}

TEST_F(PeerDownloads, SourcesAreTriedInOrderFromTheOneAfterTheLastTried)
{
    // tryConnecting is the source last tried, counted from 1. The next try is the one after it.
    // Traced: with 0 the tries are 1, 2, 3 and the third (live 2) answers. With 2 the first try is
    // 3. With 5, beyond the three sources, the count starts again at 1, where live 0 answers.
    struct Case {
        const char* name;
        std::int32_t tryConnecting;
        int live;                    // which of the three sources answers
        std::vector<int> tries;      // the "Connecting i of 3" seen
    } cases[] = {
        {"two-dead.bin", 0, 2, {1, 2, 3}},
        {"start-at-two.bin", 2, 2, {3}},
        {"start-beyond.bin", 5, 0, {1}},
    };
    unsigned seed = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerSourceOptions options;
        options.csName = c.name;
        options.qwSize = 100000;
        // Each case gets its own seed and therefore its own URN, so results stored for earlier
        // cases are not sources of this one.
        options.nSeed = ++seed;
        PeerSource source(options);
        const std::string urn = source.Urn();
        for (int i = 0; i < 3; ++i)
            Store(Result(i == c.live ? source.Address() : DeadAddress(), options, urn));
        {
            // Events from earlier cases are dropped so that Tries reflects this case alone.
            std::lock_guard lock(eventsMutex);
            events.clear();
        }
        Start(Result(source, options, urn), c.tryConnecting);
        ASSERT_TRUE(WaitForStatus(c.name, "Complete"));
        EXPECT_EQ(Tries(), c.tries);
        bool connectedSeen = false;
        for (const SeenEvent& seen : Events())
            if (seen.nEvent == TRANSFER_EVENT_SOURCE_CONNECTED) {
                connectedSeen = true;
                // The connected event carries the 1-based number of the source that answered,
                // which is live + 1.
                EXPECT_EQ(seen.dwTryConnecting, c.live + 1);
            }
        EXPECT_TRUE(connectedSeen);
    }
}

TEST_F(PeerDownloads, WithNoSourceAnsweringMoreHostsAreNeededAndANewPassBegins)
{
    PeerSourceOptions options;
    options.csName = "nobody.bin";
    // No source serves these bytes. The URN is only there so the four results belong to one file.
    const std::string urn = "urn:sha1:" + PeerSource::Sha1Of(3, options.qwSize);
    for (int i = 0; i < 3; ++i)
        Store(Result(DeadAddress(), options, urn));
    Start(Result(DeadAddress(), options, urn));
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<int> tries = Tries();
        return tries.size() >= 4;
    }));
    const std::vector<int> tries = Tries();
    // After the third and last source fails, a new pass starts with source 1 again.
    // TRANSFER_EVENT_OUT_OF_SOURCES is reported along the way.
    EXPECT_EQ(std::vector<int>(tries.begin(), tries.begin() + 4), (std::vector<int>{1, 2, 3, 1}));
    bool outOfSources = false;
    for (const SeenEvent& seen : Events())
        outOfSources |= seen.nEvent == TRANSFER_EVENT_OUT_OF_SOURCES;
    EXPECT_TRUE(outOfSources);
    List().Pause({static_cast<std::size_t>(RowOf("nobody.bin"))});
    EXPECT_TRUE(WaitForStatus("nobody.bin", "Paused"));
    // Still Paused after half a second: a paused download does not begin another pass.
    ServeSendsFor(std::chrono::milliseconds(500));
    EXPECT_EQ(Status("nobody.bin"), "Paused");
}

TEST_F(PeerDownloads, APauseWhileASourceIsBeingConnectedStopsBeforeTheNextSource)
{
    PeerSourceOptions options;
    options.csName = "paused.bin";
    // Order of sources: one refused at once, one that stalls, then the real source.
    PeerSource third(options);
    StalledListener second;
    Store(Result(DeadAddress(), options, third.Urn()));
    Store(Result(second.Address(), options, third.Urn()));
    Store(Result(third, options, third.Urn()));
    Start(Result(third, options, third.Urn()));
    // Two tries mean the stalled source is being connected when the pause arrives.
    ASSERT_TRUE(WaitUntil([&] { return Tries().size() >= 2; }));
    List().Pause({static_cast<std::size_t>(RowOf("paused.bin"))});
    // The attempt on the second source runs out its time; the third is then refused.
    ASSERT_TRUE(WaitUntil([&] { return Tries().size() >= 3; }, std::chrono::seconds(30)));
    ServeSendsFor(std::chrono::milliseconds(300));
    EXPECT_EQ(Status("paused.bin"), "Paused");
    // The third try is still reported, but no connection reaches the real source. The pause takes
    // effect before it is contacted.
    EXPECT_EQ(third.Connections(), 0);
}

TEST_F(PeerDownloads, ABusySourceIsLeftAloneForItsRetryAfterWhileTheOthersGoOn)
{
    PeerSourceOptions options;
    options.csName = "busy.bin";
    // The busy source answers busy to any number of requests and asks for 120 seconds before the
    // next one. The second source shares the seed and so serves the same bytes.
    options.nBusyAnswers = 1000;
    options.qwRetryAfter = 120;
    PeerSource busy(options);
    PeerSourceOptions free = options;
    free.nBusyAnswers = 0;
    PeerSource other(free);
    Store(Result(busy, options, busy.Urn()));
    Store(Result(other, options, busy.Urn()));
    Start(Result(busy, options, busy.Urn()));
    ASSERT_TRUE(WaitForStatus("busy.bin", "Complete"));
    // One request only: within its retry-after time the busy source is not asked again, and the
    // download finishes from the other source.
    EXPECT_EQ(busy.Requests().size(), 1u);
    EXPECT_TRUE(SameBytes(Local() + "busy.bin", options));
}

TEST_F(PeerDownloads, ASourceThatNoLongerHasTheFileGivesWayToTheOthers)
{
    PeerSourceOptions options;
    options.csName = "gone.bin";
    PeerSourceOptions renamed = options;
    // The stale source serves only renamed.bin, so a request for gone.bin gets a 404 from it.
    renamed.csName = "renamed.bin";   // asked for gone.bin, it answers 404
    PeerSource stale(renamed);
    PeerSource good(options);
    const std::string urn = good.Urn();
    Store(Result(stale, options, urn));
    Store(Result(good, options, urn));
    Start(Result(stale, options, urn));
    ASSERT_TRUE(WaitForStatus("gone.bin", "Complete"));
    // After its refusal the stale source is not asked again.
    EXPECT_EQ(stale.Requests().size(), 1u);
    EXPECT_TRUE(SameBytes(Local() + "gone.bin", options));

    // The only source refusing is an error.
    PeerSourceOptions lone = options;
    lone.csName = "lone.bin";
    PeerSource refusing(renamed);
    // The URN comes from seed 77, so it matches no source stored in this test.
    const std::string loneUrn = "urn:sha1:" + PeerSource::Sha1Of(77, lone.qwSize);
    Store(Result(refusing, lone, loneUrn));
    Start(Result(refusing, lone, loneUrn));
    EXPECT_TRUE(WaitForStatus("lone.bin", "Error"));
}

TEST_F(PeerDownloads, TheOnlySourceBusyIsAskedAgainOnlyAfterItsRetryAfter)
{
    PeerSourceOptions options;
    options.csName = "wait.bin";
    // Two busy answers that ask for 1 second each, then the third request succeeds. That makes
    // exactly three requests.
    options.nBusyAnswers = 2;
    options.qwRetryAfter = 1;
    PeerSource source(options);
    Store(Result(source, options, source.Urn()));
    Start(Result(source, options, source.Urn()));
    ASSERT_TRUE(WaitForStatus("wait.bin", "Complete"));
    const auto times = source.RequestTimes();
    ASSERT_EQ(times.size(), 3u);
    for (std::size_t i = 1; i < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], std::chrono::milliseconds(900));
}

TEST_F(PeerDownloads, ACutDownloadGoesOnFromWhereTheFileEnds)
{
    PeerSourceOptions options;
    options.csName = "cut.bin";
    options.qwSize = 3 * 1024 * 1024;
    // The source stops sending at 1536 KiB + 7 bytes, partway through the file.
    options.qwCutAt = 1536 * 1024 + 7;
    PeerSource source(options);
    Store(Result(source, options, source.Urn()));
    Start(Result(source, options, source.Urn()));
    ASSERT_TRUE(WaitForStatus("cut.bin", "Complete"));
    const std::vector<std::string> requests = source.Requests();
    ASSERT_GE(requests.size(), 2u);
    // The last request starts where the file on disk ends, which is the byte count at the cut.
    EXPECT_NE(requests.back().find("\r\nRange: bytes=" + std::to_string(options.qwCutAt) + "-\r\n"), std::string::npos)
        << requests.back();
    EXPECT_TRUE(SameBytes(Local() + "cut.bin", options));
}

TEST_F(PeerDownloads, APausedDownloadStopsAndGoesOnFromWhereItStoppedWhenStartedAgain)
{
    PeerSourceOptions options;
    options.csName = "pause.bin";
    options.qwSize = 2 * 1024 * 1024;
    // The source sends 700001 bytes and then holds until Release, so the file stops growing at a
    // known size.
    options.qwHoldAt = 700001;
    PeerSource source(options);
    Store(Result(source, options, source.Urn()));
    Start(Result(source, options, source.Urn()));
    ASSERT_TRUE(WaitUntil([&] {
        std::error_code ignored;
        return std::filesystem::file_size(Local() + "pause.bin", ignored) == options.qwHoldAt;
    }));
    List().Pause({static_cast<std::size_t>(RowOf("pause.bin"))});
    ASSERT_TRUE(WaitForStatus("pause.bin", "Paused"));
    // The worker has ended the data phase once its log says so; what the source sends
    // afterwards must not reach the file.
    ASSERT_TRUE(WaitUntil([&] { return TransferLog("pause.bin").find("Download End") != std::string::npos; }));
    // Released only after the worker has logged the end of its data phase. Whatever the source now
    // sends must stay out of the file, and the size check that follows would catch it.
    source.Release();
    ServeSendsFor(std::chrono::milliseconds(300));
    EXPECT_EQ(Status("pause.bin"), "Paused");
    EXPECT_EQ(std::filesystem::file_size(Local() + "pause.bin"), options.qwHoldAt);

    List().Start({static_cast<std::size_t>(RowOf("pause.bin"))});
    ASSERT_TRUE(WaitForStatus("pause.bin", "Complete"));
    const std::vector<std::string> requests = source.Requests();
    // Exactly two requests. After the restart the second one starts at the held byte count.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].find("\r\nRange: bytes=" + std::to_string(options.qwHoldAt) + "-\r\n"), std::string::npos)
        << requests[1];
    EXPECT_TRUE(SameBytes(Local() + "pause.bin", options));
}

// Chosen again in the Find result panel (as after a restart), the download is its row
// again and asks for the rest from what is on disk.
TEST_F(PeerDownloads, AResultChosenAgainGoesOnFromTheBytesOnDisk)
{
    PeerSourceOptions options;
    options.csName = "again.bin";
    options.qwSize = 2 * 1024 * 1024;
    options.qwHoldAt = 700001;
    PeerSource source(options);
    Store(Result(source, options, source.Urn()));
    // The download is started through the Find result panel and its query, as the user does,
    // instead of through Start.
    CPeerSearch& search = *app->MainFrame()->m_pPeerSearch;
    search.m_pResultView->SetCurrentQuery("query");
    search.m_pResultView->RequestResults();
    // Results are requested and filled in asynchronously, so the test waits for the single row to
    // appear.
    ASSERT_TRUE(WaitUntil([&] { return search.m_pResultView->Rows().GetSize() == 1; }));
    ASSERT_TRUE(search.DownloadResult(0, Local()));
    ASSERT_TRUE(WaitUntil([&] {
        std::error_code ignored;
        return std::filesystem::file_size(Local() + "again.bin", ignored) == options.qwHoldAt;
    }));
    List().Pause({static_cast<std::size_t>(RowOf("again.bin"))});
    ASSERT_TRUE(WaitUntil([&] { return TransferLog("again.bin").find("Download End") != std::string::npos; }));
    source.Release();

    // Choosing the same result again must reuse the row, as the count of 1 shows, and must ask
    // only for the bytes missing on disk.
    ASSERT_TRUE(search.DownloadResult(0, Local()));
    ASSERT_TRUE(WaitForStatus("again.bin", "Complete"));
    EXPECT_EQ(List().GetCount(), 1u);
    const std::vector<std::string> requests = source.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].find("\r\nRange: bytes=" + std::to_string(options.qwHoldAt) + "-\r\n"), std::string::npos)
        << requests[1];
    EXPECT_TRUE(SameBytes(Local() + "again.bin", options));
}

TEST_F(PeerDownloads, AFileWhoseSha1DiffersIsAnErrorAndIsKeptAside)
{
    PeerSourceOptions options;
    options.csName = "wrong.bin";
    PeerSource source(options);
    // The stored URN belongs to seed 99, so the bytes the source sends never match it.
    const std::string otherUrn = "urn:sha1:" + PeerSource::Sha1Of(99, options.qwSize);
    Store(Result(source, options, otherUrn));
    Start(Result(source, options, otherUrn));
    ASSERT_TRUE(WaitForStatus("wrong.bin", "Error"));
    // After the mismatch, nothing is left under the file's own name. The downloaded bytes are kept
    // under the name with PEER_MISMATCH_SUFFIX.
    EXPECT_FALSE(std::filesystem::exists(Local() + "wrong.bin"));
    EXPECT_TRUE(SameBytes(Local() + "wrong.bin" + PEER_MISMATCH_SUFFIX, options));
}

TEST_F(PeerDownloads, AHostileNameIsAskedForAsAnnouncedButWrittenInsideTheFolder)
{
    PeerSourceOptions options;
    // The announced name climbs out of the folder with "../".
    options.csName = "../../escape.bin";
    PeerSource source(options);
    Store(Result(source, options, source.Urn()));
    Start(Result(source, options, source.Urn()));
    ASSERT_TRUE(WaitForStatus("_.._escape.bin", "Complete"));
    EXPECT_TRUE(SameBytes(Local() + "_.._escape.bin", options));
    // Neither the test folder nor its parent gains an "escape.bin".
    EXPECT_FALSE(std::filesystem::exists(folder / "escape.bin"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(folder.Path()).parent_path() / "escape.bin"));
    ASSERT_FALSE(source.Requests().empty());
    // The servent is asked for the name as announced, with '/' encoded as %2F. Only the local name
    // is changed.
    EXPECT_EQ(source.Requests()[0].rfind("GET /get/1/..%2F..%2Fescape.bin HTTP/1.1\r\n", 0), 0u);
}

TEST_F(PeerDownloads, AFileThatIsCompleteAlreadyIsNotFetchedAgain)
{
    PeerSourceOptions options;
    options.csName = "there.bin";
    options.qwSize = 200000;
    PeerSource source(options);
    // The whole file is written beforehand with exactly the source's bytes.
    std::string bytes(options.qwSize, '\0');
    PeerSource::Fill(options.nSeed, 0, bytes.data(), bytes.size());
    WriteWholeFile(Local() + "there.bin", bytes);
    Store(Result(source, options, source.Urn()));
    // The download is started with all qwSize bytes counted as done.
    Start(Result(source, options, source.Urn()), 0, options.qwSize);
    ASSERT_TRUE(WaitForStatus("there.bin", "Complete"));
    // Complete without a single connection, so the file on disk was taken as it stands.
    EXPECT_EQ(source.Connections(), 0);
}

// With eleven held sources, ten downloads connect and the eleventh stays queued until one of them
// completes.
TEST_F(PeerDownloads, TheEleventhDownloadWaitsForAFreeSlot)
{
    std::vector<std::unique_ptr<PeerSource>> sources;
    std::vector<PeerSourceOptions> options(11);
    for (int i = 0; i < 11; ++i) {
        options[i].csName = "slot" + std::to_string(i) + ".bin";
        options[i].qwSize = 65536;
        options[i].nSeed = 100 + static_cast<unsigned>(i);
        options[i].bHold = true;
        sources.push_back(std::make_unique<PeerSource>(options[i]));
        Store(Result(*sources[i], options[i], sources[i]->Urn()));
    }
    for (int i = 0; i < 11; ++i)
        Start(Result(*sources[i], options[i], sources[i]->Urn()));
    auto connected = [&] {
        int count = 0;
        for (const auto& source : sources)
            count += source->Connections() > 0 ? 1 : 0;
        return count;
    };
    ASSERT_TRUE(WaitUntil([&] { return connected() == 10; }));
    ServeSendsFor(std::chrono::milliseconds(500));
    // Still ten after another half second, so the eleventh is truly waiting and was not merely
    // slow.
    ASSERT_EQ(connected(), 10);
    int waiting = -1;
    for (int i = 0; i < 11; ++i)
        if (sources[i]->Connections() == 0)
            waiting = i;
    ASSERT_GE(waiting, 0);
    EXPECT_EQ(Status(options[waiting].csName), "Queued");
    // The first download released is any running one, never the queued one.
    const int first = waiting == 0 ? 1 : 0;
    sources[first]->Release();
    ASSERT_TRUE(WaitForStatus(options[first].csName, "Complete"));
    // Once a download completes, its slot goes to the queued one, which then connects.
    ASSERT_TRUE(WaitUntil([&] { return sources[waiting]->Connections() > 0; }));
    for (auto& source : sources)
        source->Release();
    for (const PeerSourceOptions& o : options)
        EXPECT_TRUE(WaitForStatus(o.csName, "Complete"));
}

TEST_F(PeerDownloads, ThreeHundredMiBFromTwoSourcesWhereTheFirstVanishesEarlyInItsRange)
{
    PeerSourceOptions options;
    options.csName = "large.bin";
    options.qwSize = 300ull * 1024 * 1024;
    options.nSeed = 7;
    PeerSourceOptions vanishing = options;
    // Early enough that the first source's range still holds the cut when the second source,
    // having ended its own range, splits what the first has left.
    vanishing.qwCutAt = options.qwSize / 8;
    vanishing.bRefuseAfterCut = true;
    PeerSource first(vanishing);
    PeerSource second(options);
    const std::string urn = first.Urn();
    Store(Result(first, options, urn));
    Store(Result(second, options, urn));
    Start(Result(first, options, urn));
    ASSERT_TRUE(WaitForStatus("large.bin", "Complete", std::chrono::seconds(300)));
    // Both sources fetched ranges of their own at once; the second took over what the first left.
    ASSERT_FALSE(second.Requests().empty());
    // The second source sent more than half of the file, so it took over part of the first
    // source's range as well as its own.
    EXPECT_GT(second.BytesSent(), options.qwSize / 2);
    std::string error;
    // The whole 300 MiB file must hash to the URN the results announced.
    EXPECT_EQ("urn:sha1:" + FileSha1Base32(Local() + "large.bin", error), urn);
}

// The first byte a request of a source asks for ("Range: bytes=N-" or "bytes=N-M").
std::uint64_t RangeStart(const std::string& request)
{
    // "\r\nRange: bytes=" is 15 characters long, and stoull stops at the '-'. For "...\r\nRange:
    // bytes=524288-\r\n" the result is 524288. A request without a Range line counts as starting
    // at 0.
    const std::size_t at = request.find("\r\nRange: bytes=");
    return at == std::string::npos ? 0 : std::stoull(request.substr(at + 15));
}

TEST_F(PeerDownloads, EverySourceOfAFileFetchesItsOwnRangesAndWrongBytesAreFoundAndDropped)
{
    struct Case {
        const char* name;
        int sources;
        int vanishing;        // this source is cut a quarter into the file and is gone (-1: none)
        int lying;            // this source sends another file's bytes (-1: none)
        std::uint64_t cap;    // every answer capped at this many bytes, as servents do (0: not)
    } cases[] = {
        {"two.bin", 2, -1, -1, 0},
        {"vanishing.bin", 2, 0, -1, 0},
        {"lying.bin", 2, -1, 1, 0},
        {"lying-first.bin", 3, -1, 0, 0},
        {"four-capped.bin", 4, -1, -1, 512 * 1024},
    };
    // Each case has its own seed, so a case never finds another case's results as sources.
    unsigned seed = 20;   // each case a file of its own: results of one file are its sources
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerSourceOptions options;
        options.csName = c.name;
        options.qwSize = 8 * 1024 * 1024 + 12345;
        options.nSeed = ++seed;
        // At 12 MB/s each source needs time for its part of the 8 MiB + 12345 byte file, so every
        // source gets a range before the file is done.
        options.qwBytesPerSecond = 12 * 1000 * 1000;   // slow enough that every source takes part
        const std::string urn = "urn:sha1:" + PeerSource::Sha1Of(options.nSeed, options.qwSize);
        std::vector<std::unique_ptr<PeerSource>> sources;
        for (int i = 0; i < c.sources; ++i) {
            PeerSourceOptions own = options;
            if (i == c.vanishing) {
                // The vanishing source stops one byte past a quarter of the file and refuses after
                // that.
                own.qwCutAt = options.qwSize / 4 + 1;
                own.bRefuseAfterCut = true;
            }
            // The lying source serves the bytes of seed 99 in place of the file's.
            if (i == c.lying)
                own.nWrongSeed = 99;
            // A cap of 0 leaves the answers uncapped. Otherwise both the first answer and every
            // later one stop at 512 KiB.
            own.qwFirstRangeCap = own.qwEveryRangeCap = c.cap;
            sources.push_back(std::make_unique<PeerSource>(own));
            Store(Result(*sources.back(), options, urn));
        }
        Start(Result(*sources[0], options, urn));
        ASSERT_TRUE(WaitForStatus(c.name, "Complete", std::chrono::seconds(120)));
        EXPECT_TRUE(SameBytes(Local() + c.name, options));
        EXPECT_FALSE(std::filesystem::exists(Local() + c.name + PEER_MISMATCH_SUFFIX));
        for (int i = 0; i < c.sources; ++i) {
            // Every source, even the vanishing or lying one, sent some bytes, so all of them took
            // part.
            EXPECT_GT(sources[i]->BytesSent(), 0u) << "source " << i;
            // Past the request the download started with, ranges are asked for with their end.
            const std::vector<std::string> requests = sources[i]->Requests();
            // Source 0's first request is the open-ended "bytes=0-" that the download starts with,
            // so checking begins at its second request. For the other sources it begins at the
            // first.
            for (std::size_t r = i == 0 ? 1 : 0; r < requests.size(); ++r)
                EXPECT_EQ(requests[r].find("-\r\n"), std::string::npos) << requests[r];
        }
        const std::string log = TransferLog(c.name);
        if (c.lying >= 0) {
            // The log names the lying source. Its refused key in CBusySources still has time left,
            // so it is kept away.
            EXPECT_NE(log.find("The source " + sources[c.lying]->Address() + " sent bytes that differ"), std::string::npos)
                << log;
            EXPECT_GT(CBusySources::MillisecondsLeft(RefusedSourceKey(Result(*sources[c.lying], options, urn))), 0u);
        } else {
            // Without a lying source, no SHA-1 complaint appears in the log.
            EXPECT_EQ(log.find("SHA-1 is"), std::string::npos) << log;
        }
    }
}

TEST_F(PeerDownloads, APausedDownloadFromSeveralSourcesGoesOnFromEveryRangeWhereItStopped)
{
    PeerSourceOptions options;
    options.csName = "ranges.bin";
    options.qwSize = 8 * 1024 * 1024;
    options.nSeed = 9;
    // At 1 MB/s the 8 MiB file takes several seconds, so the pause lands with ranges part done.
    options.qwBytesPerSecond = 1000 * 1000;
    PeerSource first(options);
    PeerSource second(options);
    Store(Result(first, options, first.Urn()));
    Store(Result(second, options, first.Urn()));
    Start(Result(first, options, first.Urn()));
    ASSERT_TRUE(WaitUntil([&] {
        const int row = RowOf("ranges.bin");
        return row >= 0 && List().Row(static_cast<std::size_t>(row)).dwDownloaded >= 2 * 1024 * 1024;
    }));
    // The key is read before pausing because the segment journal is looked up by it after the
    // pause.
    const std::int64_t key = List().Row(static_cast<std::size_t>(RowOf("ranges.bin"))).nKey;
    List().Pause({static_cast<std::size_t>(RowOf("ranges.bin"))});
    ASSERT_TRUE(WaitForStatus("ranges.bin", "Paused"));
    ASSERT_TRUE(WaitUntil([&] { return TransferLog("ranges.bin").find("Download End") != std::string::npos; }));
    CSegmentMap stored;
    // The journal holds the segments of the paused download. Some bytes are done and some are
    // still missing.
    ASSERT_TRUE(SegmentJournal() && SegmentJournal()->Load(key, stored));
    EXPECT_GT(stored.Done(), 0u);
    EXPECT_LT(stored.Done(), options.qwSize);
    // The request counts before the restart, so that only the later requests are checked.
    const std::size_t asked[2] = {first.Requests().size(), second.Requests().size()};

    List().Start({static_cast<std::size_t>(RowOf("ranges.bin"))});
    ASSERT_TRUE(WaitForStatus("ranges.bin", "Complete"));
    EXPECT_TRUE(SameBytes(Local() + "ranges.bin", options));
    // Nothing there is asked for again: every later request starts at a missing byte.
    const PeerSource* sources[2] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        const std::vector<std::string> requests = sources[i]->Requests();
        for (std::size_t r = asked[i]; r < requests.size(); ++r) {
            const std::uint64_t start = RangeStart(requests[r]);
            bool missing = false;
            for (const CSegment& segment : stored.segments)
                missing = missing || (start >= segment.qwNext && start < segment.qwEnd);
            EXPECT_TRUE(missing) << requests[r];
        }
    }
    // Once the file is complete its journal entry is gone.
    EXPECT_FALSE(SegmentJournal()->Load(key, stored));
}

TEST_F(PeerDownloads, SourcesThatBringNothingWaitLongerAndAreThenGivenUpWithTheReason)
{
    // A policy just for this test. SetUp sets the default again before the next one.
    CPeerSourceRounds::SetPolicy({50, 400, 3, 64 * 1024});
    PeerSourceOptions options;
    options.csName = "nothing.bin";
    const std::string urn = "urn:sha1:" + PeerSource::Sha1Of(options.nSeed, options.qwSize);
    std::string start(100, '\0');
    PeerSource::Fill(options.nSeed, 0, start.data(), start.size());
    // One answers every request with the file's first 100 bytes and closes: from byte 100 on
    // nothing it sends continues the file.
    std::atomic<int> shortAnswers = 0;
    FakeTcpServer shortRange(
        [&](int client) {
            ReceiveUntil(client, "\r\n\r\n");
            ++shortAnswers;
            // The answer is always bytes 0 to 99 of the file, whatever range was asked for.
            SendAll(client, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99/" + std::to_string(options.qwSize) +
                                "\r\nContent-Length: 100\r\n\r\n" + start);
        },
        50);
    // One resets its connections in the middle of the body, as a servent that is stopped.
    std::atomic<int> resets = 0;
    FakeTcpServer vanishing(
        [&](int client) {
            ReceiveUntil(client, "\r\n\r\n");
            ++resets;
            SendAll(client, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(options.qwSize) + "\r\n\r\n" + start);
            // SO_LINGER on, with a zero time, makes closing the socket reset the connection
            // instead of ending it normally.
            const linger reset{1, 0};
            ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        },
        50);
    const std::string shortAddress = "127.0.0.1:" + std::to_string(shortRange.Port());
    Store(Result(shortAddress, options, urn));
    Store(Result("127.0.0.1:" + std::to_string(vanishing.Port()), options, urn));
    Store(Result(DeadAddress(), options, urn));
    Start(Result(shortAddress, options, urn));
    // The third result is refused at once, so all three sources fail and the download ends in
    // Error.
    ASSERT_TRUE(WaitForStatus("nothing.bin", "Error", std::chrono::seconds(30)));
    // The reason is taken from the transfer's status text. It must start by counting the sources
    // and then name the short-answering one first.
    const std::string reason = List().Transfers()[static_cast<std::size_t>(RowOf("nothing.bin"))].m_csStatusText;
    EXPECT_EQ(reason.rfind("No source left: 3 source(s) brought nothing 3 times in a row (" + shortAddress + ": ", 0), 0u)
        << reason;
    // Each server was asked exactly three times before the sources were given up.
    EXPECT_EQ(shortAnswers.load(), 3);
    EXPECT_EQ(resets.load(), 3);
    const std::string log = TransferLog("nothing.bin");
    EXPECT_NE(log.find("but the file continues at byte 100"), std::string::npos);
    // A reset is no time-out.
    EXPECT_EQ(log.find("No data from the server for"), std::string::npos);
    EXPECT_NE(log.find("it is given up for this file"), std::string::npos);

    // Started again, the sources are tried afresh.
    List().Start({static_cast<std::size_t>(RowOf("nothing.bin"))});
    // After a restart the short-answering server is asked again. Giving up held only for that run
    // of the download.
    ASSERT_TRUE(WaitUntil([&] { return shortAnswers.load() > 3; }, std::chrono::seconds(30)));
}

TEST_F(PeerDownloads, AFileOfTheNameIsReplacedOnlyWhenTheUserSaysSoAndAnotherFileGetsItsOwnName)
{
    PeerSourceOptions first;
    first.csName = "same.bin";
    first.qwSize = 100000;
    PeerSourceOptions second = first;
    second.nSeed = 2;
    PeerSource one(first);
    PeerSource two(second);
    Store(Result(one, first, one.Urn()));
    Store(Result(two, second, two.Urn()));
    // A file of the user's is already there under the result's name.
    WriteWholeFile(Local() + "same.bin", "the user's own file");
    CFindResultView& view = *app->MainFrame()->m_pPeerSearch->m_pResultView;
    view.SetCurrentQuery("query");
    view.RequestResults();
    ASSERT_TRUE(WaitUntil([&] { return view.Rows().GetSize() == 2; }));
    // The order of the two rows is not assumed. The row of the first file is found by its URN.
    const std::size_t rowOne = view.Rows()[0].csExBlock == one.Urn() ? 0 : 1;

    int answer = ASK_CANCEL;
    std::vector<std::string> asked;
    // The handler records which download asked and returns the current answer. That is ASK_CANCEL
    // first and ASK_OVERWRITE after.
    List().SetAskIfExistsHandler([&](const CTransferRecord& record, const std::string& text, const std::string&) {
        asked.push_back(record.csFileName);
        EXPECT_NE(text.find(transferstext::ASK_TEXT), std::string::npos);
        return answer;
    });
    CPeerSearch& search = *app->MainFrame()->m_pPeerSearch;
    // Cancel makes DownloadResult return false, with no row, no connection and the user's file
    // untouched.
    EXPECT_FALSE(search.DownloadResult(rowOne, Local()));
    ServeSendsFor(std::chrono::milliseconds(200));
    EXPECT_EQ(RowOf("same.bin"), -1);
    EXPECT_EQ(ReadWholeFile(Local() + "same.bin"), "the user's own file");
    EXPECT_EQ(one.Connections(), 0);

    answer = ASK_OVERWRITE;
    ASSERT_TRUE(search.DownloadResult(rowOne, Local()));
    ASSERT_TRUE(WaitForStatus("same.bin", "Complete"));
    EXPECT_TRUE(SameBytes(Local() + "same.bin", first));

    // The other file of that name goes beside it, without a question.
    ASSERT_TRUE(search.DownloadResult(1 - rowOne, Local()));
    // A different file of the same name is saved as "same (2).bin" without asking, and "same.bin"
    // stays as it was.
    ASSERT_TRUE(WaitForStatus("same (2).bin", "Complete"));
    EXPECT_TRUE(SameBytes(Local() + "same (2).bin", second));
    EXPECT_TRUE(SameBytes(Local() + "same.bin", first));
    // Exactly two questions, the cancelled one and the one answered with overwrite. The second
    // file raised none.
    EXPECT_EQ(asked, (std::vector<std::string>{"same.bin", "same.bin"}));
    List().SetAskIfExistsHandler(nullptr);
}

// A longer file replaced on the user's word ends where the download ends: nothing of the
// old tail stays behind the new bytes.
TEST_F(PeerDownloads, ALongerFileReplacedOnTheUsersWordEndsWithTheDownload)
{
    PeerSourceOptions options;
    options.csName = "shorter.bin";
    options.qwSize = 100000;
    PeerSource source(options);
    Store(Result(source, options, source.Urn()));
    // The file already there is three times as long as the download.
    WriteWholeFile(Local() + "shorter.bin", std::string(3 * options.qwSize, 'x'));
    List().SetAskIfExistsHandler([](const CTransferRecord&, const std::string&, const std::string&) {
        return ASK_OVERWRITE;
    });
    Start(Result(source, options, source.Urn()));
    ASSERT_TRUE(WaitForStatus("shorter.bin", "Complete"));
    // SameBytes demands the exact length, so any leftover of the old 300000 bytes would fail here.
    EXPECT_TRUE(SameBytes(Local() + "shorter.bin", options));
    List().SetAskIfExistsHandler(nullptr);
}

TEST_F(PeerDownloads, TwoFilesWithoutASha1AreTwoDownloads)
{
    PeerSourceOptions first;
    first.csName = "one.bin";
    first.qwSize = 100000;
    // Both sources hold, so the two downloads are running at the same time when the row count is
    // checked.
    first.bHold = true;
    PeerSourceOptions second = first;
    second.csName = "two.bin";
    second.nSeed = 2;
    PeerSource one(first);
    PeerSource two(second);
    // Both results carry only the bare "urn:sha1:" prefix and no digest, yet each becomes its own
    // download.
    Store(Result(one, first, "urn:sha1:"));
    Store(Result(two, second, "urn:sha1:"));
    Start(Result(one, first, "urn:sha1:"));
    Start(Result(two, second, "urn:sha1:"));
    ASSERT_TRUE(WaitUntil([&] { return one.Connections() > 0 && two.Connections() > 0; }));
    one.Release();
    two.Release();
    ASSERT_TRUE(WaitForStatus("one.bin", "Complete"));
    ASSERT_TRUE(WaitForStatus("two.bin", "Complete"));
    // Two rows: the two downloads were not merged into one.
    EXPECT_EQ(List().GetCount(), 2u);
    EXPECT_TRUE(SameBytes(Local() + "one.bin", first));
    EXPECT_TRUE(SameBytes(Local() + "two.bin", second));
}

}  // namespace
