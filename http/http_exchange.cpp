/*
 * Sends one HTTP request and reads, parses and judges the header of its answer on a connection the
 * caller holds, writing both to the job's transfer log when a job is given. ReadHttpAnswer first
 * resets the answer, reads up to the blank line, hands the text to ParseResponseHeader, and
 * accepts only 200 or 206. Every failure leaves its reason in connection.m_csError and, except a
 * missing length, sets nResult to busy or refused.
 */
#include "http/http_exchange.h"

#include <algorithm>

#include "base/transfer_log.h"
#include "http/http_timeouts.h"

namespace {

// With a null job nothing is logged, so callers without a transfer record can use both functions.
void Note(const CTransferRecord* job, const std::string& text)
{
    if (job)
        AddTransferLog(*job, text);
}

}  // namespace

bool SendHttpRequest(CCommandConnection& connection, const std::string& request, const CTransferRecord* job)
{
    // The request is logged before the empty check, so even an empty one leaves a log entry; it
    // then counts as sent without touching the socket.
    Note(job, request);
    if (request.empty())
        return true;
    std::size_t length = request.size();
    return connection.SendAndWait(connection.m_socket, request.data(), length);
}

bool ReadHttpAnswer(CCommandConnection& connection, CHttpAnswer& answer, bool requireLength,
                    const CTransferRecord* job)
{
    // All three fields are reset first so that nothing from an earlier attempt survives a failure.
    answer.nResult = HTTP_ACCEPTED;
    answer.nContentLength = 0;
    answer.response = CHttpResponse();
    // A reference into the connection, so every assignment below sets connection.m_csError.
    std::string& error = connection.m_csError;
    const std::uint32_t waitMs = HttpTimeOuts().headerMs;
    // On failure the message depends on what arrived. The wait is shown rounded to whole seconds
    // and at least 1: 5000 ms gives (5000+500)/1000 = 5 s, and 400 ms gives 0, raised to 1 s.
    if (!connection.ReadString(connection.m_socket, answer.csHeader, "\r\n\r\n", waitMs)) {
        if (answer.csHeader.size() >= HTTP_HEADER_LIMIT)
            error = "The server's response header is longer than 10000 bytes\r\n";
        else if (answer.csHeader.empty() && IsTimeOutError(error))
            error = "No response from " + connection.m_csHost + ": nothing came within " +
                    std::to_string(std::max<std::uint32_t>(1, (waitMs + 500) / 1000)) + " s\r\n";
        else if (answer.csHeader.empty())
            error = "No response from " + connection.m_csHost + ": " + error;
        else
            error = "The server's response header ended early: " + error;
        Note(job, "ERROR: " + error);
        // Every failed read counts as busy, a case to try again later.
        answer.nResult = HTTP_BUSY;
        return false;
    }
    Note(job, answer.csHeader);
    std::string why;
    if (!ParseResponseHeader(answer.csHeader, answer.response, why)) {
        error = why + "\r\n";
        Note(job, "ERROR: " + why);
        answer.nResult = HTTP_REFUSED;
        return false;
    }
    if (answer.response.nStatus != 200 && answer.response.nStatus != 206) {
        error = std::string(HTTP_NOT_FOUND_TEXT) + " (" + answer.response.csStatusLine + ")\r\n";
        Note(job, "ERROR: " + answer.response.csStatusLine);
        // Only 503 is busy; any other status, a redirect included, is refused here.
        answer.nResult = answer.response.nStatus == 503 ? HTTP_BUSY : HTTP_REFUSED;
        return false;
    }
    // nResult is left at HTTP_ACCEPTED in this case; only the return value and the message tell it
    // apart.
    if (!answer.response.qwContentLength && requireLength) {
        error = std::string(HTTP_NO_LENGTH_TEXT) + "\r\n";
        return false;
    }
    // A chunked or close-delimited body without a length is taken with 0.
    answer.nContentLength = answer.response.qwContentLength.value_or(0);
    return true;
}
