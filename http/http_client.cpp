/*
 * Runs an HTTP or HTTPS download for the worker's first job. RunHttpJob works out the source URL
 * and the resume offset, from the file on disk or a stored segment map. Request connects, sends a
 * GET and follows redirects, and AcceptResponse checks the 206 or 200 against that offset and the
 * size limit. StartBodyThread then moves the connection to a data thread that pumps the body
 * itself or through CSegmentedDownload. After WM_DOWNLOAD_END, OnDownloadEnd may start again from
 * byte 0 when the file changed, and OnTransferComplete compares the bytes received with the
 * announced size.
 */
#include "http/http_client.h"

#include <sys/stat.h>

#include "base/host_address.h"
#include "base/transfer_log.h"
#include "net/messages.h"

namespace {

// Strips trailing CR and LF from error texts before they are joined into one-line messages.
std::string WithoutLineEnd(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

bool StartsWithNoCase(const std::string& text, const char* prefix)
{
    for (std::size_t i = 0; prefix[i]; ++i)
        if (i >= text.size() || std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    return true;
}

// Escapes what may not stand in a request target; "/" stays.
std::string EncodePath(const std::string& text)
{
    // Each byte outside the unreserved set and "/" becomes %XX in upper-case hex; a space gives
    // %20, and each byte of a multi-byte character is escaped on its own.
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// 0 when the file is missing or cannot be stat'ed, which the resume logic treats as nothing
// stored.
std::uint64_t LocalFileSize(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

}  // namespace

// A full http(s) address is used as it stands; otherwise a URL is built from the record's address,
// folder, file name and query.
bool HttpSourceOf(const CTransferRecord& record, CHttpUrl& url, std::string& error)
{
    if (StartsWithNoCase(record.csFullFromAddress, "http://") || StartsWithNoCase(record.csFullFromAddress, "https://"))
        return ParseHttpUrl(record.csFullFromAddress, url, error);
    if (record.csAddress.empty()) {
        error = "The transfer names no HTTP address";
        return false;
    }
    // TLS comes from the record's flag or from an address that starts with https:.
    const bool tls = record.bSsl != 0 || StartsWithNoCase(record.csAddress, "https:");
    std::string path = "/";
    if (!record.csFolder.empty())
        path += record.csFolder + "/";
    path += record.csFileName;
    // The folder "pub" and the file "a b.txt" give the path /pub/a%20b.txt after the authority
    // that AuthorityOf takes from csAddress; the query is appended unescaped.
    std::string text = std::string(tls ? "https://" : "http://") + AuthorityOf(record.csAddress) + EncodePath(path);
    if (!record.m_csQueryString.empty())
        text += "?" + record.m_csQueryString;
    return ParseHttpUrl(text, url, error);
}

CTransferRecord HttpDownloadRecord(const CHttpUrl& url, const std::string& fileName, const std::string& folder)
{
    CTransferRecord record;
    record.csProtocol = "HTTP";
    record.csDestinProtocol = "FILE";
    record.FtpAttributes = "-";
    record.csFullFromAddress = url.Text();
    record.csAddress = url.Origin();
    record.csHostAddress = url.csHost;
    record.csHostPort = std::to_string(url.nPort);
    // Without a given name, the file name comes from the URL's target.
    record.csFileName = fileName.empty() ? FileNameFromTarget(url.csTarget) : fileName;
    record.csDownloadTo = folder;
    record.csRealDownloadTo = folder;
    record.bSsl = url.bTls ? 1 : 0;
    return record;
}

CHttpClient::CHttpClient()
{
    // A pause or a stop for this worker ends a wait for the server at once; without it the
    // request would hold the thread until its time-outs passed.
    m_control.m_stopRequested = [] {
        return platform::PeekMessage(WM_PAUSE_TRANSFER) || platform::PeekMessage(WM_STOP_WORKER) ||
               platform::PeekMessage(platform::WM_QUIT);
    };
}

CHttpClient::~CHttpClient() = default;

// An update job is recognised by its remote pane handle being the main window; with no job or no
// main window it is not one.
bool CHttpClient::IsUpdateJob() const
{
    const CTransferRecord* job = Job();
    return job && m_pMainWnd != 0 && job->m_hwndRemotePane == m_pMainWnd;
}

int CHttpClient::ExitInstance()
{
    // The freed worker slot serves the next queued transfer.
    if (m_bRanUnattended && platform::IsWindow(m_pMainWnd))
        platform::PostMessage(m_pMainWnd, WM_START_NEXT_QUEUED);
    // The segment connections are stopped as well as the control connection.
    if (m_pSegments)
        m_pSegments->Stop();
    m_control.Disconnect(false);
    return CCommandProtocol::ExitInstance();
}

int CHttpClient::Connect(const std::string& address)
{
    const CHostPort where = SplitHostPort(address);
    // Without a port, the default follows m_control.m_bTls, so "host" over TLS is reached on 443.
    const std::string port = where.csPort.empty() ? (m_control.m_bTls ? "443" : "80") : where.csPort;
    return ConnectHttp(JoinHostPort(where.csHost, port) + ":" + std::to_string(m_hOwnerWnd)) ? 1 : 0;
}

bool CHttpClient::ConnectHttp(const std::string& label)
{
    const CHostPort where = SplitHostPort(label);
    LogLine("Connecting to " + label + "\r\n", "Korvalo");
    // Any earlier connection is dropped first; m_socket and m_csLabel change only when Connect1
    // succeeds.
    m_control.Disconnect(true);
    SOCKET socket = INVALID_SOCKET;
    if (!m_control.Connect1(where.csHost, std::atoi(where.csPort.c_str()), socket, HTTP_CONNECT_TIMEOUT_MS, m_control.m_bTls)) {
        LogLine(m_control.m_csError, "Korvalo");
        return false;
    }
    m_control.m_socket = socket;
    m_csLabel = label;
    return true;
}

bool CHttpClient::ConnectTo(const CHttpUrl& url, std::string& error)
{
    m_control.m_bTls = url.bTls;
    if (!ConnectHttp(JoinHostPort(url.csHost, std::to_string(url.nPort)) + ":" + std::to_string(m_hOwnerWnd))) {
        error = "Cannot connect to " + url.Origin() + ": " + WithoutLineEnd(m_control.m_csError);
        return false;
    }
    // A TLS connect that leaves m_dwLastError set is refused only for an update job; other jobs go
    // on with it.
    if (url.bTls && IsUpdateJob() && m_control.m_dwLastError != 0) {
        m_control.Disconnect(true);
        error = "The certificate of " + url.csHost + " did not pass its checks: updates are fetched only from a verified server";
        return false;
    }
    return true;
}

int CHttpClient::OnConnectSession(platform::HWND owner)
{
    m_hOwnerWnd = owner;
    if (m_bAutoMode)
        m_bRanUnattended = true;
    // Without a job the worker is told to stop. A job that fails to start goes straight to
    // OnDownloadEnd, as no data thread exists to post it.
    if (!Job()) {
        platform::PostThreadMessage(m_dwOwnThreadId, WM_STOP_WORKER);
        return 0;
    }
    if (!RunHttpJob())
        return OnDownloadEnd();
    return 1;
}

bool CHttpClient::Request(CHttpUrl url, std::uint64_t offset, const std::string& validator, std::string& error)
{
    // Each round opens a new connection, since every request closes its connection. With a maximum
    // of 5, five redirects are followed and a sixth fails.
    for (int redirects = 0;; ++redirects) {
        if (!ConnectTo(url, error))
            return false;
        if (!SendHttpRequest(m_control, BuildGetRequest(url, offset, validator), Job())) {
            error = "Sending the request to " + url.Origin() + " failed: " + WithoutLineEnd(m_control.m_csError);
            return false;
        }
        if (ReadHttpAnswer(m_control, m_answer, m_bRequireLength, Job())) {
            // The final URL is kept for the segmented download, which fetches its other ranges
            // from it.
            m_url = url;
            return true;
        }
        const CHttpResponse& response = m_answer.response;
        if (!response.IsRedirect()) {
            // The connection's error text stays unless the status gives a clearer one: busy for a
            // 503, or refused for any status other than 200 or 206.
            error = WithoutLineEnd(m_control.m_csError);
            if (m_answer.nResult == HTTP_BUSY && response.nStatus == 503)
                error = "The server " + url.Origin() + " is busy (" + response.csStatusLine + "); try again later";
            else if (response.nStatus != 0 && response.nStatus != 200 && response.nStatus != 206)
                error = "The server refused " + url.Text() + ": " + response.csStatusLine;
            return false;
        }
        if (response.csLocation.empty()) {
            error = "The server redirected without saying where to: " + response.csStatusLine;
            return false;
        }
        if (redirects >= HTTP_MAX_REDIRECTS) {
            error = "More than " + std::to_string(HTTP_MAX_REDIRECTS) + " redirects; the last one leads to " +
                    response.csLocation;
            return false;
        }
        CHttpUrl next;
        // A relative Location is resolved against the URL that was just asked for.
        if (!ResolveLocation(url, response.csLocation, next, error))
            return false;
        // A step from https down to http is refused; a step from http up to https is followed.
        if (url.bTls && !next.bTls) {
            error = "Refused: the secure address " + url.Text() + " redirects to the insecure " + next.Text();
            return false;
        }
        JobLog("Redirected to " + next.Text());
        m_control.Disconnect(true);
        url = next;
    }
}

bool CHttpClient::AcceptResponse(std::uint64_t offset, std::string& error)
{
    CTransferRecord& job = m_aJob[0];
    const CHttpResponse& response = m_answer.response;
    if (response.nStatus == 206) {
        // A 206 must start exactly at the requested byte, and a 206 to a request without an offset
        // is refused too.
        if (offset == 0 || !response.qwRangeFirst || *response.qwRangeFirst != offset) {
            error = "The server sent a part of the file that does not continue it at byte " + std::to_string(offset);
            return false;
        }
        // Content-Range ends are inclusive: bytes 1000-1999 is 1000 bytes.
        const std::uint64_t part = *response.qwRangeLast - *response.qwRangeFirst + 1;
        if (response.qwContentLength && *response.qwContentLength != part) {
            error = "The server's Content-Length does not match its Content-Range";
            return false;
        }
        // A 206 without Content-Length or chunking is framed by the range's length.
        if (!response.qwContentLength && !response.bChunked)
            m_answer.response.qwContentLength = part;
        // "bytes N-M/*": the part's end says nothing of the file's; the size known so
        // far stays, so a part that stops short of it is not taken for the whole file.
        if (response.qwRangeTotal)
            job.qwFileSize = *response.qwRangeTotal;
    } else {
        // A 200 carries the whole file, so any resume offset is dropped.
        if (offset > 0)
            JobLog("The server sent the whole file: the download starts again from byte 0");
        offset = 0;
        // A chunked body has no known size (0) until it ends.
        job.qwFileSize = response.bChunked ? 0 : response.qwContentLength.value_or(0);
    }
    // The size checked against the limit is the Content-Range total if given, else offset plus
    // body length: offset 1000 with a 4000-byte part gives 5000.
    const std::uint64_t announced =
        response.qwRangeTotal ? *response.qwRangeTotal : offset + m_answer.response.qwContentLength.value_or(0);
    if (job.m_qwSizeLimit != 0 && announced > job.m_qwSizeLimit) {
        error = "The file is larger than the " + std::to_string(job.m_qwSizeLimit) + " bytes it may have (" +
                std::to_string(announced) + " bytes)";
        return false;
    }
    // The job resumes from offset and keeps the response's validator for a later If-Range.
    job.dwDownloaded = offset;
    job.csModified = response.Validator();
    return true;
}

int CHttpClient::RunHttpJob()
{
    CTransferRecord* job = Job();
    if (!job)
        return 0;
    // Only update jobs refuse a response without a length.
    m_bRequireLength = IsUpdateJob();
    CHttpUrl url;
    std::string error;
    if (!HttpSourceOf(*job, url, error))
        return FailJob(error);

    std::uint64_t offset = job->dwDownloaded;
    // A finished file still whole on disk is asked for past its end with its validator:
    // the server answers 416 while it has not changed, and the whole new file otherwise.
    const bool wholeOnDisk = job->qwFileSize > 0 && offset == job->qwFileSize && !job->csModified.empty() &&
                             LocalFileSize(job->csDownloadTo + job->csFileName) == job->qwFileSize;
    if (job->qwFileSize > 0 && offset >= job->qwFileSize && !wholeOnDisk)
        offset = 0;   // a finished file is fetched again from the start
    // Never resumes past what the file on disk holds: a record saying 8000 with 5000 bytes on disk
    // asks from 5000.
    offset = std::min(offset, LocalFileSize(job->csDownloadTo + job->csFileName));
    // A download stopped while it ran over several connections goes on from each range's
    // own offset; a single connection goes on from the first byte missing.
    m_storedSegments = StoredSegmentMap(*job, LocalFileSize(job->csDownloadTo + job->csFileName));
    // A stored segment map overrides the offset, the size and the validator worked out above.
    if (m_storedSegments) {
        offset = FirstMissingByte(*m_storedSegments);
        job->qwFileSize = m_storedSegments->qwFileSize;
        job->csModified = m_storedSegments->csValidator;
    }
    // Without an offset no validator is sent, so a request from byte 0 carries no If-Range.
    const std::string validator = offset > 0 ? job->csModified : std::string();

    if (!Request(url, offset, validator, error)) {
        // A 416 for a whole file on disk means it is unchanged, and it is kept rather than failed.
        if (wholeOnDisk && m_answer.response.nStatus == 416)
            return KeepWholeFile();
        return FailJob(error);
    }
    if (!AcceptResponse(offset, error))
        return FailJob(error);
    job = Job();
    // A file job whose start event the frame answers with 0 is dropped without a data phase.
    if (job->FtpAttributes.rfind("-", 0) == 0 && SendToFrame(WM_TRANSFER_EVENT, *job, TRANSFER_EVENT_JOB_START) == 0) {
        m_control.Disconnect(true);
        m_aJob.RemoveAll();
        return 0;
    }
    // The record carries the socket and this worker's thread, so the data thread can post its
    // messages here.
    job->m_nSocketKey = m_control.m_socket;
    job->bUpload = 0;
    job->m_dwWorkerThreadId = m_dwOwnThreadId;
    job->csHostAddress = m_control.m_csHost;
    if (!StartBodyThread())
        return FailJob("The download thread could not be started");
    return 1;
}

bool CHttpClient::StartBodyThread()
{
    auto connection = std::make_shared<CCommandConnection>();
    // The open connection is moved into an object shared with the data thread.
    m_control.MoveConnectionTo(*connection);
    connection->m_pMainWnd = m_pMainWnd;
    auto outcome = std::make_shared<CHttpBodyOutcome>();
    m_pOutcome = outcome;
    // The thread gets its own copy of the job, so its progress counts do not touch m_aJob.
    const CTransferRecord job = m_aJob[0];
    const EHttpBodyKind kind = m_answer.response.BodyKind();
    const std::uint64_t length = m_answer.response.qwContentLength.value_or(0);
    m_pSegments.reset();
    // Update jobs always use one connection; other jobs may be split by SegmentMapFor into ranges
    // fetched over ConnectionsPerDownload connections.
    if (auto map = IsUpdateJob() ? std::nullopt
                                 : SegmentMapFor(job, m_answer.response, job.dwDownloaded, m_storedSegments,
                                                 ConnectionsPerDownload()))
        m_pSegments = std::make_shared<CSegmentedDownload>(job, m_url, connection->m_dwLastError, std::move(*map),
                                                           ConnectionsPerDownload());
    auto segments = m_pSegments;
    platform::StartedThread data = platform::StartThread([job, connection, outcome, kind, length, segments]() {
        if (segments)
            segments->Run(*connection, job.dwDownloaded, length, *outcome);
        else
            PumpHttpBody(job, *connection, kind, length, *outcome);
        // The worker is told that the data phase ended, whether or not the body came whole.
        platform::PostThreadMessage(job.m_dwWorkerThreadId, WM_DOWNLOAD_END);
        return 0;
    });
    // An id of 0 means no thread started, so the connection that was moved is closed here.
    if (data.id == 0) {
        connection->Disconnect(false);
        return false;
    }
    m_hDataThread = data.handle;
    m_dwDataThreadId = data.id;
    JobLog("download created");
    return true;
}

// Used on a 416 for a whole file on disk: nothing is fetched, but the job still goes through the
// start event.
int CHttpClient::KeepWholeFile()
{
    m_control.Disconnect(true);
    CTransferRecord* job = Job();
    if (!job)
        return 0;
    AddTransferLog(*job, "The file has not changed on the server: nothing to fetch");
    SendToFrame(WM_TRANSFER_EVENT, *job, TRANSFER_EVENT_JOB_START);
    job = Job();
    if (job)
        job->dwDownloaded = job->qwFileSize;   // the end of the job reports it complete
    return 0;
}

int CHttpClient::FailJob(const std::string& error)
{
    m_control.Disconnect(true);
    const std::string text = WithoutLineEnd(error);
    LogLine(text + "\r\n", "Korvalo");
    CTransferRecord* job = Job();
    if (!job)
        return 0;
    // A failure caused by a pause or stop is kept as a pause; m_bStoppedBeforeData then makes
    // OnTransferComplete drop the job without a report.
    if (m_control.m_stopRequested && m_control.m_stopRequested()) {
        // Stopped by the user: the pause that waits in the queue tells the rest.
        AddTransferLog(*job, "Stopped before the data: " + text);
        job->nTransfersState = TRANSFER_STATE_PAUSED;
        m_bStoppedBeforeData = true;
        return 0;
    }
    AddTransferLog(*job, "ERROR: " + text);
    job->nTransfersState = TRANSFER_STATE_FAILED;
    job->m_csStatusText = text;
    SendToFrame(WM_NOTIFY_FAILED, *job, 0);
    return 0;
}

int CHttpClient::OnDownloadEnd()
{
    // The data thread is joined first, so its outcome can be read while the thread no longer
    // writes it.
    if (m_hDataThread)
        m_hDataThread.Wait(platform::INFINITE);
    CTransferRecord* job = Job();
    // A restart happens only while the job is still running, and at most HTTP_MAX_RESTARTS times.
    if (job && m_pOutcome && m_pOutcome->bFileChanged && job->nTransfersState == TRANSFER_STATE_RUNNING &&
        m_nRestarts < HTTP_MAX_RESTARTS) {
        // Ranges of two versions of the file never meet in it: the download starts again.
        ++m_nRestarts;
        AddTransferLog(*job, "The file changed on the server: the download starts again from byte 0");
        // The old thread and segment state are cleared so that RunHttpJob starts from scratch.
        m_hDataThread = platform::ThreadHandle();
        m_dwDataThreadId = 0;
        m_pOutcome.reset();
        m_pSegments.reset();
        job->dwDownloaded = 0;
        job->csModified.clear();
        if (RunHttpJob())
            return 1;
    }
    return CCommandProtocol::OnDownloadEnd();
}

int CHttpClient::OnPauseTransfer(platform::Message& msg)
{
    if (m_pSegments)
        m_pSegments->Stop();
    return CCommandProtocol::OnPauseTransfer(msg);
}

int CHttpClient::OnTransferComplete()
{
    CTransferRecord* job = Job();
    if (!job)
        return 1;
    const bool complete = m_pOutcome && m_pOutcome->bComplete;
    // Failed, stopped or deleted jobs are removed without any further report.
    if (job->nTransfersState == TRANSFER_STATE_FAILED || m_bStoppedBeforeData || job->bDeleted) {
        m_aJob.RemoveAll();
        return 1;
    }
    if (!complete)
        return CCommandProtocol::OnTransferComplete();
    job->dwDownloaded = m_pOutcome->qwBytes;
    // A known size must match exactly: a size of 5000 with 4800 bytes stored fails as byte 4800 of
    // 5000.
    if (job->qwFileSize != 0 && job->qwFileSize != job->dwDownloaded) {
        job->nTransfersState = TRANSFER_STATE_FAILED;
        job->m_csStatusText = "The body ended at byte " + std::to_string(job->dwDownloaded) + " of " +
                              std::to_string(job->qwFileSize);
        AddTransferLog(*job, "ERROR: " + job->m_csStatusText);
        SendToFrame(WM_NOTIFY_FAILED, *job, 0);
    } else {
        // A chunked body or one up to the close: its size is known now.
        job->qwFileSize = job->dwDownloaded;
        job->nTransfersState = TRANSFER_STATE_COMPLETE;
        SendToFrame(WM_NOTIFY_COMPLETE, *job, 0);
        JobLog("send 'transfers complete'");
    }
    m_aJob.RemoveAll();
    return 1;
}

int CHttpClient::OnTransferError()
{
    // The data thread wrote its reason before it posted the error.
    if (CTransferRecord* job = Job(); job && m_pOutcome && !m_pOutcome->csError.empty())
        job->m_csStatusText = m_pOutcome->csError;
    return CCommandProtocol::OnTransferError();
}

int CHttpClient::OnContinueJob()
{
    // This worker takes no further job: continuing means stopping it.
    platform::PostThreadMessage(m_dwOwnThreadId, WM_STOP_WORKER);
    return 1;
}
