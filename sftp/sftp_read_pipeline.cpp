/*
 * Downloads an open remote file by writing SFTP READ packets straight onto the SSH channel and
 * parsing the replies from its raw bytes. The Run loop repeats three steps: Ask queues requests
 * into m_outgoing and m_pending, one channel write sends them together, and Receive blocks for the
 * next piece and passes each whole reply to Handle. Handle writes DATA at its request's own
 * offset, so replies may come in any order, and Arrived tracks how far the bytes from the start
 * offset run without a gap. The loop ends only when nothing is pending, so after a stop, a server
 * failure or a local failure the outstanding replies are still drained.
 */
#include "sftp/sftp_read_pipeline.h"

#include <unistd.h>

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <unordered_map>
#include <vector>

#include "sftp/sftp_session.h"

namespace {

// Request ids far from the ones libssh counts up from for its own requests.
constexpr std::uint32_t FIRST_ID = 0x40000000;
// The longest reply taken: a DATA reply of a full request with its header.
constexpr std::uint32_t MAX_REPLY = SFTP_REQUEST_SIZE + 64;
// What one channel read may bring (and the channel window libssh grows to).
constexpr std::size_t RECEIVE_BUFFER = std::size_t{SFTP_READS_IN_FLIGHT} * SFTP_REQUEST_SIZE / 2;

// Big-endian, the byte order of every SFTP length and id: the bytes 00 00 01 02 give 258.
std::uint32_t U32(const unsigned char* at)
{
    return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 | at[3];
}

// Appends the most significant byte first: 258 appends 00 00 01 02.
void PutU32(std::string& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>(value >> shift & 0xFF);
}

void PutU64(std::string& out, std::uint64_t value)
{
    PutU32(out, static_cast<std::uint32_t>(value >> 32));
    PutU32(out, static_cast<std::uint32_t>(value));
}

// One unanswered READ: its offset and length, kept so the reply lands in place and a short answer
// can be asked for again.
struct CPending {
    std::uint64_t at;
    std::uint32_t length;
};

class CReadPipeline {
public:
    // Keeps references to request, progress and heard, so they must outlive Run. m_handle copies
    // the handle's bytes once, for every packet.
    CReadPipeline(const CSftpReadRequest& request, const std::function<bool(std::uint64_t)>& progress,
                  const std::function<void()>& heard)
        : m_request(request), m_progress(progress), m_heard(heard), m_buffer(RECEIVE_BUFFER),
          m_handle(static_cast<const char*>(ssh_string_data(request.handle)), ssh_string_len(request.handle)),
          m_size(request.size), m_requested(request.offset), m_position(request.offset)
    {
    }

    CSftpReadOutcome Run()
    {
        // Requests go out before each blocking read, so a read is only waited for while something
        // is pending.
        for (;;) {
            Ask();
            if (m_pending.empty())
                break;
            if (!m_outgoing.empty()) {
                const auto sent = ssh_channel_write(m_request.channel, m_outgoing.data(),
                                                    static_cast<std::uint32_t>(m_outgoing.size()));
                m_outgoing.clear();
                if (sent == SSH_ERROR)
                    return Fail(CSftpReadOutcome::EEnd::ChannelFailed, "");
            }
            if (!Receive())
                return m_outcome;
        }
        m_outcome.done = m_position - m_request.offset;
        return m_outcome;
    }

private:
    // More requests while there is room: up to the known size, then one past it to learn
    // where the file ends.
    void Ask()
    {
        // until is asked on each call, so a range shortened by another session stops new requests
        // at its new end.
        if (m_request.until) {
            // A range: exactly up to its end, which another connection may have moved.
            const std::uint64_t end = m_request.until();
            while (Asking() && m_pending.size() < SFTP_READS_IN_FLIGHT && m_requested < end) {
                const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(SFTP_REQUEST_SIZE, end - m_requested));
                Request(m_requested, length);
                m_requested += length;
            }
            return;
        }
        // Using <= adds one request at or past the known size, so an EOF or short reply shows
        // where the file stops. Example: size 0 from offset 0 still sends one request at 0.
        while (Asking() && m_pending.size() < SFTP_READS_IN_FLIGHT && m_requested <= m_size) {
            Request(m_requested, SFTP_REQUEST_SIZE);
            m_requested += SFTP_REQUEST_SIZE;
        }
    }
    // False once EOF was seen or any stop or failure was recorded, so draining never adds
    // requests.
    bool Asking() const { return !m_outcome.atEnd && m_outcome.end == CSftpReadOutcome::EEnd::Done; }

    // The packet's length counts type, id, handle length, handle, 64-bit offset and 32-bit count,
    // but not itself: a 4-byte handle gives 25, a 29-byte packet. The request is remembered under
    // its id.
    void Request(std::uint64_t at, std::uint32_t length)
    {
        const std::uint32_t id = m_nextId++;
        PutU32(m_outgoing, static_cast<std::uint32_t>(1 + 4 + 4 + m_handle.size() + 8 + 4));
        m_outgoing += static_cast<char>(SSH_FXP_READ);
        PutU32(m_outgoing, id);
        PutU32(m_outgoing, static_cast<std::uint32_t>(m_handle.size()));
        m_outgoing += m_handle;
        PutU64(m_outgoing, at);
        PutU32(m_outgoing, length);
        m_pending.emplace(id, CPending{at, length});
    }

    // Takes what the channel has (waiting for it) and handles every whole reply in it.
    bool Receive()
    {
        // An emptied buffer starts over at 0, which keeps the move below rare.
        if (m_begin == m_end)
            m_begin = m_end = 0;
        // The part of a reply still to come moves to the front only when the space behind
        // it could not take a whole reply (rarely: the buffer holds many).
        if (m_begin > 0 && m_buffer.size() - m_end < MAX_REPLY) {
            std::memmove(m_buffer.data(), m_buffer.data() + m_begin, m_end - m_begin);
            m_end -= m_begin;
            m_begin = 0;
        }
        // The last argument 0 reads the normal stream, not stderr; a result of 0 or less is taken
        // as a broken channel.
        const int got = ssh_channel_read(m_request.channel, m_buffer.data() + m_end,
                                         static_cast<std::uint32_t>(m_buffer.size() - m_end), 0);
        if (got <= 0) {
            Fail(CSftpReadOutcome::EEnd::ChannelFailed, "");
            return false;
        }
        m_heard();
        m_end += static_cast<std::size_t>(got);
        // Each reply is a 4-byte length then its body. 9 is the least a handled reply needs (type,
        // id, and a status code or data length); anything over MAX_REPLY could not fit.
        while (m_end - m_begin >= 4) {
            const std::uint32_t length = U32(&m_buffer[m_begin]);
            if (length < 9 || length > MAX_REPLY) {
                Fail(CSftpReadOutcome::EEnd::BadReply,
                     "the server announced a reply of " + std::to_string(length) + " bytes");
                return false;
            }
            // An incomplete reply stays between m_begin and m_end for the next read.
            if (m_end - m_begin - 4 < length)
                break;
            const unsigned char* reply = &m_buffer[m_begin + 4];
            m_begin += 4 + length;
            if (!Handle(reply, length))
                return false;
        }
        return true;
    }

    bool Handle(const unsigned char* reply, std::uint32_t length)
    {
        // Type comes first, then the id. An id not in m_pending, such as a second answer to one
        // request, ends the read as BadReply.
        const std::uint32_t id = U32(reply + 1);
        const auto found = m_pending.find(id);
        if (found == m_pending.end()) {
            Fail(CSftpReadOutcome::EEnd::BadReply, "the server answered a request never made");
            return false;
        }
        const CPending pending = found->second;
        m_pending.erase(found);
        // A status ends its request. EOF only stops further asking; any other code records
        // ServerFailed once and returns true so the remaining replies are drained.
        if (reply[0] == SSH_FXP_STATUS) {
            const std::uint32_t code = U32(reply + 5);
            if (code == SSH_FX_EOF) {
                m_outcome.atEnd = true;
                return true;
            }
            std::string text;
            // The message is a 4-byte size at offset 9 and text from 13; a size beyond the reply
            // leaves text empty.
            if (length >= 13) {
                const std::uint32_t size = U32(reply + 9);
                if (size <= length - 13)
                    text.assign(reinterpret_cast<const char*>(reply + 13), size);
            }
            if (m_outcome.end == CSftpReadOutcome::EEnd::Done)
                Fail(CSftpReadOutcome::EEnd::ServerFailed,
                     "status " + std::to_string(code) + (text.empty() ? "" : " (" + text + ")"));
            return true;
        }
        const std::uint32_t bytes = reply[0] == SSH_FXP_DATA ? U32(reply + 5) : 0;
        // The data length must fit both in the reply and in what was asked.
        if (reply[0] != SSH_FXP_DATA || bytes > length - 9 || bytes > pending.length) {
            Fail(CSftpReadOutcome::EEnd::BadReply, "the server sent a malformed reply to READ");
            return false;
        }
        if (m_outcome.end != CSftpReadOutcome::EEnd::Done)
            return true;   // stopping: the rest is only drained
        // pwrite places the bytes at the request's offset without a shared file position. A failed
        // write returns true so pending replies are still drained.
        if (::pwrite(m_request.fd, reply + 9, bytes, static_cast<off_t>(pending.at)) != static_cast<ssize_t>(bytes)) {
            Fail(CSftpReadOutcome::EEnd::LocalFailed,
                 std::string("The local file could not be written: ") + std::strerror(errno));
            return true;
        }
        Arrived(pending.at, bytes);
        // Example: 32768 asked at 0, 10000 returned: 22768 is asked again at 10000. An empty DATA
        // reply is taken as the file's end.
        if (bytes < pending.length && bytes > 0)
            Request(pending.at + bytes, pending.length - bytes);   // a short answer: the rest again
        else if (bytes == 0)
            m_outcome.atEnd = true;
        if (m_progress && !m_progress(m_position - m_request.offset))
            m_outcome.end = CSftpReadOutcome::EEnd::Stopped;
        return true;
    }

    // Moves the end of what is in the file without a gap over the arrived range.
    void Arrived(std::uint64_t at, std::uint32_t bytes)
    {
        if (bytes == 0)
            return;
        m_arrived[at] = at + bytes;
        for (auto first = m_arrived.begin(); first != m_arrived.end() && first->first <= m_position;
             first = m_arrived.erase(first))
            m_position = std::max(m_position, first->second);
        // A file that grew since it was opened: read on.
        if (at + bytes > m_size)
            m_size = at + bytes;
    }

    // Overwrites any earlier end and text, and sets done from the gap-free position.
    CSftpReadOutcome Fail(CSftpReadOutcome::EEnd end, const std::string& why)
    {
        m_outcome.end = end;
        m_outcome.error = why;
        m_outcome.done = m_position - m_request.offset;
        return m_outcome;
    }

    const CSftpReadRequest& m_request;
    const std::function<bool(std::uint64_t)>& m_progress;
    const std::function<void()>& m_heard;
    std::vector<unsigned char> m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    std::string m_handle;
    std::string m_outgoing;
    std::unordered_map<std::uint32_t, CPending> m_pending;
    std::map<std::uint64_t, std::uint64_t> m_arrived;
    std::uint32_t m_nextId = FIRST_ID;
    std::uint64_t m_size;
    std::uint64_t m_requested;
    std::uint64_t m_position;
    CSftpReadOutcome m_outcome;
};

}  // namespace

// The pipeline lives only within this call, so its references to the arguments stay valid.
CSftpReadOutcome ReadPipelined(const CSftpReadRequest& request, const std::function<bool(std::uint64_t)>& progress,
                               const std::function<void()>& heard)
{
    return CReadPipeline(request, progress, heard).Run();
}
