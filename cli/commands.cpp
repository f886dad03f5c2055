/*
 * Carries out one command-line command: search, ls, list, resume, get, put or copy. Run applies
 * the global settings, parses the locations and picks the handler from the command and from which
 * sides are remote. Most handlers first open CRemoteSession connections to look up the entry and
 * the login that worked, then hand the jobs to a CCliSession. Finish runs that session to its end
 * and turns the outcome into the exit status. When a server cannot be reached or refuses,
 * FailedWithRow still stores the job in Error so that list and resume can find it.
 */
#include "cli/commands.h"

#include "base/segment_map.h"

#include <cctype>
#include "ftp/ftp_client.h"
#include "ftp/ftp_protocol.h"

#include <climits>
#include <charconv>
#include <cinttypes>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "app/logging.h"
#include "app/transfers_list.h"
#include "app/transfer_settings.h"
#include "base/rate_limit.h"
#include "cli/cli_session.h"
#include "cli/jobs.h"
#include "cli/location.h"
#include "cli/progress_display.h"
#include "cli/remote_session.h"
#include "cli/search_command.h"
#include "cli/terminal.h"
#include "cli/trust.h"
#include "http/http_client.h"
#include "http/http_url.h"
#include "net/tls_channel.h"
#include "sftp/sftp_session.h"

namespace fs = std::filesystem;

namespace cli {

namespace {

// Prints the escaped message to stderr and returns the status, so callers can write return
// Fail(...). The default status is EXIT_FAILED.
int Fail(const std::string& text, int status = EXIT_FAILED)
{
    std::fprintf(stderr, "korvalo-cli: %s\n", Escaped(text).c_str());
    return status;
}

// A local file or folder named on the command line.
struct CLocalEntry {
    std::string csPath;   // without trailing slashes
    bool bFolder = false;
    std::uint64_t qwSize = 0;
};

// Only the text is lowercased, so the prefix must be written in lowercase. A text shorter than the
// prefix fails at the size check.
bool StartsWithNoCase(const std::string& text, const char* prefix)
{
    for (std::size_t i = 0; prefix[i]; ++i)
        if (i >= text.size() || std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    return true;
}

// Trailing slashes are stripped, but a lone "/" is kept. Filesystem errors go to an ignored
// error_code, so only the exists test decides whether the entry is found.
bool FindLocal(const CCliLocation& where, CLocalEntry& entry)
{
    std::error_code ignored;
    entry.csPath = where.csPath;
    while (entry.csPath.size() > 1 && entry.csPath.back() == '/')
        entry.csPath.pop_back();
    if (!fs::exists(entry.csPath, ignored)) {
        Fail("no such file or folder: " + entry.csPath);
        return false;
    }
    entry.bFolder = fs::is_directory(entry.csPath, ignored);
    entry.qwSize = entry.bFolder ? 0 : fs::file_size(entry.csPath, ignored);
    return true;
}

// What an address that was not listed stands for: a folder when it ends in "/", a file
// of unknown size otherwise.
CTransferRecord UnlistedEntry(const CCliLocation& where)
{
    CTransferRecord unknown;
    // "d" marks a folder, the first character Track also looks at; "-" with size 0 stands for a
    // file of unknown size.
    unknown.FtpAttributes = where.EndsWithSlash() ? "d" : "-";
    return unknown;
}

// The login a session tried, or the one its address gives when it was not tried yet.
CLogin LoginTried(const CRemoteSession& session, const CCliLocation& where)
{
    // Once a connection was tried, or for SFTP, the login is the session's or the address's own.
    // An FTP address without a user that was never tried falls back to anonymous.
    if (session.ConnectTried() || where.bSftp)
        return {session.ConnectTried() ? session.User() : where.csUser,
                session.ConnectTried() ? session.Password() : where.csPassword};
    if (!where.bHasUser)
        return {"anonymous", FTP_ANONYMOUS_PASSWORD};
    return {where.csUser, where.csPassword};
}

class CCommandRun {
public:
    // Progress goes to stderr and redraws as a terminal only when stderr is one; --quiet silences
    // it.
    CCommandRun(const CCliOptions& options, std::string currentFolder)
        : m_options(options), m_csCurrent(std::move(currentFolder)),
          m_display(stderr, ErrorIsTerminal(), options.bQuiet)
    {
    }

    int Run();

private:
    bool Parse(const std::string& text, CCliLocation& where, int& status);
    bool OpenRemote(const CCliLocation& where, CRemoteSession& session);
    // The local folder a download or copy goes into: an existing folder, a path ending
    // in "/" (made), or a path ending in the source's name (its parent).
    bool LocalTarget(const CCliLocation& local, const std::string& sourceName, std::string& folder);
    // The remote folder an upload goes into, by the same rules.
    bool RemoteTarget(CRemoteSession& session, const CCliLocation& remote, const std::string& sourceName,
                      std::string& folder);
    int Ls();
    int Get(const CCliLocation& source, const CCliLocation& local);
    int GetHttp(const std::string& address, const CCliLocation& local);
    // Asks at the terminal about a server certificate that fails its checks, before the
    // worker (which only takes stored trust) connects.
    void ProbeCertificate(const CHttpUrl& url);
    int Put(const CCliLocation& local, const CCliLocation& remote);
    int LocalCopy(const CCliLocation& source, const CCliLocation& local);
    int ServerCopy(const CCliLocation& source, const CCliLocation& destination);
    int List();
    int Resume();
    // Runs the jobs through the program's core to their end.
    int Transfer(std::vector<CTransferRecord> jobs);
    int Finish(CCliSession& session, bool resumed);
    // The transfer's server was not reached or refused it (OpenRemote said why): its row
    // is kept in "Error" with the reason, for `list` and `resume ID`.
    int FailedWithRow(const CRemoteSession& session, const CTransferRecord& job, const std::string& reason);

    // Held by reference, so the options must outlive the run.
    const CCliOptions& m_options;
    std::string m_csCurrent;
    CProgressDisplay m_display;
    CRunTrust m_trust;
    // Set to EXIT_USAGE by LocalTarget, so callers can tell a usage error from a failure when it
    // returns false.
    int m_nUsage = EXIT_OK;
    std::string m_csOpenError;   // why the last OpenRemote failed
};

bool CCommandRun::Parse(const std::string& text, CCliLocation& where, int& status)
{
    std::string error;
    if (ParseLocation(text, m_csCurrent, where, error))
        return true;
    status = Fail(error, EXIT_USAGE);
    return false;
}

// The error is saved before the trust hint is added, so a stored row keeps only the server's
// reason.
bool CCommandRun::OpenRemote(const CCliLocation& where, CRemoteSession& session)
{
    std::string error;
    if (session.Open(where, error))
        return true;
    m_csOpenError = error;
    if (!m_trust.CanAsk() && error.find("is not trusted") != std::string::npos)
        error += "\n  there is no terminal to ask whether to trust it: trust its authority with --ca-file FILE,"
                 "\n  or run the command at a terminal";
    Fail(error);
    return false;
}

int CCommandRun::FailedWithRow(const CRemoteSession& session, const CTransferRecord& job, const std::string& reason)
{
    // An address never contacted leaves no row, only the message OpenRemote already printed.
    if (!session.ConnectTried())
        return EXIT_FAILED;
    // A separate short session, started without resuming anything, only stores the row and ends.
    CCliSession stored(m_display);
    std::string error;
    if (!stored.Start(false, error))
        return Fail(error);
    const std::int64_t key = stored.AddFailed(job, reason);
    stored.Stop();
    if (key > 0)
        std::fprintf(stderr, "korvalo-cli: transfer %lld is kept in Error; korvalo-cli resume %lld tries it again\n",
                     static_cast<long long>(key), static_cast<long long>(key));
    return EXIT_FAILED;
}

// Example: local "/tmp/x" that is not a folder, with source name "x", makes "/tmp" and returns
// "/tmp/". Local "/tmp/y" with the same source is a usage error.
bool CCommandRun::LocalTarget(const CCliLocation& local, const std::string& sourceName, std::string& folder)
{
    std::error_code ignored;
    fs::path path(local.csPath);
    if (fs::is_directory(path, ignored)) {
        folder = WithSlash(local.csPath);
        return true;
    }
    if (local.EndsWithSlash()) {
        fs::create_directories(path, ignored);
        folder = WithSlash(local.csPath);
        // The comma expression prints the failure and yields false when the folder could not be
        // made.
        return fs::is_directory(path, ignored) || (Fail("cannot make the folder " + local.csPath), false);
    }
    if (path.filename().string() == sourceName) {
        fs::create_directories(path.parent_path(), ignored);
        folder = WithSlash(path.parent_path().string());
        return true;
    }
    m_nUsage = Fail(local.csPath + " is not a folder and does not end in the name " + sourceName, EXIT_USAGE);
    return false;
}

// Always returns true. An existing folder is the target itself, and an existing file means its
// parent folder. A missing path ending in the source's name also means its parent: "up/a.txt" for
// "a.txt" gives "up/". Any other missing path is made as a folder: "up/new" gives "up/new/".
bool CCommandRun::RemoteTarget(CRemoteSession& session, const CCliLocation& remote, const std::string& sourceName,
                               std::string& folder)
{
    if (remote.EndsWithSlash() || remote.Name().empty()) {
        folder = WithSlash(remote.csPath);
        return true;
    }
    CTransferRecord entry;
    std::string error;
    if (session.Lookup(remote.csPath, entry, error)) {
        folder = IsFolderEntry(entry) ? WithSlash(remote.csPath) : remote.Folder();
        return true;
    }
    // A path that does not exist yet: its parent when it ends in the source's name,
    // otherwise a folder the upload makes.
    folder = remote.Name() == sourceName ? remote.Folder() : WithSlash(remote.csPath);
    return true;
}

}  // namespace

// One --limit-rate value applies to both directions. When it is zero, each direction takes its own
// saved limit.
void ApplySpeedLimits(const CCliOptions& options)
{
    const CSavedSpeedLimits saved = ReadSavedSpeedLimits(WindowProfilePath());
    CSpeedLimits::Instance().SetGlobal(ERateDirection::Down, options.qwLimitRate ? options.qwLimitRate : saved.qwDownload);
    CSpeedLimits::Instance().SetGlobal(ERateDirection::Up, options.qwLimitRate ? options.qwLimitRate : saved.qwUpload);
}

namespace {

// The connection, time-out, speed and certificate settings are applied before any command, so
// workers started later use them. Trust begins before any connection that might ask about a
// certificate.
int CCommandRun::Run()
{
    if (m_options.nConnections != 0)
        SetConnectionsPerDownload(static_cast<int>(m_options.nConnections), true);
    // The window's time-out unless --timeout was given.
    ApplyTimeOut(m_options.nTimeoutSeconds != 0 ? m_options.nTimeoutSeconds : ReadSavedTimeOut(WindowProfilePath()));
    // Connections per download the program reads from the settings store as it starts,
    // unless --connections was given.
    ApplySpeedLimits(m_options);
    for (const std::string& file : m_options.aCaFiles)
        if (!CTlsSettings::AddCaFile(file))
            return Fail("cannot read the certificate authorities in " + file);
    std::string error;
    if (!m_trust.Begin(CanAsk(), error))
        return Fail(error);

    const std::string& command = m_options.csCommand;
    const std::vector<std::string>& args = m_options.aArguments;
    if (command == "search")
        return RunSearch(m_options);
    if (command == "ls")
        return Ls();
    if (command == "list")
        return List();
    if (command == "resume")
        return Resume();

    int status = EXIT_USAGE;
    CCliLocation source;
    CCliLocation destination;
    // An HTTP or HTTPS address, matched without regard to case, is fetched directly rather than
    // parsed as a location. With no second argument the target is the current folder, and the
    // trailing "/" makes it a folder.
    if (command == "get" && (StartsWithNoCase(args[0], "http://") || StartsWithNoCase(args[0], "https://"))) {
        if (!Parse(args.size() > 1 ? args[1] : m_csCurrent + "/", destination, status))
            return status;
        if (destination.bRemote)
            return Fail("get takes a URL and a local folder", EXIT_USAGE);
        return GetHttp(args[0], destination);
    }
    if (command == "get") {
        if (!Parse(args[0], source, status) || !Parse(args.size() > 1 ? args[1] : m_csCurrent + "/", destination, status))
            return status;
        if (!source.bRemote || destination.bRemote)
            return Fail("get takes a URL and a local folder", EXIT_USAGE);
        return Get(source, destination);
    }
    if (!Parse(args[0], source, status) || !Parse(args[1], destination, status))
        return status;
    if (command == "put") {
        if (source.bRemote || !destination.bRemote)
            return Fail("put takes a local path and a URL", EXIT_USAGE);
        return Put(source, destination);
    }
    // copy
    if (source.bRemote && destination.bRemote)
        return ServerCopy(source, destination);
    if (source.bRemote)
        return Get(source, destination);
    if (destination.bRemote)
        return Put(source, destination);
    return LocalCopy(source, destination);
}

// Appends "ATTRIBUTES SIZE YYYY-MM-DD HH:MM " of a listed entry, as
// "%-10.10s %14llu %04d-%02d-%02d %02d:%02d " (a folder of 100,000 entries is printed
// without a formatted print per line); the date left blank where the listing gave none readably.
void AppendListedColumns(std::string& out, const CTransferRecord& entry)
{
    // Writes the decimal value, padded on the left to the given width and never cut; 24 bytes hold
    // the 20 digits of the largest uint64. Example: padded(7, 2, '0') appends "07".
    const auto padded = [&out](std::uint64_t value, std::size_t width, char fill) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        const auto length = static_cast<std::size_t>(end - digits);
        if (length < width)
            out.append(width - length, fill);
        out.append(digits, length);
    };
    const std::string& attributes = entry.FtpAttributes;
    // strlen stops at an embedded NUL. The attributes are cut to 10 characters, then padded to 10
    // and followed by one space.
    const std::size_t shown = std::min<std::size_t>(std::strlen(attributes.c_str()), 10);
    out.append(attributes, 0, shown).append(10 - shown, ' ').append(1, ' ');
    padded(entry.qwFileSize, 14, ' ');
    out += ' ';
    // A date counts only when year, month and day are all positive.
    const bool dated = entry.nYar > 0 && entry.nMonth > 0 && entry.nDay > 0;
    if (dated && entry.nHour >= 0 && entry.nMin >= 0) {
        padded(static_cast<std::uint64_t>(entry.nYar), 4, '0');
        out += '-';
        padded(static_cast<std::uint64_t>(entry.nMonth), 2, '0');
        out += '-';
        padded(static_cast<std::uint64_t>(entry.nDay), 2, '0');
        out += ' ';
        padded(static_cast<std::uint64_t>(entry.nHour), 2, '0');
        out += ':';
        padded(static_cast<std::uint64_t>(entry.nMin), 2, '0');
        out += ' ';
    } else if (dated) {
        char line[64];
        std::snprintf(line, sizeof line, "%04d-%02d-%02d %02d:%02d ", entry.nYar, entry.nMonth, entry.nDay,
                      entry.nHour, entry.nMin);
        out += line;
    } else {
        // 17 spaces, the width of "YYYY-MM-DD HH:MM ", keep the name column aligned.
        out.append(17, ' ');
    }
}

int CCommandRun::Ls()
{
    CCliLocation where;
    int status = EXIT_USAGE;
    if (!Parse(m_options.aArguments[0], where, status))
        return status;
    if (!where.bRemote)
        return Fail("ls takes an ftp://, ftps:// or sftp:// URL", EXIT_USAGE);
    CRemoteSession session;
    if (!OpenRemote(where, session))
        return EXIT_FAILED;
    // Each entry is printed as it arrives, so a large folder is never held whole.
    std::string out;
    bool printed = false;
    const auto print = [&](const CTransferRecord& entry) {
        AppendListedColumns(out, entry);
        out += Escaped(entry.csFileName);
        out += IsFolderEntry(entry) ? "/\n" : "\n";
        // Output is written out in chunks of about 64 KiB instead of line by line.
        if (out.size() > (1 << 16)) {
            std::fwrite(out.data(), 1, out.size(), stdout);
            out.clear();
        }
        printed = true;
    };
    std::string error;
    // A failed listing of a path that names a file, with nothing printed yet, is shown as that one
    // file. In any other case the entries gathered so far are written and the error is returned.
    if (!session.ListEach(where.csPath, print, error)) {
        CTransferRecord entry;
        std::string lookupError;
        if (printed || where.Name().empty() || !session.Lookup(where.csPath, entry, lookupError) ||
            IsFolderEntry(entry)) {
            std::fwrite(out.data(), 1, out.size(), stdout);
            return Fail(error);
        }
        print(entry);
    }
    session.Close();
    std::fwrite(out.data(), 1, out.size(), stdout);
    // A failed flush, for example to a closed pipe, turns into EXIT_FAILED.
    return std::fflush(stdout) == 0 ? EXIT_OK : EXIT_FAILED;
}

int CCommandRun::Get(const CCliLocation& source, const CCliLocation& local)
{
    if (source.Name().empty())
        return Fail("name a file or folder on the server, not its root", EXIT_USAGE);
    CRemoteSession session;
    // Not listed: a folder when the address ends in "/", a file of unknown size otherwise.
    const auto failedWithRow = [&](const std::string& reason) {
        std::string folder;
        if (!LocalTarget(local, source.Name(), folder))
            return EXIT_FAILED;
        const CLogin tried{session.User(), session.Password()};
        return FailedWithRow(session, DownloadJob(source, UnlistedEntry(source), tried, folder), reason);
    };
    if (!OpenRemote(source, session))
        return failedWithRow(m_csOpenError);
    CTransferRecord entry;
    std::string error;
    if (!session.Lookup(source.csPath, entry, error)) {
        Fail(error);
        session.Close();
        return failedWithRow(error);
    }
    // Checked after the lookup, so this failure stores no row.
    if (source.Name().size() > NAME_MAX)
        return Fail("cannot save " + source.Name() + ": the name is longer than " + std::to_string(NAME_MAX) +
                    " bytes, which Linux file systems do not take");
    // The login is taken before HandOver, and the session is not used after it.
    const CLogin login{session.User(), session.Password()};
    session.HandOver();
    std::string folder;
    if (!LocalTarget(local, source.Name(), folder))
        return m_nUsage != EXIT_OK ? m_nUsage : EXIT_FAILED;
    return Transfer({DownloadJob(source, entry, login, folder)});
}

void CCommandRun::ProbeCertificate(const CHttpUrl& url)
{
    // Only TLS addresses are probed, and only when a terminal can answer. The connection exists
    // only to let the user decide about the certificate, and its result is not used.
    if (!url.bTls || !m_trust.CanAsk())
        return;
    CCommandConnection probe;
    probe.m_bInteractive = true;
    SOCKET socket = INVALID_SOCKET;
    if (probe.Connect1(url.csHost, url.nPort, socket, HTTP_CONNECT_TIMEOUT_MS, true))
        probe.Disconnect(true);
}

int CCommandRun::GetHttp(const std::string& address, const CCliLocation& local)
{
    CHttpUrl url;
    std::string error;
    if (!ParseHttpUrl(address, url, error))
        return Fail(error, EXIT_USAGE);
    // An existing folder or a path ending in "/" takes the name from the address;
    // anything else is the file's own path.
    std::error_code ignored;
    // Example: an existing folder "dl" gives folder "dl/" and an empty name. "dl/f.bin", not a
    // folder, gives folder "dl/" and name "f.bin".
    std::string folder = WithSlash(local.csPath);
    std::string name;
    if (!fs::is_directory(local.csPath, ignored) && !local.EndsWithSlash()) {
        folder = WithSlash(fs::path(local.csPath).parent_path().string());
        name = fs::path(local.csPath).filename().string();
    }
    fs::create_directories(folder, ignored);
    if (!fs::is_directory(folder, ignored))
        return Fail("cannot make the folder " + folder);
    CTransferRecord job = HttpDownloadRecord(url, name, folder);
    ProbeCertificate(url);

    CCliSession session(m_display);
    // Started without resume, so only this download runs.
    if (!session.Start(false, error))
        return Fail(error);
    // The same download stored before is the same transfer: an unfinished one goes on
    // from where it stopped, a finished one is only checked (If-Range keeps both safe
    // when the file changed on the server meanwhile, which fetches it anew).
    CTransfersList& list = session.Transfers();
    // Matched by name, destination and source address. The first match gives its key, size,
    // modification text and offset, and only an unfinished row also takes the offset on disk.
    for (std::size_t row = 0; row < list.GetCount(); ++row) {
        const CTransferRecord& stored = list.Row(row);
        if (stored.csFileName == job.csFileName && stored.csRealDownloadTo == job.csRealDownloadTo &&
            stored.csFullFromAddress == job.csFullFromAddress) {
            job.nKey = stored.nKey;
            job.qwFileSize = stored.qwFileSize;
            job.csModified = stored.csModified;
            job.dwDownloaded = stored.dwDownloaded;
            if (stored.nTransfersState != TRANSFER_STATE_COMPLETE) {
                TakeOffsetFromDisk(job);
                if (job.dwDownloaded > 0)
                    m_display.Line("resuming " + job.csFileName + " from byte " + std::to_string(job.dwDownloaded));
            }
            break;
        }
    }
    session.Submit(job);
    return Finish(session, false);
}

int CCommandRun::Put(const CCliLocation& local, const CCliLocation& remote)
{
    CLocalEntry source;
    if (!FindLocal(local, source))
        return EXIT_FAILED;
    // Bound to source.csPath, which lives until the function returns.
    const std::string& path = source.csPath;
    const bool isFolder = source.bFolder;
    const std::uint64_t size = source.qwSize;
    const std::string name = fs::path(path).filename().string();
    CRemoteSession session;
    if (!OpenRemote(remote, session)) {
        // The folder as the address names it (whether it is there is not known yet).
        const std::string folder = remote.EndsWithSlash() || remote.Name().empty() || remote.Name() != name
                                       ? WithSlash(remote.csPath)
                                       : remote.Folder();
        const CLogin tried{session.User(), session.Password()};
        return FailedWithRow(session, UploadJob(path, isFolder, size, remote, folder, tried), m_csOpenError);
    }
    std::string folder;
    // RemoteTarget always returns true here, so its result is not checked.
    RemoteTarget(session, remote, name, folder);
    const CLogin login{session.User(), session.Password()};
    session.HandOver();
    return Transfer({UploadJob(path, isFolder, size, remote, folder, login)});
}

int CCommandRun::LocalCopy(const CCliLocation& source, const CCliLocation& local)
{
    CLocalEntry entry;
    if (!FindLocal(source, entry))
        return EXIT_FAILED;
    std::string folder;
    if (!LocalTarget(local, fs::path(entry.csPath).filename().string(), folder))
        return m_nUsage != EXIT_OK ? m_nUsage : EXIT_FAILED;
    return Transfer({LocalCopyJob(entry.csPath, entry.bFolder, entry.qwSize, folder)});
}

int CCommandRun::ServerCopy(const CCliLocation& source, const CCliLocation& destination)
{
    if (source.Name().empty())
        return Fail("name a file or folder on the server, not its root", EXIT_USAGE);
    CRemoteSession from;
    CRemoteSession to;
    // Starts as the unlisted guess, so a failure before the lookup still stores a row with a
    // folder or file type. A successful lookup replaces it.
    CTransferRecord entry = UnlistedEntry(source);
    // A copy that fails before either server is ready keeps a row in Error: the folder
    // as the destination address names it (whether it is there is not known yet).
    const auto failedWithRow = [&](const CRemoteSession& tried, const std::string& reason) {
        const std::string named = destination.EndsWithSlash() || destination.Name().empty() ||
                                          destination.Name() != source.Name()
                                      ? WithSlash(destination.csPath)
                                      : destination.Folder();
        const CTransferRecord job = ServerCopyJob(source, entry, LoginTried(from, source), destination, named,
                                                  LoginTried(to, destination));
        return FailedWithRow(tried, job, reason);
    };
    if (!OpenRemote(source, from))
        return failedWithRow(from, m_csOpenError);
    std::string error;
    if (!from.Lookup(source.csPath, entry, error)) {
        Fail(error);
        from.Close();
        return failedWithRow(from, error);
    }
    const CLogin sourceLogin{from.User(), from.Password()};
    // The source connection is closed before the destination is opened, so only one connection is
    // held at a time.
    from.Close();
    if (!OpenRemote(destination, to))
        return failedWithRow(to, m_csOpenError);
    std::string folder;
    RemoteTarget(to, destination, source.Name(), folder);
    const CLogin destinationLogin{to.User(), to.Password()};
    to.Close();
    return Transfer({ServerCopyJob(source, entry, sourceLogin, destination, folder, destinationLogin)});
}

int CCommandRun::Transfer(std::vector<CTransferRecord> jobs)
{
    // One session runs all the jobs, and each is submitted before any is waited for.
    CCliSession session(m_display);
    std::string error;
    if (!session.Start(false, error))
        return Fail(error);
    for (CTransferRecord& job : jobs) {
        // The same transfer stored unfinished: go on from where it stopped, also where that
        // is the listed size (the server says whether the file is whole).
        if (const CTransferRecord* stored = session.StoredTransfer(job);
            stored && stored->nTransfersState != TRANSFER_STATE_COMPLETE) {
            job.nKey = stored->nKey;
            job.dwDownloaded = stored->dwDownloaded;
            TakeOffsetFromDisk(job);
            if (job.dwDownloaded > 0)
                m_display.Line("resuming " + job.csFileName + " from byte " + std::to_string(job.dwDownloaded));
        }
        session.Submit(job);
    }
    return Finish(session, false);
}

int CCommandRun::Finish(CCliSession& session, bool resumed)
{
    // False means interrupted.
    const bool ended = session.RunUntilIdle();
    std::vector<std::string> failed;
    bool complete = session.AllComplete(failed);
    // A resume without ids also counts every stored row that is neither complete nor paused. Rows
    // that were never tracked in this run count as well.
    if (resumed && ended && m_options.aArguments.empty()) {
        CTransfersList& list = session.Transfers();
        for (std::size_t row = 0; row < list.GetCount(); ++row) {
            const std::uint16_t state = list.Row(row).nTransfersState;
            if (state != TRANSFER_STATE_COMPLETE && state != TRANSFER_STATE_PAUSED) {
                complete = false;
                failed.push_back(list.Row(row).csFileName + " -> " + list.Row(row).csRealDownloadTo);
            }
        }
    }
    // Copied before Stop, which ends the application that owns it.
    const std::string logs = session.App().m_csLogsDir;
    const CCliSession::CSummary summary = session.Summary();
    // The totals are printed only when the run had more than one file and was not interrupted.
    if (ended && summary.nDone + summary.nFailed + summary.nSkipped > 1)
        std::fprintf(stderr, "korvalo-cli: %zu done, %zu failed, %zu skipped\n", summary.nDone, summary.nFailed,
                     summary.nSkipped);
    session.Stop();
    if (!ended) {
        Fail("interrupted; run the same command again to resume");
        return EXIT_INTERRUPTED;
    }
    if (complete)
        return EXIT_OK;
    for (const std::string& line : failed)
        std::fprintf(stderr, "korvalo-cli: not completed: %s\n", Escaped(line).c_str());
    std::fprintf(stderr, "korvalo-cli: the transfer logs are in %s\n", logs.c_str());
    return EXIT_FAILED;
}

int CCommandRun::List()
{
    CCliSession session(m_display);
    std::string error;
    if (!session.Start(false, error))
        return Fail(error);
    CTransfersList& list = session.Transfers();
    for (std::size_t row = 0; row < list.GetCount(); ++row) {
        const CTransferRecord& record = list.Row(row);
        // The reason is shown only for rows whose status reads "Error".
        const std::string& reason = list.FailureReason(row);
        std::printf("%6lld %-12s %-28s %s  %s -> %s%s\n", static_cast<long long>(record.nKey),
                    list.StatusText(row).c_str(), list.RowText(row, CTransfersList::COLUMN_TRANSFERRED).c_str(),
                    Escaped(record.csFileName).c_str(), Escaped(record.csFullFromAddress).c_str(),
                    Escaped(record.csRealDownloadTo).c_str(),
                    reason.empty() || list.StatusText(row) != "Error" ? "" : ("  (" + Escaped(reason) + ")").c_str());
    }
    std::fflush(stdout);
    session.Stop();
    return EXIT_OK;
}

int CCommandRun::Resume()
{
    std::vector<std::int64_t> keys;
    for (const std::string& word : m_options.aArguments) {
        // At most 18 digits keeps stoll within long long, and the check for more than zero rejects
        // "0".
        const bool digits = !word.empty() && word.size() <= 18 && word.find_first_not_of("0123456789") == std::string::npos;
        if (!digits || std::stoll(word) <= 0)
            return Fail("resume takes the ids that list shows, not " + word, EXIT_USAGE);
        keys.push_back(std::stoll(word));
    }
    CCliSession session(m_display);
    std::string error;
    // Without ids the list starts every unfinished stored row as it loads. With ids only the named
    // rows start.
    if (!session.Start(keys.empty(), error))
        return Fail(error);
    // Without ids every unfinished row goes on; the failed ones are tried again too.
    if (keys.empty()) {
        std::vector<std::int64_t> failed;
        for (std::size_t row = 0; row < session.Transfers().GetCount(); ++row)
            if (session.Transfers().Row(row).nTransfersState == TRANSFER_STATE_FAILED)
                failed.push_back(session.Transfers().Row(row).nKey);
        std::int64_t missing = 0;
        // The failed rows are restarted too. Their keys come from the list itself, so none is
        // missing and the result is not checked.
        session.StartStored(failed, missing);
    }
    if (std::int64_t missing = 0; !keys.empty() && !session.StartStored(keys, missing)) {
        // The session is stopped before the usage error is returned.
        session.Stop();
        return Fail("no stored transfer has the id " + std::to_string(missing), EXIT_USAGE);
    }
    return Finish(session, true);
}

}  // namespace

int RunCommand(const CCliOptions& options, const std::string& currentFolder)
{
    CCommandRun run(options, currentFolder);
    return run.Run();
}

}  // namespace cli
