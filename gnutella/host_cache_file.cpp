/*
 * Reads, writes and edits the host cache as a list of text lines. ReadLines and WriteLines convert
 * between the file's CR LF lines and a vector, and WriteLines swaps in a complete file by rename.
 * MergeHostCache and MoveHostToEnd work only on vectors in memory, so a caller reads, merges or
 * reorders, then writes. ReadLines holds the named mutex "GetRecords" while reading; WriteLines
 * takes no lock of its own.
 */
#include "gnutella/host_cache_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <string>
#include <unordered_set>

#include "platform/log_sink.h"
#include "platform/named_mutex.h"

std::vector<std::string> ReadLines(const std::string& path)
{
    // The mutex is taken before open, so the read does not interleave with another holder of
    // "GetRecords". It is released only when the function returns, after the splitting.
    platform::NamedMutex guard("GetRecords");
    std::lock_guard lock(guard);
    // O_CREAT without O_TRUNC makes a missing file empty and leaves an existing one as it is. If
    // open still fails, content stays empty and the result is an empty vector.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    std::string content;
    if (fd >= 0) {
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            // Zero ends the loop at end of file; a negative result also stops reading and keeps
            // whatever was read so far.
            if (got <= 0)
                break;
            content.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(fd);
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Example: "a\r\nb\r\n" gives "a" and "b" with no trailing empty line, because start reaches
    // the size. "a\r\nb" also gives "a" and "b", and "a\r\n\r\nb" keeps the empty middle line as
    // "". An empty file gives no lines.
    while (start < content.size()) {
        std::size_t end = content.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(content.substr(start));
            break;
        }
        lines.push_back(content.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

bool WriteLines(const std::vector<std::string>& lines, const std::string& path)
{
    std::string content;
    for (const std::string& line : lines)
        content += line + "\r\n";
    const std::string temporary = path + ".tmp";
    // The new content is written into a file without a name and named only once it is
    // complete, so a program ended while writing leaves no half-written file behind.
    const std::string::size_type slash = path.rfind('/');
    // This is the folder O_TMPFILE needs: "cache.net" gives ".", "/cache.net" gives "/", and
    // "dir/cache.net" gives "dir".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    const bool unnamed = fd >= 0;
    // When O_TMPFILE is refused, the content is written directly into the named ".tmp" file
    // instead.
    if (!unnamed)
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool written = fd >= 0;
    std::size_t done = 0;
    // write may store fewer bytes than asked, so the loop continues with the remainder. A zero or
    // negative result stops the loop and marks the write as failed.
    while (written && done < content.size()) {
        const ssize_t put = ::write(fd, content.data() + done, content.size() - done);
        written = put > 0;
        if (written)
            done += static_cast<std::size_t>(put);
    }
    if (fd >= 0) {
        // fsync comes before naming, so the contents are on disk before rename can make them
        // visible under the real name.
        written = ::fsync(fd) == 0 && written;
        if (written && unnamed) {
            ::unlink(temporary.c_str());
            // linkat through /proc/self/fd gives the unnamed file the ".tmp" name. An older ".tmp"
            // is unlinked first because linkat does not replace an existing name.
            written = ::linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd)).c_str(), AT_FDCWD, temporary.c_str(),
                               AT_SYMLINK_FOLLOW) == 0;
        }
        written = ::close(fd) == 0 && written;
    }
    // rename replaces the old file in one step. On any failure the ".tmp" name is removed and the
    // old file stays untouched.
    if (written && std::rename(temporary.c_str(), path.c_str()) == 0)
        return true;
    ::unlink(temporary.c_str());
    WriteLogLine("The host cache " + path + " could not be written; the old file stays", MAIN_LOG_FILE);
    return false;
}

std::vector<std::string> MergeHostCache(const std::vector<std::string>& learned, const std::vector<std::string>& cache)
{
    std::vector<std::string> merged;
    std::unordered_set<std::string> seen;
    // Learned hosts come first, so they win both the order and the 500-line cut. A host found in
    // both lists keeps its learned position.
    for (const auto* list : {&learned, &cache}) {
        for (const std::string& host : *list) {
            // The size check comes before the duplicate check, so once 500 distinct hosts are in,
            // the rest of both lists is ignored.
            if (merged.size() >= HOST_CACHE_MAX_LINES)
                return merged;
            if (seen.insert(host).second)
                merged.push_back(host);
        }
    }
    return merged;
}

bool MoveHostToEnd(std::vector<std::string>& cache, const std::string& host)
{
    auto found = std::find(cache.begin(), cache.end(), host);
    // A host that is already last is left alone and reported as unchanged.
    if (found == cache.end() || std::next(found) == cache.end())
        return false;
    // The host is copied before erase because erase invalidates the iterator. Only the first
    // matching element is moved.
    std::string moved = *found;
    cache.erase(found);
    cache.push_back(std::move(moved));
    return true;
}
