/*
 * Drives one HTTP transfer command. Requests and response headers arrive as thread messages, and
 * OnResumeTransfer decides from the response whether to stop, mark the source busy or run the job.
 * GNUTELLA jobs pump their body on a separate data thread, alone or as a swarm over all known
 * sources. That thread fills a shared outcome, which OnTransferComplete reads to verify the SHA-1,
 * rate the source and either complete the job or queue it again. Pause and exit reach the data
 * thread through a shared stop flag and the swarm.
 */
#include "http/command_http.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "base/transfer_codes.h"
#include "base/transfer_log.h"
#include "http/peer_source_rounds.h"
#include "net/messages.h"
#include "platform/thread.h"

std::string HttpUserAgent() { return "Korvalo/1.0"; }

// With offset 1000 and validator V, the request adds "Range: bytes=1000-" and "If-Range: V".
// Offset 0 sends neither line. The request always ends with the blank line that closes the header.
std::string BuildGetRequest(const CHttpUrl& url, std::uint64_t offset, const std::string& validator)
{
    std::string request = "GET " + url.csTarget + " HTTP/1.1\r\nHost: " + url.HostHeader() +
                          "\r\nUser-Agent: " + HttpUserAgent() + "\r\nAccept: */*\r\nConnection: close\r\n";
    if (offset > 0) {
        request += "Range: bytes=" + std::to_string(offset) + "-\r\n";
        if (!validator.empty())
            request += "If-Range: " + validator + "\r\n";
    }
    return request + "\r\n";
}

bool CCommandHTTP::SendRequest() { return SendHttpRequest(m_control, m_csRequest, Job()); }

// The answer's fields are stored even when it is rejected, so later steps can still read the
// status line of a refused request.
bool CCommandHTTP::ReadResponseHeader()
{
    CHttpAnswer answer;
    const bool accepted = ReadHttpAnswer(m_control, answer, m_bRequireLength, Job());
    m_csResponseHeader = std::move(answer.csHeader);
    m_response = std::move(answer.response);
    m_nContentLength = answer.nContentLength;
    m_nHttpResult = answer.nResult;
    return accepted;
}

bool CCommandHTTP::PreTranslateMessage(platform::Message& msg)
{
    if (msg.message == WM_HTTP_SEND_REQUEST) {
        // The socket number travels in lParam; the request text, when present, is taken from the
        // payload, which is then released.
        m_control.m_socket = static_cast<SOCKET>(msg.lParam);
        if (auto* text = msg.PayloadAs<platform::TextPayload>())
            m_csRequest = text->m_csText;
        msg.payload.reset();
        m_bRequestFailed = !SendRequest();
        if (m_bRequestFailed)
            JobLog("ERROR: sending the request failed: " + m_control.m_csError);
    } else if (msg.message == WM_HTTP_READ_RESPONSE) {
        // A failed send closed the socket: its number may already belong to another
        // connection, so the request ends here, as an answer that never came.
        if (m_bRequestFailed) {
            m_nHttpResult = HTTP_BUSY;
            m_response = CHttpResponse();
            m_csResponseHeader.clear();
        } else {
            m_control.m_socket = static_cast<SOCKET>(msg.lParam);
            ReadResponseHeader();
        }
    }
    // Every message, handled here or not, goes on to the base class.
    return CCommandProtocol::PreTranslateMessage(msg);
}

int CCommandHTTP::OnResumeTransfer(std::unique_ptr<CTransferRecordArray> jobs)
{
    if (jobs) {
        m_aJob = *jobs;
        jobs.reset();
    }
    // A peer job arrives with its alternative sources after the first record. Only the first
    // record stays in m_aJob; the rest wait in m_aOtherSources for StartPeerDataThread.
    if (IsPeerJob() && m_aJob.GetSize() > 1) {
        m_aOtherSources.assign(m_aJob.begin() + 1, m_aJob.end());
        while (m_aJob.GetSize() > 1)
            m_aJob.RemoveAt(1);
    }
    if (IsPeerJob())
        Job()->m_csStatusText.clear();   // what this round tells, and nothing older
    if (m_nHttpResult == HTTP_REFUSED && IsPeerJob() && Job()->dwCurrentGroupIndex > 0) {
        // One peer that no longer has the file does not end a download that has others:
        // it is left alone for a while and the next source is tried.
        CBusySources::MarkBusy(RefusedSourceKey(*Job()), PEER_BUSY_LIMIT_SECONDS);
        // Refusing again and again, it is given up for this file like a source that brings nothing.
        CPeerSourceRounds::Fruitless(PeerRoundKey(*Job()), RefusalText());
        Job()->m_csStatusText = "the source " + Job()->csAddress + " refused the file (" + RefusalText() +
                                "): the other sources are tried";
        JobLog(Job()->m_csStatusText);
        platform::PostThreadMessage(m_dwOwnThreadId, WM_STOP_WORKER);
        return 1;
    }
    // When dwCurrentGroupIndex is 0 or the job is not a peer job, a refusal ends the download as
    // an error and 0 is returned.
    if (m_nHttpResult == HTTP_REFUSED) {
        if (IsPeerJob())
            Job()->m_csStatusText = "the source " + Job()->csAddress + " refused the file (" + RefusalText() + ")";
        JobLog("ERROR: try download not queued");
        platform::PostThreadMessage(m_dwOwnThreadId, WM_TRANSFER_ERROR);
        platform::PostThreadMessage(m_dwOwnThreadId, WM_STOP_WORKER);
        return 0;
    }
    if (m_nHttpResult == HTTP_BUSY && IsPeerJob() && m_response.nStatus == 0) {
        // No answer at all (closed, or silent): a fruitless round, not a queue place.
        NoteFruitlessRound(*Job(), m_control.m_csError);
        platform::PostThreadMessage(m_dwOwnThreadId, WM_STOP_WORKER);
        return 1;
    }
    if (m_nHttpResult == HTTP_BUSY) {
        if (IsPeerJob()) {
            // The source is left alone for the time it asked; its other sources go on.
            CBusySources::MarkBusy(Job()->csAddress, m_response.qwRetryAfterSeconds);
            // The wait is rounded up to whole seconds: 1500 ms left gives (1500 + 999) / 1000 = 2
            // s.
            Job()->m_csStatusText = "the source " + Job()->csAddress + " is busy (" + m_response.csStatusLine +
                                    "): it is asked again in " +
                                    std::to_string((CBusySources::MillisecondsLeft(Job()->csAddress) + 999) / 1000) +
                                    " s";
            JobLog("The source " + Job()->csAddress + " is busy: it is asked again in " +
                   std::to_string((CBusySources::MillisecondsLeft(Job()->csAddress) + 999) / 1000) + " s");
        }
        platform::PostThreadMessage(m_dwOwnThreadId, WM_STOP_WORKER);
        return 1;
    }
    // The worker's thread id is stored in the job before RunJob; the data thread later posts
    // WM_DOWNLOAD_END to the id its job copy carries.
    if (CTransferRecord* job = Job())
        job->m_dwWorkerThreadId = m_dwOwnThreadId;
    RunJob();
    return 1;
}

int CCommandHTTP::OnDownloadEnd()
{
    const int result = CCommandProtocol::OnDownloadEnd();
    // The worker is stopped after every download end, whatever the base class returned.
    platform::PostThreadMessage(m_dwOwnThreadId, WM_STOP_WORKER);
    return result;
}

int CCommandHTTP::OnContinueJob()
{
    EndThread();
    return 1;
}

bool CCommandHTTP::IsPeerJob() const
{
    const CTransferRecord* job = Job();
    return job && job->csProtocol == "GNUTELLA";
}

int CCommandHTTP::RunJob()
{
    if (!IsPeerJob())
        return CCommandProtocol::RunJob();
    // A peer job returns 0 only when its data thread could not be started.
    return StartPeerDataThread() ? 1 : 0;
}

bool CCommandHTTP::StartPeerDataThread()
{
    // The job is copied into the thread's closure, so later changes to m_aJob do not reach the
    // data thread.
    CTransferRecord job = m_aJob[0];
    job.csHostAddress = m_control.m_csHost;
    auto connection = std::make_shared<CCommandConnection>();
    m_control.MoveConnectionTo(*connection);
    connection->m_pMainWnd = m_pMainWnd;
    job.m_nSocketKey = connection->m_socket;
    // outcome and stop are shared with the thread: OnTransferComplete reads the outcome, and
    // OnPauseTransfer sets stop.
    auto outcome = std::make_shared<CPeerBodyOutcome>();
    m_pPeerOutcome = outcome;
    const std::string request = m_csRequest;
    const CHttpResponse first = m_response;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    m_pStopPeerPump = stop;
    struct stat local {};
    const bool exists = ::stat((job.csDownloadTo + job.csFileName).c_str(), &local) == 0;
    // The local file's size, or 0 when the file does not exist, is passed to StoredPeerMap.
    std::optional<CSegmentMap> stored = StoredPeerMap(job, exists ? static_cast<std::uint64_t>(local.st_size) : 0);
    std::shared_ptr<CPeerSwarm> swarm;
    // A swarm fetches from the first source and every other one together, starting from the stored
    // segment map or from a plan that covers the whole file.
    if (PeerSwarmApplies(job, m_aOtherSources.size(), stored.has_value())) {
        std::vector<CTransferRecord> sources{job};
        sources.insert(sources.end(), m_aOtherSources.begin(), m_aOtherSources.end());
        CSegmentMap map = stored ? std::move(*stored)
                                 : CSegmentPlan::WholeFile(job.qwFileSize, Sha1OfExBlock(job.csExBlock), job.dwDownloaded);
        swarm = std::make_shared<CPeerSwarm>(job, std::move(sources), request, std::move(map));
    } else if (stored) {
        // Its bytes up to the first missing one are the file's; the rest comes anew.
        if (const auto journal = SegmentJournal())
            journal->Forget(job.nKey);
    }
    // The other sources are cleared either way; without a swarm they are not used in this round.
    m_aOtherSources.clear();
    m_pSwarm = swarm;
    // Everything is captured by value, so the shared objects stay alive for the thread even if the
    // command ends first.
    platform::StartedThread data = platform::StartThread([job, connection, outcome, request, first, stop, swarm]() {
        if (swarm)
            swarm->Run(*connection, first, *outcome);
        else
            PumpPeerBody(job, *connection, first, request, *outcome, *stop);
        platform::PostThreadMessage(job.m_dwWorkerThreadId, WM_DOWNLOAD_END);
        return 0;
    });
    // An id of 0 means the thread did not start, so the connection handed over above is closed
    // here.
    if (data.id == 0) {
        connection->Disconnect(false);
        JobLog("download not created!");
        return false;
    }
    m_hDataThread = data.handle;
    m_dwDataThreadId = data.id;
    JobLog("download created");
    return true;
}

int CCommandHTTP::OnPauseTransfer(platform::Message& msg)
{
    // Bytes that still arrive after the pause are not written.
    if (m_pStopPeerPump)
        m_pStopPeerPump->store(true);
    if (m_pSwarm)
        m_pSwarm->Stop();
    return CCommandProtocol::OnPauseTransfer(msg);
}

int CCommandHTTP::ExitInstance()
{
    if (m_pSwarm)
        m_pSwarm->Stop();
    return CCommandProtocol::ExitInstance();
}

void CCommandHTTP::NoteFruitlessRound(CTransferRecord& job, std::string reason)
{
    // Trailing CR and LF are stripped so the reason fits inside the one-line status text.
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r'))
        reason.pop_back();
    const std::string key = PeerRoundKey(job);
    const int rounds = CPeerSourceRounds::Fruitless(key, reason);
    // Once GivenUp reports the key, the status names the source as given up. Otherwise it says
    // when the source is asked again, rounded up to whole seconds.
    if (CPeerSourceRounds::GivenUp(key))
        job.m_csStatusText = "the source " + job.csAddress + " brought nothing in " + std::to_string(rounds) +
                             " rounds in a row (" + reason + "): it is given up for this file";
    else
        job.m_csStatusText = "the source " + job.csAddress + " brought nothing (" + reason + "): it is asked again in " +
                             std::to_string((CPeerSourceRounds::MillisecondsLeft(key) + 999) / 1000) + " s";
    JobLog(job.m_csStatusText);
}

std::string CCommandHTTP::RefusalText() const
{
    // The answer's status line is preferred; without one, the connection's error text is used,
    // minus its trailing line ends.
    if (!m_response.csStatusLine.empty())
        return m_response.csStatusLine;
    std::string text = m_control.m_csError;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

bool CCommandHTTP::VerifyPeerFile(CTransferRecord& job, const std::string& hashed)
{
    const std::string expected = Sha1OfExBlock(job.csExBlock);
    // With no SHA-1 in the extension block there is nothing to compare against, so the file counts
    // as good.
    if (expected.empty()) {
        JobLog("The result names no SHA-1: the file is not verified");
        return true;
    }
    const std::string path = job.csDownloadTo + job.csFileName;
    std::string error;
    // A hash made while writing is used when present; otherwise the whole file is read once more.
    const std::string actual = hashed.empty() ? FileSha1Base32(path, error) : hashed;
    if (actual == expected) {
        job.m_csStatusText = "SHA-1 verified: " + actual;
        JobLog(job.m_csStatusText);
        return true;
    }
    if (actual.empty()) {
        job.m_csStatusText = error;
        JobLog("ERROR: " + error);
        return false;
    }
    const std::string aside = path + PEER_MISMATCH_SUFFIX;
    // On a mismatch the file is renamed aside; if the rename fails, it stays at its path.
    const bool moved = std::rename(path.c_str(), aside.c_str()) == 0;
    job.m_csStatusText = "The file's SHA-1 is " + actual + ", not " + expected;
    JobLog("ERROR: " + job.m_csStatusText + (moved ? "; the file is kept as " + aside : "; the file stays as " + path));
    LogLine("SHA-1 mismatch for " + path + (moved ? ": kept as " + aside : "") + "\r\n", "Korvalo");
    // The next start fetches the file from its beginning.
    job.dwDownloaded = 0;
    return false;
}

int CCommandHTTP::OnTransferComplete()
{
    CTransferRecord* job = Job();
    if (!job || !IsPeerJob() || !m_pPeerOutcome)
        return CCommandProtocol::OnTransferComplete();
    // The outcome is copied before the shared pointers are dropped, which ends this command's hold
    // on the data thread's objects.
    const CPeerBodyOutcome outcome = *m_pPeerOutcome;
    m_pPeerOutcome.reset();
    m_pSwarm.reset();
    // Failed, paused or deleted jobs and local errors are dropped without any verdict on the
    // source.
    if (job->nTransfersState == TRANSFER_STATE_FAILED || job->nTransfersState == TRANSFER_STATE_PAUSED ||
        job->bDeleted || outcome.bLocalError) {
        m_aJob.RemoveAll();
        return 1;
    }
    job->dwDownloaded = outcome.qwBytes;
    // A round counts as fruitful when it completes the file or brings at least the policy's
    // qwFruitfulBytes.
    if (outcome.bComplete || outcome.qwReceived >= CPeerSourceRounds::Policy().qwFruitfulBytes)
        CPeerSourceRounds::Fruitful(PeerRoundKey(*job));
    if (outcome.bComplete) {
        // A file size of 0 is replaced by the number of bytes written.
        if (job->qwFileSize == 0)
            job->qwFileSize = outcome.qwBytes;
        if (VerifyPeerFile(*job, outcome.csSha1)) {
            job->nTransfersState = TRANSFER_STATE_COMPLETE;
            SendToFrame(WM_NOTIFY_COMPLETE, *job, 0);
            JobLog("send 'transfers complete'");
        } else {
            job->nTransfersState = TRANSFER_STATE_FAILED;
            SendToFrame(WM_NOTIFY_FAILED, *job, 0);
        }
        m_aJob.RemoveAll();
        return 1;
    }
    // A busy source is left alone for its retry time, and a short non-busy round counts as
    // fruitless. A round that brought enough bytes was already counted as fruitful above.
    if (outcome.bBusy)
        CBusySources::MarkBusy(job->csAddress, outcome.qwRetryAfterSeconds);
    else if (outcome.qwReceived < CPeerSourceRounds::Policy().qwFruitfulBytes)
        NoteFruitlessRound(*job, outcome.csError.empty() ? "the source stopped" : outcome.csError);
    // The source stopped early: the download goes back to the queue and goes on with its
    // next source from where the file ends.
    JobLog("The source stopped at byte " + std::to_string(outcome.qwBytes) + ": queued again for its other sources");
    // A status already set, for example by NoteFruitlessRound, is kept; otherwise the stop
    // position is written.
    if (job->m_csStatusText.empty())
        job->m_csStatusText = "the source " + job->csAddress + " stopped at byte " + std::to_string(outcome.qwBytes) +
                              (outcome.csError.empty() ? std::string() : " (" + outcome.csError + ")");
    AddToGlobalQueue(*job);
    m_aJob.RemoveAll();
    return 1;
}
