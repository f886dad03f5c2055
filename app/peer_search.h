#pragma once
// Searching the peer network from the program: the network master and what it shares
// with the network threads, the host cache file kept beside the program, the search
// registry's registration, the list of searches (the result tab's list), the result
// view, and the frame's timers 1 and 100. User-interface thread only.
//
// Usage:
//   CPeerSearch& search = *frame.m_pPeerSearch;
//   search.StartSearch("some text", {/*min*/ 0, /*max*/ ...});   // Find button
//   every 1000 ms while search.Timer1Running(): search.OnTimer(CPeerSearch::TIMER_SEND_QUERY);
//   every 500000 ms: search.OnTimer(CPeerSearch::TIMER_RESTART);
//   search.Searches(); search.SelectSearch(i); search.DeleteSearches({i}); search.RemoveAll();
//   search.ConnectedHosts();   // the connected-nodes panel, refreshed on a timer
//   search.m_pResultView->...  // the result panel (app/find_result_view.h)

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/find_result_view.h"
#include "app/peer_search_host.h"
#include "app/search_registry.h"
#include "gnutella/gnutella_client.h"
#include "platform/waitable.h"

class CVexoApp;

// The filters of the Find form: a limit applies only when its box is checked.
struct CSearchOptions {
    bool bUseMin = true;
    std::uint32_t dwMin = 0;
    bool bUseMax = true;
    std::uint32_t dwMax = 1000000000;
    bool bExactPhrase = false;
};

// The search template of those filters: dwMinSize (0 without a minimum), dwMaxSize
// (4294967295 without a maximum), m_bExactPhrase.
CTransferRecord MakeSearchTemplate(const CSearchOptions& options);

class CPeerSearch {
public:
    static constexpr int TIMER_SEND_QUERY = 1;
    static constexpr std::uint32_t SEND_QUERY_INTERVAL_MS = 1000;
    static constexpr int TIMER_RESTART = 100;
    static constexpr std::uint32_t RESTART_INTERVAL_MS = 500000;
    // The search goes to every connection once more than this many are open.
    static constexpr std::size_t BROADCAST_CONNECTIONS = 4;
    // The text the view holds while no search is shown.
    static constexpr const char* NO_SEARCH = "\r\n";

    CPeerSearch(CVexoApp& app, CPeerSearchHost& host, platform::ThreadId findResultThread,
                std::shared_ptr<platform::Event> findResultIdle, std::shared_ptr<platform::Event> resultsCleared);
    ~CPeerSearch();
    CPeerSearch(const CPeerSearch&) = delete;
    CPeerSearch& operator=(const CPeerSearch&) = delete;

    // Another host file instead of the program's (korvalo-cli --hosts, tests); before the
    // network first starts. Timings may be changed on Context() until then as well.
    void UseHostFile(const std::string& path);
    CGnutellaContext& Context() { return m_master->Context(); }
    CGnutellaMaster& Master() { return *m_master; }

    // WM_START_P2P: timer 1 runs, and the network starts unless it runs.
    void OnStartP2P();
    // WM_GNUTELLA_HOST_CACHE: without a host, the learned hosts are saved in front of the
    // cache; with one, that host moves to the end of the file.
    void SaveHostCache(const std::optional<std::string>& host);
    // WM_ADD_GNUTELLA_HOST: a host a connection learned, saved with the host cache.
    void LearnHost(std::string host) { m_aLearnedHosts.push_back(std::move(host)); }
    const std::vector<std::string>& LearnedHosts() const { return m_aLearnedHosts; }
    // The searches made in this run, with their templates.
    CSearchRegistry& Registry() { return m_searchRegistry; }
    void OnTimer(int id);
    bool Timer1Running() const { return m_bTimer1; }

    void RegisterQuery(const std::string& text, const CTransferRecord& templateRecord);
    void StartSearch(const std::string& text, const CSearchOptions& options);
    // What timer 1 does once enough connections are open.
    void SendCurrentQuery();

    // The search list: one text per search, in the order they were made.
    const std::vector<std::string>& Searches() const { return m_aSearches; }
    void SelectSearch(std::size_t row);
    void DeleteSearches(std::vector<std::size_t> rows);
    void RemoveAll();

    // Downloads the file of a row of the current result page into folder; it runs in the
    // Transfers panel. False when there is no such row, or when a file of its name is in
    // the folder and the user keeps it (the "Already exists" question).
    bool DownloadResult(std::size_t row, const std::string& folder);

    std::vector<std::string> ConnectedHosts() const;
    bool NetworkRunning() const { return m_master->m_bRunning; }

    std::unique_ptr<CFindResultView> m_pResultView;

private:
    // Gives the record of a result's download its local name (another file's download
    // there keeps its own); false when a file of that name is there and is kept.
    bool PlaceDownload(const CTransferRecord& result, CTransferRecord& record);
    void Restart();
    // Shows text in the result view and makes it the search the connections send.
    void ShowSearch(const std::string& text, std::int64_t firstKey);

    CVexoApp& m_app;
    CPeerSearchHost& m_host;
    CSearchRegistry m_searchRegistry;
    std::vector<std::string> m_aLearnedHosts;
    platform::ThreadId m_findResultThread;
    std::shared_ptr<platform::Event> m_pFindResultIdle;
    std::shared_ptr<platform::Event> m_pResultsCleared;
    std::unique_ptr<CGnutellaMaster> m_master;
    std::vector<std::string> m_aSearches;
    bool m_bTimer1 = false;
    // The search the network was last started for.
    std::string m_csStartedFor;
    // The searches started in this run, each with the key of its first result.
    std::map<std::string, std::int64_t> m_startedSearches;
};
