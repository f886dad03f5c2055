#include "net/data_pump.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "base/rate_limit.h"
#include "base/transfer_log.h"
#include "net/messages.h"
#include "platform/named_mutex.h"
#include "platform/system.h"

namespace {

// Progress goes to the worker this often at most (and once at the end), not per chunk.
constexpr auto PROGRESS_PERIOD = std::chrono::milliseconds(250);
// The pipe between the socket and the file of a spliced download.
constexpr int SPLICE_PIPE_BYTES = 1 << 20;
// A splice's caller hears of the bytes moved at least this often.
constexpr std::uint64_t MOVED_REPORT_BYTES = 1 << 20;

std::atomic<std::uint32_t> g_readTimeOutMs = PUMP_READ_TIMEOUT_MS;

void PostProgress(const CTransferRecord& record)
{
    platform::PostThreadMessage(record.m_dwWorkerThreadId, WM_TRANSFER_PROGRESS,
                                static_cast<platform::WPARAM>(record.dwDownloaded), 0);
}

void PostError(const CTransferRecord& record)
{
    platform::PostThreadMessage(record.m_dwWorkerThreadId, WM_TRANSFER_ERROR, 0, 0);
}

// A name that stays inside its folder.
bool IsPlainFileName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}


// The pipe between a socket and a file.
struct CSplicePipe {
    int ends[2] = {-1, -1};
    int bytes = 0;

    CSplicePipe() = default;
    CSplicePipe(CSplicePipe&& other) noexcept
        : ends{std::exchange(other.ends[0], -1), std::exchange(other.ends[1], -1)}, bytes(other.bytes)
    {
    }
    CSplicePipe& operator=(CSplicePipe&& other) noexcept
    {
        if (this != &other) {
            Close();
            ends[0] = std::exchange(other.ends[0], -1);
            ends[1] = std::exchange(other.ends[1], -1);
            bytes = other.bytes;
        }
        return *this;
    }
    ~CSplicePipe() { Close(); }

    bool Open()
    {
        if (ends[0] >= 0)
            return true;
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            ends[0] = ends[1] = -1;
            return false;
        }
        ::fcntl(ends[1], F_SETPIPE_SZ, SPLICE_PIPE_BYTES);   // the system may cap it: then smaller
        bytes = std::max(::fcntl(ends[1], F_GETPIPE_SZ), 4096);
        return true;
    }
    void Close()
    {
        for (int& end : ends)
            if (end >= 0)
                ::close(std::exchange(end, -1));
    }
};

// Posts the bytes done when PROGRESS_PERIOD has passed since the last post.
class CPacedProgress {
public:
    explicit CPacedProgress(const CTransferRecord& record) : m_record(record) {}
    void Moved()
    {
        const auto now = std::chrono::steady_clock::now();
        if (now < m_due)
            return;
        PostProgress(m_record);
        m_due = now + PROGRESS_PERIOD;
    }

private:
    const CTransferRecord& m_record;
    std::chrono::steady_clock::time_point m_due = std::chrono::steady_clock::now() + PROGRESS_PERIOD;
};

// 1 readable (or at its end), 0 nothing within timeoutMs, -1 an error.
int WaitReadable(int fd, std::uint32_t timeoutMs)
{
    pollfd entry{fd, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<std::uint32_t>(timeoutMs, 0x7FFFFFFF)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || (entry.revents & POLLNVAL))
            return -1;
        return ready > 0 ? 1 : 0;
    }
}

std::string SystemError(int error) { return std::string(std::strerror(error)); }

}  // namespace

bool SocketStillOpen(int fd)
{
    pollfd entry{fd, 0, 0};
    return ::poll(&entry, 1, 0) >= 0 && (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
}

bool PeerHasClosed(int fd, std::uint32_t waitMs)
{
    pollfd entry{fd, POLLRDHUP, 0};
    int ready;
    do
        ready = ::poll(&entry, 1, static_cast<int>(waitMs));
    while (ready < 0 && errno == EINTR);
    return ready > 0 && (entry.revents & (POLLRDHUP | POLLHUP)) != 0 && (entry.revents & (POLLERR | POLLNVAL)) == 0;
}

ESpliceEnd SpliceToFile(int socket, int file, std::uint64_t limit, std::uint32_t timeoutMs, CTransferRecord& record,
                        std::string& error, const std::function<bool()>& moved)
{
    // One pipe per thread, kept while it is empty: a peer download splices many short
    // ranges one after the other.
    thread_local CSplicePipe spare;
    CSplicePipe pipe = std::move(spare);
    if (!pipe.Open())
        return ESpliceEnd::NotSpliceable;
    const int pipeEnds[2] = {pipe.ends[0], pipe.ends[1]};
    const int pipeBytes = pipe.bytes;
    CPacedProgress progress(record);
    CRatePacer pacer(record.nKey, ERateDirection::Down);
    ESpliceEnd end = ESpliceEnd::Closed;
    bool movedAny = false;
    bool readable = false;          // a poll without waiting saw more bytes
    std::uint64_t unreported = 0;   // moved since moved() last ran
    for (std::uint64_t left = limit; left > 0;) {
        const int ready = readable ? 1 : WaitReadable(socket, timeoutMs);
        readable = false;
        if (ready <= 0) {
            error = ready == 0 ? std::string() : SystemError(errno);
            end = ready == 0 ? ESpliceEnd::TimedOut : ESpliceEnd::ReadFailed;
            break;
        }
        const auto want = static_cast<std::size_t>(
            std::min<std::uint64_t>(pacer.Piece(static_cast<std::size_t>(pipeBytes)), left));
        const ssize_t in = ::splice(socket, nullptr, pipeEnds[1], nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (in < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (in < 0) {
            end = !movedAny && errno == EINVAL ? ESpliceEnd::NotSpliceable : ESpliceEnd::ReadFailed;
            error = SystemError(errno);
            break;
        }
        if (in == 0)
            break;
        for (std::size_t inPipe = static_cast<std::size_t>(in); inPipe > 0;) {
            const ssize_t out = ::splice(pipeEnds[0], nullptr, file, nullptr, inPipe, SPLICE_F_MOVE);
            if (out < 0 && errno == EINTR)
                continue;
            if (out > 0) {
                inPipe -= static_cast<std::size_t>(out);
                continue;
            }
            // A file system that takes no splice: the bytes in the pipe go the plain way.
            char buffer[64 * 1024];
            const ssize_t got =
                out < 0 && errno == EINVAL ? ::read(pipeEnds[0], buffer, std::min(inPipe, sizeof buffer)) : -1;
            if (got <= 0 || !WriteAll(file, buffer, static_cast<std::size_t>(got))) {
                error = SystemError(errno);
                end = ESpliceEnd::WriteFailed;
                break;
            }
            inPipe -= static_cast<std::size_t>(got);
        }
        if (end != ESpliceEnd::Closed)
            break;
        movedAny = true;
        left -= static_cast<std::uint64_t>(in);
        record.dwDownloaded += static_cast<std::uint64_t>(in);
        progress.Moved();
        pacer.Moved(static_cast<std::uint64_t>(in), [socket] { return SocketStillOpen(socket); });
        if (!moved)
            continue;
        // moved() runs once what has arrived is in, before the next wait, and at least
        // every MOVED_REPORT_BYTES: not for each small part.
        unreported += static_cast<std::uint64_t>(in);
        readable = left > 0 && unreported < MOVED_REPORT_BYTES && WaitReadable(socket, 0) > 0;
        if (!readable) {
            unreported = 0;
            if (!moved()) {
                end = ESpliceEnd::Stopped;
                break;
            }
        }
    }
    if (end == ESpliceEnd::Closed || end == ESpliceEnd::TimedOut || end == ESpliceEnd::Stopped)
        spare = std::move(pipe);   // nothing left in it
    return end;
}

namespace {

// How a download's data connection ended.
enum class DataEnd { Closed, ReadFailed, WriteFailed, NotSpliceable };

// Moves the bytes of a plain socket into the file until the peer closes.
DataEnd SpliceUntilClosed(int socket, int file, CTransferRecord& record, std::string& error)
{
    const std::uint32_t timeoutMs = DataReadTimeOut();
    switch (SpliceToFile(socket, file, UINT64_MAX, timeoutMs, record, error)) {
    case ESpliceEnd::Closed:
        return DataEnd::Closed;
    case ESpliceEnd::TimedOut:
        error = FormatTimeOut(timeoutMs);
        error = error.substr(0, error.find("\r\n"));
        return DataEnd::ReadFailed;
    case ESpliceEnd::ReadFailed:
        return DataEnd::ReadFailed;
    case ESpliceEnd::WriteFailed:
        return DataEnd::WriteFailed;
    case ESpliceEnd::NotSpliceable:
    case ESpliceEnd::Stopped:
        break;
    }
    return DataEnd::NotSpliceable;
}

// The same through the connection (TLS, or where splicing is not possible).
DataEnd CopyToFile(CCommandConnection& connection, SOCKET socket, int file, CTransferRecord& record,
                   CPacedProgress& progress, std::string& error)
{
    std::vector<char> buffer(PUMP_CHUNK_SIZE);
    const std::uint32_t timeoutMs = DataReadTimeOut();
    CRatePacer pacer(record.nKey, ERateDirection::Down);
    for (;;) {
        std::size_t n = pacer.Piece(buffer.size());
        if (!connection.ReadRowData(socket, buffer.data(), n, timeoutMs)) {
            if (connection.m_csError.rfind(MSG_REMOTE_CLOSED, 0) == 0)
                return DataEnd::Closed;
            error = connection.m_csError.substr(0, connection.m_csError.find("\r\n"));
            return DataEnd::ReadFailed;
        }
        if (!WriteAll(file, buffer.data(), n)) {
            error = SystemError(errno);
            return DataEnd::WriteFailed;
        }
        record.dwDownloaded += n;
        progress.Moved();
        pacer.Moved(n, [socket] { return SocketStillOpen(SocketFd(socket)); });
    }
}

// Ends the data socket unless a failed read or send has closed it already (Disconnect
// clears the current socket; the number may belong to another socket by then).
void EndDataSocket(CCommandConnection& connection, CTransferRecord& record, SOCKET socket)
{
    if (connection.m_socket == socket && socket != INVALID_SOCKET) {
        if (connection.m_bTls && connection.m_bConnected && !record.bDeleted) {
            // A TLS upload ends with a close-notify: servers count a bare close as a
            // broken transfer (426).
            connection.Disconnect(true);
        } else {
            if (!record.bDeleted)
                ShutdownSocket(socket, SD_BOTH);
            CloseSocket(socket);
            connection.m_socket = INVALID_SOCKET;
        }
    }
    record.m_nSocketKey = -1;
}

}  // namespace

void SetDataReadTimeOut(std::uint32_t timeoutMs) { g_readTimeOutMs = std::max<std::uint32_t>(timeoutMs, 1); }

std::uint32_t DataReadTimeOut() { return g_readTimeOutMs.load(); }

int TransferFileData(CTransferRecord record, CCommandConnection& connection)
{
    const SOCKET socket = record.m_nSocketKey;
    platform::PostThreadMessage(record.m_dwWorkerThreadId, WM_DATA_SOCKET, static_cast<platform::WPARAM>(socket), 0);
    const bool finished = record.nTransfersState == TRANSFER_STATE_COMPLETE;
    record.nTransfersState = 2;
    connection.m_socket = socket;
    if (!platform::IsWindow(connection.m_pMainWnd)) {
        EndDataSocket(connection, record, socket);
        return 0;
    }
    // The list learned the row's key with the job's start already: this note only tells it.
    PostNotification(connection.m_pMainWnd, WM_NOTIFY_DATA_START, record);

    // A finished transfer is made again from the start; an unfinished one goes on from its
    // offset, even where that is its listed size (a listed size is a hint only).
    if (finished && record.dwDownloaded == record.qwFileSize)
        record.dwDownloaded = 0;
    if (record.bUpload) {
        SendFileData(connection, record);
        return 0;
    }

    const std::string path = record.csDownloadTo + record.csFileName;
    int fd = -1;
    if (IsPlainFileName(record.csFileName)) {
        if (record.dwDownloaded == 0) {
            platform::MakeFolder(record.csDownloadTo);
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        } else {
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        }
    }
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        if (fd >= 0)
            ::close(fd);
        record.dwDownloaded = 0;
        PostProgress(record);
        AddTransferLog(record, "ERROR: Invalid handle in CreateFile (Path=" + path + ")");
        PostError(record);
        return -1;
    }

    try {
        const std::uint64_t existing = static_cast<std::uint64_t>(info.st_size);
        if (record.dwDownloaded > existing) {
            record.dwDownloaded = existing;
            PostProgress(record);
        }
        ::lseek(fd, static_cast<off_t>(record.dwDownloaded), SEEK_SET);
        // The data connection's end is the file's end; whether the file is whole, the
        // server's closing reply tells.
        CPacedProgress progress(record);
        std::string error;
        DataEnd end = DataEnd::NotSpliceable;
        if (!connection.m_bTls)
            end = SpliceUntilClosed(SocketFd(socket), fd, record, error);
        if (end == DataEnd::NotSpliceable)
            end = CopyToFile(connection, socket, fd, record, progress, error);
        if (record.dwDownloaded < existing && ::ftruncate(fd, static_cast<off_t>(record.dwDownloaded)) != 0)
            error = SystemError(errno);
        PostProgress(record);
        if (end == DataEnd::ReadFailed) {
            AddTransferLog(record, "ERROR: Read=FALSE");
            AddTransferLog(record, "The data connection failed: " + error);
            PostError(record);
        } else if (end == DataEnd::WriteFailed) {
            AddTransferLog(record, "ERROR: Write=FALSE (" + error + ")");
            PostError(record);
        }
    } catch (const std::exception&) {
        AddTransferLog(record, "Unexpected error in download thread");
        PostError(record);
    }
    ::close(fd);
    EndDataSocket(connection, record, socket);
    return 1;
}

int SendFileData(CCommandConnection& connection, CTransferRecord& record)
{
    const SOCKET socket = record.m_nSocketKey;
    connection.m_socket = socket;
    int fd = ::open(record.csFullFromAddress.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        if (fd >= 0)
            ::close(fd);
        EndDataSocket(connection, record, socket);
        AddTransferLog(record, "ERROR: Invalid handle in CreateFile (Path=" + record.csFullFromAddress + ")");
        PostError(record);
        return 0;
    }
    const std::uint64_t length = static_cast<std::uint64_t>(info.st_size);
    if (record.dwDownloaded > length) {
        EndDataSocket(connection, record, socket);
        AddTransferLog(record, "ERROR: Offset > Length (" + std::to_string(record.dwDownloaded) + " > " +
                                   std::to_string(length) + ")");
        PostError(record);
        ::close(fd);
        return 0;
    }

    // A server that stops taking bytes fails the send after the data time-out.
    const std::uint32_t timeoutMs = DataReadTimeOut();
    timeval limit{static_cast<time_t>(timeoutMs / 1000), static_cast<suseconds_t>(timeoutMs % 1000 * 1000)};
    ::setsockopt(SocketFd(socket), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

    int result = 1;
    CPacedProgress progress(record);
    CRatePacer pacer(record.nKey, ERateDirection::Up);
    try {
        // The file's own position moves with the bytes sent, as tools that watch it expect.
        ::lseek(fd, static_cast<off_t>(record.dwDownloaded), SEEK_SET);
        std::vector<char> buffer;
        while (record.dwDownloaded < record.qwFileSize) {
            const std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>(pacer.Piece(PUMP_CHUNK_SIZE * 4), record.qwFileSize - record.dwDownloaded));
            long sent = 0;
            if (!connection.m_bTls) {
                // Straight from the page cache to the socket.
                ssize_t moved;
                do
                    moved = ::sendfile(SocketFd(socket), fd, nullptr, n);
                while (moved < 0 && errno == EINTR);
                if (moved <= 0) {
                    const std::string why = SystemError(errno);
                    AddTransferLog(record, moved == 0 ? "ERROR: Read=FALSE" : "ERROR: Send = FALSE");
                    if (moved < 0)
                        AddTransferLog(record, "The data connection failed: " + why);
                    PostError(record);
                    result = 0;
                    break;
                }
                sent = static_cast<long>(moved);
            } else {
                buffer.resize(PUMP_CHUNK_SIZE);
                const std::size_t want = std::min(n, buffer.size());
                long got;
                do
                    got = ::read(fd, buffer.data(), want);
                while (got < 0 && errno == EINTR);
                if (got <= 0) {
                    // The file is shorter than its listed size, or unreadable: stop, never spin.
                    AddTransferLog(record, "ERROR: Read=FALSE");
                    PostError(record);
                    result = 0;
                    break;
                }
                std::size_t count = static_cast<std::size_t>(got);
                if (!connection.SendAndWait(socket, buffer.data(), count)) {
                    AddTransferLog(record, "ERROR: Send = FALSE");
                    PostError(record);
                    result = 0;
                    break;
                }
                sent = got;
            }
            record.dwDownloaded += static_cast<std::uint64_t>(sent);
            progress.Moved();
            pacer.Moved(static_cast<std::uint64_t>(sent), [socket] { return SocketStillOpen(SocketFd(socket)); });
        }
        PostProgress(record);
    } catch (const std::exception&) {
        AddTransferLog(record, "Unexpected error in download thread");
        PostError(record);
        result = 0;
    }
    ::close(fd);
    EndDataSocket(connection, record, socket);
    return result;
}
