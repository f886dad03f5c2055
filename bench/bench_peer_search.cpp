// Ten scripted peers on 127.0.0.1 each answer one search with 1,000 hits (ten query-hit
// messages of 100 results; 500 files all of them offer and 500 of their own, so 5,500
// distinct files from 10,000 results). Measures, for each way of pacing the hand-over
// and the storing, the time from the first hit sent to every distinct file counted in
// the result view, and the longest stretch the user-interface thread was busy meanwhile.
//
//   bench_peer_search [all|parts|batched|default]
//
// parts: 200 ms per hand-over, 10 ms per stored record, 100 ms per batch, one statement
// at a time; batched: the same hand-over and batch pauses, each batch one transaction;
// default: the program's pacing (no pauses, one transaction per batch).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/find_result_view.h"
#include "gnutella/gnutella_client.h"
#include "gnutella/gnutella_message.h"
#include "gnutella/host_cache_file.h"
#include "net/messages.h"
#include "platform/thread.h"
#include "platform/window_table.h"
#include "transfers/find_result_thread.h"
#include "transfers/transfer_database.h"
#include "../tests/gnutella/scripted_peer.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int PEERS = 10;
constexpr int FILES_PER_PEER = 1000;
constexpr int SHARED_FILES = 500;
constexpr int PER_HIT = 100;
// 500 shared files plus 10 peers times 500 own files: 500 + 5,000 = 5,500.
constexpr std::int64_t DISTINCT = SHARED_FILES + PEERS * (FILES_PER_PEER - SHARED_FILES);
const std::string QUERY = "bench";

// handoverMs goes to the network context's hand-over pause; store goes to the find-result thread's
// pacing.
struct Pacing {
    const char* name;
    std::uint32_t handoverMs;
    CStorePacing store;
};

// Where the network threads report learned hosts and the host cache.
class Frame : public platform::WindowTarget {
public:
    // Answers 1 to the host-cache message and 0 to every other one.
    platform::LRESULT WindowProc(platform::Message& msg) override { return msg.message == WM_GNUTELLA_HOST_CACHE ? 1 : 0; }
};

// Builds one peer's ten query-hit payloads: files 0 to 499 get ids S0 to S499, the same on every
// peer, and the rest P<peer>-<i>, unique to it; sizes run 1000 to 1999 and every peer answers from
// 20.0.0.<peer+1>:6346. Records short of a full PER_HIT would not be sent; 1000 over 100 leaves
// none.
std::vector<std::string> PeerHits(int peer)
{
    std::vector<std::string> hits;
    std::vector<testpeer::HitRecord> records;
    for (int i = 0; i < FILES_PER_PEER; ++i) {
        const bool shared = i < SHARED_FILES;
        const std::string id = shared ? "S" + std::to_string(i) : "P" + std::to_string(peer) + "-" + std::to_string(i);
        records.push_back({static_cast<std::uint32_t>(i), 1000u + static_cast<std::uint32_t>(i),
                           "bench file " + id + ".mp3", "urn:sha1:" + id});
        if (records.size() == PER_HIT) {
            hits.push_back(testpeer::HitPayload("20.0.0." + std::to_string(peer + 1), 6346, records));
            records.clear();
        }
    }
    return hits;
}

// firstToAllSeconds stays -1 when the view never counts every distinct file before the limit.
struct Figures {
    double firstToAllSeconds = -1;
    double longestUiMs = 0;
    std::int64_t counted = 0;
};

// Opens a new database, starts the find-result thread with the run's pacing, starts ten peers and
// a network master that finds them through the host cache, then pumps sends on this thread until
// the view counts DISTINCT files or ten minutes pass, and takes everything down in reverse.
Figures RunOnce(const Pacing& pacing, const std::string& folder)
{
    std::filesystem::create_directories(folder);
    CTransferDatabase database;
    if (!database.OpenDatabase(folder)) {
        std::fprintf(stderr, "cannot open the database in %s\n", folder.c_str());
        std::exit(1);
    }
    Frame frame;
    const platform::HWND frameWindow = platform::RegisterWindow(&frame);
    platform::Event databaseIdle(true, true);
    auto findResult = std::make_unique<CthFillFindResult>(folder, databaseIdle);
    findResult->m_pacing = pacing.store;
    // The idle event is taken before the thread object is moved into its thread, where it can no
    // longer be reached.
    const auto idle = findResult->m_hIdleEvent;
    const platform::StartedThread findResultThread = BeginWorkerThread(std::move(findResult), frameWindow);
    CFindResultView view(database.Handle(), findResultThread.id, [] { return true; });
    view.SetCurrentQuery(QUERY);

    std::atomic<std::int64_t> firstHit{0};
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<testpeer::ScriptedPeer>> peers;
    std::vector<std::string> hosts;
    for (int p = 0; p < PEERS; ++p) {
        peers.push_back(std::make_unique<testpeer::ScriptedPeer>(
            [&, hits = PeerHits(p)](testpeer::PeerSession& session) {
                session.ReadRequest();
                session.SendPlain(testpeer::DEFLATE_REPLY);
                session.ReadBytes(23);
                testpeer::Received query;
                if (!session.ReadMessageOfType(GNUTELLA_QUERY, query))
                    return;
                std::int64_t none = 0;
                // Only the first peer to get the query stores its time, as steady-clock ticks; the
                // compare fails for the rest because firstHit is no longer 0.
                firstHit.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
                for (const std::string& hit : hits)
                    session.Send(testpeer::Message(GNUTELLA_QUERY_HIT, 5, 1, hit, query.Id()));
                // Keeps the connection open until the run ends or the client closes it, checking
                // every 100 ms.
                while (!stop && !session.WaitClosed(100)) {
                }
            },
            true));
        hosts.push_back(peers.back()->HostText());
    }

    auto context = std::make_shared<CGnutellaContext>(folder + "/GnuCache.net");
    // The cache file lists the ten scripted peers, so those are the hosts the master connects to.
    WriteLines(hosts, context->m_csCacheFile);
    context->m_hwndResultView = view.Window();
    CTransferRecord templateRecord;
    // The search's bounds come from this record; a largest size of 0xFFFFFFFF is above every hit's
    // size.
    templateRecord.dwMaxSize = 0xFFFFFFFFu;
    context->SetSearch(QUERY, templateRecord);
    context->m_findResultThread = findResultThread.id;
    context->m_pFindResultIdle = idle;
    context->m_timings.dwHandoverPauseMs = pacing.handoverMs;
    CGnutellaMaster master(context);
    master.StartNetwork(frameWindow);

    Figures figures;
    const auto limit = Clock::now() + std::chrono::seconds(600);
    while (Clock::now() < limit) {
        platform::WaitForUiWork(10);
        // Times each dispatch of pending sends; only stretches after the first hit count toward
        // the longest.
        const auto start = Clock::now();
        platform::DispatchPendingSends();
        const double busy = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (firstHit != 0)
            figures.longestUiMs = std::max(figures.longestUiMs, busy);
        if (view.Count() >= DISTINCT) {
            // Turns the stored tick count back into a time point of the same clock.
            const Clock::time_point first{Clock::duration(firstHit.load())};
            figures.firstToAllSeconds = std::chrono::duration<double>(Clock::now() - first).count();
            break;
        }
    }
    figures.counted = view.Count();

    // Sessions end first, then the master and its threads, then the find-result thread, whose wait
    // keeps serving sends so its own sends to this thread are answered; the database is closed
    // last.
    stop = true;
    master.StopNetwork();
    master.WaitForThreads(10000);
    platform::PostThreadMessage(findResultThread.id, WM_THREAD_SHUTDOWN);
    platform::WaitPumpingSends(const_cast<platform::ThreadHandle&>(findResultThread.handle));
    peers.clear();
    platform::UnregisterWindow(frameWindow);
    database.Close();
    return figures;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string which = argc > 1 ? argv[1] : "all";
    platform::SetUiThread();
    // Each CStorePacing lists the per-batch pause, the per-record pause and whether a batch is one
    // transaction, matching the columns printed below.
    const Pacing runs[] = {
        {"parts", 200, {100, 10, false}},
        {"batched", 200, {100, 0, true}},
        {"default", 0, {0, 0, true}},
    };
    // The scratch folder carries the process id, so benchmarks run at once do not share it.
    const std::string scratch = (std::filesystem::temp_directory_path() / ("korvalo-bench-peer-" + std::to_string(::getpid()))).string();
    std::printf("%d peers x %d hits, %lld distinct files\n", PEERS, FILES_PER_PEER, static_cast<long long>(DISTINCT));
    std::printf("%-8s %10s %12s %12s %12s %16s\n", "pacing", "hand-over", "per record", "per batch", "first->all", "longest UI busy");
    for (const Pacing& pacing : runs) {
        if (which != "all" && which != pacing.name)
            continue;
        const Figures figures = RunOnce(pacing, scratch + "/" + pacing.name);
        // The "only ... counted" text is a temporary whose c_str stays valid until printf returns.
        std::printf("%-8s %8u ms %9u ms %9u ms %10.2f s %13.1f ms%s\n", pacing.name, pacing.handoverMs,
                    pacing.store.dwRecordPauseMs, pacing.store.dwBatchPauseMs, figures.firstToAllSeconds,
                    figures.longestUiMs,
                    figures.counted < DISTINCT ? (" (only " + std::to_string(figures.counted) + " counted)").c_str() : "");
        std::fflush(stdout);
    }
    std::filesystem::remove_all(scratch);
    return 0;
}
