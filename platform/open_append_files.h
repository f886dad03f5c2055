#pragma once
// Files appended to again and again (a transfer's log gets a line at each step) stay open
// between appends: the most recently used few keep their descriptors, the others are
// closed. Each append still takes the exclusive file lock other processes share, empties
// a file over its limit first, and reopens a file that was deleted meanwhile.
//
// Thread-safe: appends to one file run one at a time, in the order they came to it;
// appends to different files run side by side.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
    // The same with the data made once the file is this caller's alone, so that what it
    // says of the moment (a time stamp) follows the file's order.
    bool Append(const std::string& path, const std::function<std::string()>& data, std::uint64_t sizeLimit);
    void CloseAll();
    std::size_t OpenCount() const;

private:
    // A descriptor stays open while an append still uses it, also after it left the kept ones.
    struct OpenFile {
        explicit OpenFile(int descriptor) : fd(descriptor) {}
        ~OpenFile();
        const int fd;
        std::mutex writing;   // one append at a time on this descriptor
    };
    struct Kept {
        std::string path;
        std::shared_ptr<OpenFile> file;
    };
    // The descriptor for path, opened when not kept; empty when it cannot be opened.
    std::shared_ptr<OpenFile> Acquire(const std::string& path);
    // Forgets file for path unless another descriptor took its place meanwhile.
    void Drop(const std::string& path, const std::shared_ptr<OpenFile>& file);

    mutable std::mutex m_mutex;   // m_files
    std::vector<Kept> m_files;    // most recently used last
};

}  // namespace platform
