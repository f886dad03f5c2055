#pragma once
// One HTTP request and the judged header of its answer, on a connection the caller holds:
// a user download's own connection, or a peer download's connection handed to its worker.

#include <cstdint>
#include <string>

#include "base/transfer_record.h"
#include "http/http_response.h"
#include "net/command_connection.h"

// Outcomes of a judged response.
inline constexpr int HTTP_ACCEPTED = 0;
inline constexpr int HTTP_BUSY = 1;       // no header, or 503: try again later
inline constexpr int HTTP_REFUSED = -1;

inline constexpr std::size_t HTTP_HEADER_LIMIT = 10000;
inline constexpr const char* HTTP_NOT_FOUND_TEXT = "200 OK - not found !";
inline constexpr const char* HTTP_NO_LENGTH_TEXT = "CONTENT-LENGTH: - not found !";

struct CHttpAnswer {
    std::string csHeader;   // as it came, up to and including the blank line
    CHttpResponse response;
    std::uint64_t nContentLength = 0;
    int nResult = HTTP_ACCEPTED;
};

// Sends request on the connection's socket (an empty one is not sent); the request goes
// to job's transfer log when a job is given. True on success.
bool SendHttpRequest(CCommandConnection& connection, const std::string& request, const CTransferRecord* job);

// Reads the header (at most HTTP_HEADER_LIMIT bytes; HttpTimeOuts().headerMs per piece,
// three times that for all of it), parses and judges it: true when accepted (200 or 206
// with a length, or without one unless requireLength). Otherwise answer.nResult is busy or
// refused (refused stays accepted for a missing length) and connection.m_csError says why.
bool ReadHttpAnswer(CCommandConnection& connection, CHttpAnswer& answer, bool requireLength,
                    const CTransferRecord* job);
