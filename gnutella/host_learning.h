#pragma once
// Learning hosts from busy replies: a host a peer names is passed to the main frame
// (WM_ADD_GNUTELLA_HOST) when it is new, on a standard port, and fewer than 21 hosts were
// learned since the last save. A host already in the cache file is taken out of the
// copy here instead (it is known). Serialised by the named mutex "AddNewGnutellaIP".
//
// This object keeps its own copy of the learned hosts and of the cache file, so that
// the network threads never read the main frame's lists; the frame resets them when it
// saves the cache.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/message.h"

inline constexpr std::size_t MAX_LEARNED_HOSTS = 21;

class CHostLearning {
public:
    // True when the host was passed on (or found in the cache copy).
    bool AddNewGnutellaIP(const std::string& hostText, std::uint32_t timeoutMs, platform::HWND mainFrame);
    // After the frame read the cache file (and, with clearLearned, saved the learned hosts).
    void Reset(std::vector<std::string> hostCache, bool clearLearned);
    std::vector<std::string> Learned() const;

private:
    std::vector<std::string> m_aLearnedHosts;
    std::vector<std::string> m_aHostCache;
};
