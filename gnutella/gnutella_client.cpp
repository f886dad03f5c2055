/*
 * Drives the peer network in two layers. CGnutellaMaster, on the controlling thread, starts
 * nThreadCount network threads (each a CGnutellaClient) and posts them start, search, restart and
 * quit messages. Each network thread walks the host cache file one line per message, posting
 * itself WM_GNUTELLA_NEXT_HOST; it starts at its own index and steps by the thread count, so the
 * threads share out the lines. A host that connects and completes the handshake gets a
 * CGnutellaClientChild thread in a free slot, and this thread relays searches to those children.
 * Timings, the cache file name, the connected-host registry and the walk count are shared through
 * the context.
 */
#include "gnutella/gnutella_client.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "gnutella/gnutella_child.h"
#include "gnutella/host_cache_file.h"
#include "gnutella/host_text.h"
#include "gnutella/peer_protocol.h"
#include "net/messages.h"
#include "platform/log_sink.h"
#include "platform/window_table.h"

namespace {

constexpr platform::WPARAM HOST_CACHE_SAVE_ALL = static_cast<platform::WPARAM>(-1);
// Used once per slot in Quit, so quitting can take up to this long for each child that does not
// end.
constexpr std::uint32_t CHILD_END_WAIT_MS = 3000;

void Log(const std::string& text) { WriteLogLine(text, MAIN_LOG_FILE); }

// Whether this network thread has been told to quit (looked at while it waits for a peer).
bool QuitRequested() { return platform::PeekMessage(WM_GNUTELLA_QUIT) || platform::PeekMessage(WM_THREAD_SHUTDOWN); }

}  // namespace

CGnutellaClient::CGnutellaClient(std::shared_ptr<CGnutellaContext> context) : m_context(std::move(context)) {}

bool CGnutellaClient::PreTranslateMessage(platform::Message& msg)
{
    if (msg.message == WM_GNUTELLA_QUIT || msg.message == WM_THREAD_SHUTDOWN ||
        platform::PeekMessage(WM_GNUTELLA_QUIT) || platform::PeekMessage(WM_THREAD_SHUTDOWN)) {
        Quit();
        return true;
    }
    platform::Message query;
    // A search already waiting in the queue is handled before the current message, which is
    // reposted to the back.
    if (msg.message != WM_GNUTELLA_SEND_QUERY && platform::TakeMessage(WM_GNUTELLA_SEND_QUERY, query)) {
        platform::PostThreadMessage(m_nThreadID, std::move(msg));
        msg = std::move(query);
    }
    Dispatch(msg);
    // Returns true for every message, so the base class never handles this thread's messages.
    return true;
}

void CGnutellaClient::Dispatch(platform::Message& msg)
{
    switch (msg.message) {
    case WM_GNUTELLA_INIT:
        // Again on a running thread: the walk starts over from a fresh copy of the file.
        if (m_bInitialized) {
            m_aHosts.clear();
            break;
        }
        m_bInitialized = true;
        m_nFirstHostIndex = static_cast<int>(msg.wParam);
        m_nHostStride = msg.lParam > 0 ? static_cast<int>(msg.lParam) : 1;
        m_aHosts.clear();
        // Clearing the list at 429 does the same job on a running thread: the
        // WM_GNUTELLA_NEXT_HOST already queued finds the list empty, reloads the file and restarts
        // at this thread's first index.
        platform::PostThreadMessage(m_nThreadID, WM_GNUTELLA_NEXT_HOST, msg.wParam);
        break;
    case WM_GNUTELLA_NEXT_HOST:
        WalkHosts(msg.wParam);
        break;
    case WM_GNUTELLA_SET_QUERY:
        if (auto* text = msg.PayloadAs<platform::TextPayload>())
            m_csCurrentQuery = text->m_csText;
        break;
    case WM_GNUTELLA_SEND_QUERY:
        if (const auto* query = msg.PayloadAs<CQueryPayload>())
            SendQueryToChildren(*query);
        break;
    default:
        break;
    }
}

void CGnutellaClient::WalkHosts(std::size_t index)
{
    if (index >= m_aHosts.size()) {
        // A pass counts as done only when lines were loaded. The first load starts with an empty
        // list and does not count, and each thread adds to the shared count at most once, since
        // the flag is set here and only read.
        if (!m_aHosts.empty() && !m_bWalkDone) {
            m_bWalkDone = true;
            ++m_context->m_nWalksDone;
        }
        // The file is read again on every pass, so changes written to the cache between passes,
        // such as demoted hosts, take effect.
        m_aHosts = ReadLines(m_context->m_csCacheFile);
        index = static_cast<std::size_t>(m_nFirstHostIndex);
    }
    if (index < m_aHosts.size()) {
        // The pause follows only a false result, meaning the host was not started. Successes and
        // attempts that failed at connect or handshake move straight on.
        if (!ConnectHostText(m_aHosts[index]) && m_context->m_timings.dwWalkPauseMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(m_context->m_timings.dwWalkPauseMs));
        // Example: first index 2, stride 3, five lines. Index 2 is tried, then 5; since 5 is past
        // the end the file is reloaded and the walk resumes at 2.
        platform::PostThreadMessage(m_nThreadID, WM_GNUTELLA_NEXT_HOST, index + static_cast<std::size_t>(m_nHostStride));
        return;
    }
    // An empty or unreadable file ends this network thread's loop.
    if (m_aHosts.empty()) {
        const std::string text = "File " + m_context->m_csCacheFile + " is corrupted (size=" +
                                 std::to_string(m_aHosts.size()) +
                                 ") or invalid current directory\r\nPlease reinstall Korvalo";
        Log(text);
        AddToLogWindow(text + "\r\n", "P2P");
        EndLoop(0);
        return;
    }
    // Fewer lines than this thread's first index: look again a little later.
    if (m_context->m_timings.dwWalkPauseMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * m_context->m_timings.dwWalkPauseMs));
    // Posting the list size forces a reload on the next message. For example, a first index of 3
    // with two lines keeps reloading, pausing ten walk pauses each time, until the file grows.
    platform::PostThreadMessage(m_nThreadID, WM_GNUTELLA_NEXT_HOST, m_aHosts.size());
}

bool CGnutellaClient::ConnectHostText(const std::string& hostText)
{
    std::string address;
    int port = 0;
    bool hasPort = false;
    SplitHostText(hostText, address, port, hasPort);
    if (hasPort)
        return ConnectHost(address, port);
    // Without a port, three fixed ports are tried in order and the first true result stops the
    // loop. A pending quit also returns true, so the walk does not pause before handling it.
    for (int candidate : {6346, 6347, 6348})
        if (QuitRequested() || ConnectHost(address, candidate))
            return true;
    return false;
}

int CGnutellaClient::FindFreeSlot()
{
    for (std::size_t i = 0; i < m_slots.size(); ++i) {
        Slot& slot = m_slots[i];
        // A slot that was never used, or whose thread has ended, is reset and reused; -1 means
        // every slot holds a live child.
        if (!slot.thread.handle || slot.thread.handle.HasEnded()) {
            slot = Slot();
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool CGnutellaClient::ConnectHost(const std::string& address, int port)
{
    const int slotIndex = FindFreeSlot();
    if (slotIndex < 0 || address.empty() || port <= 0)
        return false;
    const std::string key = HostKey(address, port);
    CConnectedHosts& hosts = m_context->m_connectedHosts;
    // Skipped when the host is already registered, still inside its retry delay or banned; a
    // skipped host returns false and the walk pauses.
    if (hosts.Contains(key) ||
        !hosts.MayTry(key, std::chrono::milliseconds(m_context->m_timings.dwRetryAfterMs)))
        return false;
    // The attempt is noted before connecting, so a host that refuses the connection still waits
    // out dwRetryAfterMs before being tried again.
    hosts.NoteAttempt(key);

    auto child = std::make_unique<CGnutellaClientChild>(m_context);
    CGnutellaProtocol& protocol = child->m_protocol;
    protocol.m_pMainWnd = m_pMainWnd;
    // Lets a long connect or handshake stop when this network thread is told to quit.
    protocol.m_stopRequested = QuitRequested;
    SOCKET socket = INVALID_SOCKET;
    // A failed connect returns true: the attempt counts and the walk moves on without pausing.
    if (!protocol.Connect1(address, port, socket, m_context->m_timings.dwConnectMs, false))
        return true;
    // Add checks again under the lock, because another network thread may have registered the same
    // key since the Contains check. The socket is not yet in the protocol here, so it is closed by
    // hand.
    if (!hosts.Add(key)) {
        ShutdownSocket(socket, SD_BOTH);
        CloseSocket(socket);
        return false;
    }
    Log("Connected to " + key + "; hSocket=" + std::to_string(SocketFd(socket)) + " ");
    protocol.m_hSocket = socket;
    protocol.m_csHostKey = key;
    // The handshake runs here, before the connection's thread sees the socket.
    if (!protocol.ClientHandshake(address, port, m_context->m_timings.dwHandshakeMs)) {
        // The child is destroyed on return, and its destructor's EndConnection closes the socket
        // stored at 536.
        protocol.m_csHostKey.clear();
        hosts.Remove(key);
        return true;
    }
    // The host appears in the connected-nodes list only after the handshake succeeds.
    hosts.Established(key);
    platform::StartedThread started = BeginWorkerThread(std::move(child), m_pMainWnd, platform::ThreadPriority::Lowest);
    if (started.id == 0) {
        hosts.Remove(key);
        ShutdownSocket(socket, SD_BOTH);
        CloseSocket(socket);
        return false;
    }
    // The slot keeps the socket so that Quit can shut it down from this thread.
    m_slots[static_cast<std::size_t>(slotIndex)] = {started, socket};
    if (!platform::PostThreadMessage(started.id, WM_CONNECT_SESSION))
        m_slots[static_cast<std::size_t>(slotIndex)] = Slot();
    return true;
}

void CGnutellaClient::SendQueryToChildren(const CQueryPayload& query)
{
    // Once the main window is gone, this network thread shuts itself down instead of relaying.
    if (!platform::IsWindow(m_pMainWnd)) {
        platform::PostThreadMessage(m_nThreadID, WM_THREAD_SHUTDOWN);
        return;
    }
    const std::string& text = query.m_csText;
    const CTransferRecord& templateRecord = query.m_template;
    m_csCurrentQuery = text;
    for (Slot& slot : m_slots) {
        if (!slot.thread.handle)
            continue;
        // Each child gets its own payload. A slot whose child has ended, or cannot take the
        // message, is freed for a new host.
        if (slot.thread.handle.HasEnded() ||
            !platform::PostThreadMessage(slot.thread.id, WM_GNUTELLA_SEND_QUERY, 0, 0,
                                         std::make_unique<CQueryPayload>(text, templateRecord)))
            slot = Slot();
    }
}

void CGnutellaClient::Quit()
{
    // All children are signalled first and waited for afterwards, so they end in parallel.
    // Shutting down a socket makes a child waiting on it see the connection end.
    for (Slot& slot : m_slots) {
        if (slot.thread.handle && !slot.thread.handle.HasEnded()) {
            platform::PostThreadMessage(slot.thread.id, WM_THREAD_SHUTDOWN);
            if (slot.hSocket != INVALID_SOCKET)
                ShutdownSocket(slot.hSocket, SD_BOTH);
        }
    }
    // The connections end at once (their sockets are shut down, a hand-over in progress
    // gives up); waiting for them lets whoever waits for this thread know they are gone.
    for (Slot& slot : m_slots) {
        if (slot.thread.handle)
            slot.thread.handle.Wait(CHILD_END_WAIT_MS);
        slot = Slot();
    }
    EndLoop(0);
}

CGnutellaMaster::~CGnutellaMaster()
{
    // Only asks the threads to quit and does not wait; WaitForThreads waits only for threads
    // StopNetwork has moved into m_aStopping.
    for (const platform::StartedThread& thread : m_aThreads)
        platform::PostThreadMessage(thread.id, WM_GNUTELLA_QUIT);
}

void CGnutellaMaster::WaitForThreads(std::uint32_t timeoutMs)
{
    // One deadline is shared by all threads: with 5000 ms, if the first thread takes 4000 ms, the
    // rest share the remaining 1000 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (platform::StartedThread& thread : m_aStopping) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || thread.handle.HasEnded())
            continue;
        // On the UI thread, sent messages are serviced while waiting, so children blocked sending
        // to a window can finish instead of waiting out their timeout.
        if (platform::IsUiThread())
            platform::WaitPumpingSends(thread.handle, static_cast<std::uint32_t>(left.count()));
        else
            thread.handle.Wait(static_cast<std::uint32_t>(left.count()));
    }
    // Threads that ended are dropped; those still running stay for a later call.
    m_aStopping.erase(std::remove_if(m_aStopping.begin(), m_aStopping.end(),
                                     [](const platform::StartedThread& thread) { return thread.handle.HasEnded(); }),
                      m_aStopping.end());
}

void CGnutellaMaster::StartNetwork(platform::HWND mainFrame)
{
    m_hwndMainFrame = mainFrame;
    // Already started: only the running flag changes and no threads are added.
    if (!m_aThreads.empty()) {
        m_bRunning = true;
        return;
    }
    const int count = m_context->m_timings.nThreadCount;
    m_context->m_nWalksDone = 0;
    for (int i = 0; i < count; ++i) {
        platform::StartedThread thread = BeginWorkerThread(std::make_unique<CGnutellaClient>(m_context), mainFrame,
                                                           platform::ThreadPriority::Lowest);
        if (thread.id == 0)
            continue;
        // Retries every 100 ms until the new thread accepts the start message or has ended. i
        // becomes the thread's first line and count its stride.
        while (!platform::PostThreadMessage(thread.id, WM_GNUTELLA_INIT, static_cast<platform::WPARAM>(i), count)) {
            if (thread.handle.HasEnded())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        m_aThreads.push_back(thread);
    }
    m_bRunning = !m_aThreads.empty();
}

void CGnutellaMaster::StopNetwork()
{
    if (m_aThreads.empty()) {
        m_bRunning = false;
        return;
    }
    std::vector<platform::StartedThread> threads = std::move(m_aThreads);
    // A moved-from vector is valid but its contents are unspecified, so it is cleared to make it
    // empty for sure.
    m_aThreads.clear();
    for (const platform::StartedThread& thread : threads)
        platform::PostThreadMessage(thread.id, WM_GNUTELLA_QUIT);
    // Threads that already ended are forgotten; the others can be waited for at the end.
    m_aStopping.erase(std::remove_if(m_aStopping.begin(), m_aStopping.end(),
                                     [](const platform::StartedThread& thread) { return thread.handle.HasEnded(); }),
                      m_aStopping.end());
    m_aStopping.insert(m_aStopping.end(), threads.begin(), threads.end());
    // Blocks until the main frame has handled the save request.
    if (platform::IsWindow(m_hwndMainFrame))
        platform::SendMessage(m_hwndMainFrame, WM_GNUTELLA_HOST_CACHE, HOST_CACHE_SAVE_ALL, 0);
    m_bRunning = false;
}

void CGnutellaMaster::BroadcastQuery(const std::string& text, const CTransferRecord& templateRecord)
{
    // Each thread gets its own copy of the payload. After StopNetwork the list is empty and
    // nothing is sent.
    for (const platform::StartedThread& thread : m_aThreads)
        platform::PostThreadMessage(thread.id, WM_GNUTELLA_SEND_QUERY, 0, 0,
                                    std::make_unique<CQueryPayload>(text, templateRecord));
}

void CGnutellaMaster::BroadcastToThreads(std::uint32_t message, platform::WPARAM wParam, platform::LPARAM lParam)
{
    for (const platform::StartedThread& thread : m_aThreads)
        platform::PostThreadMessage(thread.id, message, wParam, lParam);
}

void CGnutellaMaster::RestartWalk()
{
    // Running threads ignore these parameters and only clear their host list, which restarts their
    // walk from a fresh read of the file.
    BroadcastToThreads(WM_GNUTELLA_INIT, 0, 0);
}
