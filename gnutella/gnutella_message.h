#pragma once
// The framing of peer messages: the 23-byte header, message ids, and the ping, pong and
// query messages this program sends. Integers are little-endian; the address in a pong
// is in network byte order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr std::size_t GNUTELLA_HEADER_SIZE = 23;
inline constexpr std::uint8_t GNUTELLA_PING = 0x00;
inline constexpr std::uint8_t GNUTELLA_PONG = 0x01;
inline constexpr std::uint8_t GNUTELLA_BYE = 0x02;
inline constexpr std::uint8_t GNUTELLA_PUSH = 0x40;
inline constexpr std::uint8_t GNUTELLA_QUERY = 0x80;
inline constexpr std::uint8_t GNUTELLA_QUERY_HIT = 0x81;

// Payloads up to this length are read whole; a longer one ends the connection.
inline constexpr std::uint32_t GNUTELLA_MAX_PAYLOAD = 8194;
// A query longer than this is not read: the connection is shut down.
inline constexpr std::uint32_t GNUTELLA_MAX_QUERY = 1000;

// The speed field of a query in its flags form: flags in use (bit 15) and firewalled
// (bit 14), since this program never accepts connections. Sent as C0 00.
inline constexpr std::uint16_t QUERY_SPEED_FLAGS = 0xC000;

using CMessageId = std::array<std::uint8_t, 16>;

struct CMessageHeader {
    CMessageId id{};
    std::uint8_t nType = 0;
    std::uint8_t nTtl = 0;
    std::uint8_t nHops = 0;
    std::uint32_t dwLength = 0;
};

// 16 random bytes from a properly seeded generator, with byte 8 = 0xFF and byte 15 = 0x00.
CMessageId MakeMessageId();

// Reads a header from exactly 23 bytes.
CMessageHeader ParseHeader(const std::uint8_t* bytes);
std::string BuildHeader(const CMessageHeader& header);

std::string BuildPing(const CMessageId& id, std::uint8_t ttl, std::uint8_t hops);
// 37 bytes. address is dotted IPv4 ("127.0.0.1"); another text is sent as 0.0.0.0.
std::string BuildPong(const CMessageId& id, std::uint8_t ttl, std::uint8_t hops, std::uint16_t port,
                      const std::string& address, std::uint32_t files, std::uint32_t kilobytes);
// Header (type 0x80, TTL 7, hops 0), the speed field in its flags form, the text and a
// zero byte: text length + 26 bytes.
std::string BuildQuery(const CMessageId& id, const std::string& text);

// TTL and hops of the pong that answers a ping.
void PongTtlHops(std::uint8_t pingTtl, std::uint8_t pingHops, std::uint8_t& ttl, std::uint8_t& hops);
