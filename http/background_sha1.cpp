/*
 * Hashes a file with SHA-1 on a worker thread that reads only the prefix the writer has declared
 * through Advance. All progress fields are shared under m_mutex and are signalled through
 * m_changed. Finish names the final size and blocks until Run has digested exactly that many bytes
 * or has failed.
 */
#include "http/background_sha1.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "http/peer_transfer.h"

CBackgroundSha1::CBackgroundSha1(const std::string& path)
    : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), m_context(EVP_MD_CTX_new(), EVP_MD_CTX_free)
{
    // Any failure here leaves no thread running, and Finish then returns empty at once.
    m_bFailed = m_fd < 0 || !m_context || EVP_DigestInit_ex(m_context.get(), EVP_sha1(), nullptr) != 1;
    if (!m_bFailed)
        m_thread = std::thread([this] { Run(); });
}

CBackgroundSha1::~CBackgroundSha1()
{
    {
        std::lock_guard lock(m_mutex);
        m_bStop = true;
    }
    m_changed.notify_all();
    // The thread reads through m_fd, so it is joined before the descriptor is closed.
    if (m_thread.joinable())
        m_thread.join();
    if (m_fd >= 0)
        ::close(m_fd);
}

void CBackgroundSha1::Advance(std::uint64_t written)
{
    {
        std::lock_guard lock(m_mutex);
        // std::max keeps the mark from moving back when a smaller value arrives later.
        m_qwWritten = std::max(m_qwWritten, written);
    }
    m_changed.notify_all();
}

std::string CBackgroundSha1::Finish(std::uint64_t size)
{
    std::unique_lock lock(m_mutex);
    if (m_bFailed)
        return {};
    // Raising m_qwWritten to size lets Run read the last bytes even without a final Advance.
    m_qwWritten = std::max(m_qwWritten, size);
    m_qwFinal = size;
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_bDone || m_bFailed; });
    return m_bFailed ? std::string() : m_csResult;
}

void CBackgroundSha1::Run()
{
    std::vector<char> buffer(1024 * 1024);
    std::uint64_t hashed = 0;
    for (;;) {
        std::uint64_t until = 0;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [&] { return m_bStop || m_qwWritten > hashed || m_qwFinal == hashed; });
            if (m_bStop)
                return;
            if (m_qwFinal == hashed) {
                unsigned char digest[EVP_MAX_MD_SIZE];
                unsigned int length = 0;
                if (EVP_DigestFinal_ex(m_context.get(), digest, &length) == 1)
                    m_csResult = Base32(digest, length);
                else
                    m_bFailed = true;
                m_bDone = true;
                m_changed.notify_all();
                return;
            }
            until = m_qwWritten;
            if (m_qwFinal != NOT_FINAL)
                until = std::min(until, m_qwFinal);
        }
        // The lock is not held while reading, so Advance and Finish never wait on file I/O. For
        // example, 3 MiB declared with a 1 MiB buffer gives three reads.
        while (hashed < until) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), until - hashed));
            const ssize_t n = ::pread(m_fd, buffer.data(), want, static_cast<off_t>(hashed));
            if (n < 0 && errno == EINTR)
                continue;
            // A read of zero bytes means the file ended before the declared size, and the hash
            // fails.
            if (n <= 0 || EVP_DigestUpdate(m_context.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) {
                std::lock_guard lock(m_mutex);
                m_bFailed = true;
                m_changed.notify_all();
                return;
            }
            hashed += static_cast<std::uint64_t>(n);
        }
    }
}
