#pragma once
// Files appended to again and again (a transfer's log gets a line at each step) stay open
// between appends: the most recently used few keep their descriptors, the others are
// closed. Each append still takes the exclusive file lock other processes share, empties
// a file over its limit first, and reopens a file that was deleted meanwhile.
//
// Not thread-safe: its owner serialises the calls.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

class OpenAppendFiles {
public:
    static constexpr std::size_t KEPT_OPEN = 16;

    OpenAppendFiles() = default;
    OpenAppendFiles(const OpenAppendFiles&) = delete;
    OpenAppendFiles& operator=(const OpenAppendFiles&) = delete;
    ~OpenAppendFiles() { CloseAll(); }

    // As AppendToFileWithLimit (platform/system.h), over a kept descriptor.
    bool Append(const std::string& path, const std::string& data, std::uint64_t sizeLimit);
    void CloseAll();
    std::size_t OpenCount() const { return m_files.size(); }

private:
    struct OpenFile {
        std::string path;
        int fd;
    };
    // The descriptor for path, opened when not kept; -1 when it cannot be opened.
    int Acquire(const std::string& path);
    void Drop(const std::string& path);

    std::vector<OpenFile> m_files;   // most recently used last
};

}  // namespace platform
