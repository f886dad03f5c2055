/*
 * Runs one established peer connection on its own worker thread. PreTranslateMessage turns
 * WM_CONNECT_SESSION into StartSession followed by RunConnection. RunConnection does not return
 * until the connection ends, so every later queue message is read inside its loop through
 * HandleQueueMessage rather than by the base class. StartSession only posts the search to this
 * thread's own queue; the loop sends it once the socket is writable. EndConnection closes the
 * socket, discards queued searches and asks the thread to quit. ExitInstance then drops the host
 * key from the shared registry and may ask the main window to demote the host.
 */
#include "gnutella/gnutella_child.h"

#include <poll.h>

#include "gnutella/result_handover.h"
#include "net/messages.h"
#include "platform/log_sink.h"
#include "platform/thread.h"

namespace {

// The longest that a blocking send to a window from this thread may wait, so a window that does
// not answer stalls the connection for at most this long.
constexpr std::uint32_t LOOKUP_TIMEOUT_MS = 1000;
// How often the loop looks at its queue while the peer is quiet.
constexpr std::uint32_t QUEUE_STEP_MS = 50;

void Log(const std::string& text) { WriteLogLine(text, MAIN_LOG_FILE); }

bool SocketWritable(SOCKET socket)
{
    // With a timeout of 0, poll reports readiness at once and never blocks the loop.
    pollfd entry{SocketFd(socket), POLLOUT, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLOUT);
}

}  // namespace

CGnutellaClientChild::CGnutellaClientChild(std::shared_ptr<CGnutellaContext> context)
    : m_protocol(context), m_context(std::move(context))
{
    // Captures this; that is sound only because m_protocol is a member and dies with the child.
    // m_protocol is declared before m_context, so it is built from context before the move empties
    // it.
    m_protocol.m_handOver = [this] { return HandOver(); };
}

CGnutellaClientChild::~CGnutellaClientChild() { EndConnection(); }

bool CGnutellaClientChild::PreTranslateMessage(platform::Message& msg)
{
    // Looks in the queue as well as at the current message, so a close request waiting behind
    // other messages still ends the connection now.
    if (msg.message == WM_GNUTELLA_CLOSE || msg.message == WM_THREAD_SHUTDOWN ||
        platform::PeekMessage(WM_GNUTELLA_CLOSE) || platform::PeekMessage(WM_THREAD_SHUTDOWN)) {
        EndConnection();
        return true;
    }
    platform::Message session;
    // A session request already in the queue goes first; the current message is reposted to the
    // back and handled later.
    if (msg.message != WM_CONNECT_SESSION && platform::TakeMessage(WM_CONNECT_SESSION, session)) {
        platform::PostThreadMessage(m_nThreadID, std::move(msg));
        msg = std::move(session);
    }
    if (msg.message == WM_CONNECT_SESSION) {
        m_protocol.m_pMainWnd = m_pMainWnd;
        StartSession();
        RunConnection();
        return true;
    }
    // A search before the session started waits for the connection loop.
    if (msg.message == WM_GNUTELLA_SEND_QUERY) {
        platform::PostThreadMessage(m_nThreadID, std::move(msg));
        return true;
    }
    return CBaseConnectionClass::PreTranslateMessage(msg);
}

void CGnutellaClientChild::StartSession()
{
    Log("Creating child connection for hSocket=" + std::to_string(Fd()));
    const platform::HWND view = m_context->m_hwndResultView;
    std::string current;
    // If the result view cannot say what it shows, no search is queued, but the connection still
    // runs.
    if (!AskCurrentQuery(view, current))
        return;
    if (!platform::IsWindow(m_pMainWnd)) {
        platform::PostThreadMessage(m_nThreadID, WM_THREAD_SHUTDOWN);
        return;
    }
    std::string text;
    CTransferRecord templateRecord;
    // The search is queued only when the context's search matches the text the view shows, so a
    // search the user has already replaced is never sent.
    if (!m_context->Search(text, templateRecord) || text != current)
        return;
    // Posted rather than sent here, so the search goes out from the loop once the socket accepts
    // writes.
    platform::PostThreadMessage(m_nThreadID, WM_GNUTELLA_SEND_QUERY, 0, 0,
                                std::make_unique<CQueryPayload>(text, templateRecord));
    platform::Message sent;
    sent.message = WM_QUERY_SENT;
    sent.payload = std::make_unique<platform::TextPayload>(text);
    platform::SendMessageTimeout(view, sent, LOOKUP_TIMEOUT_MS);
}

bool CGnutellaClientChild::HandleQueueMessage(platform::Message& msg, bool& ended)
{
    switch (msg.message) {
    case platform::WM_QUIT:
    case WM_GNUTELLA_CLOSE:
    case WM_THREAD_SHUTDOWN:
        ended = true;
        return false;
    case WM_GNUTELLA_SEND_QUERY: {
        // A socket that is not yet writable puts the search back in the queue. The loop's per-pass
        // count keeps it from being taken again in the same pass.
        if (!SocketWritable(m_protocol.m_hSocket)) {
            platform::PostThreadMessage(m_nThreadID, std::move(msg));
            return true;
        }
        auto* query = msg.PayloadAs<CQueryPayload>();
        if (!query)
            return true;
        // The text and template are recorded even when nothing is sent, so a later hand-over
        // labels results with the latest search.
        m_protocol.m_csCurrentQuery = query->m_csText;
        m_protocol.m_currentTemplate = query->m_template;
        // A repeated or empty search is skipped without ending the connection; only a failed send
        // ends it.
        if (m_protocol.WasSent(query->m_csText) || query->m_csText.empty())
            return true;
        if (!m_protocol.SendQuery()) {
            Log("send error for hSocket=" + std::to_string(Fd()));
            return false;
        }
        return true;
    }
    default:
        return true;
    }
}

void CGnutellaClientChild::RunConnection()
{
    Log("Begin child connection for hSocket=" + std::to_string(Fd()));
    const CGnutellaTimings& timings = m_context->m_timings;
    Clock::time_point lastMessage = Clock::now();
    Clock::time_point lastPing = lastMessage;
    for (;;) {
        // Everything that waits now; a message re-posted for later stays for the next pass.
        for (std::size_t waiting = platform::PendingMessageCount(); waiting > 0; --waiting) {
            platform::Message msg;
            bool isQuit = false;
            // A zero timeout means the loop only drains what is already queued and never waits
            // here.
            if (!platform::GetMessageTimeout(msg, 0, isQuit))
                break;
            bool ended = isQuit;
            if (ended || !HandleQueueMessage(msg, ended)) {
                EndConnection();
                return;
            }
        }

        // Waits for peer data for at most QUEUE_STEP_MS, so queued searches and close requests are
        // seen within about 50 ms.
        const int readable = m_protocol.m_stream.WaitReadable(QUEUE_STEP_MS);
        if (readable < 0) {
            Log("select error for hSocket=" + std::to_string(Fd()));
            break;
        }
        const Clock::time_point now = Clock::now();
        if (readable == 0) {
            // Any dispatched message resets this timer, and a ping sent does not. With
            // dwIdleCloseMs 180000, silence for 180000 ms closes the connection, and integer
            // division makes the log read 180 s.
            if (now - lastMessage >= std::chrono::milliseconds(timings.dwIdleCloseMs)) {
                Log("read row data error for hSocket=" + std::to_string(Fd()) + " (no message for " +
                    std::to_string(timings.dwIdleCloseMs / 1000) + " s)");
                break;
            }
            // Measured from the later of the last message and the last ping. With dwIdlePingMs
            // 60000 and no replies, pings go out at 60 s, 120 s and so on.
            if (now - std::max(lastMessage, lastPing) >= std::chrono::milliseconds(timings.dwIdlePingMs)) {
                lastPing = now;
                if (!m_protocol.SendPing(MakeMessageId(), 1, 0)) {
                    Log("send error for hSocket=" + std::to_string(Fd()));
                    break;
                }
            }
            continue;
        }
        CMessageHeader header;
        // Readable data that does not form a header ends the connection, which also covers the
        // peer closing its end.
        if (!m_protocol.ReadHeader(header)) {
            Log("read row data error for hSocket=" + std::to_string(Fd()) + " (" + m_protocol.m_stream.Error() + ")");
            break;
        }
        if (!m_protocol.DispatchMessage(header)) {
            Log("communication error for hSocket=" + std::to_string(Fd()));
            break;
        }
        // Taken after dispatch, so time spent handling a message does not count as silence.
        lastMessage = Clock::now();
    }
    EndConnection();
}

bool CGnutellaClientChild::HandOver()
{
    return HandOverResults(*m_context, m_pMainWnd, m_protocol.m_aResults, m_protocol.m_csCurrentQuery);
}

void CGnutellaClientChild::EndConnection()
{
    // The socket is closed on every call where it is still open; the steps below run only once,
    // though the destructor, ExitInstance and the loop all call this.
    if (m_protocol.m_hSocket != INVALID_SOCKET) {
        ShutdownSocket(m_protocol.m_hSocket, SD_BOTH);
        CloseSocket(m_protocol.m_hSocket);
        m_protocol.m_hSocket = INVALID_SOCKET;
    }
    if (m_bEnded)
        return;
    m_bEnded = true;
    platform::Message waiting;
    // Drops every queued search together with its payload, so none is sent after the socket is
    // gone.
    while (platform::TakeMessage(WM_GNUTELLA_SEND_QUERY, waiting))
        waiting = platform::Message();
    // Ends this thread's message loop; skipped when the object never got a thread id.
    if (m_nThreadID)
        platform::PostThreadMessage(m_nThreadID, platform::WM_QUIT);
}

int CGnutellaClientChild::ExitInstance()
{
    EndConnection();
    // The key is empty when the handshake failed, because ConnectHost clears it, so such a child
    // never removes a key it does not own.
    if (!m_protocol.m_csHostKey.empty()) {
        m_context->m_connectedHosts.Remove(m_protocol.m_csHostKey);
        // A host that brought nothing goes to the end of the cache file.
        if (m_protocol.m_nResultCount == 0 && platform::IsWindow(m_pMainWnd)) {
            platform::Message demote;
            demote.message = WM_GNUTELLA_HOST_CACHE;
            demote.payload = std::make_unique<platform::TextPayload>(m_protocol.m_csHostKey);
            platform::SendMessageTimeout(m_pMainWnd, demote, LOOKUP_TIMEOUT_MS);
        }
        // Cleared so that a second call cannot remove the key again after another connection has
        // registered the same host.
        m_protocol.m_csHostKey.clear();
    }
    return CBaseConnectionClass::ExitInstance();
}
