#pragma once
// The process's record of peer hosts: the keys of the open connections (one list the
// network threads read, one the connected-nodes window shows), the address and port
// this program announces in its pongs, and when each host may be tried again.
// Everything is guarded by the named mutex "AvailableIP_Protect".

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class CConnectedHosts {
public:
    using Clock = std::chrono::steady_clock;

    // False when the key is already registered (a connection is being made or open).
    bool Add(const std::string& key);
    // The registered key's handshake has completed: it is shown from now on.
    void Established(const std::string& key);
    void Remove(const std::string& key);
    bool Contains(const std::string& key) const;
    std::size_t Count() const;
    // The established keys in the order their handshakes completed, as the
    // connected-nodes window shows them.
    std::vector<std::string> DisplayList() const;

    // Whether a connection to the key may be attempted now: not within retryAfter of the
    // last attempt, and not while a ban the host named lasts.
    bool MayTry(const std::string& key, std::chrono::milliseconds retryAfter, Clock::time_point now = Clock::now()) const;
    void NoteAttempt(const std::string& key, Clock::time_point now = Clock::now());
    void Ban(const std::string& key, std::chrono::milliseconds duration, Clock::time_point now = Clock::now());

    std::string m_csAnnouncedAddress = "127.0.0.1";
    std::uint16_t m_nAnnouncedPort = 5050;

private:
    std::vector<std::string> m_aKeys;
    std::vector<std::string> m_aDisplay;
    std::map<std::string, Clock::time_point> m_lastAttempt;
    std::map<std::string, Clock::time_point> m_bannedUntil;
};
