/*
 * Runs the search command. It checks the search options, starts the application session, runs a
 * peer search for a set time while printing results as they arrive, and may then download one of
 * them. RunSearch drives everything from the calling thread: it pumps UI work, fires the query
 * timer itself, and prints at most once per PRINT_PERIOD after the result view reports a change.
 * CSearchPrinter remembers which result groups and source counts it has shown, so repeated prints
 * add only new or better-sourced lines, and its first-listed order is what --get N counts.
 * DownloadListed queues the chosen file and pumps until the session reports it ended.
 */
#include "cli/search_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <set>

#include "app/main_frame.h"
#include "app/peer_search.h"
#include "cli/cli_session.h"
#include "cli/commands.h"
#include "cli/terminal.h"
#include "gnutella/host_cache_file.h"
#include "gnutella/host_text.h"
#include "net/messages.h"
#include "platform/window_table.h"
#include "transfers/find_result_query.h"
#include "transfers/peer_download.h"
#include "transfers/peer_download_name.h"

namespace cli {

namespace {

constexpr long DEFAULT_SECONDS = 30;
constexpr auto PRINT_PERIOD = std::chrono::milliseconds(200);

// It prints the message after the tool's name on stderr and returns the status, so callers can
// write return Fail(...).
int Fail(const std::string& text, int status = EXIT_FAILED)
{
    std::fprintf(stderr, "korvalo-cli: %s\n", text.c_str());
    return status;
}

bool ReadNumber(const std::string& text, std::uint64_t limit, std::uint64_t& value)
{
    // At most 19 digits keeps value * 10 + digit within 64 bits, because every 19-digit number is
    // below 2^64. The limit is checked only after all digits are read.
    if (text.empty() || text.size() > 19)
        return false;
    // Leading zeros are accepted: "007" reads as 7.
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value <= limit;
}

// Text from the network for a terminal: control characters and bytes that are not UTF-8
// are shown as \xNN.
std::string Printable(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // The sequence length comes from the lead byte: 1 for ASCII, 2, 3 or 4 for the UTF-8 lead
        // patterns, and 0 for a continuation byte or any other lead.
        std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
        bool valid = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k)
            valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        // A complete multibyte sequence is kept whole. A single byte is kept only when it is at
        // least 0x20 and not 0x7F.
        if (valid && (length > 1 || (byte >= 0x20 && byte != 0x7F))) {
            out.append(text, i, length);
            i += length;
            continue;
        }
        // Each rejected byte becomes a \xNN escape, and the scan moves on by one byte, so a broken
        // sequence is escaped byte by byte; a tab shows as \x09.
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
        out += escaped;
        ++i;
    }
    return out;
}

// The --hosts list: "a.b.c.d:port" or "name:port", comma-separated.
bool ParseHosts(const std::string& list, std::vector<std::string>& hosts, std::string& error)
{
    std::size_t start = 0;
    // Using <= means an empty list or a trailing comma produces one empty item, which fails the
    // check below instead of being skipped.
    while (start <= list.size()) {
        const std::size_t comma = list.find(',', start);
        const std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        std::string address;
        int port = 0;
        bool hasPort = false;
        SplitHostText(item, address, port, hasPort);
        std::uint64_t value = 0;
        // The port is read again from after the first colon of the item and must be 1 to 65535.
        // "host:1:2" fails because "1:2" is not a number.
        if (address.empty() || !hasPort || !ReadNumber(item.substr(item.find(':') + 1), 65535, value) || value == 0) {
            error = "--hosts wants HOST:PORT items, not \"" + item + "\"";
            return false;
        }
        // The item is kept as typed.
        hosts.push_back(item);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return true;
}

class CSearchPrinter {
public:
    explicit CSearchPrinter(bool verbose) : m_bVerbose(verbose) {}

    void Print(CPeerSearch& search, sqlite3* db)
    {
        CTransferRecordArray rows;
        // Every row of the shown search is read on each print. The per-group counters below keep
        // the output incremental.
        ReadResultRows(db, search.m_pResultView->ShownSearch(), CResultSort{}, 0, static_cast<std::size_t>(-1) / 2, rows);
        for (const CTransferRecord& row : rows) {
            // The row's dwCurrentGroupIndex plus one is taken as its number of sources.
            const int sources = row.dwCurrentGroupIndex + 1;
            // There is one counter per result group. A group prints again only when its source
            // count rises, so a group seen with 2 and then 3 sources prints twice. It enters
            // m_aListed only the first time.
            int& shown = m_shown[ResultGroupKey(row)];
            if (sources <= shown)
                continue;
            if (shown == 0)
                m_aListed.push_back(row);
            shown = sources;
            // The line is tab-separated: name, size, sources and csExBlock, with the name and
            // csExBlock made printable.
            std::printf("%s\t%llu\t%d source(s)\t%s\n", Printable(row.csFileName).c_str(),
                        static_cast<unsigned long long>(row.qwFileSize), sources, Printable(row.csExBlock).c_str());
        }
        // Connects and disconnects are the differences between the previous and the current host
        // sets. They go to stderr, so stdout holds only results.
        if (m_bVerbose) {
            const std::vector<std::string> hosts = search.ConnectedHosts();
            const std::set<std::string> now(hosts.begin(), hosts.end());
            for (const std::string& host : now)
                if (!m_connected.count(host))
                    std::fprintf(stderr, "connected: %s\n", Printable(host).c_str());
            for (const std::string& host : m_connected)
                if (!now.count(host))
                    std::fprintf(stderr, "disconnected: %s\n", Printable(host).c_str());
            m_connected = now;
        }
        std::fflush(stdout);
    }
    // This counts the distinct result groups seen so far, and it is what the search loop compares
    // with --get N.
    std::size_t Files() const { return m_shown.size(); }
    // The files in the order they were first listed.
    const std::vector<CTransferRecord>& Listed() const { return m_aListed; }

private:
    std::vector<CTransferRecord> m_aListed;
    bool m_bVerbose;
    std::map<std::string, int> m_shown;
    std::set<std::string> m_connected;
};

// Downloads a listed file and serves the program until it has ended.
int DownloadListed(CCliSession& session, const CTransferRecord& result, const std::string& folder, bool overwrite)
{
    // ChoosePeerDownloadName picks a name in view of the session's transfers. ContinueSameDownload
    // may carry over a stored offset, which the dwDownloaded check below reports.
    CTransferRecord record = PeerDownloadRecord(result, folder);
    const CPeerDownloadTarget target = ChoosePeerDownloadName(result, folder, session.Transfers().Transfers());
    record.csFileName = target.csName;
    ContinueSameDownload(target, record);
    // A file already there under the chosen name stops the download unless --overwrite is given.
    if (target.bFileExists && !overwrite)
        return Fail(Printable(folder + target.csName) + " already exists: it is kept and nothing is downloaded "
                    "(--overwrite replaces it)");
    std::fprintf(stderr, "downloading %s (%llu bytes) into %s\n", Printable(record.csFileName).c_str(),
                 static_cast<unsigned long long>(record.qwFileSize), folder.c_str());
    if (record.dwDownloaded > 0)
        std::fprintf(stderr, "resuming %s from byte %llu\n", Printable(record.csFileName).c_str(),
                     static_cast<unsigned long long>(record.dwDownloaded));
    // Queued with a new row, whose queued event at once asks for its start.
    CTransferRecord queued = record;
    platform::SendMessage(session.App().MainFrame()->m_hWnd, WM_QUEUE_TRANSFER,
                          reinterpret_cast<platform::WPARAM>(&queued), 1);
    bool complete = false;
    // HasEnded also reports whether the transfer completed. Pumping UI work and pending sends lets
    // the queued transfer move on this thread. An interrupt signal ends the wait.
    while (!g_nInterruptSignal && !session.HasEnded(record, complete)) {
        platform::WaitForUiWork(50);
        platform::DispatchPendingSends();
    }
    if (g_nInterruptSignal)
        return EXIT_INTERRUPTED;
    return complete ? EXIT_OK : EXIT_FAILED;
}

}  // namespace

int RunSearch(const CCliOptions& options)
{
    // Commands() allows search one or two arguments, so index 0 exists.
    const std::string& text = options.aArguments.at(0);
    CSearchOptions filters;
    std::uint64_t value = 0;
    if (!options.csMin.empty()) {
        // The size filters are 32-bit fields, so larger values are refused.
        if (!ReadNumber(options.csMin, 0xFFFFFFFFu, value))
            return Fail("--min wants a size in bytes below 4294967296", EXIT_USAGE);
        filters.dwMin = static_cast<std::uint32_t>(value);
    }
    // A maximum is applied only when --max is given, so 0 remains a valid maximum.
    filters.bUseMax = !options.csMax.empty();
    if (filters.bUseMax) {
        if (!ReadNumber(options.csMax, 0xFFFFFFFFu, value))
            return Fail("--max wants a size in bytes below 4294967296", EXIT_USAGE);
        filters.dwMax = static_cast<std::uint32_t>(value);
    }
    filters.bExactPhrase = options.bExact;
    std::uint64_t seconds = DEFAULT_SECONDS;
    // Without --time the search lasts DEFAULT_SECONDS; with it, 1 to 86400 seconds.
    if (!options.csTime.empty() && (!ReadNumber(options.csTime, 86400, seconds) || seconds == 0))
        return Fail("--time wants a number of seconds from 1 to 86400", EXIT_USAGE);
    std::uint64_t wanted = 0;
    if (!options.csGet.empty() && (!ReadNumber(options.csGet, 1000000, wanted) || wanted == 0))
        return Fail("--get wants the number of a listed file, from 1", EXIT_USAGE);
    // A LOCAL folder without --get is a usage error, since only a download uses it.
    if (options.aArguments.size() > 1 && wanted == 0)
        return Fail("a destination folder goes with --get N", EXIT_USAGE);
    std::string folder;
    if (wanted > 0) {
        // getcwd with a null buffer allocates its result, which is freed straight after being
        // copied; "." is used when the call fails.
        char* here = ::getcwd(nullptr, 0);
        folder = options.aArguments.size() > 1 ? options.aArguments[1] : std::string(here ? here : ".");
        std::free(here);
        struct stat info {};
        // The folder must exist and be a directory before any network work starts. A trailing
        // slash is added so that folder + name forms a path.
        if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            return Fail("no such folder: " + folder, EXIT_USAGE);
        if (folder.back() != '/')
            folder += '/';
    }
    std::vector<std::string> hosts;
    std::string error;
    if (!options.csHosts.empty() && !ParseHosts(options.csHosts, hosts, error))
        return Fail(error, EXIT_USAGE);

    // A download after the search shows its progress on a terminal.
    CProgressDisplay display(stderr, ErrorIsTerminal(), options.bQuiet || !ErrorIsTerminal());
    CCliSession session(display);
    if (!session.Start(false, error))
        return Fail(error);
    CMainFrame& frame = *session.App().MainFrame();
    CPeerSearch& search = *frame.m_pPeerSearch;
    if (!hosts.empty()) {
        // The given hosts are written to a file in the data folder, and the search is pointed at
        // that file instead of the host cache.
        const std::string file = session.App().m_csDataDir + "search-hosts.net";
        if (!WriteLines(hosts, file))
            return Fail("cannot write " + file);
        search.UseHostFile(file);
    }

    CSearchPrinter printer(options.bVerbose);
    bool changed = false;
    // The change hook only sets a flag, and the loop does the throttled printing. The hook
    // captures locals by reference and is removed after the loop.
    search.m_pResultView->m_onChanged = [&] { changed = true; };
    search.StartSearch(text, filters);

    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    // The query timer is fired by hand every SEND_QUERY_INTERVAL_MS, with the first tick one
    // interval after StartSearch.
    auto nextTick = start + std::chrono::milliseconds(CPeerSearch::SEND_QUERY_INTERVAL_MS);
    // Starting nextPrint at start lets the first change print at once.
    auto nextPrint = start;
    // The loop stops on an interrupt, at the time limit, or once as many files as --get N asks for
    // are listed, so the download need not wait out the full time.
    while (!g_nInterruptSignal && std::chrono::steady_clock::now() < end &&
           (wanted == 0 || printer.Files() < wanted)) {
        platform::WaitForUiWork(50);
        platform::DispatchPendingSends();
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextTick) {
            frame.OnTimer(CPeerSearch::TIMER_SEND_QUERY);
            nextTick = now + std::chrono::milliseconds(CPeerSearch::SEND_QUERY_INTERVAL_MS);
        }
        // With -v it prints every period even without new results, so that peer changes are
        // reported.
        if (now >= nextPrint && (changed || options.bVerbose)) {
            changed = false;
            printer.Print(search, frame.m_database.Handle());
            nextPrint = now + PRINT_PERIOD;
        }
    }
    // A final print catches results that arrived after the last throttled print.
    printer.Print(search, frame.m_database.Handle());
    search.m_pResultView->m_onChanged = nullptr;
    std::fprintf(stderr, "%zu file(s) found\n", printer.Files());
    int status = g_nInterruptSignal ? EXIT_INTERRUPTED : EXIT_OK;
    // The file is the N-th in first-listed order, counting from 1.
    if (wanted > 0 && status == EXIT_OK) {
        if (printer.Listed().size() < wanted)
            status = Fail("file " + std::to_string(wanted) + " was not found: only " +
                          std::to_string(printer.Listed().size()) + " file(s) listed");
        else
            status = DownloadListed(session, printer.Listed()[wanted - 1], folder, options.bOverwrite);
    }
    // The session is stopped for every outcome that reaches this point, including a failed or
    // interrupted download.
    session.Stop();
    return status;
}

}  // namespace cli
