#pragma once
// The body of an HTTP response: read to its declared length, in chunks, or up to the
// close of the connection, and written into the transfer's file by the data pump.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/transfer_record.h"
#include "http/http_response.h"
#include "http/http_timeouts.h"
#include "net/command_connection.h"


class CHttpBodyReader {
public:
    // length: the body's length for EHttpBodyKind::Length, otherwise unused.
    CHttpBodyReader(CCommandConnection& connection, SOCKET socket, EHttpBodyKind kind, std::uint64_t length,
                    std::uint32_t timeoutMs = HTTP_BODY_TIMEOUT_MS);

    // The next bytes of the body: a count > 0, 0 once the body has ended as its framing
    // says, -1 on failure (Error() tells why; a close before the end is a failure).
    long Read(char* buffer, std::size_t size);
    const std::string& Error() const { return m_csError; }
    // Whether a Read now would not wait: bytes are buffered or have arrived.
    bool HasDataNow();

private:
    // Bytes from the connection: buffered ones first; 0 at the close, -1 on failure.
    long Receive(char* buffer, std::size_t size);
    bool Fill();
    bool ReadLine(std::string& line, std::size_t limit);
    bool ExpectCrLf();
    long ReadChunked(char* buffer, std::size_t size);
    bool Fail(const std::string& text);

    CCommandConnection& m_connection;
    SOCKET m_socket;
    EHttpBodyKind m_kind;
    std::uint64_t m_qwLeft;        // of the declared length, or of the current chunk
    std::uint32_t m_dwTimeoutMs;
    bool m_bEnded = false;
    bool m_bInChunk = false;
    bool m_bReadable = false;      // HasDataNow saw data: the next receive need not wait
    std::vector<char> m_buffer;
    std::size_t m_nStart = 0;
    std::size_t m_nEnd = 0;
    std::string m_csError;
};

// What the data pump found, read by the worker once the data thread has ended.
struct CHttpBodyOutcome {
    bool bComplete = false;        // the body ended as its framing says
    std::uint64_t qwBytes = 0;     // the file's length afterwards
    std::string csError;           // why it failed; set before WM_TRANSFER_ERROR is posted
    bool bFileChanged = false;     // ranges of another version of the file came: start again
};

// Writes the body into csDownloadTo + csFileName from dwDownloaded on (a new file from
// the start when it is 0), at most m_qwSizeLimit bytes of file when that is set, posting WM_DATA_SOCKET, WM_TRANSFER_PROGRESS and, on failure,
// WM_TRANSFER_ERROR to the worker, with the failure in the transfer's log. Runs on the
// data thread; the connection is the data thread's own.
void PumpHttpBody(CTransferRecord record, CCommandConnection& connection, EHttpBodyKind kind, std::uint64_t length,
                  CHttpBodyOutcome& outcome);
