/*
 * Lets a process hold a file lock alone, names the per-user runtime folder, gives a folder a key
 * that does not depend on how its path is spelled, and asks a one-shot question over a local
 * socket. TryLock keeps the locked descriptor open until Unlock or the destructor closes it.
 */
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>

namespace platform {

InstanceLock::~InstanceLock() { Unlock(); }

bool InstanceLock::TryLock(const std::string& path)
{
    // A holder calling again gets true without a second open. flock locks belong to the open file,
    // so another InstanceLock of this same process on the same path fails.
    if (m_fd >= 0)
        return true;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

void InstanceLock::Unlock()
{
    if (m_fd < 0)
        return;
    ::close(m_fd);   // drops the lock
    m_fd = -1;
}

std::string RuntimeFolder()
{
    // The /tmp folder is also used when the variable names a folder the user cannot write; a mkdir
    // failure (the folder exists) is ignored.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime && ::access(runtime, W_OK) == 0)
        return runtime;
    std::string folder = "/tmp/korvalo-runtime-" + std::to_string(::getuid());
    ::mkdir(folder.c_str(), 0700);
    return folder;
}

std::string FolderKey(const std::string& folder)
{
    std::error_code error;
    std::string path = std::filesystem::weakly_canonical(folder, error).string();
    if (error)
        path = folder;
    // Trailing slashes are dropped except for a lone "/", so "/a/b/" and "/a/b" hash alike;
    // %016llx zero-pads, so the key always has 16 digits.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    std::uint64_t hash = 14695981039346656037ULL;   // FNV-1a
    for (unsigned char c : path)
        hash = (hash ^ c) * 1099511628211ULL;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

namespace {

// Waits for fd to become ready for events until deadline; false when the time ran out.
bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        // The time left is worked out again each round, so a poll interrupted by a signal does not
        // stretch the wait past the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

}  // namespace

bool AskLocalSocket(const std::string& path, const std::string& text, std::string& answer, int timeoutMs)
{
    answer.clear();
    sockaddr_un address{};
    // sun_path must hold the path plus the terminating NUL that memcpy copies with it.
    if (path.size() >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    for (std::size_t sent = 0; ok && sent < text.size();) {
        // MSG_NOSIGNAL makes a peer that already closed give an error instead of SIGPIPE.
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n > 0)
            sent += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            ok = false;
    }
    bool answered = false;
    while (ok && !answered && WaitFor(fd, POLLIN, deadline)) {
        char buffer[256];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // A close or a failing recv still counts as an answer when bytes came before it; a
        // time-out never does, even after bytes were read.
        if (n <= 0) {
            answered = !answer.empty();
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(n));
        if (const auto end = answer.find('\n'); end != std::string::npos) {
            answer.erase(end);
            answered = true;
        }
    }
    ::close(fd);
    return answered;
}

}  // namespace platform
