/*
 * Decides whether a host named in a busy reply is passed to the main frame, using this object's
 * own copies of the learned hosts and of the cache file. AddNewGnutellaIP, Reset and Learned all
 * hold the named mutex "AddNewGnutellaIP". This keeps network threads adding hosts and the frame
 * resetting the copies from interleaving.
 */
#include "gnutella/host_learning.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "gnutella/lock_wait.h"
#include "net/messages.h"
#include "platform/named_mutex.h"
#include "platform/window_table.h"

namespace {

// "a.b.c.d:6346:1" (or without ":1"): the port must be one of the three, whole.
bool HasStandardPort(const std::string& text)
{
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    std::string port = text.substr(colon + 1);
    if (port.size() > 2 && port.compare(port.size() - 2, 2, ":1") == 0)
        port.resize(port.size() - 2);
    // The comparison is exact, so "06346" or "6346 " is refused.
    return port == "6346" || port == "6347" || port == "6348";
}

}  // namespace

bool CHostLearning::AddNewGnutellaIP(const std::string& hostText, std::uint32_t timeoutMs, platform::HWND mainFrame)
{
    platform::NamedMutex guard("AddNewGnutellaIP");
    // The wait is at most timeoutMs, polling with try-locks. On a time-out the host is not learned
    // and false is returned.
    if (!LockWithin(guard, std::chrono::milliseconds(timeoutMs)))
        return false;
    // adopt_lock takes over the lock LockWithin already holds, so the lock is released on every
    // return path.
    std::unique_lock lock(guard, std::adopt_lock);
    // Once 21 hosts are learned, no more are taken until the frame resets the list.
    if (m_aLearnedHosts.size() >= MAX_LEARNED_HOSTS)
        return false;
    const std::string text = hostText.substr(0, hostText.find(' '));
    if (std::find(m_aLearnedHosts.begin(), m_aLearnedHosts.end(), text) != m_aLearnedHosts.end())
        return false;
    if (!HasStandardPort(text))
        return false;
    auto cached = std::find(m_aHostCache.begin(), m_aHostCache.end(), text);
    if (cached != m_aHostCache.end()) {
        // A host already in the cache copy is erased from the copy and reported as handled without
        // being sent. A later report of the same host is then no longer found there and is learned
        // as new.
        m_aHostCache.erase(cached);
        return true;
    }
    m_aLearnedHosts.push_back(text);
    // Not sent under the mutex: the frame takes it when it saves the cache.
    lock.unlock();
    platform::Message add;
    add.message = WM_ADD_GNUTELLA_HOST;
    add.payload = std::make_unique<platform::TextPayload>(text);
    // The send waits up to 1000 ms and its outcome is not checked. True is returned once the host
    // is in the learned list.
    platform::SendMessageTimeout(mainFrame, add, 1000);
    return true;
}

void CHostLearning::Reset(std::vector<std::string> hostCache, bool clearLearned)
{
    platform::NamedMutex guard("AddNewGnutellaIP");
    std::lock_guard lock(guard);
    // The cache copy is replaced, not merged. Learned hosts survive unless clearLearned is set.
    m_aHostCache = std::move(hostCache);
    if (clearLearned)
        m_aLearnedHosts.clear();
}

std::vector<std::string> CHostLearning::Learned() const
{
    platform::NamedMutex guard("AddNewGnutellaIP");
    std::lock_guard lock(guard);
    // Returns a copy taken under the mutex, so the caller can use it after the lock is released.
    return m_aLearnedHosts;
}
