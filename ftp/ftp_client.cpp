/*
 * Runs the FTP worker and pane client. It connects, or takes over a logged-in control connection,
 * logs in, and ends each job by reading the server's closing reply or, for a segmented download,
 * by settling the ranges' outcome. The message handlers for refresh, folder up, make folder,
 * delete and pause share m_control with the data thread. Most of them wait for the data thread and
 * clear m_nDataSocket before using the control connection. While m_bInFtpJob is set, the end
 * handlers skip their end-of-transfer steps and defer to the base class.
 */
#include "ftp/ftp_client.h"
#include "ftp/ftp_segments.h"

#include <mutex>
#include <utility>

#include "base/host_address.h"
#include "base/printable_text.h"
#include "base/protocol_table.h"
#include "base/transfer_log.h"
#include "ftp/control_handover.h"
#include "engine/server_criteria.h"
#include "engine/connection_refusal.h"
#include "engine/file_list_format.h"
#include "net/messages.h"
#include "engine/pane_messages.h"
#include "platform/named_mutex.h"

namespace {

// An empty port means the FTP protocol's default.
int PortOrDefault(const std::string& port) { return port.empty() ? FindProtocol("FTP")->nDefaultPort : DecimalValue(port); }

std::unique_ptr<CTransferRecordArray> TakeArray(platform::Message& msg)
{
    // The payload is released only when it has the array type; otherwise the message keeps it.
    if (!msg.PayloadAs<CTransferRecordArray>())
        return nullptr;
    return std::unique_ptr<CTransferRecordArray>(static_cast<CTransferRecordArray*>(msg.payload.release()));
}

}  // namespace

CFtpClient::CFtpClient() = default;

CFtpClient::~CFtpClient()
{
    // The freed worker slot serves the next queued transfer.
    if (m_bRanUnattended && platform::IsWindow(m_pMainWnd))
        platform::PostMessage(m_pMainWnd, WM_START_NEXT_QUEUED);
}

int CFtpClient::ParseAddress(const std::string& url, std::string& host, std::string& port)
{
    // A URL without a port gets the FTP default; the result is always 1.
    CCommandProtocol::ParseAddress(url, host, port);
    if (port.empty())
        port = std::to_string(FindProtocol("FTP")->nDefaultPort);
    return 1;
}

int CFtpClient::Connect(const std::string& address)
{
    const CHostPort where = SplitHostPort(address);
    const int port = PortOrDefault(where.csPort);
    // Marked here so the destructor asks for the next queued transfer.
    if (m_bAutoMode)
        m_bRanUnattended = true;
    const std::string label = JoinHostPort(where.csHost, std::to_string(port)) + ":" + std::to_string(m_hOwnerWnd);
    LogLine("Connecting to " + label + "\r\n", "Korvalo");
    return ConnectFtp(label) ? 1 : 0;
}

bool CFtpClient::ConnectFtp(const std::string& label)
{
    const CHostPort where = SplitHostPort(label);
    const std::string& host = where.csHost;
    const int port = PortOrDefault(where.csPort);
    m_control.m_socket = INVALID_SOCKET;
    m_bAuthDone = false;
    // Only auto-mode workers take a handed-over connection, and only for the same host, port,
    // login and TLS setting. The greeting and login are then skipped.
    if (m_bAutoMode && TakeHandedControl({host, port, m_csUser, m_csPassword, m_control.m_bTls}, *this))
        return GoOnWithHandedControl(host, port, label);
    bool connected = false;
    {
        platform::NamedMutex connectMutex("ConnectMutex");
        std::lock_guard lock(connectMutex);
        // The greeting comes in clear text: TLS starts with AUTH, at the login.
        m_bTlsWanted = m_control.m_bTls;
        SOCKET socket = INVALID_SOCKET;
        connected = m_control.Connect1(host, port, socket, FTP_CONNECT_TIMEOUT_MS, false);
        m_control.m_socket = socket;
    }
    if (!connected) {
        LogLine(PrintableLines(m_control.m_csError), "Korvalo");
        return false;
    }
    m_csLabel = label;
    m_control.m_bConnected = true;
    return StartFtpSession();
}

bool CFtpClient::GoOnWithHandedControl(const std::string& host, int port, const std::string& label)
{
    m_control.m_csHost = host;
    m_control.m_csPort = std::to_string(port);
    m_csLabel = label;
    m_bTlsWanted = m_control.m_bTls;
    m_control.m_bInteractive = false;
    m_control.m_bConnected = true;
    LogLine("Connected to " + m_control.m_csHost + " -> IP=" + m_control.m_csIPAddress + " PORT=" + m_control.m_csPort +
            " (already logged in as " + m_csUser + ")\r\n");
    // The handed-over connection is logged in already, so no greeting is read.
    m_bReady = true;
    return true;
}

bool CFtpClient::AskForLogin(std::string& user, std::string& password)
{
    // In auto mode or with no owner window nobody can be asked. The refusal goes to the job's log
    // as well.
    if (m_bAutoMode || !platform::IsWindow(m_hOwnerWnd)) {
        m_control.m_csError = "The login to " + m_control.m_csHost + " was refused and there is no one to ask for other credentials\r\n";
        Log(m_control.m_csError);
        if (CTransferRecord* job = Job())
            AddTransferLog(*job, m_control.m_csError);
        return false;
    }
    platform::Message ask;
    ask.message = WM_PANE_AUTHORIZE;
    ask.payload = std::make_unique<CFtpLoginPayload>(m_control.m_csHost, user, password);
    // A zero result from the owner ends the login attempts.
    if (platform::SendMessage(m_hOwnerWnd, ask) == 0)
        return false;
    const auto* answer = ask.ReplyAs<CFtpLoginPayload>();
    // The reply payload is used first; otherwise the sent payload, which the owner may have filled
    // in place.
    const auto* given = answer ? answer : ask.PayloadAs<CFtpLoginPayload>();
    if (!given)
        return false;
    user = given->m_csUser;
    password = given->m_csPassword;
    return true;
}

bool CFtpClient::StartFtpSession()
{
    m_csControlIP = m_control.m_csIPAddress;
    // A pane's own connection may ask the user about a certificate that fails its checks.
    m_control.m_bInteractive = !m_bAutoMode && platform::IsWindow(m_hOwnerWnd);
    LogLine("Connected to " + m_control.m_csHost + " -> IP=" + m_control.m_csIPAddress + " PORT=" + m_control.m_csPort + "\r\n");

    std::string user = m_csUser;
    std::string password = m_csPassword;
    bool askFirst = false;
    // A pane asks its owner for the login. An empty pair means anonymous, and askFirst lets the
    // user change it before any attempt.
    if (!m_bAutoMode && platform::IsWindow(m_hOwnerWnd)) {
        platform::Message ask;
        ask.message = WM_PANE_GET_LOGIN;
        ask.payload = std::make_unique<CFtpLoginPayload>(m_control.m_csHost, "", "");
        platform::SendMessage(m_hOwnerWnd, ask);
        const auto* answer = ask.ReplyAs<CFtpLoginPayload>();
        user = answer ? answer->m_csUser : "";
        password = answer ? answer->m_csPassword : "";
        if (user.empty() && password.empty()) {
            user = "anonymous";
            password = FTP_ANONYMOUS_PASSWORD;
            askFirst = true;
        }
    }

    std::string greeting;
    // The 220 greeting, possibly spread over several lines, must come before any command.
    if (!ReadReplyUntil(m_control.m_socket, greeting, "\r\n"))
        return false;
    if (IsMultiLineStart(greeting) && !ReadMultiLineRest(m_control.m_socket, greeting, "220"))
        return false;
    // Any other reply is kept as the connection error and ends the session.
    if (greeting.rfind("220", 0) != 0) {
        Log(greeting);
        m_control.m_csError = greeting;
        return false;
    }
    Log(greeting);

    m_bReady = false;
    // The TLS setting saved at connect is set again before the login loop.
    m_control.m_bTls = m_bTlsWanted;
    for (;;) {
        int result = 0;
        // After askFirst, the first pass skips Login and goes straight to asking.
        if (!askFirst)
            result = Login(m_control.m_socket, user, password);
        askFirst = false;
        // A pending stop is checked after each attempt and ends the loop without another prompt.
        if (platform::PeekMessage(WM_STOP_WORKER)) {
            m_bReady = true;
            return false;
        }
        if (result == 1) {
            m_csUser = user;
            m_csPassword = password;
            if (!m_bAutoMode && platform::IsWindow(m_hOwnerWnd))
                platform::SendMessage(m_hOwnerWnd, WM_PANE_LOGGED_IN, reinterpret_cast<platform::WPARAM>(&m_csUser),
                                      reinterpret_cast<platform::LPARAM>(&m_csPassword));
            m_bReady = true;
            // Auto-mode workers stop here; a pane goes on to show a folder.
            if (m_bAutoMode)
                return true;
            std::string path;
            if (platform::IsWindow(m_hOwnerWnd)) {
                platform::Message ask;
                ask.message = WM_PANE_GET_PATH;
                platform::SendMessage(m_hOwnerWnd, ask);
                if (auto* text = ask.ReplyAs<platform::TextPayload>())
                    path = text->m_csText;
            }
            // With no path from the pane the session starts at /, and then the current folder is
            // queried.
            m_csCurrentDir = path.empty() ? "/" : path;
            if (m_csCurrentDir == "/")
                QueryCurrentFolder();
            if (!ShowFolder(m_csCurrentDir)) {
                LogLine("Connection stopped !\r\n");
                EndClientThread();
            }
            m_csBrowseDir = m_csCurrentDir;
            return true;
        }
        // A server that refused TLS never gets the credentials in clear text.
        if (m_bTlsWanted && !m_bAuthDone) {
            m_bReady = true;
            // The refusal itself, or what ended the TLS handshake (a certificate refused).
            if (m_control.m_csError.empty())
                m_control.m_csError = FTP_TLS_REFUSED;
            if (CTransferRecord* job = Job())
                AddTransferLog(*job, m_control.m_csError);
            return false;
        }
        // Full with other connections: other credentials would not help.
        if (result == FTP_LOGIN_REFUSED && m_bAutoMode && IsConnectionLimitRefusal(m_control.m_csError)) {
            m_bReady = true;
            return false;
        }
        // Otherwise the user is asked again, and the loop retries with the new login.
        if (!AskForLogin(user, password)) {
            m_bReady = true;
            return false;
        }
    }
}

void CFtpClient::EndClientThread() { EndThread(); }

void CFtpClient::FailJob(const std::string& why)
{
    CTransferRecord* job = Job();
    if (!job)
        return;
    JobLog(PrintableText(why));
    Log(why + "\r\n");
    // The job is marked failed before the frame is told.
    job->nTransfersState = TRANSFER_STATE_FAILED;
    SendToFrame(WM_NOTIFY_FAILED, *job, 0);
}

int CFtpClient::RunJob()
{
    // The browse folder follows the current one, and m_bInFtpJob keeps the end handlers from
    // acting while the job runs.
    m_csBrowseDir = m_csCurrentDir;
    m_csBrowseFolder = m_csBrowseDir;
    m_bInFtpJob = true;
    const int result = RunFtpJob();
    m_bInFtpJob = false;
    return result;
}

int CFtpClient::OnTransferError()
{
    // Only a single-job array is marked failed here.
    if (m_aJob.GetSize() == 1)
        m_aJob[0].nTransfersState = TRANSFER_STATE_FAILED;
    return CCommandProtocol::OnTransferError();
}

int CFtpClient::OnDownloadEnd()
{
    // A job that ends inside RunFtpJob (a skipped link, a listed folder) had no data phase
    // and leaves the control connection where the job put it.
    if (m_bInFtpJob)
        return CCommandProtocol::OnDownloadEnd();
    if (m_pSegments)
        return EndSegments();
    // A folder job or a failed start has no data phase on the server: no closing reply.
    const bool dataPhaseHere = std::exchange(m_bDataPhaseHere, false);
    const bool dataPhase = m_hDataThread || dataPhaseHere;
    if (m_hDataThread)
        m_hDataThread.Wait(platform::INFINITE);
    if (!Job() || m_control.m_socket == INVALID_SOCKET || !dataPhase)
        return CCommandProtocol::OnDownloadEnd();
    // The server's closing reply, not the bytes counted, says whether the transfer is whole.
    HandleWaitingProgress();
    CTransferRecord* job = Job();
    const std::string verb = job->bUpload ? "STOR" : "RETR";
    // Only a job that is running and not deleted is judged; otherwise the reply is just read.
    const bool judged = job->nTransfersState == TRANSFER_STATE_RUNNING && !job->bDeleted;
    std::string reply;
    if (ReadReply(m_control.m_socket, reply, verb)) {
        Log(reply);
        if ((job = Job()) != nullptr && judged) {
            const int code = ReplyCode(reply);
            // Both 226 and 250 confirm the transfer. A download then takes its received bytes as
            // the file size.
            if (code == 226 || code == 250) {
                if (!job->bUpload)
                    job->qwFileSize = job->dwDownloaded;
            } else {
                FailJob("The server did not confirm the transfer: " + verb + " " + job->csFileName + ": " +
                        OneLine(reply));
            }
        }
        return CCommandProtocol::OnDownloadEnd();
    }
    // The server stays silent after the data: the connection is considered broken, and
    // the bytes that came stay for a resumed transfer.
    JobLog("No reply after the data phase; the connection is closed");
    if ((job = Job()) != nullptr && judged)
        FailJob("The transfer is incomplete: " + OneLine(m_control.m_csError));
    // While this worker drops its connection, the first record of each waiting resume request goes
    // to the global queue.
    const platform::ThreadId own = m_dwOwnThreadId;
    m_dwOwnThreadId = 0;
    platform::Message waiting;
    while (platform::TakeMessage(WM_RESUME_TRANSFER, waiting)) {
        if (auto records = TakeArray(waiting); records && !records->IsEmpty())
            AddToGlobalQueue((*records)[0]);
    }
    m_control.Disconnect(true);
    m_control.m_socket = INVALID_SOCKET;
    m_dwOwnThreadId = own;
    OnStopWorker();
    return 0;
}

int CFtpClient::EndSegments()
{
    // The ranges came over logins of their own: this connection has no closing reply to read.
    if (m_hDataThread)
        m_hDataThread.Wait(platform::INFINITE);
    HandleWaitingProgress();
    // The copy keeps the outcome after both members are reset.
    const auto outcome = m_pSegmentsOutcome;
    m_pSegments.reset();
    m_pSegmentsOutcome.reset();
    CTransferRecord* job = Job();
    if (job && outcome) {
        const bool judged = job->nTransfersState == TRANSFER_STATE_RUNNING && !job->bDeleted;
        // Bytes of another version of the file are never continued.
        job->dwDownloaded = outcome->bChanged ? 0 : outcome->qwBytes;
        // An incomplete range download fails the job, with the outcome's error also shown as its
        // status.
        if (judged && !outcome->bComplete) {
            job->m_csStatusText = outcome->csError;
            FailJob(outcome->csError);
        }
    }
    return CCommandProtocol::OnDownloadEnd();
}

int CFtpClient::OnPauseTransfer(platform::Message& msg)
{
    // Every range connection is stopped before the base pause runs.
    if (m_pSegments)
        m_pSegments->Stop();
    return CFtpProtocol::OnPauseTransfer(msg);
}

int CFtpClient::OnTransferComplete()
{
    if (m_bInFtpJob)
        return CCommandProtocol::OnTransferComplete();
    if (Job())
        JobLog("Transfers complete");
    std::string reply;
    // A worker without a pane that is in its browse folder already (the file's own folder
    // as a rule) needs no CWD there: one round trip less per file of a folder. Nor does
    // one that never had a browse folder (its next job enters its own folder): the server
    // may answer that CWD only once it has finished with the file, well after its 226.
    const bool there = m_bAutoMode && (m_csBrowseDir.empty() || m_csBrowseDir == m_csCurrentDir);
    const int result = there ? 1 : ChangeDirectory(reply, m_csBrowseDir);
    // A failed folder change ends here with 0.
    if (result != 1)
        return 0;
    // A failed job skips the base completion and returns 1.
    if (CTransferRecord* job = Job(); job && job->nTransfersState != TRANSFER_STATE_FAILED)
        return CCommandProtocol::OnTransferComplete();
    return 1;
}

int CFtpClient::OnContinueJob() { return ContinueWithQueuedJob(m_control.m_csHost, m_control.m_csPort, "try resume from queue"); }

int CFtpClient::OnRefreshList()
{
    // The list is read again from the pane's path once the data thread is done.
    SetStateAndNotify(TRANSFER_STATE_QUEUED);
    WaitForDataThread(platform::INFINITE);
    m_nDataSocket = INVALID_SOCKET;
    if (platform::IsWindow(m_hOwnerWnd)) {
        std::string path;
        platform::Message ask;
        ask.message = WM_PANE_GET_PATH;
        platform::SendMessage(m_hOwnerWnd, ask);
        if (auto* text = ask.ReplyAs<platform::TextPayload>())
            path = text->m_csText;
        if (!ShowFolder(path))
            EndClientThread();
    }
    m_csBrowseDir = m_csCurrentDir;
    return 1;
}

int CFtpClient::OnDirUp()
{
    SetStateAndNotify(TRANSFER_STATE_QUEUED);
    WaitForDataThread(platform::INFINITE);
    m_nDataSocket = INVALID_SOCKET;
    // Without an owner window nothing is listed, but the browse folder still follows the current
    // one.
    if (platform::IsWindow(m_hOwnerWnd) && !ShowFolder(".."))
        EndClientThread();
    m_csBrowseDir = m_csCurrentDir;
    return 1;
}

int CFtpClient::OnMakeDir(platform::Message& msg)
{
    if (const auto* text = msg.PayloadAs<platform::TextPayload>())
        MakeDirectory(text->m_csText);
    // The payload is dropped, and a refresh is posted to this worker's own thread so the list
    // shows the new folder.
    msg.payload.reset();
    platform::PostThreadMessage(m_dwOwnThreadId, WM_REFRESH_LIST);
    return 1;
}

int CFtpClient::OnFileOperation(platform::Message& msg)
{
    std::unique_ptr<CTransferRecordArray> items = TakeArray(msg);
    if (!items || items->IsEmpty())
        return 0;
    SetStateAndNotify(TRANSFER_STATE_PAUSED);
    WaitForDataThread(platform::INFINITE);
    m_nDataSocket = INVALID_SOCKET;
    if (!platform::IsWindow(m_hOwnerWnd))
        return 0;
    CTransferRecord& item = (*items)[0];
    // When this worker runs the same transfer, it is marked deleted, paused unless complete, and
    // the frame is told before the entry is removed on the server.
    if (IsSameTransfer(item)) {
        item.bDeleted = 1;
        if (item.nTransfersState != TRANSFER_STATE_COMPLETE)
            item.nTransfersState = TRANSFER_STATE_PAUSED;
        SendToFrame(WM_TRANSFER_EVENT, item, TRANSFER_EVENT_CHANGED);
    }
    const std::string entry = item.csFileName + "\r\n" + item.csFolder + "\r\n-1";
    // Attributes starting with D in any case mark a folder, which is deleted with its contents.
    const bool folder = UpperAscii(item.FtpAttributes).rfind("D", 0) == 0;
    const bool ok = folder ? DeleteTree(entry) : DeleteEntry(entry, false);
    if (ok)
        platform::SendMessage(m_hOwnerWnd, WM_PANE_DELETED, reinterpret_cast<platform::WPARAM>(items.get()), 0);
    return 1;
}

int CFtpClient::OnConnectionClosed(bool flag)
{
    // Only a pane, and only when the flag is false, tells its owner that the connection closed.
    if (!m_bAutoMode && !flag)
        SendToOwner(WM_PANE_DISCONNECTED, m_dwOwnThreadId, 0);
    return 1;
}

int CFtpClient::ExitInstance()
{
    // The range connections are stopped before the control connection closes.
    if (m_pSegments)
        m_pSegments->Stop();
    if (m_control.m_socket != INVALID_SOCKET) {
        m_control.Disconnect(true);
        m_control.m_socket = INVALID_SOCKET;
    }
    LogLine("Connection stopped !\r\n");
    return CCommandProtocol::ExitInstance();
}
