#include "platform/open_append_files.h"
#include "platform/system.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

int OpenAppendFiles::Acquire(const std::string& path)
{
    for (std::size_t i = 0; i < m_files.size(); ++i) {
        if (m_files[i].path != path)
            continue;
        OpenFile file = std::move(m_files[i]);
        m_files.erase(m_files.begin() + static_cast<std::ptrdiff_t>(i));
        m_files.push_back(std::move(file));
        return m_files.back().fd;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    if (m_files.size() >= KEPT_OPEN) {
        ::close(m_files.front().fd);
        m_files.erase(m_files.begin());
    }
    m_files.push_back({path, fd});
    return fd;
}

void OpenAppendFiles::Drop(const std::string& path)
{
    for (std::size_t i = 0; i < m_files.size(); ++i)
        if (m_files[i].path == path) {
            ::close(m_files[i].fd);
            m_files.erase(m_files.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
}

bool OpenAppendFiles::Append(const std::string& path, const std::string& data, std::uint64_t sizeLimit)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = Acquire(path);
        if (fd < 0)
            return false;
        if (::flock(fd, LOCK_EX) != 0) {
            Drop(path);
            return false;
        }
        struct stat info {};
        bool written = ::fstat(fd, &info) == 0;
        if (written && info.st_nlink == 0) {
            // Deleted while kept open: the next line starts a new file.
            ::flock(fd, LOCK_UN);
            Drop(path);
            continue;
        }
        if (written && static_cast<std::uint64_t>(info.st_size) > sizeLimit)
            written = ::ftruncate(fd, 0) == 0;
        written = written && WriteAll(fd, data.data(), data.size());
        ::flock(fd, LOCK_UN);
        if (!written)
            Drop(path);
        return written;
    }
    return false;
}

void OpenAppendFiles::CloseAll()
{
    for (const OpenFile& file : m_files)
        ::close(file.fd);
    m_files.clear();
}

}  // namespace platform
