/*
 * Turns site records into the archive byte layout and back. The writer puts the class header, the
 * record count and each record's strings and port through PutU16, PutU32 and PutString. CReader
 * walks a byte string with a cursor, and each Take checks the remaining length before it moves.
 * ReadSiteArchive keeps every record read whole and stops at the first record that cannot be
 * completed. LoadSiteArchive reads the file and keeps a copy of a damaged one, while
 * SaveSiteArchive writes through a temporary file, an fsync and a rename.
 */
#include "app/site_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

// The reader rejects any data whose header does not carry this exact tag and class name.
constexpr const char* CLASS_NAME = "CsmAddressTree";
constexpr std::uint16_t NEW_CLASS_TAG = 0xFFFF;
constexpr std::uint16_t SCHEMA = 1;

void PutU16(std::string& out, std::uint16_t value)
{
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>(value >> 8);
}

void PutU32(std::string& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

void PutString(std::string& out, const std::string& text)
{
    const std::size_t n = text.size();
    // Lengths 0xFF and 0xFFFE are never written in the shorter forms, because on reading they mark
    // a longer form or UTF-16. For example, 300 bytes give 0xFF then 0x2C 0x01, and 0xFFFE bytes
    // give 0xFF, 0xFFFF and a 4-byte length.
    if (n < 0xFF) {
        out += static_cast<char>(n);
    } else if (n < 0xFFFE) {
        out += '\xFF';
        PutU16(out, static_cast<std::uint16_t>(n));
    } else {
        out += '\xFF';
        PutU16(out, 0xFFFF);
        PutU32(out, static_cast<std::uint32_t>(n));
    }
    out += text;
}

// Reads inside the bytes only; every Take fails once the data has ended.
class CReader {
public:
    explicit CReader(const std::string& bytes) : m_bytes(bytes) {}
    // The cursor only moves after such a check, so m_pos never passes the end and the subtraction
    // cannot wrap.
    bool Left(std::size_t n) const { return m_bytes.size() - m_pos >= n; }
    bool TakeU8(std::uint8_t& v)
    {
        if (!Left(1))
            return false;
        v = static_cast<std::uint8_t>(m_bytes[m_pos++]);
        return true;
    }
    bool TakeU16(std::uint16_t& v)
    {
        std::uint8_t lo = 0, hi = 0;
        if (!Left(2))
            return false;
        // Left(2) has already been checked, so these reads cannot fail.
        TakeU8(lo);
        TakeU8(hi);
        v = static_cast<std::uint16_t>(lo | (hi << 8));
        return true;
    }
    bool TakeU32(std::uint32_t& v)
    {
        if (!Left(4))
            return false;
        v = 0;
        for (int i = 0; i < 4; ++i) {
            std::uint8_t b = 0;
            TakeU8(b);
            v |= static_cast<std::uint32_t>(b) << (8 * i);
        }
        return true;
    }
    bool TakeBytes(std::size_t n, std::string& out)
    {
        if (!Left(n))
            return false;
        out.assign(m_bytes, m_pos, n);
        m_pos += n;
        return true;
    }
    // The length of a string; wide is set when the UTF-16 mark came first.
    bool TakeLength(std::uint32_t& length, bool& wide)
    {
        wide = false;
        for (int round = 0; round < 2; ++round) {
            std::uint8_t first = 0;
            if (!TakeU8(first))
                return false;
            if (first < 0xFF) {
                length = first;
                return true;
            }
            std::uint16_t word = 0;
            if (!TakeU16(word))
                return false;
            // A second 0xFFFE after the mark is taken as a plain length of 0xFFFE. The loop runs
            // at most two rounds, so only one mark is accepted.
            if (word == 0xFFFE && !wide) {
                wide = true;   // the length follows in the same form
                continue;
            }
            if (word < 0xFFFF) {
                length = word;
                return true;
            }
            return TakeU32(length);
        }
        return false;
    }
    bool TakeString(std::string& out)
    {
        std::uint32_t length = 0;
        bool wide = false;
        if (!TakeLength(length, wide))
            return false;
        if (!wide)
            return TakeBytes(length, out);
        std::string raw;
        // A length longer than half of what remains is refused before it is doubled, so the byte
        // count cannot exceed the data.
        if (length > (m_bytes.size() - m_pos) / 2 || !TakeBytes(std::size_t(length) * 2, raw))
            return false;
        out = Utf16ToUtf8(raw);
        return true;
    }

private:
    static void AppendUtf8(std::string& out, std::uint32_t c)
    {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    static std::string Utf16ToUtf8(const std::string& raw)
    {
        std::string out;
        // A trailing odd byte is ignored. A high surrogate followed by a unit that is not a low
        // surrogate becomes U+FFFD, and that unit is then read on its own. For example, D83D DE00
        // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
            std::uint32_t c = static_cast<std::uint8_t>(raw[i]) | (static_cast<std::uint8_t>(raw[i + 1]) << 8);
            if (c >= 0xD800 && c < 0xDC00 && i + 3 < raw.size()) {
                const std::uint32_t low = static_cast<std::uint8_t>(raw[i + 2]) | (static_cast<std::uint8_t>(raw[i + 3]) << 8);
                if (low >= 0xDC00 && low < 0xE000) {
                    c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                    i += 2;
                } else {
                    c = 0xFFFD;
                }
            } else if (c >= 0xD800 && c < 0xE000) {
                c = 0xFFFD;   // a lone surrogate
            }
            AppendUtf8(out, c);
        }
        return out;
    }

    // The reader holds a reference, so the byte string has to outlive it; ReadSiteArchive keeps
    // both within its own scope.
    const std::string& m_bytes;
    std::size_t m_pos = 0;
};

// Fields are read in the order WriteSiteArchive writes them, which is not the struct's order. The
// first failing read stops the chain and leaves the later fields at their defaults.
bool ReadRecord(CReader& in, CSiteRecord& record)
{
    return in.TakeString(record.m_csPath) && in.TakeString(record.m_csLocalPath) && in.TakeString(record.m_csNotes) &&
           in.TakeString(record.m_csPassword) && in.TakeString(record.m_csRemotePath) &&
           in.TakeString(record.m_csAddress) && in.TakeString(record.m_csName) && in.TakeString(record.m_csUser) &&
           in.TakeU32(record.m_dwPort) && in.TakeString(record.m_csProtocol);
}

bool ReadWholeFile(const std::string& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

std::string WriteSiteArchive(const std::vector<CSiteRecord>& records)
{
    std::string out;
    PutU16(out, NEW_CLASS_TAG);
    PutU16(out, SCHEMA);
    // The class name is written as a 2-byte length and its raw bytes, not through PutString,
    // matching the header checks in ReadSiteArchive.
    PutU16(out, static_cast<std::uint16_t>(std::char_traits<char>::length(CLASS_NAME)));
    out += CLASS_NAME;
    PutU32(out, static_cast<std::uint32_t>(records.size()));
    for (const CSiteRecord& r : records) {
        for (const std::string* text : {&r.m_csPath, &r.m_csLocalPath, &r.m_csNotes, &r.m_csPassword,
                                        &r.m_csRemotePath, &r.m_csAddress, &r.m_csName, &r.m_csUser})
            PutString(out, *text);
        PutU32(out, r.m_dwPort);
        PutString(out, r.m_csProtocol);
    }
    return out;
}

CSiteArchiveRead ReadSiteArchive(const std::string& bytes)
{
    CSiteArchiveRead result;
    // Empty input gives no records and no damage.
    if (bytes.empty())
        return result;
    CReader in(bytes);
    std::uint16_t tag = 0, schema = 0, nameLength = 0;
    std::string name;
    if (!in.TakeU16(tag) || tag != NEW_CLASS_TAG || !in.TakeU16(schema) || !in.TakeU16(nameLength) ||
        !in.TakeBytes(nameLength, name) || name != CLASS_NAME) {
        result.bDamaged = true;
        result.csProblem = "the file does not hold a site list";
        return result;
    }
    std::uint32_t count = 0;
    if (!in.TakeU32(count)) {
        result.bDamaged = true;
        result.csProblem = "the file ends before the number of sites";
        return result;
    }
    // The announced count only bounds the loop; records are appended as they are read, so a large
    // count with short data ends at the first incomplete record.
    for (std::uint32_t i = 0; i < count; ++i) {
        CSiteRecord record;
        if (!ReadRecord(in, record)) {
            result.bDamaged = true;
            result.csProblem = "the file ends inside record " + std::to_string(i + 1) + " of " + std::to_string(count);
            return result;
        }
        result.aRecords.push_back(std::move(record));
    }
    return result;
}

CSiteArchiveRead LoadSiteArchive(const std::string& path, std::string* keptAs)
{
    std::string bytes;
    // A file that cannot be opened or read gives the default result: no records and no damage.
    if (!ReadWholeFile(path, bytes))
        return {};
    CSiteArchiveRead result = ReadSiteArchive(bytes);
    if (result.bDamaged) {
        std::string aside = path + ".damaged";
        // Names are tried as ".damaged", then ".damaged-2", ".damaged-3" and so on, until one does
        // not exist yet.
        for (int n = 2; std::filesystem::exists(aside); ++n)
            aside = path + ".damaged-" + std::to_string(n);
        std::error_code ignored;
        // Errors from the copy and the permission change go into the ignored error code; keptAs is
        // set to the chosen name either way.
        std::filesystem::copy_file(path, aside, ignored);
        std::filesystem::permissions(aside, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     ignored);
        if (keptAs)
            *keptAs = aside;
    }
    return result;
}

bool SaveSiteArchive(const std::string& path, const std::vector<CSiteRecord>& records)
{
    const std::string bytes = WriteSiteArchive(records);
    const std::string temporary = path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::fchmod(fd, 0600);
    std::size_t done = 0;
    bool ok = true;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // An interrupted write is retried; a write that returns 0 or another error ends the loop
        // as a failure.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // The data is flushed to disk and the file closed before the rename, and both results count
    // toward success.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    // On any failure the temporary file is removed, and the file at path keeps its previous
    // content.
    if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}
