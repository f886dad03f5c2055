/*
 * Drives peer-network searching for the user-interface side. The constructor fills the host cache
 * file from the shipped list when it reads empty, builds a CGnutellaMaster around a
 * CGnutellaContext and a CFindResultView over the transfer database, and reloads the stored search
 * texts. A search goes from StartSearch, which records its template in m_searchRegistry and the
 * key its results start at, through ShowSearch, which sets both the view's query and the context's
 * search, to OnStartP2P, which starts the network. Timer 1 then broadcasts the query once enough
 * connections are open, and timer 100 restarts either the walk or the whole network. The context
 * is what the network threads share, so when UseHostFile rebuilds the master, the search, the
 * timings and the view window are copied onto the new context.
 */
#include "app/peer_search.h"

#include <algorithm>
#include <sstream>

#include "app/vexo_app.h"
#include "gnutella/host_cache_file.h"
#include "gnutella/shipped_hosts.h"
#include "net/messages.h"
#include "platform/log_sink.h"
#include "transfers/peer_download.h"
#include "transfers/find_result_query.h"
#include "transfers/peer_download_name.h"
#include "transfers/transfer_database.h"

namespace {

// The dwMaxSize that a template gets when the Find form has no maximum checked.
constexpr std::uint32_t NO_MAXIMUM = 0xFFFFFFFFu;
// How long the end of the program waits for the peer network's threads.
constexpr std::uint32_t END_WAIT_MS = 5000;

// The lines of the host cache delivered with the program.
std::vector<std::string> ShippedHosts()
{
    std::vector<std::string> hosts;
    std::istringstream lines(SHIPPED_HOST_CACHE);
    std::string line;
    while (std::getline(lines, line)) {
        // A trailing carriage return is dropped, so text with CRLF line ends gives the same host
        // lines as text with LF ends; blank lines are skipped.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            hosts.push_back(line);
    }
    return hosts;
}

// Both the constructor and UseHostFile build their context here, so each master gets the same
// result thread and idle event; the view window is set on the context afterwards, by each caller.
std::shared_ptr<CGnutellaContext> MakeContext(const std::string& cacheFile, platform::ThreadId findResultThread,
                                              const std::shared_ptr<platform::Event>& idle)
{
    auto context = std::make_shared<CGnutellaContext>(cacheFile);
    context->m_findResultThread = findResultThread;
    context->m_pFindResultIdle = idle;
    return context;
}

}  // namespace

// For example, bUseMin false with dwMin 500 gives dwMinSize 0, and bUseMax false gives dwMaxSize
// 0xFFFFFFFF, whatever dwMax holds.
CTransferRecord MakeSearchTemplate(const CSearchOptions& options)
{
    CTransferRecord templateRecord;
    templateRecord.dwMinSize = options.bUseMin ? options.dwMin : 0;
    templateRecord.dwMaxSize = options.bUseMax ? options.dwMax : NO_MAXIMUM;
    templateRecord.m_bExactPhrase = options.bExactPhrase ? 1 : 0;
    return templateRecord;
}

CPeerSearch::CPeerSearch(CVexoApp& app, CPeerSearchHost& host, platform::ThreadId findResultThread,
                         std::shared_ptr<platform::Event> findResultIdle, std::shared_ptr<platform::Event> resultsCleared)
    : m_app(app), m_host(host), m_findResultThread(findResultThread), m_pFindResultIdle(std::move(findResultIdle)),
      m_pResultsCleared(std::move(resultsCleared))
{
    // When the cache file yields no lines, the shipped host list is written there before the
    // context is built on that file.
    const std::string cacheFile = app.m_csWorkingFolder + HOST_CACHE_FILE;
    if (ReadLines(cacheFile).empty())
        WriteLines(ShippedHosts(), cacheFile);
    m_master = std::make_unique<CGnutellaMaster>(MakeContext(cacheFile, findResultThread, m_pFindResultIdle));
    // The view reads the running state through this callback, which asks m_master each time rather
    // than keeping a copy.
    m_pResultView = std::make_unique<CFindResultView>(host.Database().Handle(), findResultThread,
                                                      [this] { return NetworkRunning(); });
    // The view's window goes both to the context and to the application; UseHostFile sets it again
    // on each new context.
    m_master->Context().m_hwndResultView = m_pResultView->Window();
    app.m_hwndFindResult = m_pResultView->Window();

    // The searches stored by earlier runs; the first is shown.
    CTransferRecordArray stored;
    // Each text appears once, at the place of its first stored record: records with queries "a",
    // "b", "a" give the list "a", "b". These texts have no entry in m_startedSearches, so
    // SelectSearch shows them with a first key of 0.
    host.Database().LoadRecords(ETransferTable::FindResult, stored);
    for (const CTransferRecord& record : stored)
        if (std::find(m_aSearches.begin(), m_aSearches.end(), record.csFindQuery) == m_aSearches.end())
            m_aSearches.push_back(record.csFindQuery);
    if (!m_aSearches.empty())
        SelectSearch(0);
}

CPeerSearch::~CPeerSearch()
{
    // The closing flag is set before the network is stopped, so it is already set while the
    // threads end.
    m_master->Context().m_bClosing = true;
    // The view still answers the ending threads, but its observer is not told any more.
    m_pResultView->m_onChanged = nullptr;
    // The wait for the threads is bounded by END_WAIT_MS (5 s).
    m_master->StopNetwork();
    m_master->WaitForThreads(END_WAIT_MS);
    // The application's handle is cleared only while it still names this view's window.
    if (m_app.m_hwndFindResult == m_pResultView->Window())
        m_app.m_hwndFindResult = 0;
}

// The timings and the current search are read from the old context before the master is replaced,
// because replacing it destroys that context. The new master is not started here.
void CPeerSearch::UseHostFile(const std::string& path)
{
    m_master->StopNetwork();
    m_master->WaitForThreads(END_WAIT_MS);
    const CGnutellaTimings timings = m_master->Context().m_timings;
    std::string text;
    CTransferRecord templateRecord;
    m_master->Context().Search(text, templateRecord);
    m_master = std::make_unique<CGnutellaMaster>(MakeContext(path, m_findResultThread, m_pFindResultIdle));
    m_master->Context().m_timings = timings;
    m_master->Context().SetSearch(text, templateRecord);
    m_master->Context().m_hwndResultView = m_pResultView->Window();
}

void CPeerSearch::OnStartP2P()
{
    // Timer 1 is armed even when the network already runs. m_csStartedFor changes only on a real
    // start, and Restart compares the current query against it.
    m_bTimer1 = true;
    if (!m_master->m_bRunning) {
        m_csStartedFor = m_pResultView->CurrentQuery();
        m_master->StartNetwork(m_host.NetworkWindow());
    }
}

void CPeerSearch::SaveHostCache(const std::optional<std::string>& host)
{
    std::vector<std::string>& learned = m_aLearnedHosts;
    // With nothing learned and no host given, the file is not touched.
    if (learned.empty() && !host)
        return;
    const std::string& path = m_master->Context().m_csCacheFile;
    std::vector<std::string> cache = ReadLines(path);
    // The learned hosts are merged with the file's lines and written back, then the learning state
    // is reset from the file as reread.
    if (!host) {
        WriteLines(MergeHostCache(learned, cache), path);
        learned.clear();
        m_master->Context().m_learning.Reset(ReadLines(path), true);
        return;
    }
    // The file is rewritten only when MoveHostToEnd reports a change; the learning state is reset
    // from the in-memory lines either way.
    if (MoveHostToEnd(cache, *host))
        WriteLines(cache, path);
    m_master->Context().m_learning.Reset(std::move(cache), false);
}

void CPeerSearch::OnTimer(int id)
{
    // Timer 1 does nothing once SendCurrentQuery has cleared m_bTimer1; timer 100 restarts only
    // while the network runs.
    if (id == TIMER_SEND_QUERY && m_bTimer1)
        SendCurrentQuery();
    else if (id == TIMER_RESTART && m_master->m_bRunning)
        Restart();
}

void CPeerSearch::Restart()
{
    // Rebuilding the network for the same search would drop the connections that are
    // delivering and bring bans for reconnecting: the learned hosts are saved and the walk
    // starts over, keeping every open connection.
    if (m_pResultView->CurrentQuery() == m_csStartedFor) {
        SaveHostCache(std::nullopt);
        m_master->RestartWalk();
        return;
    }
    // OnStartP2P arms timer 1 again and, when the master no longer reports running, starts it with
    // m_csStartedFor set to the new query.
    m_master->StopNetwork();
    OnStartP2P();
}

void CPeerSearch::SendCurrentQuery()
{
    // More than BROADCAST_CONNECTIONS are needed: with 4 connected hosts this returns and timer 1
    // keeps firing; with 5 it goes on.
    if (m_master->Context().m_connectedHosts.Count() <= BROADCAST_CONNECTIONS)
        return;
    // The query is sent once per arming of timer 1. A text that is not registered, such as one
    // reloaded from an earlier run, stops the timer without sending anything.
    m_bTimer1 = false;
    const std::string& text = m_pResultView->CurrentQuery();
    const int index = m_searchRegistry.Find(text);
    if (index >= 0)
        m_master->BroadcastQuery(text, m_searchRegistry.Template(static_cast<std::size_t>(index)));
}

void CPeerSearch::RegisterQuery(const std::string& text, const CTransferRecord& templateRecord)
{
    CSearchRegistry& registry = m_searchRegistry;
    // The old entry is removed first, so the registry keeps one entry per text, now at the end and
    // holding the new template.
    const int found = registry.Find(text);
    if (found >= 0)
        registry.RemoveAt(static_cast<std::size_t>(found));
    registry.Add(text, templateRecord);
}

void CPeerSearch::StartSearch(const std::string& text, const CSearchOptions& options)
{
    // An empty text starts nothing.
    if (text.empty())
        return;
    const CTransferRecord templateRecord = MakeSearchTemplate(options);
    // The same search asked for again while it runs keeps its connections: dropping and
    // redialling them at once gets the program banned by the peers it had.
    const int known = m_searchRegistry.Find(text);
    // The short path applies only when the network runs, the text is registered and the view
    // already shows that text.
    if (m_master->m_bRunning && known >= 0 && text == m_pResultView->CurrentQuery()) {
        const CTransferRecord& running = m_searchRegistry.Template(static_cast<std::size_t>(known));
        // Equal size limits and exact-phrase flag count as the same search, so only the view's
        // results are asked for again.
        if (running.dwMinSize == templateRecord.dwMinSize && running.dwMaxSize == templateRecord.dwMaxSize &&
            running.m_bExactPhrase == templateRecord.m_bExactPhrase) {
            m_pResultView->RequestResults();
            return;
        }
    }
    RegisterQuery(text, templateRecord);
    // A search made again moves to the end of the list instead of showing twice.
    m_aSearches.erase(std::remove(m_aSearches.begin(), m_aSearches.end(), text), m_aSearches.end());
    m_aSearches.push_back(text);
    // The network is stopped before the new search is shown, so the restart in OnStartP2P sends
    // the new text and template.
    m_master->StopNetwork();
    // What was stored for this text before is not found now: the search lists only the
    // results stored from here on (a result received again is stored again).
    const std::int64_t firstKey = NextResultKey(m_host.Database().Handle());
    m_startedSearches[text] = firstKey;
    ShowSearch(text, firstKey);
    OnStartP2P();
    m_pResultView->RequestResults();
}

void CPeerSearch::ShowSearch(const std::string& text, std::int64_t firstKey)
{
    m_pResultView->SetCurrentQuery(text, firstKey);
    const int index = m_searchRegistry.Find(text);
    // A text with no registry entry, such as NO_SEARCH or a reloaded search, gives the context an
    // empty text and a default template.
    m_master->Context().SetSearch(index >= 0 ? text : std::string(),
                                  index >= 0 ? m_searchRegistry.Template(static_cast<std::size_t>(index)) : CTransferRecord());
}

void CPeerSearch::SelectSearch(std::size_t row)
{
    // A row beyond the list is ignored.
    if (row >= m_aSearches.size())
        return;
    const auto started = m_startedSearches.find(m_aSearches[row]);
    // Searches without a start in this run are shown from key 0.
    ShowSearch(m_aSearches[row], started == m_startedSearches.end() ? 0 : started->second);
    m_pResultView->RequestResults();
}

void CPeerSearch::DeleteSearches(std::vector<std::size_t> rows)
{
    // The network is stopped and the view emptied before any search is removed.
    m_master->StopNetwork();
    ShowSearch(NO_SEARCH, 0);
    m_pResultView->Clear();
    // Rows are deleted from the highest down, with duplicates dropped, so erasing one row never
    // shifts a row still to be deleted: rows {1, 3, 1} become {3, 1}.
    std::sort(rows.rbegin(), rows.rend());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    CTransferRecordArray transfers;
    m_host.Database().LoadRecords(ETransferTable::Transfers, transfers);
    for (std::size_t row : rows) {
        if (row >= m_aSearches.size())
            continue;
        const std::string text = m_aSearches[row];
        const int registered = m_searchRegistry.Find(text);
        if (registered >= 0)
            m_searchRegistry.RemoveAt(static_cast<std::size_t>(registered));
        // Each transfer made for this search is sent to the Transfers window for removal, but only
        // while that window exists.
        for (CTransferRecord& transfer : transfers)
            if (transfer.csFindQuery == text && platform::IsWindow(m_app.m_hwndTransfers))
                platform::SendMessage(m_app.m_hwndTransfers, WM_TRANSFERS_REMOVE,
                                      reinterpret_cast<platform::WPARAM>(&transfer), 0);
        m_host.Database().DeleteByFindQuery(ETransferTable::FindResult, text);
        m_startedSearches.erase(text);
        m_aSearches.erase(m_aSearches.begin() + static_cast<std::ptrdiff_t>(row));
    }
}

bool CPeerSearch::DownloadResult(std::size_t row, const std::string& folder)
{
    // A missing view, a row past the current page or an empty folder gives false without any
    // download.
    if (!m_pResultView || row >= m_pResultView->Rows().GetSize() || folder.empty())
        return false;
    const CTransferRecord& result = m_pResultView->Rows()[row];
    CTransferRecord record = PeerDownloadRecord(result, folder);
    if (!PlaceDownload(result, record))
        return false;
    // Queued with a new row, whose queued event at once asks for its start.
    m_host.QueueDownload(record);
    return true;
}

bool CPeerSearch::PlaceDownload(const CTransferRecord& result, CTransferRecord& record)
{
    // The local name is chosen against the transfers listed now.
    const CPeerDownloadTarget target = ChoosePeerDownloadName(result, record.csDownloadTo, m_host.ListedTransfers());
    record.csFileName = target.csName;
    ContinueSameDownload(target, record);
    // A file that is there is replaced only when the user says so (as for FTP transfers).
    return !target.bFileExists || m_host.AskIfExists({record.csFileName}, record) == ASK_OVERWRITE;
}

void CPeerSearch::RemoveAll()
{
    ShowSearch("", 0);
    m_pResultsCleared->Reset();
    // The event is reset before the clear request is posted, so only this request can set it. When
    // posting fails, nothing is waited for.
    if (platform::PostThreadMessage(m_findResultThread, WM_CLEAR_RESULTS))
        platform::WaitPumpingSends(*m_pResultsCleared);
    m_aSearches.clear();
    m_startedSearches.clear();
    m_master->StopNetwork();
    if (platform::IsWindow(m_app.m_hwndTransfers))
        platform::SendMessage(m_app.m_hwndTransfers, WM_TRANSFERS_REMOVE_ALL);
    m_pResultView->Clear();
}

std::vector<std::string> CPeerSearch::ConnectedHosts() const
{
    // The list comes from the context's connected hosts, which the network threads share.
    return m_master->Context().m_connectedHosts.DisplayList();
}
