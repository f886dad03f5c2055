/*
 * Keeps at most one logged-in FTP control connection in a process-wide slot guarded by g_mutex.
 * HandOverControl moves a connection into the slot and closes the one it replaces.
 * TakeHandedControl empties the slot when the key matches and passes the connection on only while
 * its socket has nothing to read. DropHandedControl closes whatever is left. Connections are
 * closed only after the lock is released.
 */
#include "ftp/control_handover.h"

#include <memory>
#include <mutex>

#include <poll.h>

namespace {

struct CHandedControl {
    CControlKey key;
    std::unique_ptr<CFtpProtocol> connection;
};

std::mutex g_mutex;
CHandedControl g_handed;

bool SameKey(const CControlKey& a, const CControlKey& b)
{
    // Every field must match, the TLS flag included, so a connection is never handed to a job with
    // a different TLS setting.
    return a.csHost == b.csHost && a.nPort == b.nPort && a.csUser == b.csUser && a.csPassword == b.csPassword &&
           a.bTls == b.bTls;
}

// A quiet control connection has nothing to read; a readable one was closed by the
// server (or holds a reply nobody waits for) and is not handed on.
bool Quiet(SOCKET socket)
{
    pollfd fd{SocketFd(socket), POLLIN, 0};
    // A zero timeout only checks: poll returns 0 when nothing is readable and no hang-up is
    // reported.
    return socket != INVALID_SOCKET && ::poll(&fd, 1, 0) == 0;
}

void CloseConnection(std::unique_ptr<CFtpProtocol> connection)
{
    if (!connection || connection->m_control.m_socket == INVALID_SOCKET)
        return;
    connection->Quit();
    connection->m_control.Disconnect(true);
}

void CopyLoginState(const CFtpProtocol& from, CFtpProtocol& to)
{
    to.m_bAuthDone = from.m_bAuthDone;
    to.m_csProt = from.m_csProt;
    to.m_csControlIP = from.m_csControlIP;
    to.m_csUser = from.m_csUser;
    to.m_csPassword = from.m_csPassword;
}

}  // namespace

void HandOverControl(CFtpProtocol& from, const CControlKey& key)
{
    auto kept = std::make_unique<CFtpProtocol>();
    kept->m_bLogToWindow = false;
    // from is left without its socket. Only the login fields copied by CopyLoginState go with the
    // connection.
    from.m_control.MoveConnectionTo(kept->m_control);
    CopyLoginState(from, *kept);
    std::unique_ptr<CFtpProtocol> previous;
    {
        std::lock_guard lock(g_mutex);
        previous = std::move(g_handed.connection);
        g_handed.key = key;
        g_handed.connection = std::move(kept);
    }
    // Closed after the lock is released, so the QUIT exchange does not hold up other callers.
    CloseConnection(std::move(previous));
}

bool TakeHandedControl(const CControlKey& key, CFtpProtocol& to)
{
    std::unique_ptr<CFtpProtocol> taken;
    {
        std::lock_guard lock(g_mutex);
        if (!g_handed.connection || !SameKey(g_handed.key, key))
            return false;
        // The slot is emptied even when the check below fails, so a connection found readable is
        // dropped, not kept.
        taken = std::move(g_handed.connection);
    }
    if (!Quiet(taken->m_control.m_socket)) {
        taken->m_control.Disconnect(false);
        return false;
    }
    AdoptSocket(taken->m_control.m_socket);
    taken->m_control.MoveConnectionTo(to.m_control);
    CopyLoginState(*taken, to);
    return true;
}

void DropHandedControl()
{
    std::unique_ptr<CFtpProtocol> left;
    {
        std::lock_guard lock(g_mutex);
        left = std::move(g_handed.connection);
    }
    CloseConnection(std::move(left));
}
