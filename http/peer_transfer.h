#pragma once
// Downloads from servents of the peer network over HTTP: the request they expect, the
// file's SHA-1 as a query hit names it, sources that asked to be left alone for a while,
// and the data phase, which asks for the rest of the file range after range on the one
// keep-alive connection (servents answer the first request of a connection with a capped
// range, 512 KiB for current ones).

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "base/transfer_record.h"
#include "http/http_response.h"
#include "net/command_connection.h"

// How long a busy source is left alone: its Retry-After, bounded, or the default.
inline constexpr std::uint64_t PEER_BUSY_DEFAULT_SECONDS = 30;
inline constexpr std::uint64_t PEER_BUSY_LIMIT_SECONDS = 600;
// Wait for the answer to a further range on a running connection.
inline constexpr std::uint32_t PEER_RANGE_HEADER_TIMEOUT_MS = 30000;
// What a file whose SHA-1 is not the one the result named is renamed to: name + this.
inline constexpr const char* PEER_MISMATCH_SUFFIX = ".sha1-mismatch";

// The name with every byte outside the unreserved set (letters, digits, "-._~") as %XX.
std::string PercentEncodedName(const std::string& name);
// "GET /get/<index>/<name> HTTP/1.1\r\nHost: <host>\r\nUser-Agent: Gnutella\r\n
//  Connection: Keep-Alive\r\nRange: bytes=<offset>-\r\n\r\n", the name as the peer announced
// it, percent-encoded (PercentEncodedName), so that nothing in it can end the line.
std::string PeerRequestText(std::uint32_t fileIndex, const std::string& peerName, const std::string& hostHeader,
                            std::uint64_t offset);
// The request with its Range line asking from offset on.
std::string WithRangeFrom(const std::string& request, std::uint64_t offset);

// RFC 4648 base32 (upper case, no padding).
std::string Base32(const unsigned char* data, std::size_t size);
// The base32 SHA-1 that an extension block "urn:sha1:XXXX" names (upper case); empty
// when it names none.
std::string Sha1OfExBlock(const std::string& block);
// The base32 SHA-1 of a file's bytes; empty with error set when it cannot be read.
std::string FileSha1Base32(const std::string& path, std::string& error);

// Sources (by their "address:port") that answered busy, process-wide.
class CBusySources {
public:
    // Leaves the source alone for seconds (0 or none: the default; bounded by the limit).
    static void MarkBusy(const std::string& address, std::optional<std::uint64_t> seconds);
    // Milliseconds until the source may be asked again; 0 when it may now.
    static std::uint64_t MillisecondsLeft(const std::string& address);
    static void Clear();
};

// The key under which a source that refused one file is left alone (the peer may still
// serve its other files).
std::string RefusedSourceKey(const CTransferRecord& source);

// What the data phase of a peer download found, read by the worker once it has ended.
struct CPeerBodyOutcome {
    bool bComplete = false;          // the file has all qwFileSize bytes
    bool bLocalError = false;        // the file could not be written: the download failed
    std::uint64_t qwBytes = 0;       // the file's length afterwards
    std::uint64_t qwReceived = 0;    // body bytes written in this phase
    // The source answered busy while further ranges were asked for.
    bool bBusy = false;
    std::optional<std::uint64_t> qwRetryAfterSeconds;
    std::string csError;             // why it stopped early (also in the transfer's log)
    // The complete file's base32 SHA-1, hashed while it was written (empty when the
    // result names no SHA-1 or it could not be made: the file is then read again).
    std::string csSha1;
};

// Writes the body of the accepted first response into csDownloadTo + csFileName from
// dwDownloaded on, then, while the file is shorter than qwFileSize, sends request again
// with the range moved on and takes each answer only when its Content-Range continues
// the file. A source that stops, answers wrongly or goes busy ends the phase without a
// failure report (the worker queues the download again for its other sources); only a
// file that cannot be written is reported as WM_TRANSFER_ERROR. Posts WM_DATA_SOCKET and
// WM_TRANSFER_PROGRESS to the worker like every data pump; runs on the data thread.
// stop, once set (a pause), ends the phase before the next bytes are written.
void PumpPeerBody(CTransferRecord record, CCommandConnection& connection, CHttpResponse first,
                  const std::string& request, CPeerBodyOutcome& outcome, const std::atomic<bool>& stop);
