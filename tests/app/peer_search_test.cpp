// Searching through the whole program against scripted peers on 127.0.0.1: results
// stored, grouped per file and shown a page at a time; the search list; Remove All while
// storing; the frame's timers.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "app/app_host.h"
#include "app/main_frame.h"
#include "app/peer_search.h"
#include "app/vexo_app.h"
#include "gnutella/gnutella_message.h"
#include "gnutella/host_cache_file.h"
#include "net/messages.h"
#include "platform/thread.h"
#include "platform/window_table.h"
#include "support/temp_folder.h"
#include "transfers/find_result_thread.h"
#include "../gnutella/scripted_peer.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testpeer::HitPayload;
using testpeer::HitRecord;
using testpeer::Message;
using testpeer::PeerSession;
using testpeer::Received;
using testpeer::ScriptedPeer;

namespace {

const std::string SHA_X = "urn:sha1:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX";
const std::string SHA_Y = "urn:sha1:YYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYY";

// A peer that accepts, waits for the query and answers it with the hits, then stays
// until the program closes the connection (or stop is set).
ScriptedPeer::Script Answering(std::vector<std::string> hitPayloads, std::atomic<bool>& stop)
{
    // The payload list is captured by value so it outlives this call, and stop by reference so the
    // fixture's flag can end the waiting loop below.
    return [hitPayloads, &stop](PeerSession& session) {
        session.ReadRequest();
        // The peer answers the handshake and then reads the program's final 23-byte
        // acknowledgement, so those bytes are not read later as a message.
        session.SendPlain(testpeer::DEFLATE_REPLY);
        session.ReadBytes(23);   // "GNUTELLA/0.6 200 OK\r\n\r\n"
        Received query;
        // If the connection ends before a query arrives, the script returns without sending any
        // hit.
        if (!session.ReadMessageOfType(GNUTELLA_QUERY, query))
            return;
        for (const std::string& payload : hitPayloads)
            session.Send(Message(GNUTELLA_QUERY_HIT, 5, 1, payload, query.Id()));
        // Closure is polled every 50 ms, so the script ends when the program drops the connection
        // or when stop becomes true, whichever comes first.
        while (!stop && !session.WaitClosed(50)) {
        }
    };
}

// Declared after the scripted peers of a test: lets their scripts end before the peers
// wait for them.
struct StopOnExit {
    std::atomic<bool>& flag;
    // Locals are destroyed in reverse order of declaration, so when declared after the peers this
    // destructor runs first and sets the flag before the peers' destructors wait for their
    // scripts.
    ~StopOnExit() { flag = true; }
};

class PeerSearchTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The calling thread is marked as the UI thread and any quit request left by an earlier
        // test is cleared before the app is built.
        platform::SetUiThread();
        platform::ResetQuit();
        // Saved because TearDown restores the current folder after the app is gone.
        originalFolder = fs::current_path().string();
        // App data and registry live inside the temporary folder, so every test starts from empty
        // storage.
        app = std::make_unique<CVexoApp>(folder / "korvalo", platform::Registry(folder / "registry"));
        ASSERT_TRUE(app->InitInstance(host));
        frame = app->MainFrame();
        search = frame->m_pPeerSearch.get();
        ASSERT_NE(search, nullptr);
        // The host list is read from this file, which each test writes after SetUp and before
        // starting a search.
        search->UseHostFile(folder / "hosts.net");
        // A 20 ms walk pause keeps the tests from waiting long between connection steps.
        search->Context().m_timings.dwWalkPauseMs = 20;
    }

    void TearDown() override
    {
        stopPeers = true;
        if (app)
            app->ExitInstance(0);
        app.reset();
        // The folder is restored only after the app is destroyed, and the quit request set while
        // exiting is cleared for the next test.
        fs::current_path(originalFolder);
        platform::ResetQuit();
    }

    template <class Condition>
    bool Pump(Condition condition, std::chrono::milliseconds limit = 15s)
    {
        // The condition is checked before waiting, so an already true condition returns at once.
        // Otherwise UI work runs in slices of up to 10 ms, with pending sends dispatched each
        // time. The result is false if the limit passes first. With a condition that is never
        // true, as in Pump([]{return false;}, 300ms), the call just runs the UI loop for 300 ms.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            platform::WaitForUiWork(10);
            platform::DispatchPendingSends();
        }
        return true;
    }

    std::int64_t StoredRows(const std::string& where = "1")
    {
        sqlite3_stmt* statement = nullptr;
        // The where text is pasted into the SQL, so callers quote values themselves, as in
        // csExBlock='...'. The default "1" counts every row.
        sqlite3_prepare_v2(frame->m_database.Handle(), ("SELECT COUNT(*) FROM Find_Result WHERE " + where).c_str(), -1,
                           &statement, nullptr);
        // Stays -1 if the statement yields no row.
        std::int64_t count = -1;
        if (sqlite3_step(statement) == SQLITE_ROW)
            count = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        return count;
    }

    // Members are destroyed in reverse order, so the temporary folder and host outlive the app.
    testsupport::TempFolder folder;
    std::string originalFolder;
    CAppHost host;
    std::unique_ptr<CVexoApp> app;
    CMainFrame* frame = nullptr;
    CPeerSearch* search = nullptr;
    // Shared by every scripted peer of a test; TearDown sets it as well as StopOnExit.
    std::atomic<bool> stopPeers = false;
};

}  // namespace

TEST_F(PeerSearchTest, TwoPeersOfferingOneFileFormOneRowWithTwoHosts)
{
    // Both peers offer a file with the same hash and size. Peer B's hash text carries extra data
    // after a 0x1C byte, yet the count of SHA_X rows below must still reach 2.
    const std::string fromA = HitPayload("1.1.1.1", 6346, {{1, 5000, "abc song.mp3", SHA_X}, {2, 700, "it's abc.txt", SHA_Y}});
    const std::string fromB = HitPayload("2.2.2.2", 6346, {{9, 5000, "abc song.mp3", SHA_X + "\x1C" "GGEP"}});
    // peerA sends the same hit twice to show the duplicate is stored once.
    ScriptedPeer peerA(Answering({fromA, fromA}, stopPeers), true);   // the same hit twice
    ScriptedPeer peerB(Answering({fromB}, stopPeers), true);
    StopOnExit stop{stopPeers};
    ASSERT_TRUE(WriteLines({peerA.HostText(), peerB.HostText()}, folder / "hosts.net"));

    CFindResultView& view = *search->m_pResultView;
    int changes = 0;
    // Counts change notifications from the view while results arrive.
    view.m_onChanged = [&] { ++changes; };
    search->StartSearch("abc", {});
    // Starting a search adds it to the search list and starts timer 1 at once.
    EXPECT_EQ(search->Searches(), std::vector<std::string>{"abc"});
    EXPECT_TRUE(search->Timer1Running());
    ASSERT_TRUE(Pump([&] { return search->ConnectedHosts().size() == 2; }));
    // Asking for the running search again (Find pressed twice) keeps its connections.
    search->StartSearch("abc", {});
    // Waits until both unique files are counted, both rows are on the page, and the first row's
    // group index has reached 1.
    ASSERT_TRUE(Pump([&] { return view.Count() == 2 && view.Rows().GetSize() == 2 && view.Rows()[0].dwCurrentGroupIndex == 1; }));
    EXPECT_EQ(search->ConnectedHosts().size(), 2u);
    // Two accepted connections in total show the second StartSearch opened none.
    EXPECT_EQ(peerA.Accepted() + peerB.Accepted(), 2);

    EXPECT_EQ(view.CellText(0, CFindResultView::COLUMN_FILE), "abc song.mp3");
    // The address of the source stored first.
    const std::string address = view.CellText(0, CFindResultView::COLUMN_ADDRESS);
    // Both peers answer concurrently, so either source may be stored first.
    EXPECT_TRUE(address == "1.1.1.1:6346" || address == "2.2.2.2:6346") << address;
    EXPECT_EQ(view.CellText(0, CFindResultView::COLUMN_SIZE), "5000");
    EXPECT_EQ(view.CellText(0, CFindResultView::COLUMN_DISTRIBUTION), "2 Host(s)");
    EXPECT_EQ(view.CellText(1, CFindResultView::COLUMN_FILE), "it's abc.txt");
    EXPECT_EQ(view.CellText(1, CFindResultView::COLUMN_DISTRIBUTION), "1 Host(s)");
    // Three rows: song and text from A, with the repeated hit dropped, plus the song from B.
    EXPECT_EQ(StoredRows(), 3) << "the repeated hit is stored once";
    EXPECT_EQ(StoredRows("csExBlock='" + SHA_X + "'"), 2);
    // The status text begins with the count of unique results.
    EXPECT_EQ(view.StatusText().rfind("2 unique results.  Last send time ", 0), 0u) << view.StatusText();
    EXPECT_NE(view.StatusText().find(" Last results received at "), std::string::npos);
    EXPECT_GT(changes, 0);
    view.m_onChanged = nullptr;

    // Sorting by size, largest last.
    view.SetSort(CFindResultView::COLUMN_SIZE, false);
    // Ascending by size puts the 700-byte file before the 5000-byte one.
    EXPECT_EQ(view.CellText(0, CFindResultView::COLUMN_FILE), "it's abc.txt");

    // The connection that answered keeps its host in place; deleting the search stops the
    // network and removes its results.
    search->DeleteSearches({0});
    EXPECT_TRUE(search->Searches().empty());
    EXPECT_EQ(StoredRows(), 0);
    // Find returns -1 for a search no longer registered.
    EXPECT_EQ(search->Registry().Find("abc"), -1);
    EXPECT_FALSE(search->NetworkRunning());
}

TEST_F(PeerSearchTest, ResultsComeAPageOfAHundredAtATime)
{
    std::vector<std::string> hits;
    // Three hits of 50 records each, numbered 0 to 149 with distinct hashes, so each record forms
    // its own row.
    for (int hit = 0; hit < 3; ++hit) {
        std::vector<HitRecord> records;
        for (int i = 0; i < 50; ++i) {
            const int n = hit * 50 + i;
            records.push_back({static_cast<std::uint32_t>(n), 100, "abc " + std::to_string(n), "urn:sha1:" + std::to_string(n)});
        }
        hits.push_back(HitPayload("3.3.3.3", 6346, records));
    }
    ScriptedPeer peer(Answering(hits, stopPeers), true);
    StopOnExit stop{stopPeers};
    ASSERT_TRUE(WriteLines({peer.HostText()}, folder / "hosts.net"));
    CFindResultView& view = *search->m_pResultView;
    search->StartSearch("abc", {});
    ASSERT_TRUE(Pump([&] { return view.Count() == 150; }));
    // Pages are numbered from 1 and hold 100 rows: 150 rows make 2 pages, the second holding the
    // last 50, starting at "abc 100".
    view.GoToPage(1);
    EXPECT_EQ(view.PageCount(), 2u);
    EXPECT_EQ(view.Rows().GetSize(), 100u);
    view.GoToPage(2);
    ASSERT_EQ(view.Rows().GetSize(), 50u);
    EXPECT_EQ(view.CellText(0, CFindResultView::COLUMN_FILE), "abc 100");
    // A page past the end is clamped to the last page.
    view.GoToPage(7);
    EXPECT_EQ(view.Page(), 2u);
}

TEST_F(PeerSearchTest, ASearchStartedAgainShowsOnlyWhatItReceivesItself)
{
    // The first search stores two files; the second search of the same text hears only
    // of one of them again.
    ScriptedPeer first(Answering({HitPayload("1.1.1.1", 6346, {{1, 5000, "abc song.mp3", SHA_X}, {2, 700, "abc old.txt", SHA_Y}})},
                                 stopPeers),
                       true);
    ScriptedPeer second(Answering({HitPayload("1.1.1.1", 6346, {{1, 5000, "abc song.mp3", SHA_X}})}, stopPeers), true);
    StopOnExit stop{stopPeers};
    ASSERT_TRUE(WriteLines({first.HostText()}, folder / "hosts.net"));
    CFindResultView& view = *search->m_pResultView;
    search->StartSearch("abc", {});
    ASSERT_TRUE(Pump([&] { return view.Count() == 2; }));

    // The second peer is reached only through a new host file, so the rerun hears only its single
    // hit.
    ASSERT_TRUE(WriteLines({second.HostText()}, folder / "second.net"));
    search->UseHostFile(folder / "second.net");
    int changes = 0;
    view.m_onChanged = [&] { ++changes; };
    // Starting the same text again empties the view until new answers arrive.
    search->StartSearch("abc", {});
    EXPECT_EQ(view.Count(), 0) << "nothing is found before an answer comes";
    ASSERT_TRUE(Pump([&] { return view.Count() == 1 && view.Rows().GetSize() == 1; }));
    view.m_onChanged = nullptr;
    EXPECT_EQ(view.CellText(0, CFindResultView::COLUMN_FILE), "abc song.mp3");
    EXPECT_EQ(view.CellText(0, CFindResultView::COLUMN_DISTRIBUTION), "1 Host(s)");
    // The earlier result stays stored; the one received again is stored once.
    EXPECT_EQ(StoredRows(), 2);
    // The song received in both runs still has only one stored row.
    EXPECT_EQ(StoredRows("csExBlock='" + SHA_X + "'"), 1);
    EXPECT_GT(changes, 0);
}

TEST_F(PeerSearchTest, RemoveAllWhileStoringClearsFirstAndStoresNoMore)
{
    // Batches posted straight to the find-result thread, stored slowly.
    frame->m_pPeerSearch->m_pResultView->SetCurrentQuery("abc");
    search->Registry().Add("abc", MakeSearchTemplate({}));
    const platform::ThreadId thread = frame->m_findResultThread.id;
    // The pacing is the thread's own; set through a message-free path before posting.
    for (int batch = 0; batch < 5; ++batch) {
        // Five batches of 300 records, 1500 in all, so storing is still in progress when RemoveAll
        // runs.
        auto records = std::make_unique<CTransferRecordArray>();
        for (int i = 0; i < 300; ++i) {
            CTransferRecord record;
            record.csFileName = "abc " + std::to_string(batch) + "-" + std::to_string(i);
            record.csAddress = "4.4.4.4:6346";
            record.csExBlock = "urn:sha1:" + record.csFileName;
            record.csFindQuery = "abc";
            records->Add(record);
        }
        // Ownership of each batch moves into the posted message.
        ASSERT_TRUE(platform::PostThreadMessage(thread, WM_STORE_RESULTS, search->m_pResultView->Window(), 0,
                                                std::move(records)));
    }
    // RemoveAll runs as soon as the first rows are stored, while later batches still wait.
    ASSERT_TRUE(Pump([&] { return StoredRows() > 0; }));
    search->RemoveAll();
    EXPECT_EQ(StoredRows(), 0);
    EXPECT_TRUE(search->Searches().empty());
    EXPECT_EQ(search->m_pResultView->Count(), 0);
    // What still waited is not stored afterwards.
    Pump([] { return false; }, 300ms);
    EXPECT_EQ(StoredRows(), 0);
}

TEST_F(PeerSearchTest, ANameWithAControlCharacterIsNeverStored)
{
    frame->m_pPeerSearch->m_pResultView->SetCurrentQuery("abc");
    search->Registry().Add("abc", MakeSearchTemplate({}));
    auto records = std::make_unique<CTransferRecordArray>();
    // Three names contain control characters and one does not; only the last is expected in
    // storage.
    for (const char* name : {"abc a.mp3 HTTP/1.1\r\nX: 1", "abc\x1B[2J", "abc\xC2\x85", "abc fine.mp3"}) {
        CTransferRecord record;
        record.csFileName = name;
        record.csAddress = "4.4.4.4:6346";
        record.csExBlock = std::string("urn:sha1:") + name;
        record.csFindQuery = "abc";
        records->Add(record);
    }
    ASSERT_TRUE(platform::PostThreadMessage(frame->m_findResultThread.id, WM_STORE_RESULTS,
                                            search->m_pResultView->Window(), 0, std::move(records)));
    ASSERT_TRUE(Pump([&] { return StoredRows() > 0; }));
    // Also waits for the view to refresh before the stored rows are counted.
    ASSERT_TRUE(Pump([&] { return search->m_pResultView->Count() > 0; }));
    EXPECT_EQ(StoredRows(), 1);
    EXPECT_EQ(StoredRows("csFileName='abc fine.mp3'"), 1);
}

TEST_F(PeerSearchTest, RestartKeepsConnectionsForTheSameSearchAndLearnedHostsAreSaved)
{
    std::atomic<bool> closed = false;
    // This peer only accepts the handshake and then records when the program closes the
    // connection.
    ScriptedPeer peer([&](PeerSession& session) {
        session.ReadRequest();
        session.SendPlain(testpeer::OK_REPLY);
        while (!stopPeers && !closed)
            closed = session.WaitClosed(50);
    });
    StopOnExit stop{stopPeers};
    ASSERT_TRUE(WriteLines({peer.HostText()}, folder / "hosts.net"));
    search->StartSearch("abc", {});
    ASSERT_TRUE(Pump([&] { return search->ConnectedHosts().size() == 1; }));

    // A learned host is delivered through the frame's window procedure, as a posted message would
    // be.
    platform::Message learned;
    learned.message = WM_ADD_GNUTELLA_HOST;
    learned.payload = std::make_unique<platform::TextPayload>("9.9.9.9:6347:1");
    frame->WindowProc(learned);

    frame->OnTimer(CPeerSearch::TIMER_RESTART);
    EXPECT_TRUE(search->NetworkRunning());
    // The restart writes the host file with the learned host first and the existing peer after it.
    EXPECT_EQ(ReadLines(folder / "hosts.net"), (std::vector<std::string>{"9.9.9.9:6347:1", peer.HostText()}));
    // Pump returning false after 300 ms means the connection was never closed.
    EXPECT_FALSE(Pump([&] { return closed.load(); }, 300ms)) << "the connection stays";
    EXPECT_EQ(peer.Accepted(), 1);

    // Another search shown: the restart rebuilds the network.
    search->m_pResultView->SetCurrentQuery("other");
    frame->OnTimer(CPeerSearch::TIMER_RESTART);
    EXPECT_TRUE(Pump([&] { return closed.load(); }));
    EXPECT_TRUE(search->NetworkRunning());
}

TEST_F(PeerSearchTest, TimerOneBroadcastsOnceFiveConnectionsAreOpenAndNoSearchGoesTwice)
{
    std::atomic<int> queries = 0;
    // Each peer counts the queries it receives; the 100 ms read limit lets the loop notice
    // stopPeers.
    auto script = [&](PeerSession& session) {
        session.ReadRequest();
        session.SendPlain(testpeer::OK_REPLY);
        session.ReadBytes(23);   // "GNUTELLA/0.6 200 OK\r\n\r\n"
        while (!stopPeers) {
            Received message;
            if (session.ReadMessage(message, 100) && message.Type() == GNUTELLA_QUERY)
                ++queries;
        }
    };
    std::vector<std::unique_ptr<ScriptedPeer>> peers;
    std::vector<std::string> hosts;
    for (int i = 0; i < 5; ++i) {
        peers.push_back(std::make_unique<ScriptedPeer>(script));
        hosts.push_back(peers.back()->HostText());
    }
    StopOnExit stop{stopPeers};
    // Four hosts first; the fifth line is added while the network runs.
    ASSERT_TRUE(WriteLines({hosts.begin(), hosts.begin() + 4}, folder / "hosts.net"));
    search->StartSearch("abc", {});
    ASSERT_TRUE(Pump([&] { return search->ConnectedHosts().size() == 4 && queries == 4; }));
    // With four connections timer 1 keeps running.
    frame->OnTimer(CPeerSearch::TIMER_SEND_QUERY);
    EXPECT_TRUE(search->Timer1Running()) << "four connections are not enough";

    // The full list is written while the network runs; the fifth peer is picked up from the
    // rewritten file.
    ASSERT_TRUE(WriteLines(hosts, folder / "hosts.net"));
    ASSERT_TRUE(Pump([&] { return search->ConnectedHosts().size() == 5 && queries == 5; }))
        << search->ConnectedHosts().size() << " connected, " << queries << " queries";
    frame->OnTimer(CPeerSearch::TIMER_SEND_QUERY);
    // Five open connections stop timer 1.
    EXPECT_FALSE(search->Timer1Running());
    EXPECT_FALSE(Pump([&] { return queries > 5; }, 300ms)) << "a connection that has the search is not sent it again";
}
