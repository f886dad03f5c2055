/*
 * Moves an HTTP response body from the data connection into the transfer's file on the data
 * thread. PumpHttpBody opens the file at dwDownloaded and first tries SpliceBody for plain-socket
 * bodies with a known length or that end at the close, when no size cap applies. Otherwise it
 * loops over CHttpBodyReader, which applies the body's framing (declared length, chunks or close)
 * through a small lookahead buffer and keeps the text of any failure. Each pass of the loop
 * gathers what has already arrived into one file write, paced by CRatePacer, with progress posts
 * limited in rate. At the end it posts the last progress and any error, closes the file and
 * disconnects.
 */
#include "http/http_body.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>

#include "base/rate_limit.h"
#include "base/transfer_log.h"
#include "net/data_pump.h"
#include "net/messages.h"
#include "platform/system.h"

namespace {

// The reader's own lookahead for chunk-size lines and CRLFs; body bytes that arrive with them are
// handed out from here before the socket is read again.
constexpr std::size_t BUFFER_SIZE = 64 * 1024;
// The most bytes gathered before one write to the file; the pacer may ask for a smaller piece on
// each pass.
constexpr std::size_t PUMP_BUFFER_SIZE = 256 * 1024;
// The longest chunk-size line accepted, extensions included, before the body is refused.
constexpr std::size_t CHUNK_LINE_LIMIT = 1024;
// The most trailer bytes after the last chunk, where each line counts two extra bytes for its
// CRLF.
constexpr std::size_t TRAILER_LIMIT = 10000;

// The value of one hex digit in either case, or -1, so the chunk-size parser stops at the first
// character that is not a digit.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The text for a read that failed because the socket did: the socket's pending SO_ERROR, or a
// reset when none is pending or it cannot be read.
std::string SocketErrorText(SOCKET socket)
{
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(SocketFd(socket), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error == 0)
        return "the connection was reset";
    return std::strerror(error);
}

// Only a bare name may be joined to the download folder; an empty name, ".", "..", any "/" or an
// embedded NUL opens no file, and the pump then fails.
bool IsPlainFileName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The shortest time between two progress posts in the copying loop.
constexpr auto PROGRESS_PERIOD = std::chrono::milliseconds(250);

// A body of a known length, or one that ends with the connection, on a plain socket goes
// from the socket to the file without passing through user space. False (nothing done)
// where the system cannot splice them; the body then goes the copying way.
bool SpliceBody(CTransferRecord& record, CCommandConnection& connection, EHttpBodyKind kind, std::uint64_t length,
                int fd, const std::string& path, CHttpBodyOutcome& outcome)
{
    const platform::ThreadId worker = record.m_dwWorkerThreadId;
    const std::uint64_t start = record.dwDownloaded;
    // A Close body has no end but the connection's, so its limit is the largest count.
    const std::uint64_t limit = kind == EHttpBodyKind::Length ? length : UINT64_MAX;
    const std::uint32_t timeoutMs = HttpTimeOuts().bodyMs;
    std::string error;
    // Only an empty Length body has a limit of 0: it needs no splice, counts as closed at once,
    // moves 0 bytes and sets no failure.
    const ESpliceEnd end = limit == 0 ? ESpliceEnd::Closed
                                      : SpliceToFile(SocketFd(record.m_nSocketKey), fd, limit, timeoutMs, record, error);
    // Nothing has been moved or closed yet, so the caller still owns fd and the connection.
    if (end == ESpliceEnd::NotSpliceable)
        return false;
    // SpliceToFile advances record.dwDownloaded, so this difference is what this call moved. For
    // example, start 1000 with length 5000 and a close at dwDownloaded 4000 gives 3000 moved,
    // reported as 2000 bytes short.
    const std::uint64_t moved = record.dwDownloaded - start;
    std::string failure;
    if (end == ESpliceEnd::Closed && kind == EHttpBodyKind::Length && moved < length)
        failure = "The server closed the connection " + std::to_string(length - moved) +
                  " bytes before the end of the body";
    else if (end == ESpliceEnd::TimedOut)
        failure = "No data from the server for " + std::to_string(std::max<std::uint32_t>(1, (timeoutMs + 500) / 1000)) +
                  " s";
    else if (end == ESpliceEnd::ReadFailed)
        failure = "Reading the body failed: " + error;
    else if (end == ESpliceEnd::WriteFailed)
        failure = "Cannot write the file " + path + ": " + error;
    // Complete unless one of the failures above was recognised; a close ends a Close body
    // normally.
    outcome.bComplete = failure.empty();
    // The final count goes out before the error, so the worker sees how far the body got.
    platform::PostThreadMessage(worker, WM_TRANSFER_PROGRESS, static_cast<platform::WPARAM>(record.dwDownloaded), 0);
    if (!failure.empty()) {
        AddTransferLog(record, "ERROR: " + failure);
        outcome.csError = failure;
        platform::PostThreadMessage(worker, WM_TRANSFER_ERROR, 0, 0);
    }
    // qwBytes is the file's whole length, the resume offset included, not only what this call
    // moved.
    outcome.qwBytes = record.dwDownloaded;
    ::close(fd);
    connection.Disconnect(outcome.bComplete);
    // fd is closed and the connection ended here, so PumpHttpBody must return at once without
    // touching either.
    return true;
}

}  // namespace

CHttpBodyReader::CHttpBodyReader(CCommandConnection& connection, SOCKET socket, EHttpBodyKind kind,
                                 std::uint64_t length, std::uint32_t timeoutMs)
    : m_connection(connection), m_socket(socket), m_kind(kind), m_qwLeft(length), m_dwTimeoutMs(timeoutMs),
      m_buffer(BUFFER_SIZE)
{
    // An empty Length body has ended before any read, so Read returns 0 without touching the
    // socket.
    m_bEnded = kind == EHttpBodyKind::Length && length == 0;
}

// Keeps the reason and returns false, so failing paths can be written as return Fail(...) or as a
// || chain.
bool CHttpBodyReader::Fail(const std::string& text)
{
    m_csError = text;
    return false;
}

long CHttpBodyReader::Receive(char* buffer, std::size_t size)
{
    // Bytes left in the lookahead from chunk parsing are handed out first, so nothing read ahead
    // with a size line is lost.
    if (m_nStart < m_nEnd) {
        const std::size_t n = std::min(size, m_nEnd - m_nStart);
        std::memcpy(buffer, m_buffer.data() + m_nStart, n);
        m_nStart += n;
        return static_cast<long>(n);
    }
    // Recv takes no socket argument, so the connection's socket member is set to this body's
    // socket before the wait and the read.
    m_connection.m_socket = m_socket;
    // A readiness that HasDataNow saw is used only once: it spares one wait, and the flag is
    // cleared so that the next receive waits again.
    const bool readable = m_bReadable;
    m_bReadable = false;
    // The seconds in the message are rounded to the nearest whole second, with at least 1: 30000
    // ms gives 30 s and 400 ms gives 1 s.
    if (!readable && !m_connection.WaitReadable(m_socket, m_dwTimeoutMs)) {
        // A connection that failed (reset by a vanished server) is no time-out.
        m_csError = m_connection.IsSocketValid(m_socket)
                        ? "No data from the server for " +
                              std::to_string(std::max<std::uint32_t>(1, (m_dwTimeoutMs + 500) / 1000)) + " s"
                        : "The connection failed: " + SocketErrorText(m_socket);
        return -1;
    }
    // 0 means the peer closed; each caller decides whether that ends the body or cuts it short.
    const long n = m_connection.Recv(buffer, size);
    if (n < 0)
        m_csError = "Reading the body failed: " + m_connection.ReadError();
    return n;
}

// Polls with a zero time-out, so the pump can keep filling its buffer without blocking; a body
// that has ended reports nothing more.
bool CHttpBodyReader::HasDataNow()
{
    if (m_bEnded)
        return false;
    if (m_nStart < m_nEnd)
        return true;
    m_connection.m_socket = m_socket;
    m_bReadable = m_connection.WaitReadable(m_socket, 0);
    return m_bReadable;
}

// Refills the lookahead only once it is drained. Only chunk framing uses it, and there a close
// before the last chunk is always a failure.
bool CHttpBodyReader::Fill()
{
    if (m_nStart < m_nEnd)
        return true;
    m_nStart = m_nEnd = 0;
    const long n = Receive(m_buffer.data(), m_buffer.size());
    if (n == 0)
        return Fail("The server closed the connection in the middle of a chunked body");
    if (n < 0)
        return false;
    m_nEnd = static_cast<std::size_t>(n);
    return true;
}

// Reads from the lookahead up to LF and drops one CR before it, so a bare LF also ends a line; a
// line that would grow past limit bytes fails.
bool CHttpBodyReader::ReadLine(std::string& line, std::size_t limit)
{
    line.clear();
    for (;;) {
        if (!Fill())
            return false;
        const char c = m_buffer[m_nStart++];
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return true;
        }
        if (line.size() >= limit)
            return Fail("A chunk line of the body is longer than " + std::to_string(limit) + " bytes");
        line += c;
    }
}

// With a limit of 2, this accepts CRLF, a bare LF, or up to two stray bytes before LF. Any line
// that is not empty means the chunk's data ran past its declared size.
bool CHttpBodyReader::ExpectCrLf()
{
    std::string line;
    if (!ReadLine(line, 2))
        return false;
    return line.empty() || Fail("A chunk of the body does not end where its size says");
}

long CHttpBodyReader::ReadChunked(char* buffer, std::size_t size)
{
    if (!m_bInChunk) {
        std::string line;
        if (!ReadLine(line, CHUNK_LINE_LIMIT))
            return -1;
        // Hex digits are read up to the first non-digit. More than 15 digits (over 60 bits) is
        // refused, so chunk * 16 cannot overflow; "1a3;x=y" gives 419 with ";x=y" left over.
        std::uint64_t chunk = 0;
        std::size_t digits = 0;
        for (char c : line) {
            const int value = HexDigit(c);
            if (value < 0)
                break;
            if (++digits > 15) {
                Fail("A chunk of the body is too large");
                return -1;
            }
            chunk = chunk * 16 + static_cast<std::uint64_t>(value);
        }
        const std::string rest = line.substr(digits);
        // After the digits only an extension or whitespace may follow: "1a3" alone passes, while
        // "1g" or an empty line fails.
        if (digits == 0 || (!rest.empty() && rest.front() != ';' && rest.front() != ' ' && rest.front() != '\t')) {
            Fail("The body's chunk size is not a hexadecimal number: " + line.substr(0, 40));
            return -1;
        }
        // The last chunk: trailer lines are read and dropped up to the empty line. Two 20-byte
        // trailers and the closing line count 22 + 22 + 2 = 46.
        if (chunk == 0) {
            std::size_t trailers = 0;
            do {
                if (!ReadLine(line, TRAILER_LIMIT))
                    return -1;
                trailers += line.size() + 2;
                if (trailers > TRAILER_LIMIT) {
                    Fail("The trailer of the chunked body is longer than 10000 bytes");
                    return -1;
                }
            } while (!line.empty());
            // Once ended, every later Read returns 0 without reading.
            m_bEnded = true;
            return 0;
        }
        m_qwLeft = chunk;
        m_bInChunk = true;
    }
    // Never more than the rest of the chunk, so one Read does not run into the next size line.
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, m_qwLeft));
    const long n = Receive(buffer, wanted);
    if (n == 0) {
        Fail("The server closed the connection in the middle of a chunked body");
        return -1;
    }
    if (n < 0)
        return -1;
    m_qwLeft -= static_cast<std::uint64_t>(n);
    // At the end of a chunk its CRLF is taken now, so the next call starts on a size line.
    if (m_qwLeft == 0) {
        m_bInChunk = false;
        if (!ExpectCrLf())
            return -1;
    }
    return n;
}

long CHttpBodyReader::Read(char* buffer, std::size_t size)
{
    // Once the body has ended, Read returns 0 without touching the socket.
    if (m_bEnded || size == 0)
        return 0;
    switch (m_kind) {
    case EHttpBodyKind::Chunked:
        return ReadChunked(buffer, size);
    case EHttpBodyKind::Close: {
        const long n = Receive(buffer, size);
        // Over TLS only the close-notify proves that nobody cut the body short.
        if (n == 0 && m_connection.EndedWithoutCloseNotify()) {
            Fail("The server closed the connection without a TLS close-notify: the body may be cut short");
            return -1;
        }
        if (n == 0)
            m_bEnded = true;
        return n;
    }
    case EHttpBodyKind::Length: {
        // Capped at what is still owed, so bytes past the declared length are never read.
        const long n = Receive(buffer, static_cast<std::size_t>(std::min<std::uint64_t>(size, m_qwLeft)));
        // Bytes are still owed here, since an ended body returned above, so a close means the body
        // is short.
        if (n == 0) {
            Fail("The server closed the connection " + std::to_string(m_qwLeft) + " bytes before the end of the body");
            return -1;
        }
        if (n > 0) {
            m_qwLeft -= static_cast<std::uint64_t>(n);
            m_bEnded = m_qwLeft == 0;
        }
        return n;
    }
    }
    // Reached only for a kind that none of the cases handles.
    return -1;
}

// The record is the data thread's own copy; its dwDownloaded advances here and is the count that
// progress reports.
void PumpHttpBody(CTransferRecord record, CCommandConnection& connection, EHttpBodyKind kind, std::uint64_t length,
                  CHttpBodyOutcome& outcome)
{
    const SOCKET socket = record.m_nSocketKey;
    const platform::ThreadId worker = record.m_dwWorkerThreadId;
    auto postProgress = [&] {
        platform::PostThreadMessage(worker, WM_TRANSFER_PROGRESS, static_cast<platform::WPARAM>(record.dwDownloaded), 0);
    };
    auto fail = [&](const std::string& text) {
        AddTransferLog(record, "ERROR: " + text);
        outcome.csError = text;
        platform::PostThreadMessage(worker, WM_TRANSFER_ERROR, 0, 0);
    };
    // Tells the worker which socket the data phase uses.
    platform::PostThreadMessage(worker, WM_DATA_SOCKET, static_cast<platform::WPARAM>(socket), 0);
    record.nTransfersState = 2;
    if (platform::IsWindow(connection.m_pMainWnd))
        NotifyUi(connection.m_pMainWnd, WM_NOTIFY_DATA_START, reinterpret_cast<platform::WPARAM>(&record), 0);

    const std::string path = record.csDownloadTo + record.csFileName;
    int fd = -1;
    if (IsPlainFileName(record.csFileName)) {
        platform::MakeFolder(record.csDownloadTo);
        // A fresh download truncates the file; a resumed one keeps the bytes already stored.
        const int truncate = record.dwDownloaded == 0 ? O_TRUNC : 0;
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | truncate, 0644);
    }
    // A longer file left by an earlier run is cut where the body continues. A file no
    // longer than that is left alone: on ext4 a cut to size 0 makes the close write the
    // whole file back and wait for it.
    struct stat info {};
    // Open, stat, cut and seek form one chain, and the first step that fails is reported with
    // errno. For example, 5000 bytes on disk with dwDownloaded 3000 is cut to 3000 before writing.
    if (fd < 0 || ::fstat(fd, &info) != 0 ||
        (static_cast<std::uint64_t>(info.st_size) > record.dwDownloaded &&
         ::ftruncate(fd, static_cast<off_t>(record.dwDownloaded)) != 0) ||
        ::lseek(fd, static_cast<off_t>(record.dwDownloaded), SEEK_SET) < 0) {
        fail("Cannot write the file " + path + ": " + std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        connection.Disconnect(false);
        return;
    }

    // Splicing is tried only where bytes pass unchanged from the socket to the file: no TLS, no
    // size cap to check on each write, and no chunk framing to strip.
    if (!connection.m_bTls && record.m_qwSizeLimit == 0 &&
        (kind == EHttpBodyKind::Length || kind == EHttpBodyKind::Close) &&
        SpliceBody(record, connection, kind, length, fd, path, outcome))
        return;

    CHttpBodyReader reader(connection, socket, kind, length, HttpTimeOuts().bodyMs);
    std::vector<char> buffer(PUMP_BUFFER_SIZE);
    // Paces by the transfer's key in the download direction; Piece may shrink the read size on
    // each pass.
    CRatePacer pacer(record.nKey, ERateDirection::Down);
    auto progressDue = std::chrono::steady_clock::now();
    std::string failure;
    bool failed = false;
    for (bool more = true; more;) {
        // What has arrived goes to the file in one write; a TLS read gives one record
        // (16 KB) at a time.
        std::size_t filled = 0;
        long n = 0;
        const std::size_t piece = pacer.Piece(buffer.size());
        // Reads repeat while data is already waiting, so one write carries as much as has arrived,
        // up to piece. A 0 or -1 ends the gathering and is acted on after the write.
        do {
            n = reader.Read(buffer.data() + filled, piece - filled);
            if (n > 0)
                filled += static_cast<std::size_t>(n);
        } while (n > 0 && filled < piece && reader.HasDataNow());
        // The cap is checked before writing, so the file never grows past m_qwSizeLimit. With a
        // limit of 1000, 900 stored and 200 gathered, it fails with none of the 200 written.
        if (filled > 0 && record.m_qwSizeLimit != 0 && record.dwDownloaded + filled > record.m_qwSizeLimit) {
            failure = "The file is larger than the " + std::to_string(record.m_qwSizeLimit) + " bytes it may have";
            failed = true;
            break;
        }
        if (filled > 0) {
            if (!WriteAll(fd, buffer.data(), filled)) {
                failure = "Cannot write the file " + path + ": " + std::strerror(errno);
                failed = true;
                break;
            }
            record.dwDownloaded += filled;
            // Moved is given a way to ask whether the socket is still open while it paces.
            pacer.Moved(filled, [socket] { return SocketStillOpen(SocketFd(socket)); });
            // A few reports a second are enough; the last one follows the loop.
            if (const auto now = std::chrono::steady_clock::now(); now >= progressDue) {
                postProgress();
                progressDue = now + PROGRESS_PERIOD;
            }
        }
        // The end is acted on only after the bytes gathered in the same pass are written, so a
        // pass that got data and then 0 loses nothing.
        if (n == 0) {
            outcome.bComplete = true;
            more = false;
        } else if (n < 0) {
            failure = reader.Error();
            failed = true;
            more = false;
        }
    }
    postProgress();
    if (failed)
        fail(failure);
    // As in the splice path, the outcome carries the file's full length.
    outcome.qwBytes = record.dwDownloaded;
    ::close(fd);
    connection.Disconnect(outcome.bComplete);
}
