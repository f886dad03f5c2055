#pragma once
// Hashes a file while it is being written, on a thread of its own, so that the check at
// the end costs no extra pass over the file: it reads (from the page cache) what the
// writer has declared final, and finishes once the writer names the file's size.

#include <openssl/evp.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class CBackgroundSha1 {
public:
    explicit CBackgroundSha1(const std::string& path);
    ~CBackgroundSha1();
    CBackgroundSha1(const CBackgroundSha1&) = delete;
    CBackgroundSha1& operator=(const CBackgroundSha1&) = delete;

    // The first bytes of the file that will not change any more.
    void Advance(std::uint64_t written);
    // The base32 SHA-1 of the file's first size bytes; empty when it could not be made.
    std::string Finish(std::uint64_t size);

private:
    void Run();

    static constexpr std::uint64_t NOT_FINAL = ~0ull;
    int m_fd;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> m_context;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::uint64_t m_qwWritten = 0;
    std::uint64_t m_qwFinal = NOT_FINAL;
    bool m_bStop = false;
    bool m_bDone = false;
    bool m_bFailed = false;
    std::string m_csResult;
    std::thread m_thread;
};
