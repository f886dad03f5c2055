#pragma once
// A lock only one process at a time holds on a file (flock). The kernel drops it when the
// process ends, however it ends, so a crash never leaves a stale lock behind.
//
//     platform::InstanceLock lock;
//     if (!lock.TryLock(platform::RuntimeFolder() + "/name.lock")) ... another process has it

#include <string>

namespace platform {

class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Creates the file when needed. False when another holder has it (or it cannot be
    // opened); a second call by the holder is true.
    bool TryLock(const std::string& path);
    void Unlock();
    bool Held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// $XDG_RUNTIME_DIR, or a folder of the user's own under /tmp when it is not set (made with
// mode 0700); no trailing slash.
std::string RuntimeFolder();

// A short name for a folder, the same for every spelling of its path: 16 hex digits of a
// hash of its canonical form.
std::string FolderKey(const std::string& folder);

}  // namespace platform

namespace platform {

// Connects to the local (AF_UNIX) socket at path, writes text and reads until the peer
// sends a line end or closes, within timeoutMs in all. True with the answer (without its
// line end) when one came; false when nobody listens or the time ran out.
bool AskLocalSocket(const std::string& path, const std::string& text, std::string& answer, int timeoutMs);

}  // namespace platform
