/*
 * Runs one FTP download over several logins at once. StartSegments, on the worker's thread, checks
 * that the file qualifies and that the server takes another login and a REST offset. It then
 * builds the range map from the file's size and MDTM time and starts a data thread that calls Run.
 * Run makes the file at its full size and runs Serve on that thread plus one thread per further
 * connection. Each Serve loop claims a segment from the plan shared under m_mutex, logs in a fresh
 * CFtpRangeSession whose validator must match the map, lets Pump write the range into the file,
 * and closes the session.
 */
#include "ftp/ftp_segments.h"

#include "base/rate_limit.h"
#include "engine/segmented_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/transfer_log.h"
#include "net/base_connection.h"
#include "net/messages.h"
#include "net/socket_registry.h"
#include "platform/system.h"

namespace {

constexpr int LOGIN_RETRIES = 3;        // logins refused in a row before the last connection gives up
constexpr std::size_t READ_SIZE = 256 * 1024;   // at most half a split's piece: a read never crosses a split
static_assert(READ_SIZE <= SEGMENT_MIN_PIECE);

// qwEnd is one past the last byte: qwNext 100 and qwEnd 200 give "bytes 100-199".
std::string RangeText(const CSegment& range)
{
    return "bytes " + std::to_string(range.qwNext) + "-" + std::to_string(range.qwEnd - 1);
}

// Drops the code and its separator (the first four characters) and any trailing CR, LF and spaces:
// "213 X\r\n" gives "X", and a reply of four characters or fewer gives "".
std::string ReplyText(const std::string& reply)
{
    std::string text = reply.size() > 4 ? reply.substr(4) : std::string();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

}  // namespace

// Size 5000 and time "T" give "5000 T"; size 5000 and "" give "5000". StartSegments and every
// further login must build the same text for Serve to take the file as unchanged.
std::string FtpValidator(std::uint64_t size, const std::string& modified)
{
    return modified.empty() ? std::to_string(size) : std::to_string(size) + " " + modified;
}

CSegmentMap FtpSegmentMap(const CTransferRecord& job, const std::string& validator, std::uint64_t localFileSize,
                          std::uint64_t written)
{
    return ContinuedSegmentMap(job, validator, localFileSize, written);
}

bool CFtpRangeSession::Open(const CFtpSegmentSource& source, std::string& error, bool& refusal)
{
    // Reset first so that only the 421 and 530 cases below set it; a failed connect or a lost
    // greeting is no refusal.
    refusal = false;
    SOCKET socket = INVALID_SOCKET;
    if (!m_control.Connect1(source.csHost, source.nPort, socket, FTP_CONNECT_TIMEOUT_MS, false)) {
        error = "Cannot open another connection to " + source.csHost + ": " + OneLine(m_control.m_csError);
        return false;
    }
    m_control.m_socket = socket;
    m_csControlIP = m_control.m_csIPAddress;
    std::string greeting;
    // A multi-line greeting is read to the closing line with its own code, so its rest is not
    // mistaken for a later reply.
    if (!ReadReplyUntil(m_control.m_socket, greeting, "\r\n") ||
        (IsMultiLineStart(greeting) && !ReadMultiLineRest(m_control.m_socket, greeting, greeting.substr(0, 3)))) {
        error = "Another connection got no greeting: " + OneLine(m_control.m_csError);
        return false;
    }
    if (greeting.rfind("220", 0) != 0) {
        // A 421 or 530 greeting counts as a refusal (too many connections), which Serve treats
        // differently from other failures.
        refusal = ReplyCode(greeting) == 421 || ReplyCode(greeting) == 530;
        error = "The server refused another connection: " + OneLine(greeting);
        return false;
    }
    // The greeting comes in clear text: TLS starts with AUTH, at the login.
    m_control.m_bTls = source.bTls;
    // Set before Login, so the login runs with the first connection's host name and the one
    // certificate it accepted.
    m_control.m_csHost = source.csTlsHost;
    m_control.m_csRequiredCertificate = source.csCertificate;
    const int login = Login(m_control.m_socket, source.csUser, source.csPassword);
    // A TLS login that did not reach PROT P would fetch the range unprotected, so it fails even
    // though Login returned 1.
    if (login == 1 && m_control.m_bTls && m_csProt != "P") {
        error = "Another connection could not protect its data (PBSZ 0, PROT P): " + OneLine(m_control.m_csError);
        return false;
    }
    // A failure before AUTH completed is a TLS failure, not a refusal: refusal stays false.
    if (login != 1 && m_control.m_bTls && !m_bAuthDone) {
        error = "Another connection could not set up TLS: " + OneLine(m_control.m_csError);
        return false;
    }
    if (login != 1) {
        // The code is looked for both as the reply code and anywhere in the error text, because
        // that text may begin with the command's name.
        refusal = login == FTP_LOGIN_REFUSED || ReplyCode(m_control.m_csError) == 421 || ReplyCode(m_control.m_csError) == 530 ||
                  m_control.m_csError.find("421") != std::string::npos || m_control.m_csError.find("530") != std::string::npos;
        error = "The server refused another login: " + OneLine(m_control.m_csError);
        return false;
    }
    // Binary mode, so the offsets given to REST are the file's own bytes.
    if (!SetTransferType("I") || ChangeDirectory(source.csFolder) != 1) {
        error = "Another connection could not reach the file's folder: " + OneLine(m_control.m_csError);
        return false;
    }
    return true;
}

bool CFtpRangeSession::Describe(const std::string& name, std::uint64_t& size, std::string& modified)
{
    if (!QuerySize(name, size))
        return false;
    std::string reply = "MDTM " + name + "\r\n";
    // modified stays "" unless MDTM gets a single-line "213 " answer.
    modified = SendCommand(m_control.m_socket, reply, "213") && reply.rfind("213 ", 0) == 0 ? ReplyText(reply) : std::string();
    // Only a lost or silent connection (empty reply) fails; a server without MDTM still describes
    // the file by its size.
    return !reply.empty();
}

bool CFtpRangeSession::StartRange(const std::string& name, std::uint64_t first, CCommandConnection& reader,
                                  std::string& error)
{
    SOCKET data = INVALID_SOCKET;
    std::string pasv;
    if (!RequestPassive(pasv)) {
        error = "PASV on another connection failed: " + OneLine(m_control.m_csError);
        return false;
    }
    // REST is sent after PASV, right before the RETR it applies to.
    std::string rest = "REST " + std::to_string(first) + "\r\n";
    if (!SendCommand(m_control.m_socket, rest, "350")) {
        error = "The server cannot start at byte " + std::to_string(first) + ": " + OneLine(m_control.m_csError);
        return false;
    }
    const std::string command = "RETR " + name + "\r\n";
    std::size_t length = command.size();
    // The data connection is opened after RETR is sent and before its reply is read, so a server
    // that waits for it before replying still answers.
    if (!m_control.SendAndWait(m_control.m_socket, command.data(), length) || !ConnectDataChannel(m_csPasvReply, data)) {
        error = "RETR on another connection failed: " + OneLine(m_control.m_csError);
        return false;
    }
    // Cleared so that closing this session leaves the socket to reader, which owns it from here.
    m_nDataSocket = INVALID_SOCKET;   // the range's reader closes it
    std::string line;
    // Only 150 or 125 opens the transfer; otherwise the socket is closed here, as no reader has it
    // yet.
    if (!ReadReply(m_control.m_socket, line, "RETR") || (line.rfind("150", 0) != 0 && line.rfind("125", 0) != 0)) {
        error = "RETR on another connection: " + OneLine(line.empty() ? m_control.m_csError : line);
        CloseSocket(data);
        return false;
    }
    if (!m_control.m_bTls) {
        reader.m_socket = data;
        reader.m_bConnected = true;
        return true;
    }
    // Like the first connection's data: its login's session resumed, its certificate only.
    reader.m_csHost = m_control.m_csHost;
    reader.m_pResumeSession = m_control.TlsSession();
    reader.m_csRequiredCertificate = m_control.m_csRequiredCertificate;
    reader.m_bTls12Only = m_control.m_bTls12Only;
    // The stop callback goes along too, so a stop of the download reaches this data connection as
    // it reaches the control connection.
    reader.m_stopRequested = m_control.m_stopRequested;
    if (!reader.StartTls(data)) {
        error = "TLS on another data connection failed: " + OneLine(reader.m_csError);
        return false;
    }
    return true;
}

void CFtpRangeSession::Close() { m_control.Disconnect(false); }

// connections 0 or below becomes 1; above MAX_CONNECTIONS_PER_DOWNLOAD it becomes that maximum.
CFtpSegmentedDownload::CFtpSegmentedDownload(CTransferRecord record, CFtpSegmentSource source, CSegmentMap map,
                                             int connections, std::unique_ptr<CFtpRangeSession> first)
    : CSegmentedFetch(std::move(record), std::move(map)), m_source(std::move(source)),
      m_nConnections(std::clamp(connections, 1, MAX_CONNECTIONS_PER_DOWNLOAD)), m_pFirst(std::move(first))
{
}

bool CFtpSegmentedDownload::Pump(CCommandConnection& data, std::uint64_t segment, std::string& error)
{
    std::vector<char> buffer(READ_SIZE);
    const int fd = SocketFd(data.m_socket);
    std::uint64_t streamAt = 0;   // where this connection's data stands in the file
    {
        std::lock_guard lock(m_mutex);
        // Read under m_mutex because other connections split segments and update the plan
        // concurrently.
        streamAt = m_plan.Find(segment)->qwNext;
    }
    for (;;) {
        // The range is asked afresh each pass from CaughtUp with the stream's position; its Left()
        // is what this connection still has to read, and 0 ends the range with success.
        const CSegment range = CaughtUp(segment, streamAt);
        const std::uint64_t next = range.qwNext;
        const std::uint64_t left = range.Left();
        if (left == 0)
            return true;
        if (m_bStop)
            return false;
        // Decrypted bytes waiting in a TLS channel count as readable.
        if (!data.WaitReadable(data.m_socket, FtpTimeOuts().dataMs)) {
            // When the wait fails, a zero-time poll tells a silent server (nothing readable:
            // time-out) from a closed or failed socket, which the Recv below then reports.
            pollfd failed{fd, POLLIN, 0};
            if (::poll(&failed, 1, 0) == 0) {
                error = "No data from the server for " + std::to_string((FtpTimeOuts().dataMs + 500) / 1000) + " s";
                return false;
            }
        }
        // At most left bytes are taken, so bytes sent past the range's end are never stored: with
        // 1000 left, a read asks for 1000, not 256 KiB.
        const long n = data.Recv(buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size())));
        if (n <= 0) {
            // A read that fails because of a stop leaves error empty.
            if (!m_bStop)
                error = n == 0 ? "The server closed a data connection before the end of its range"
                               : "Reading a data connection failed: " + OneLine(data.ReadError());
            return false;
        }
        streamAt += static_cast<std::uint64_t>(n);
        // next is the file offset where this pass's bytes belong.
        if (!StorePiece(segment, buffer.data(), static_cast<std::size_t>(n), next, error))
            return false;
    }
}

bool CFtpSegmentedDownload::WaitBeforeLogin(int attempt)
{
    // The first retry waits 1 s, the second 2 s, the third 3 s; 100 ms steps let a stop end the
    // wait early.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(attempt);
    while (!m_bStop && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return !m_bStop;
}

void CFtpSegmentedDownload::Serve(std::unique_ptr<CFtpRangeSession> session)
{
    // Refused logins in a row on this thread; reset once a session opens and matches.
    int refusedInARow = 0;
    for (;;) {
        std::uint64_t segment = 0;
        CSegment range;
        {
            std::lock_guard lock(m_mutex);
            // A thread without a session claims nothing more once m_bNoMoreLogins is set; a thread
            // that already holds one still serves.
            if (m_bStop || (!session && m_bNoMoreLogins))
                break;
            const auto claimed = m_plan.Claim();
            if (!claimed)
                break;
            segment = *claimed;
            range = *m_plan.Find(segment);
        }
        std::string error;
        // Hands the claimed segment back to the plan, released and rejoined, so a connection still
        // running can take its bytes over.
        auto giveBack = [&] {
            std::lock_guard lock(m_mutex);
            m_plan.Release(segment);
            m_plan.Rejoin(segment);
        };
        // Only a new session is checked against the validator; the first one, passed in by Run,
        // comes from StartSegments' own checks.
        if (!session) {
            session = std::make_unique<CFtpRangeSession>();
            session->m_control.m_stopRequested = [this] { return m_bStop.load(); };
            bool refusal = false;
            std::uint64_t size = 0;
            std::string modified;
            const bool opened = session->Open(m_source, error, refusal);
            const bool same = opened && session->Describe(m_source.csName, size, modified) &&
                              FtpValidator(size, modified) == m_plan.Map().csValidator;
            if (!same) {
                session->Close();
                session.reset();
                giveBack();
                if (!opened && !refusal && !m_bStop && m_source.bTls) {
                    // A TLS failure (another certificate) ends this connection only.
                    Fail(error);
                } else if (opened) {
                    // An opened session whose size or MDTM does not give the map's validator (or
                    // could not say) stops every connection, and m_bChanged records why.
                    m_bChanged = true;
                    Note("The file changed on the server while its ranges were fetched (now " +
                         FtpValidator(size, modified) + ")");
                    Stop();
                } else if (!m_bStop) {
                    // A server that refuses one more login (too many connections) is often
                    // still closing the previous range's: the others go on, and the last
                    // connection left tries again a few times before the download gives up.
                    bool alone = false;
                    {
                        std::lock_guard lock(m_mutex);
                        // alone: no other connection of this download is fetching a range now.
                        alone = m_nOpen == 0;
                        // Any failure other than a refusal, or a refusal once the last
                        // connection's retries are used up, stops further logins on every thread.
                        if (!refusal || (alone && refusedInARow >= LOGIN_RETRIES))
                            m_bNoMoreLogins = true;
                    }
                    // Alone and refused for the first time, the thread waits 1 s and logs in
                    // again; after the third refusal in a row it gives up on logins.
                    if (refusal && alone && refusedInARow < LOGIN_RETRIES && WaitBeforeLogin(++refusedInARow)) {
                        Note(error + ": another login follows");
                        continue;
                    }
                    Note(error + (refusal ? ": the download keeps the connections it has" : ""));
                }
                break;
            }
        }
        refusedInARow = 0;
        {
            std::lock_guard lock(m_mutex);
            // m_nOpen is what a refused thread reads to know whether it is alone.
            ++m_nOpen;
        }
        Note("Another connection fetches " + RangeText(range));
        CCommandConnection data;
        bool reachedEnd = false;
        if (session->StartRange(m_source.csName, range.qwNext, data, error)) {
            if (Watch(data.m_socket))
                reachedEnd = Pump(data, segment, error);
            Unwatch(data.m_socket);
        }
        data.Disconnect(false);
        // The server goes on sending past the range's end: its connection is closed rather
        // than waited for, and the next range gets a login of its own.
        session->Close();
        session.reset();
        {
            std::lock_guard lock(m_mutex);
            --m_nOpen;
            // Released only: unlike giveBack, the segment is not rejoined here.
            m_plan.Release(segment);
        }
        Report(true);
        // A range that ended early fails the download unless a stop caused it, and this thread
        // serves no more.
        if (!reachedEnd) {
            if (!m_bStop)
                Fail(error);
            break;
        }
    }
    // A session is left only when the loop broke before using it, such as the first session with
    // no segment to claim.
    if (session)
        session->Close();
}

void CFtpSegmentedDownload::Run(CFtpSegmentsOutcome& outcome)
{
    const platform::ThreadId worker = m_record.m_dwWorkerThreadId;
    const CSegmentMap start = m_plan.Map();
    const std::string path = m_record.csDownloadTo + m_record.csFileName;
    // Tells the worker this job has no single data socket of its own.
    platform::PostThreadMessage(worker, WM_DATA_SOCKET, static_cast<platform::WPARAM>(INVALID_SOCKET), 0);
    m_record.nTransfersState = TRANSFER_STATE_RUNNING;
    if (platform::IsWindow(m_mainWnd))
        NotifyUi(m_mainWnd, WM_NOTIFY_DATA_START, reinterpret_cast<platform::WPARAM>(&m_record), 0);
    // A nonzero result is an errno value, shown through strerror.
    const int allocated = MakeSegmentedFile(m_record, start, m_saveMutex, m_fd);
    if (allocated != 0) {
        // Closed here since Serve, which would otherwise close it, never runs.
        if (m_pFirst)
            m_pFirst->Close();
        outcome.csError = "Cannot make the file " + path + " at its size of " + std::to_string(start.qwFileSize) +
                          " bytes: " + std::strerror(allocated);
        outcome.qwBytes = start.Done();
        return;
    }
    Note("Fetching " + std::to_string(start.qwFileSize - start.Done()) + " bytes over up to " +
         std::to_string(m_nConnections) + " connections");
    Report(true);
    std::vector<std::thread> further;
    // Example: 4 connections give three further threads, each with a login of its own, while this
    // thread serves with the first session.
    for (int i = 1; i < m_nConnections; ++i)
        further.emplace_back([this] { Serve(nullptr); });
    Serve(std::move(m_pFirst));
    for (std::thread& thread : further)
        thread.join();
    Finish(outcome, "The server's connections ended before the file was complete");
    // The final byte count goes to the worker as its last progress report.
    platform::PostThreadMessage(worker, WM_TRANSFER_PROGRESS, static_cast<platform::WPARAM>(outcome.qwBytes), 0);
    WithdrawSegments(m_record.nKey);
}

bool CFtpProtocol::StartSegments(const std::string& folder, const std::string& name)
{
    CTransferRecord* job = Job();
    const int connections = ConnectionsPerDownload();
    // Only a journaled job with a key, no size limit and a file of at least SEGMENT_MIN_FILE_SIZE
    // qualifies.
    if (!job || !SegmentJournal() || job->nKey <= 0 || job->m_qwSizeLimit != 0 ||
        job->qwFileSize < SEGMENT_MIN_FILE_SIZE)
        return false;
    std::error_code missing;
    const auto local = std::filesystem::file_size(job->csDownloadTo + job->csFileName, missing);
    // A missing local file counts as size 0.
    const std::uint64_t localSize = missing ? 0 : local;
    // Ranges a run over several connections left go on that way whatever the setting is now:
    // the file has its full size, so one connection would start it again from byte 0.
    CSegmentMap stored;
    // Below two connections, the download goes on here only when the journal holds a map for the
    // job.
    if (connections < 2 && !SegmentJournal()->Load(job->nKey, stored))
        return false;
    std::string reply = "MDTM " + name + "\r\n";
    const std::string modified = SendCommand(m_control.m_socket, reply, "213") && reply.rfind("213 ", 0) == 0 ? ReplyText(reply)
                                                                                                    : std::string();
    // An empty reply means the control connection failed; a server without MDTM still goes on with
    // an empty time.
    if (reply.empty())
        return false;
    if (connections < 2 && !HasContinuableSegments(*job, FtpValidator(job->qwFileSize, modified), localSize))
        return false;
    // The control connection's IP address is preferred, so every further login reaches the same
    // server as the first; the port defaults to 21.
    CFtpSegmentSource source{m_csControlIP.empty() ? m_control.m_csHost : m_csControlIP,
                             m_control.m_csPort.empty() ? 21 : std::atoi(m_control.m_csPort.c_str()),
                             m_csUser, m_csPassword, folder, name, m_control.m_bTls, m_control.m_csHost, m_control.TlsPeerFingerprint()};
    if (source.bTls && source.csCertificate.empty())
        return false;   // nothing to hold further connections to
    // The server must take another login and start a file at a byte of its choosing.
    auto first = std::make_unique<CFtpRangeSession>();
    std::string error;
    bool refusal = false;
    if (!first->Open(source, error, refusal)) {
        first->Close();
        JobLog(error + ": the file comes over one connection");
        return false;
    }
    // REST 1 must be answered 350, or the server could not start a range anywhere but byte 0.
    std::string rest = "REST 1\r\n";
    if (!first->SendCommand(first->m_control.m_socket, rest, "350")) {
        first->Close();
        JobLog("The server cannot start a file at a given byte: the file comes over one connection");
        return false;
    }
    job = Job();
    const std::string validator = FtpValidator(job->qwFileSize, modified);
    CSegmentMap map = FtpSegmentMap(*job, validator, localSize, job->dwDownloaded);
    // From here the job describes the segmented download: a download, no single data socket or TLS
    // flag of its own, progress owned by this worker.
    job->bUpload = 0;
    job->bSsl = 0;
    job->m_nSocketKey = -1;
    job->m_dwWorkerThreadId = m_dwOwnThreadId;
    job->dwDownloaded = map.Done();
    auto outcome = std::make_shared<CFtpSegmentsOutcome>();
    auto segments = std::make_shared<CFtpSegmentedDownload>(*job, source, std::move(map), std::max(1, connections),
                                                            std::move(first));
    segments->SetMainWindow(m_pMainWnd);
    const platform::ThreadId worker = m_dwOwnThreadId;
    // The lambda holds segments and outcome by shared_ptr, so both live until Run returns;
    // WM_DOWNLOAD_END then tells the worker the download is over.
    platform::StartedThread data = platform::StartThread([segments, outcome, worker]() {
        segments->Run(*outcome);
        platform::PostThreadMessage(worker, WM_DOWNLOAD_END);
        return 0;
    });
    if (data.id == 0)
        return false;
    // Kept here, so the worker can read the outcome once WM_DOWNLOAD_END arrives.
    m_pSegments = segments;
    m_pSegmentsOutcome = outcome;
    m_hDataThread = data.handle;
    m_dwDataThreadId = data.id;
    JobLog("download created over several connections");
    return true;
}
