#include "sftp/sftp_write_pipeline.h"

#include <unistd.h>

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "sftp/sftp_session.h"

namespace {

// Request ids far from the ones libssh counts up from for its own requests.
constexpr std::uint32_t FIRST_ID = 0x48000000;
// A STATUS reply with its texts is short; anything longer is no answer to a WRITE.
constexpr std::uint32_t MAX_REPLY = 64 * 1024;
// How long a failed channel is read for what the server sent before it closed it.
constexpr int DRAIN_WAIT_MS = 1000;

std::uint32_t U32(const unsigned char* at)
{
    return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 | at[3];
}

void PutU32(unsigned char* at, std::uint32_t value)
{
    at[0] = static_cast<unsigned char>(value >> 24);
    at[1] = static_cast<unsigned char>(value >> 16);
    at[2] = static_cast<unsigned char>(value >> 8);
    at[3] = static_cast<unsigned char>(value);
}

class CWritePipeline {
public:
    CWritePipeline(const CSftpWriteRequest& request, const std::function<bool(std::uint64_t)>& progress,
                   const std::function<void()>& heard)
        : m_request(request), m_progress(progress), m_heard(heard),
          m_handle(static_cast<const char*>(ssh_string_data(request.handle)), ssh_string_len(request.handle)),
          m_next(request.offset), m_position(request.offset)
    {
        // length, type, id, handle, offset, data length: the data follows directly.
        m_header = 4 + 1 + 4 + 4 + m_handle.size() + 8 + 4;
        m_packet.resize(m_header + SFTP_REQUEST_SIZE);
    }

    CSftpWriteOutcome Run()
    {
        for (;;) {
            while (Sending() && m_pending.size() < SFTP_WRITES_IN_FLIGHT) {
                if (!Send())
                    return m_outcome;
                // Replies that came meanwhile are taken without waiting.
                const int waiting = ssh_channel_poll(m_request.channel, 0);
                if (waiting == SSH_ERROR)
                    return Fail(CSftpWriteOutcome::EEnd::ChannelFailed, "");
                if (waiting > 0 && !Receive())
                    return m_outcome;
            }
            if (m_pending.empty())
                break;
            if (!Receive())
                return m_outcome;
        }
        m_outcome.done = m_position - m_request.offset;
        return m_outcome;
    }

private:
    bool Sending() const { return !m_bLocalEnd && m_outcome.end == CSftpWriteOutcome::EEnd::Done; }

    // Reads the next piece of the local file and sends it as a WRITE.
    bool Send()
    {
        unsigned char* data = m_packet.data() + m_header;
        ssize_t got = 0;
        do
            got = ::pread(m_request.fd, data, SFTP_REQUEST_SIZE, static_cast<off_t>(m_next));
        while (got < 0 && errno == EINTR);
        if (got < 0) {
            Fail(CSftpWriteOutcome::EEnd::LocalFailed,
                 std::string("The local file could not be read: ") + std::strerror(errno));
            return true;   // the requests made are still answered
        }
        if (got == 0) {
            m_bLocalEnd = true;
            return true;
        }
        const auto length = static_cast<std::uint32_t>(got);
        const std::uint32_t id = m_nextId++;
        unsigned char* at = m_packet.data();
        PutU32(at, static_cast<std::uint32_t>(m_header - 4 + length));
        at[4] = SSH_FXP_WRITE;
        PutU32(at + 5, id);
        PutU32(at + 9, static_cast<std::uint32_t>(m_handle.size()));
        std::memcpy(at + 13, m_handle.data(), m_handle.size());
        at += 13 + m_handle.size();
        for (int shift = 56; shift >= 0; shift -= 8)
            *at++ = static_cast<unsigned char>(m_next >> shift);
        PutU32(at, length);
        const std::uint32_t total = static_cast<std::uint32_t>(m_header + length);
        // A write waits for the server's window at most the session's time-out and then
        // returns what it sent: the rest follows while the channel lives (a silent server
        // is ended by the silence watchdog).
        for (std::uint32_t sent = 0; sent < total;) {
            const int n = ssh_channel_write(m_request.channel, m_packet.data() + sent, total - sent);
            if (n == SSH_ERROR || (n == 0 && (!ssh_channel_is_open(m_request.channel) ||
                                              ssh_channel_is_eof(m_request.channel)))) {
                // A server that closed the channel may have left replies in it: taken to
                // their end, the channel shows it is closed.
                unsigned char rest[16 * 1024];
                while (ssh_channel_read_timeout(m_request.channel, rest, sizeof rest, 0, DRAIN_WAIT_MS) > 0) {
                }
                Fail(CSftpWriteOutcome::EEnd::ChannelFailed, "");
                return false;
            }
            sent += static_cast<std::uint32_t>(n);
        }
        m_pending.emplace(id, std::make_pair(m_next, length));
        m_next += length;
        return true;
    }

    // Takes what the channel has (waiting for it when nothing is there) and handles every
    // whole reply in it.
    bool Receive()
    {
        unsigned char buffer[16 * 1024];
        const int got = ssh_channel_read(m_request.channel, buffer, sizeof buffer, 0);
        if (got <= 0) {
            Fail(CSftpWriteOutcome::EEnd::ChannelFailed, "");
            return false;
        }
        m_heard();
        m_incoming.insert(m_incoming.end(), buffer, buffer + got);
        std::size_t begin = 0;
        while (m_incoming.size() - begin >= 4) {
            const std::uint32_t length = U32(&m_incoming[begin]);
            if (length < 9 || length > MAX_REPLY) {
                Fail(CSftpWriteOutcome::EEnd::BadReply,
                     "the server announced a reply of " + std::to_string(length) + " bytes");
                return false;
            }
            if (m_incoming.size() - begin - 4 < length)
                break;
            if (!Handle(&m_incoming[begin + 4], length))
                return false;
            begin += 4 + length;
        }
        m_incoming.erase(m_incoming.begin(), m_incoming.begin() + static_cast<std::ptrdiff_t>(begin));
        return true;
    }

    bool Handle(const unsigned char* reply, std::uint32_t length)
    {
        const std::uint32_t id = U32(reply + 1);
        const auto found = m_pending.find(id);
        if (reply[0] != SSH_FXP_STATUS || found == m_pending.end()) {
            Fail(CSftpWriteOutcome::EEnd::BadReply, found == m_pending.end() ? "the server answered a request never made"
                                                                          : "the server sent a malformed reply to WRITE");
            return false;
        }
        const auto [at, bytes] = found->second;
        m_pending.erase(found);
        const std::uint32_t code = U32(reply + 5);
        if (code != SSH_FX_OK) {
            std::string text;
            if (length >= 13) {
                const std::uint32_t size = U32(reply + 9);
                if (size <= length - 13)
                    text.assign(reinterpret_cast<const char*>(reply + 13), size);
            }
            if (m_outcome.end == CSftpWriteOutcome::EEnd::Done)
                Fail(CSftpWriteOutcome::EEnd::ServerFailed,
                     "status " + std::to_string(code) + (text.empty() ? "" : " (" + text + ")"));
            return true;
        }
        m_acknowledged[at] = at + bytes;
        for (auto first = m_acknowledged.begin(); first != m_acknowledged.end() && first->first <= m_position;
             first = m_acknowledged.erase(first))
            m_position = std::max(m_position, first->second);
        if (m_outcome.end == CSftpWriteOutcome::EEnd::Done && m_progress && !m_progress(m_position - m_request.offset))
            m_outcome.end = CSftpWriteOutcome::EEnd::Stopped;
        return true;
    }

    CSftpWriteOutcome Fail(CSftpWriteOutcome::EEnd end, const std::string& why)
    {
        m_outcome.end = end;
        m_outcome.error = why;
        m_outcome.done = m_position - m_request.offset;
        return m_outcome;
    }

    const CSftpWriteRequest& m_request;
    const std::function<bool(std::uint64_t)>& m_progress;
    const std::function<void()>& m_heard;
    std::string m_handle;
    std::size_t m_header = 0;
    std::vector<unsigned char> m_packet;
    std::vector<unsigned char> m_incoming;
    std::map<std::uint32_t, std::pair<std::uint64_t, std::uint32_t>> m_pending;   // id -> offset, bytes
    std::map<std::uint64_t, std::uint64_t> m_acknowledged;
    std::uint32_t m_nextId = FIRST_ID;
    std::uint64_t m_next;
    std::uint64_t m_position;
    bool m_bLocalEnd = false;
    CSftpWriteOutcome m_outcome;
};

}  // namespace

CSftpWriteOutcome WritePipelined(const CSftpWriteRequest& request,
                                 const std::function<bool(std::uint64_t)>& progress,
                                 const std::function<void()>& heard)
{
    return CWritePipeline(request, progress, heard).Run();
}
