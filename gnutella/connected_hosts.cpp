/*
 * Keeps the process-wide registry of peer host keys consistent across threads: every member holds
 * one shared named mutex for its whole body. A key enters the registered list through Add, is
 * copied into the shown list only when Established finds it registered, and leaves both lists
 * through Remove. The retry and ban times sit in two separate maps that Remove does not touch, so
 * a removed host still waits out its retry delay or ban.
 */
#include "gnutella/connected_hosts.h"

#include <algorithm>
#include <mutex>

#include "platform/named_mutex.h"

namespace {

platform::NamedMutex& Guard()
{
    // A function-local static, so every CConnectedHosts instance shares this one mutex, and the
    // language makes its construction on first use thread-safe.
    static platform::NamedMutex guard("AvailableIP_Protect");
    return guard;
}

void Erase(std::vector<std::string>& list, const std::string& key)
{
    // Only the first match is erased; that is enough because Add and Established check before
    // pushing, so neither list holds a key twice.
    auto found = std::find(list.begin(), list.end(), key);
    if (found != list.end())
        list.erase(found);
}

}  // namespace

bool CConnectedHosts::Add(const std::string& key)
{
    std::lock_guard lock(Guard());
    if (std::find(m_aKeys.begin(), m_aKeys.end(), key) != m_aKeys.end())
        return false;
    m_aKeys.push_back(key);
    return true;
}

void CConnectedHosts::Established(const std::string& key)
{
    std::lock_guard lock(Guard());
    // A key that was never added, or was already removed, is ignored; a repeated call does not add
    // it twice.
    if (std::find(m_aKeys.begin(), m_aKeys.end(), key) != m_aKeys.end() &&
        std::find(m_aDisplay.begin(), m_aDisplay.end(), key) == m_aDisplay.end())
        m_aDisplay.push_back(key);
}

void CConnectedHosts::Remove(const std::string& key)
{
    std::lock_guard lock(Guard());
    Erase(m_aKeys, key);
    Erase(m_aDisplay, key);
}

bool CConnectedHosts::Contains(const std::string& key) const
{
    std::lock_guard lock(Guard());
    return std::find(m_aKeys.begin(), m_aKeys.end(), key) != m_aKeys.end();
}

std::size_t CConnectedHosts::Count() const
{
    std::lock_guard lock(Guard());
    return m_aKeys.size();
}

std::vector<std::string> CConnectedHosts::DisplayList() const
{
    std::lock_guard lock(Guard());
    // Returns a copy made under the lock, so the caller can walk it while other threads keep
    // changing the lists.
    return m_aDisplay;
}

bool CConnectedHosts::MayTry(const std::string& key, std::chrono::milliseconds retryAfter, Clock::time_point now) const
{
    std::lock_guard lock(Guard());
    auto banned = m_bannedUntil.find(key);
    // The ban is checked first and overrides the retry delay: banned until t+5000 with now t+4000
    // gives false even for a host never tried.
    if (banned != m_bannedUntil.end() && now < banned->second)
        return false;
    auto last = m_lastAttempt.find(key);
    // A key never tried may be tried. The comparison is inclusive: last attempt at t with
    // retryAfter 2000 allows a new attempt at exactly t+2000.
    return last == m_lastAttempt.end() || now - last->second >= retryAfter;
}

void CConnectedHosts::NoteAttempt(const std::string& key, Clock::time_point now)
{
    std::lock_guard lock(Guard());
    m_lastAttempt[key] = now;
}

void CConnectedHosts::Ban(const std::string& key, std::chrono::milliseconds duration, Clock::time_point now)
{
    std::lock_guard lock(Guard());
    // A second ban replaces the first end time, even when it ends sooner.
    m_bannedUntil[key] = now + duration;
}
