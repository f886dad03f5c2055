#pragma once
// The thread of one HTTP or HTTPS download: it connects, sends a GET built from the
// transfer record, follows redirects, judges the answer and pumps the body into the file
// on a data thread of its own (which takes over the connection with its TLS state, so
// pausing or stopping never waits for the end of a download). One download per thread.
//
// A record names its source either by csFullFromAddress (an http:// or https:// address,
// as "Add URL" and korvalo-cli make them) or by csAddress, csFolder, csFileName and
// m_csQueryString (the update check's records). csModified keeps the validator (ETag or
// Last-Modified) that a resumed download sends in If-Range.

#include <memory>
#include <string>

#include "engine/command_protocol.h"
#include "http/command_http.h"
#include "http/http_exchange.h"
#include "http/http_body.h"
#include "http/http_url.h"
#include "http/segmented_download.h"

inline constexpr std::uint32_t HTTP_CONNECT_TIMEOUT_MS = 10000;
inline constexpr int HTTP_MAX_REDIRECTS = 10;
inline constexpr int HTTP_MAX_RESTARTS = 2;   // after the file changed while its ranges were fetched

// The address a record downloads from; false with error set when it has none usable.
bool HttpSourceOf(const CTransferRecord& record, CHttpUrl& url, std::string& error);

// A user's download of url into folder (with a trailing slash) as fileName, or as the
// last segment of the address when fileName is empty; it runs in the Transfers panel like
// any transfer.
CTransferRecord HttpDownloadRecord(const CHttpUrl& url, const std::string& fileName, const std::string& folder);

class CHttpClient : public CCommandProtocol {
public:
    CHttpClient();
    ~CHttpClient() override;

    int ExitInstance() override;
    int Connect(const std::string& address) override;
    int RunJob() override { return RunHttpJob(); }
    int OnConnectSession(platform::HWND owner) override;
    int OnDownloadEnd() override;
    int OnTransferComplete() override;
    int OnTransferError() override;
    int OnContinueJob() override;
    int OnPauseTransfer(platform::Message& msg) override;

    bool ConnectHttp(const std::string& label);
    int RunHttpJob();

private:
    // Connects m_control to the address's server; a download of the update
    // check refuses a certificate that did not pass every check.
    bool ConnectTo(const CHttpUrl& url, std::string& error);
    // Sends the request and reads the answer, following redirects. True with m_answer
    // holding an accepted response.
    bool Request(CHttpUrl url, std::uint64_t offset, const std::string& validator, std::string& error);
    // Takes the accepted response into the job: where the body starts, its size, the
    // validator; false when a 206 does not continue where the file ends.
    bool AcceptResponse(std::uint64_t offset, std::string& error);
    bool StartBodyThread();
    // Ends the job before its data phase: failed (or busy), with the reason in its log.
    // The finished file on disk is what the server still has: the job ends complete.
    int KeepWholeFile();
    int FailJob(const std::string& error);
    bool IsUpdateJob() const;

    CHttpAnswer m_answer;
    // Whether an answer without Content-Length is refused (the update check's downloads).
    bool m_bRequireLength = true;
    std::shared_ptr<CHttpBodyOutcome> m_pOutcome;
    bool m_bRanUnattended = false;
    bool m_bStoppedBeforeData = false;   // a pause or stop ended the request before its body
    CHttpUrl m_url;                      // where the accepted answer came from
    std::optional<CSegmentMap> m_storedSegments;
    std::shared_ptr<CSegmentedDownload> m_pSegments;
    int m_nRestarts = 0;                 // of this job, after its file changed under the segments
};
