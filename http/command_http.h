#pragma once
// The HTTP protocol engine: sends a prepared request on an open connection, reads and
// judges the response header, and lets the data phase write the body. Peer downloads
// drive it with WM_HTTP_SEND_REQUEST and WM_HTTP_READ_RESPONSE.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/command_protocol.h"
#include "http/http_exchange.h"
#include "http/http_response.h"
#include "http/http_timeouts.h"
#include "http/http_url.h"
#include "http/peer_swarm.h"
#include "http/peer_transfer.h"


// "Korvalo/<version>"
std::string HttpUserAgent();

// A GET for the target, closing the connection after it; with offset > 0 it asks for
// "Range: bytes=offset-", guarded by "If-Range" when a validator is known.
std::string BuildGetRequest(const CHttpUrl& url, std::uint64_t offset, const std::string& validator);

class CCommandHTTP : public CCommandProtocol {
public:
    bool PreTranslateMessage(platform::Message& msg) override;
    int OnResumeTransfer(std::unique_ptr<CTransferRecordArray> jobs) override;
    int OnDownloadEnd() override;
    int OnContinueJob() override;
    // A peer download's job (csProtocol "GNUTELLA") runs its data phase range by range on
    // the connection it came with, and its finished file is checked against its SHA-1.
    int RunJob() override;
    int OnTransferComplete() override;
    int OnPauseTransfer(platform::Message& msg) override;
    int ExitInstance() override;

    // Sends m_csRequest on m_control (an empty one is not sent); true on success.
    bool SendRequest();
    // Reads the header (at most 10000 bytes; HttpTimeOuts().headerMs per piece, three
    // times that for all of it), parses it into
    // m_response and judges it: true when accepted (200 or 206 with a length, or without
    // one when m_bRequireLength is cleared). Otherwise m_nHttpResult is busy or refused
    // (a 0 result with m_nHttpResult accepted: no length) and m_control.m_csError tells why.
    bool ReadResponseHeader();

    std::uint64_t m_nContentLength = 0;
    std::string m_csResponseHeader;
    std::string m_csRequest;
    int m_nHttpResult = HTTP_ACCEPTED;
    CHttpResponse m_response;
    // Whether a response without Content-Length is refused (peer downloads and the
    // update check); user downloads also take chunked bodies and bodies up to the close.
    bool m_bRequireLength = true;

private:
    bool IsPeerJob() const;
    bool StartPeerDataThread();
    // The finished file of a peer download against the SHA-1 its result named.
    // hashed: the SHA-1 made while the file was written, or empty to read the file.
    bool VerifyPeerFile(CTransferRecord& job, const std::string& hashed);
    // A round with the job's source brought nothing: it waits longer, or is given up.
    void NoteFruitlessRound(CTransferRecord& job, std::string reason);
    // What the source answered when it refused: its status line, or why it could not be read.
    std::string RefusalText() const;

    bool m_bRequestFailed = false;   // the last WM_HTTP_SEND_REQUEST could not send
    std::shared_ptr<CPeerBodyOutcome> m_pPeerOutcome;
    // Set to end a peer download's data phase (a pause); the data thread shares it.
    std::shared_ptr<std::atomic<bool>> m_pStopPeerPump;
    // A peer download's other sources (handed over after its job), fetched from at once.
    std::vector<CTransferRecord> m_aOtherSources;
    std::shared_ptr<CPeerSwarm> m_pSwarm;
};
