/*
 * Builds and reads the byte form of peer messages. Each builder starts from BuildHeader, which
 * writes the 16-byte id, type, TTL, hops and a little-endian payload length, and then appends its
 * payload after it. ParseHeader reads back the same 23-byte layout. MakeMessageId draws ids from
 * one generator guarded by a mutex, so any thread may call it.
 */
#include "gnutella/gnutella_message.h"

#include <arpa/inet.h>

#include <mutex>
#include <random>

namespace {

// Least significant byte first: 0x1234 is written as 34 12.
void PutLe16(std::string& out, std::uint16_t value)
{
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>(value >> 8);
}

void PutLe32(std::string& out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out += static_cast<char>((value >> shift) & 0xFF);
}

}  // namespace

CMessageId MakeMessageId()
{
    // Static locals: the generator is seeded once, on the first call, and the mutex keeps
    // concurrent callers from using it at the same time.
    static std::mutex guard;
    static std::mt19937_64 generator = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    CMessageId id;
    {
        std::lock_guard lock(guard);
        const std::uint64_t first = generator();
        const std::uint64_t second = generator();
        for (int i = 0; i < 8; ++i) {
            id[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(first >> (8 * i));
            id[static_cast<std::size_t>(i + 8)] = static_cast<std::uint8_t>(second >> (8 * i));
        }
    }
    // These overwrite two of the random bytes after the fill, so the fixed values hold for every
    // id.
    id[8] = 0xFF;
    id[15] = 0x00;
    return id;
}

CMessageHeader ParseHeader(const std::uint8_t* bytes)
{
    CMessageHeader header;
    for (std::size_t i = 0; i < 16; ++i)
        header.id[i] = bytes[i];
    header.nType = bytes[16];
    header.nTtl = bytes[17];
    header.nHops = bytes[18];
    header.dwLength = static_cast<std::uint32_t>(bytes[19]) | static_cast<std::uint32_t>(bytes[20]) << 8 |
                      static_cast<std::uint32_t>(bytes[21]) << 16 | static_cast<std::uint32_t>(bytes[22]) << 24;
    return header;
}

std::string BuildHeader(const CMessageHeader& header)
{
    std::string out(header.id.begin(), header.id.end());
    out += static_cast<char>(header.nType);
    out += static_cast<char>(header.nTtl);
    out += static_cast<char>(header.nHops);
    PutLe32(out, header.dwLength);
    return out;
}

std::string BuildPing(const CMessageId& id, std::uint8_t ttl, std::uint8_t hops)
{
    return BuildHeader({id, GNUTELLA_PING, ttl, hops, 0});
}

std::string BuildPong(const CMessageId& id, std::uint8_t ttl, std::uint8_t hops, std::uint16_t port,
                      const std::string& address, std::uint32_t files, std::uint32_t kilobytes)
{
    // The 14-byte payload is 2 bytes of port, 4 of address, 4 of files and 4 of kilobytes; with
    // the header, 37 bytes.
    std::string out = BuildHeader({id, GNUTELLA_PONG, ttl, hops, 14});
    PutLe16(out, port);
    in_addr parsed{};
    // inet_pton already stores the address in network byte order, so its four bytes are appended
    // as they are.
    if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1)
        parsed.s_addr = 0;
    out.append(reinterpret_cast<const char*>(&parsed.s_addr), 4);
    PutLe32(out, files);
    PutLe32(out, kilobytes);
    return out;
}

std::string BuildQuery(const CMessageId& id, const std::string& text)
{
    // The length counts the two flag bytes, the text and its zero byte: "abc" gives 6.
    std::string out = BuildHeader({id, GNUTELLA_QUERY, 7, 0, static_cast<std::uint32_t>(text.size() + 3)});
    // Unlike the other integers, the flags are read most significant byte first: the
    // first byte carries bits 15 to 8.
    out += static_cast<char>(QUERY_SPEED_FLAGS >> 8);
    out += static_cast<char>(QUERY_SPEED_FLAGS & 0xFF);
    out += text;
    out += '\0';
    return out;
}

void PongTtlHops(std::uint8_t pingTtl, std::uint8_t pingHops, std::uint8_t& ttl, std::uint8_t& hops)
{
    // A direct ping (TTL 1, at most one hop) gets TTL 1 with its hops unchanged. Any other ping
    // gets TTL one lower and hops one higher: TTL 7 with hops 2 gives TTL 6 with hops 3.
    if (pingTtl == 1 && pingHops <= 1) {
        ttl = 1;
        hops = pingHops;
    } else {
        ttl = static_cast<std::uint8_t>(pingTtl - 1);
        hops = static_cast<std::uint8_t>(pingHops + 1);
    }
}
