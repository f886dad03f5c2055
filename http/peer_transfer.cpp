/*
 * Downloads a file from one peer over one connection, and provides the helpers the peer code
 * shares: request texts, Range rewriting, Base32 SHA-1s and a table of busy sources. PumpPeerBody
 * opens the file through CPeerPump and then alternates TakeResponse, which writes one answer's
 * body sequentially from the offset reached so far, with AskForTheRest, which asks the same
 * connection for an open range from there. The loop ends when the file is complete or any step
 * fails. A background SHA-1 follows the written bytes and is finished only for a complete file.
 */
#include "http/peer_transfer.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/local_name.h"
#include "base/rate_limit.h"
#include "base/transfer_codes.h"
#include "base/transfer_log.h"
#include "engine/command_protocol.h"
#include "http/background_sha1.h"
#include "http/http_body.h"
#include "net/data_pump.h"
#include "net/messages.h"
#include "platform/system.h"

namespace {

constexpr std::size_t PEER_BUFFER_SIZE = 256 * 1024;
constexpr const char* RANGE_FIELD = "\r\nRange: bytes=";

using Clock = std::chrono::steady_clock;

std::mutex g_busyMutex;
// Maps a busy key to the time it stops counting as busy; expired entries are erased when
// MillisecondsLeft finds them.
std::map<std::string, Clock::time_point> g_busyUntil;

// The data phase's state: the open file and where it ends.
class CPeerPump {
public:
    CPeerPump(CTransferRecord& record, CCommandConnection& connection, CPeerBodyOutcome& outcome,
              const std::atomic<bool>& stop)
        : m_record(record), m_connection(connection), m_outcome(outcome), m_stop(stop), m_buffer(PEER_BUFFER_SIZE)
    {
    }
    ~CPeerPump()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    bool OpenFile();
    // Takes one response's body into the file; false when the phase ends (complete or not).
    bool TakeResponse(const CHttpResponse& response);
    bool AskForTheRest(const std::string& request, CHttpResponse& next);
    // A file of unknown size (0) is never complete until TakeResponse sets its size.
    bool Complete() const { return m_record.qwFileSize > 0 && m_record.dwDownloaded >= m_record.qwFileSize; }
    // The file's SHA-1 once it is complete, when the result names one to compare with.
    std::string FinishSha1()
    {
        return m_pHasher ? m_pHasher->Finish(m_record.dwDownloaded) : std::string();
    }

private:
    bool SourceFails(const std::string& text);
    bool LocalFails(const std::string& text);
    bool ReadBody(std::uint64_t length);

    CTransferRecord& m_record;
    CCommandConnection& m_connection;
    CPeerBodyOutcome& m_outcome;
    const std::atomic<bool>& m_stop;
    std::vector<char> m_buffer;
    int m_fd = -1;
    std::unique_ptr<CBackgroundSha1> m_pHasher;
};

// Both failure helpers return false, so callers can end with return on them. Only a local failure
// sets bLocalError and tells the worker.
bool CPeerPump::SourceFails(const std::string& text)
{
    m_outcome.csError = text;
    AddTransferLog(m_record, "ERROR: " + text + " (" + m_record.csAddress + ")");
    return false;
}

bool CPeerPump::LocalFails(const std::string& text)
{
    m_outcome.csError = text;
    m_outcome.bLocalError = true;
    AddTransferLog(m_record, "ERROR: " + text);
    platform::PostThreadMessage(m_record.m_dwWorkerThreadId, WM_TRANSFER_ERROR, 0, 0);
    return false;
}

bool CPeerPump::OpenFile()
{
    const std::string path = m_record.csDownloadTo + m_record.csFileName;
    if (m_record.csFileName.empty() || LocalFileName(m_record.csFileName) != m_record.csFileName)
        return LocalFails("Refused to write outside the download folder: " + m_record.csFileName);
    platform::MakeFolder(m_record.csDownloadTo);
    // Opened without truncation so that earlier bytes survive for a resume; TakeResponse cuts the
    // file where the body continues.
    m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd < 0)
        return LocalFails("Cannot write the file " + path + ": " + std::strerror(errno));
    // A hasher runs only when the result names a SHA-1 to compare with.
    if (!Sha1OfExBlock(m_record.csExBlock).empty())
        m_pHasher = std::make_unique<CBackgroundSha1>(path);
    return true;
}

bool CPeerPump::TakeResponse(const CHttpResponse& response)
{
    std::uint64_t offset = m_record.dwDownloaded;
    const std::uint64_t size = m_record.qwFileSize;
    std::uint64_t end = 0;
    if (response.nStatus == 206) {
        if (!response.qwRangeFirst || !response.qwRangeLast)
            return SourceFails("The peer answered 206 without a Content-Range");
        // The body must continue exactly where the file stops. With 1000 bytes on disk and
        // Content-Range 1000-4999/5000, end is 5000 and any Content-Length must be 4000.
        if (*response.qwRangeFirst != offset)
            return SourceFails("The peer sent bytes from " + std::to_string(*response.qwRangeFirst) +
                               " on, but the file continues at byte " + std::to_string(offset));
        if (response.qwRangeTotal && size > 0 && *response.qwRangeTotal != size)
            return SourceFails("The peer's copy has " + std::to_string(*response.qwRangeTotal) + " bytes, not " +
                               std::to_string(size));
        end = *response.qwRangeLast + 1;
        if (response.qwContentLength && *response.qwContentLength != end - offset)
            return SourceFails("The peer's Content-Length does not match its Content-Range");
    } else if (response.nStatus == 200 && response.qwContentLength) {
        // A 200 sends the whole file, so the download starts over from byte 0. A hasher that had
        // already covered a prefix is replaced, as that prefix is about to be overwritten.
        if (offset > 0)
            AddTransferLog(m_record, "The peer sent the whole file: the download starts again from byte 0");
        if (offset > 0 && m_pHasher)
            m_pHasher = std::make_unique<CBackgroundSha1>(m_record.csDownloadTo + m_record.csFileName);
        offset = 0;
        m_record.dwDownloaded = 0;
        end = *response.qwContentLength;
        if (size > 0 && end != size)
            return SourceFails("The peer's copy has " + std::to_string(end) + " bytes, not " + std::to_string(size));
    } else {
        return SourceFails("The peer answered " + response.csStatusLine);
    }
    if (size > 0 && end > size)
        return SourceFails("The peer sent a range beyond the end of the file");
    // A longer file left by an earlier run is cut where the body continues.
    if (::ftruncate(m_fd, static_cast<off_t>(offset)) != 0 || ::lseek(m_fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        return LocalFails("Cannot write the file " + m_record.csDownloadTo + m_record.csFileName + ": " +
                          std::strerror(errno));
    // Bytes before offset are already on disk, so the hasher may read up to there right away.
    if (m_pHasher)
        m_pHasher->Advance(offset);
    if (!ReadBody(end - offset))
        return false;
    if (size == 0) {
        // Without a known size the one body is the file.
        m_record.qwFileSize = m_record.dwDownloaded;
    }
    // true asks for more; false ends the phase, either complete or failed.
    return !Complete();
}

bool CPeerPump::ReadBody(std::uint64_t length)
{
    // Splicing is used only without TLS, where the socket carries the plain body.
    if (!m_connection.m_bTls && length > 0) {
        // Straight from the socket into the file; the hasher reads it from the page cache.
        const std::uint64_t start = m_record.dwDownloaded;
        std::string error;
        const ESpliceEnd end = SpliceToFile(SocketFd(m_record.m_nSocketKey), m_fd, length, DataReadTimeOut(), m_record,
                                            error, [this] {
                                                if (m_pHasher)
                                                    m_pHasher->Advance(m_record.dwDownloaded);
                                                // A stopped download goes on later from what
                                                // the worker last heard.
                                                platform::PostThreadMessage(
                                                    m_record.m_dwWorkerThreadId, WM_TRANSFER_PROGRESS,
                                                    static_cast<platform::WPARAM>(m_record.dwDownloaded), 0);
                                                return !m_stop;
                                            });
        const std::uint64_t moved = m_record.dwDownloaded - start;
        m_outcome.qwReceived += moved;
        if (m_stop)
            return SourceFails("Stopped");
        switch (end) {
        case ESpliceEnd::Closed:
            // A close is a failure only when it came before all length bytes; a body that arrived
            // whole ends normally.
            if (moved < length)
                return SourceFails("The server closed the connection " + std::to_string(length - moved) +
                                   " bytes before the end of the body");
            return true;
        case ESpliceEnd::Stopped:
            return SourceFails("Stopped");
        case ESpliceEnd::TimedOut:
            // The timeout is rounded to whole seconds, at least 1: 30000 ms reads 30 s, 400 ms
            // reads 1 s.
            return SourceFails("No data from the server for " +
                               std::to_string(std::max<std::uint32_t>(1, (DataReadTimeOut() + 500) / 1000)) + " s");
        case ESpliceEnd::ReadFailed:
            return SourceFails("Reading the body failed: " + error);
        case ESpliceEnd::WriteFailed:
            return LocalFails("Cannot write the file " + m_record.csDownloadTo + m_record.csFileName + ": " + error);
        // Sockets that cannot splice fall through to the buffered read below.
        case ESpliceEnd::NotSpliceable:
            break;
        }
    }
    const platform::ThreadId worker = m_record.m_dwWorkerThreadId;
    CHttpBodyReader reader(m_connection, m_record.m_nSocketKey, EHttpBodyKind::Length, length, DataReadTimeOut());
    CRatePacer pacer(m_record.nKey, ERateDirection::Down);
    for (;;) {
        std::size_t filled = 0;
        long n = 0;
        // The pacer sizes each piece to the download rate limit.
        const std::size_t piece = pacer.Piece(m_buffer.size());
        do {
            n = reader.Read(m_buffer.data() + filled, piece - filled);
            if (n > 0)
                filled += static_cast<std::size_t>(n);
        } while (n > 0 && filled < piece && reader.HasDataNow());
        if (m_stop)
            return SourceFails("Stopped");
        if (filled > 0) {
            if (!WriteAll(m_fd, m_buffer.data(), filled))
                return LocalFails("Cannot write the file " + m_record.csDownloadTo + m_record.csFileName + ": " +
                                  std::strerror(errno));
            m_record.dwDownloaded += filled;
            m_outcome.qwReceived += filled;
            // Moved may hold the loop back to keep the rate; its predicate turns false on a stop.
            pacer.Moved(filled, [this] { return !m_stop; });
            if (m_pHasher)
                m_pHasher->Advance(m_record.dwDownloaded);
            platform::PostThreadMessage(worker, WM_TRANSFER_PROGRESS,
                                        static_cast<platform::WPARAM>(m_record.dwDownloaded), 0);
        }
        // 0 from the reader ends the body; a negative result is a read failure.
        if (n == 0)
            return true;
        if (n < 0)
            return SourceFails(reader.Error());
    }
}

bool CPeerPump::AskForTheRest(const std::string& request, CHttpResponse& next)
{
    // Asks for everything from the bytes already written on, on the same connection.
    const std::string text = WithRangeFrom(request, m_record.dwDownloaded);
    std::size_t length = text.size();
    const SOCKET socket = m_record.m_nSocketKey;
    if (!m_connection.SendAndWait(socket, text.data(), length))
        return SourceFails("Asking for the rest of the file failed: " + m_connection.m_csError);
    std::string header;
    if (!m_connection.ReadString(socket, header, "\r\n\r\n", PEER_RANGE_HEADER_TIMEOUT_MS))
        return SourceFails("No answer to the request for the rest of the file: " + m_connection.m_csError);
    std::string error;
    next = CHttpResponse();
    if (!ParseResponseHeader(header, next, error))
        return SourceFails(error);
    // A 503 marks the outcome busy with the peer's Retry-After, for the caller to wait before
    // asking again.
    if (next.nStatus == 503) {
        m_outcome.bBusy = true;
        m_outcome.qwRetryAfterSeconds = next.qwRetryAfterSeconds;
        return SourceFails("The peer is busy: " + next.csStatusLine);
    }
    // Only a 206 goes on; TakeResponse then checks its range against the file.
    if (next.nStatus != 206)
        return SourceFails("The peer did not continue the file: " + next.csStatusLine);
    return true;
}

}  // namespace

std::string PercentEncodedName(const std::string& name)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        // Unreserved characters stay; every other byte, including each byte of a multi-byte UTF-8
        // character, becomes %XX in upper case, so "a b" becomes "a%20b".
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
            byte == '-' || byte == '.' || byte == '_' || byte == '~') {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    return out;
}

std::string PeerRequestText(std::uint32_t fileIndex, const std::string& peerName, const std::string& hostHeader,
                            std::uint64_t offset)
{
    // For index 7, name "x.mp3" and offset 0 the request line is "GET /get/7/x.mp3 HTTP/1.1", with
    // an open Range from 0.
    return "GET /get/" + std::to_string(fileIndex) + "/" + PercentEncodedName(peerName) + " HTTP/1.1\r\nHost: " + hostHeader +
           "\r\nUser-Agent: Gnutella\r\nConnection: Keep-Alive\r\nRange: bytes=" + std::to_string(offset) + "-\r\n\r\n";
}

std::string WithRangeFrom(const std::string& request, std::uint64_t offset)
{
    const std::string range = std::string(RANGE_FIELD) + std::to_string(offset) + "-";
    const std::size_t start = request.find(RANGE_FIELD);
    // Without a Range line, one is inserted before the blank line that ends the header; a request
    // without that blank line comes back unchanged.
    if (start == std::string::npos) {
        const std::size_t end = request.find("\r\n\r\n");
        if (end == std::string::npos)
            return request;
        return request.substr(0, end) + range + request.substr(end);
    }
    // The search starts past the field's leading CRLF, so it finds the end of the Range line
    // itself; if none follows, the header is closed with a blank line.
    const std::size_t stop = request.find("\r\n", start + 2);
    return request.substr(0, start) + range + (stop == std::string::npos ? "\r\n\r\n" : request.substr(stop));
}

std::string Base32(const unsigned char* data, std::size_t size)
{
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    // Emits 5 bits at a time, most significant first; buffer holds at most 12 unused bits, and the
    // mask drops the older ones.
    for (std::size_t i = 0; i < size; ++i) {
        buffer = (buffer << 8) | data[i];
        bits += 8;
        while (bits >= 5) {
            out += alphabet[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    // Leftover bits are padded with zeros on the right, and no "=" is added: a 20-byte SHA-1 gives
    // exactly 32 characters.
    if (bits > 0)
        out += alphabet[(buffer << (5 - bits)) & 31];
    return out;
}

std::string Sha1OfExBlock(const std::string& block)
{
    static const std::string prefix = "urn:sha1:";
    // The prefix is matched in any case and must be followed by at least 32 characters; anything
    // after those 32 is ignored.
    if (block.size() < prefix.size() + 32 || UpperAscii(block.substr(0, prefix.size())) != UpperAscii(prefix))
        return {};
    std::string hash = UpperAscii(block.substr(prefix.size(), 32));
    // Any character outside the Base32 alphabet gives an empty SHA-1, meaning none is named.
    for (char c : hash)
        if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')))
            return {};
    return hash;
}

std::string FileSha1Base32(const std::string& path, std::string& error)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "Cannot read " + path + ": " + std::strerror(errno);
        return {};
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) == 1;
    std::vector<char> buffer(1024 * 1024);
    while (ok) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // A read cut short by a signal is retried.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = "Cannot read " + path + ": " + std::strerror(errno);
            ok = false;
        } else if (n == 0) {
            break;
        } else {
            ok = EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n)) == 1;
        }
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ok || EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
        if (error.empty())
            error = "Computing the SHA-1 of " + path + " failed";
        return {};
    }
    return Base32(digest, length);
}

std::string RefusedSourceKey(const CTransferRecord& source)
{
    // Keyed by address and result together, so a refusal applies to this file only and does not
    // collide with the address's own busy entry.
    return source.csAddress + "\n" + source.csExBlock;
}

void CBusySources::MarkBusy(const std::string& address, std::optional<std::uint64_t> seconds)
{
    // A missing or zero wait falls back to the default, and every wait is capped at
    // PEER_BUSY_LIMIT_SECONDS; a later mark replaces an earlier one.
    std::uint64_t wait = seconds.value_or(0) > 0 ? *seconds : PEER_BUSY_DEFAULT_SECONDS;
    wait = std::min(wait, PEER_BUSY_LIMIT_SECONDS);
    std::lock_guard lock(g_busyMutex);
    g_busyUntil[address] = Clock::now() + std::chrono::seconds(wait);
}

std::uint64_t CBusySources::MillisecondsLeft(const std::string& address)
{
    std::lock_guard lock(g_busyMutex);
    const auto found = g_busyUntil.find(address);
    if (found == g_busyUntil.end())
        return 0;
    const Clock::time_point now = Clock::now();
    if (found->second <= now) {
        g_busyUntil.erase(found);
        return 0;
    }
    // One is added so that a wait under a millisecond still reads as busy: 0.4 ms left gives 0 + 1
    // = 1.
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(found->second - now).count()) + 1;
}

void CBusySources::Clear()
{
    std::lock_guard lock(g_busyMutex);
    g_busyUntil.clear();
}

void PumpPeerBody(CTransferRecord record, CCommandConnection& connection, CHttpResponse first,
                  const std::string& request, CPeerBodyOutcome& outcome, const std::atomic<bool>& stop)
{
    platform::PostThreadMessage(record.m_dwWorkerThreadId, WM_DATA_SOCKET, static_cast<platform::WPARAM>(record.m_nSocketKey), 0);
    record.nTransfersState = TRANSFER_STATE_RUNNING;
    if (platform::IsWindow(connection.m_pMainWnd))
        NotifyUi(connection.m_pMainWnd, WM_NOTIFY_DATA_START, reinterpret_cast<platform::WPARAM>(&record), 0);

    CPeerPump pump(record, connection, outcome, stop);
    if (pump.OpenFile()) {
        CHttpResponse response = std::move(first);
        // Each accepted answer is written, and then the rest is asked for, until either step
        // returns false.
        while (pump.TakeResponse(response) && pump.AskForTheRest(request, response)) {
        }
    }
    outcome.bComplete = pump.Complete();
    outcome.qwBytes = record.dwDownloaded;
    connection.Disconnect(outcome.bComplete);
    // The SHA-1 is computed only for a complete file; otherwise csSha1 stays as it was.
    if (outcome.bComplete)
        outcome.csSha1 = pump.FinishSha1();
}
