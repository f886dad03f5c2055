/*
 * Keeps append descriptors open in a list ordered by last use and capped at KEPT_OPEN, and appends
 * lines through them. Append gets a descriptor from Acquire and takes its writing mutex. It then
 * uses fstat to check that the file still has a link and to read its size, empties the file under
 * flock when it is over the limit, and writes. Any failure calls Drop, so the next append opens
 * the path anew.
 */
#include "platform/open_append_files.h"
#include "platform/system.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

OpenAppendFiles::OpenFile::~OpenFile() { ::close(fd); }

std::shared_ptr<OpenAppendFiles::OpenFile> OpenAppendFiles::Acquire(const std::string& path)
{
    std::lock_guard lock(m_mutex);
    for (std::size_t i = 0; i < m_files.size(); ++i) {
        if (m_files[i].path != path)
            continue;
        // A hit moves to the back, so the front always holds the least recently used entry, which
        // is the one evicted when a new path must fit.
        Kept kept = std::move(m_files[i]);
        m_files.erase(m_files.begin() + static_cast<std::ptrdiff_t>(i));
        m_files.push_back(std::move(kept));
        return m_files.back().file;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    if (m_files.size() >= KEPT_OPEN)
        m_files.erase(m_files.begin());
    m_files.push_back({path, std::make_shared<OpenFile>(fd)});
    return m_files.back().file;
}

void OpenAppendFiles::Drop(const std::string& path, const std::shared_ptr<OpenFile>& file)
{
    std::lock_guard lock(m_mutex);
    for (std::size_t i = 0; i < m_files.size(); ++i)
        if (m_files[i].path == path) {
            // Only this same descriptor is forgotten: if another thread already dropped it and
            // reopened the path, the newer entry stays.
            if (m_files[i].file == file)
                m_files.erase(m_files.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
}

bool OpenAppendFiles::Append(const std::string& path, const std::string& data, std::uint64_t sizeLimit)
{
    return Append(path, [&data] { return data; }, sizeLimit);
}

bool OpenAppendFiles::Append(const std::string& path, const std::function<std::string()>& data,
                             std::uint64_t sizeLimit)
{
    // The second attempt is for a file found deleted: the first Drop makes Acquire open a new file
    // at the path.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::shared_ptr<OpenFile> file = Acquire(path);
        if (!file)
            return false;
        std::lock_guard writing(file->writing);
        struct stat info {};
        if (::fstat(file->fd, &info) != 0) {
            Drop(path, file);
            return false;
        }
        if (info.st_nlink == 0) {
            // Deleted while kept open: the next line starts a new file.
            Drop(path, file);
            continue;
        }
        bool written = true;
        bool locked = false;
        if (static_cast<std::uint64_t>(info.st_size) > sizeLimit) {
            // Emptying a full file is decided under the lock, so that of two processes
            // only one empties it. A line alone needs no lock: O_APPEND puts each write
            // whole at the end, after another process's lines and after an emptying.
            locked = ::flock(file->fd, LOCK_EX) == 0;
            // The size is read again under the lock. Suppose the limit is 1000 and the file holds
            // 1200 bytes. If another process emptied it to 0 while this one waited, it is not
            // emptied twice, and the line just goes after.
            written = locked && ::fstat(file->fd, &info) == 0;
            if (written && static_cast<std::uint64_t>(info.st_size) > sizeLimit)
                written = ::ftruncate(file->fd, 0) == 0;
        }
        if (written) {
            const std::string line = data();
            written = WriteAll(file->fd, line.data(), line.size());
        }
        if (locked)
            ::flock(file->fd, LOCK_UN);
        if (!written)
            Drop(path, file);
        return written;
    }
    return false;
}

void OpenAppendFiles::CloseAll()
{
    std::lock_guard lock(m_mutex);
    m_files.clear();
}

std::size_t OpenAppendFiles::OpenCount() const
{
    std::lock_guard lock(m_mutex);
    return m_files.size();
}

}  // namespace platform
