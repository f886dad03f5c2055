#include "net/socket_registry.h"

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/log_sink.h"
#include "platform/named_mutex.h"
#include "platform/thread.h"

namespace {

struct CSocketEntry {
    bool bShutDown = false;
    bool bClosed = false;
    int nShutdownMode = SD_BOTH;
    platform::ThreadId owner = 0;   // the thread that created the socket
};

std::unordered_map<SOCKET, CSocketEntry>& Entries()
{
    static auto* entries = new std::unordered_map<SOCKET, CSocketEntry>;   // used until the process ends
    return *entries;
}

// Looked up by name once: every reply read asks the registry whether its socket is still open.
platform::NamedMutex& EndThread()
{
    static auto* endThread = new platform::NamedMutex("EndThread");   // used until the process ends
    return *endThread;
}

int ToSystemMode(int mode)
{
    return mode == SD_RECEIVE ? SHUT_RD : mode == SD_SEND ? SHUT_WR : SHUT_RDWR;
}

}  // namespace

SOCKET CreateSocket(int family, int type, int protocol)
{
    // Made outside the lock: the descriptor is this thread's alone until it is registered.
    const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0)
        return INVALID_SOCKET;
    std::lock_guard lock(EndThread());
    static std::uint32_t generation = 0;
    // A descriptor the system reused replaces the entry of its old key.
    for (auto it = Entries().begin(); it != Entries().end();)
        it = SocketFd(it->first) == fd ? Entries().erase(it) : std::next(it);
    const SOCKET socket = (static_cast<SOCKET>(++generation & 0x7FFFFFFF) << 32) | static_cast<std::uint32_t>(fd);
    CSocketEntry entry;
    entry.owner = platform::CurrentThreadId();
    Entries()[socket] = entry;
    return socket;
}

int ShutdownSocket(SOCKET socket, int mode)
{
    std::lock_guard lock(EndThread());
    auto it = Entries().find(socket);
    if (it == Entries().end())
        return -1;
    CSocketEntry& entry = it->second;
    if (entry.bShutDown)
        return 0;
    if (entry.bClosed) {
        entry.bShutDown = true;
        entry.nShutdownMode = SD_BOTH;
        return 0;
    }
    int result = ::shutdown(SocketFd(socket), ToSystemMode(mode));
    if (result == 0) {
        entry.bShutDown = true;
        entry.nShutdownMode = mode;
    }
    return result == 0 ? 0 : -1;
}

int CloseSocket(SOCKET socket)
{
    bool open = false;
    {
        std::lock_guard lock(EndThread());
        auto it = Entries().find(socket);
        if (it == Entries().end())
            return -1;
        open = !it->second.bClosed;
        Entries().erase(it);
    }
    // Closed once it is out of the registry: no other thread can reach the descriptor by
    // its key any more, and the system reuses it only after this close.
    const int result = open ? (::close(SocketFd(socket)) == 0 ? 0 : -1) : 0;
    // Written once "EndThread" is free again: the registry's other users need not wait
    // for the log file.
    if (open)
        WriteLogLine("Close socket hSocket=" + std::to_string(SocketFd(socket)), MAIN_LOG_FILE);
    return result;
}

bool IsRegisteredSocket(SOCKET socket)
{
    std::lock_guard lock(EndThread());
    return Entries().count(socket) > 0;
}

void AdoptSocket(SOCKET socket)
{
    std::lock_guard lock(EndThread());
    auto it = Entries().find(socket);
    if (it != Entries().end())
        it->second.owner = platform::CurrentThreadId();
}

void ShutdownSocketsOfThread(platform::ThreadId thread)
{
    if (thread == 0)
        return;
    std::lock_guard lock(EndThread());
    for (auto& [socket, entry] : Entries()) {
        if (entry.owner != thread || entry.bClosed || entry.bShutDown)
            continue;
        if (::shutdown(SocketFd(socket), SHUT_RDWR) == 0) {
            entry.bShutDown = true;
            entry.nShutdownMode = SD_BOTH;
        }
    }
}
