#include "http/command_http.h"

#include "base/transfer_log.h"
#include "net/messages.h"

std::string HttpUserAgent() { return "Korvalo/1.0"; }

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

bool CCommandHTTP::SendRequest()
{
    JobLog(m_csRequest);
    if (m_csRequest.empty())
        return true;
    std::size_t length = m_csRequest.size();
    return SendAndWait(m_socket, m_csRequest.data(), length);
}

bool CCommandHTTP::ReadResponseHeader()
{
    m_nHttpResult = HTTP_ACCEPTED;
    m_nContentLength = 0;
    m_response = CHttpResponse();
    if (!ReadString(m_socket, m_csResponseHeader, "\r\n\r\n", HTTP_HEADER_TIMEOUT_MS)) {
        if (m_csResponseHeader.size() >= HTTP_HEADER_LIMIT)
            m_csError = "The server's response header is longer than 10000 bytes\r\n";
        else if (m_csResponseHeader.empty())
            m_csError = "No response from " + m_csHost + ": nothing came within " +
                        std::to_string(HTTP_HEADER_TIMEOUT_MS / 1000) + " s, or the connection was closed\r\n";
        else
            m_csError = "The server's response header ended early: " + m_csError;
        JobLog("ERROR: " + m_csError);
        m_nHttpResult = HTTP_BUSY;
        return false;
    }
    JobLog(m_csResponseHeader);
    std::string error;
    if (!ParseResponseHeader(m_csResponseHeader, m_response, error)) {
        m_csError = error + "\r\n";
        JobLog("ERROR: " + error);
        m_nHttpResult = HTTP_REFUSED;
        return false;
    }
    if (m_response.nStatus != 200 && m_response.nStatus != 206) {
        m_csError = std::string(HTTP_NOT_FOUND_TEXT) + " (" + m_response.csStatusLine + ")\r\n";
        JobLog("ERROR: " + m_response.csStatusLine);
        m_nHttpResult = m_response.nStatus == 503 ? HTTP_BUSY : HTTP_REFUSED;
        return false;
    }
    if (!m_response.qwContentLength && m_bRequireLength) {
        m_csError = std::string(HTTP_NO_LENGTH_TEXT) + "\r\n";
        return false;
    }
    m_nContentLength = m_response.qwContentLength.value_or(0);
    return true;
}

bool CCommandHTTP::PreTranslateMessage(platform::Message& msg)
{
    if (msg.message == WM_HTTP_SEND_REQUEST) {
        m_socket = static_cast<SOCKET>(msg.lParam);
        if (auto* text = msg.PayloadAs<platform::TextPayload>())
            m_csRequest = text->m_csText;
        msg.payload.reset();
        SendRequest();
    } else if (msg.message == WM_HTTP_READ_RESPONSE) {
        m_socket = static_cast<SOCKET>(msg.lParam);
        ReadResponseHeader();
    }
    return CCommandProtocol::PreTranslateMessage(msg);
}

int CCommandHTTP::OnResumeTransfer(std::unique_ptr<CTransferRecordArray> jobs)
{
    if (jobs) {
        m_aJob = *jobs;
        jobs.reset();
    }
    if (m_nHttpResult == HTTP_REFUSED) {
        JobLog("ERROR: try download not queued");
        platform::PostThreadMessage(m_dwOwnThreadId, WM_TRANSFER_ERROR);
        platform::PostThreadMessage(m_dwOwnThreadId, WM_STOP_WORKER);
        return 0;
    }
    if (m_nHttpResult == HTTP_BUSY) {
        platform::PostThreadMessage(m_dwOwnThreadId, WM_STOP_WORKER);
        return 1;
    }
    if (CTransferRecord* job = Job())
        job->m_dwWorkerThreadId = m_dwOwnThreadId;
    CCommandProtocol::RunJob();
    return 1;
}

int CCommandHTTP::OnDownloadEnd()
{
    const int result = CCommandProtocol::OnDownloadEnd();
    platform::PostThreadMessage(m_dwOwnThreadId, WM_STOP_WORKER);
    return result;
}

int CCommandHTTP::OnContinueJob()
{
    EndThread();
    return 1;
}
