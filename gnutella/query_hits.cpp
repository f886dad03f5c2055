/*
 * Turns a query-hit payload into search results. ParseHits reads the hit's host from the header
 * and checks it with MayUseHitAddress, which compares the AddressRange of the hit's IPv4 address
 * with that of the delivering peer. It then walks the records and filters each by control
 * characters, the CSearchFilter size bounds and, for exact phrases, folded text matching. Accepted
 * records are gathered locally, repeated names are removed, and only then are they appended to
 * results.
 */
#include "gnutella/query_hits.h"

#include <arpa/inet.h>

#include <unordered_set>

#include "gnutella/text_match.h"

namespace {

// Byte 0 holds the record count, bytes 1–2 the port (low byte first) and bytes 3–6 the IPv4
// address in dotted order; bytes 7 to 10 are never read.
constexpr std::size_t HIT_HEADER_SIZE = 11;
constexpr char EXTENSION_SEPARATOR = 0x1C;

// Reads four bytes starting at at, lowest first: the bytes 01 02 00 00 give 0x0201 = 513. The
// caller must keep at + 3 inside bytes.
std::uint32_t Le32(std::string_view bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

// Keeps the first result of every file name: a peer that shares one file twice still
// offers it once.
void RemoveRepeatedNames(CTransferRecordArray& results)
{
    std::unordered_set<std::string> seen;
    CTransferRecordArray kept;
    for (std::size_t i = 0; i < results.GetSize(); ++i)
        if (seen.insert(results[i].csFileName).second)
            kept.Add(std::move(results[i]));
    results = std::move(kept);
}

}  // namespace

CSearchFilter CSearchFilter::FromTemplate(const CTransferRecord& templateRecord)
{
    CSearchFilter filter;
    // Only the low 32 bits of each limit are kept, so both bounds lie in 0..0xFFFFFFFF, the range
    // of the size a hit record can carry.
    filter.qwMinSize = static_cast<std::uint64_t>(templateRecord.dwMinSize) & 0xFFFFFFFFu;
    filter.qwMaxSize = static_cast<std::uint64_t>(templateRecord.dwMaxSize) & 0xFFFFFFFFu;
    filter.bExactPhrase = templateRecord.m_bExactPhrase != 0;
    return filter;
}

EAddressRange AddressRange(std::uint32_t address)
{
    const std::uint32_t a = address >> 24;
    const std::uint32_t b = (address >> 16) & 0xFF;
    if (a == 0)
        return EAddressRange::ThisNetwork;
    if (a == 127)
        return EAddressRange::Loopback;
    if (a == 169 && b == 254)
        return EAddressRange::LinkLocal;
    if (a == 10)
        return EAddressRange::Private10;
    // (b & 0xF0) == 16 holds for b from 16 to 31: 172.20.x.x gives 20 & 0xF0 = 16 and is
    // Private172, while 172.32.x.x gives 32 and is Public.
    if (a == 172 && (b & 0xF0) == 16)
        return EAddressRange::Private172;
    if (a == 192 && b == 168)
        return EAddressRange::Private192;
    if (a >= 224)
        return EAddressRange::Multicast;   // with the reserved 240/4 and the broadcast address
    return EAddressRange::Public;
}

EAddressRange AddressRange(std::string_view text)
{
    std::string address(text);
    if (address.size() > 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1)
        return AddressRange(ntohl(v4.s_addr));
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1)
        return EAddressRange::Public;
    if (IN6_IS_ADDR_LOOPBACK(&v6))
        return EAddressRange::Loopback;
    // The mapped IPv4 address sits in the last four bytes; they are assembled most significant
    // first and classified like any IPv4 address.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        const std::uint8_t* b = v6.s6_addr;
        return AddressRange(static_cast<std::uint32_t>(b[12]) << 24 | static_cast<std::uint32_t>(b[13]) << 16 |
                            static_cast<std::uint32_t>(b[14]) << 8 | b[15]);
    }
    return EAddressRange::Public;
}

bool MayUseHitAddress(std::uint32_t hitAddress, std::string_view peerAddress)
{
    const EAddressRange range = AddressRange(hitAddress);
    if (range == EAddressRange::Public)
        return true;
    return range != EAddressRange::Multicast && range == AddressRange(peerAddress);
}

bool HasControlCharacter(std::string_view name)
{
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        if (byte < 0x20 || byte == 0x7F)
            return true;
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (byte == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(name[i + 1]) <= 0x9F)
            return true;
    }
    return false;
}

void ParseHits(std::string_view payload, const std::string& query, const CSearchFilter& filter,
               std::string_view peerAddress, CTransferRecordArray& results)
{
    if (payload.size() < HIT_HEADER_SIZE)
        return;
    const std::size_t count = static_cast<std::uint8_t>(payload[0]);
    const unsigned port = static_cast<std::uint8_t>(payload[1]) | static_cast<std::uint8_t>(payload[2]) << 8;
    std::string host;
    std::uint32_t address = 0;
    for (std::size_t i = 3; i < 7; ++i) {
        host += std::to_string(static_cast<std::uint8_t>(payload[i])) + (i < 6 ? "." : "");
        address = address << 8 | static_cast<std::uint8_t>(payload[i]);
    }
    host += ":" + std::to_string(port);
    // The address is shared by every record, so one refusal drops the whole payload.
    if (!MayUseHitAddress(address, peerAddress))
        return;
    // The query is folded once here, and only when exact-phrase matching needs it.
    const std::string foldedQuery = filter.bExactPhrase ? FoldForMatch(query) : std::string();

    CTransferRecordArray parsed;
    std::size_t offset = HIT_HEADER_SIZE;
    for (std::size_t n = 0; n < count; ++n) {
        // The 8-byte check keeps both Le32 reads inside the payload. A name or extension block
        // without a terminating NUL also ends the loop, keeping what was parsed before it.
        if (payload.substr(offset, 4) == "RAZA" || offset + 8 > payload.size())
            break;
        const std::uint32_t index = Le32(payload, offset);
        const std::uint32_t size = Le32(payload, offset + 4);
        const std::size_t nameEnd = payload.find('\0', offset + 8);
        if (nameEnd == std::string_view::npos)
            break;
        const std::size_t blockEnd = payload.find('\0', nameEnd + 1);
        if (blockEnd == std::string_view::npos)
            break;
        std::string name(payload.substr(offset + 8, nameEnd - offset - 8));
        std::string block(payload.substr(nameEnd + 1, blockEnd - nameEnd - 1));
        offset = blockEnd + 1;

        const std::size_t separator = block.find(EXTENSION_SEPARATOR);
        if (separator != std::string::npos)
            block.resize(separator);
        if (block.empty())
            block = "urn:sha1:";
        if (HasControlCharacter(name) || size < filter.qwMinSize || size > filter.qwMaxSize)
            continue;
        if (filter.bExactPhrase && FoldForMatch(name).find(foldedQuery) == std::string::npos)
            continue;

        CTransferRecord result;
        result.csProtocol = "GNUTELLA";
        result.FtpAttributes = "-";
        result.dwFileIndex = static_cast<std::int32_t>(index);
        result.qwFileSize = size;
        result.csFileName = std::move(name);
        result.csAddress = host;
        result.csExBlock = std::move(block);
        result.csFindQuery = query;
        parsed.Add(std::move(result));
    }
    // Repeats are removed only among this payload's records; entries already in results are not
    // compared.
    RemoveRepeatedNames(parsed);
    for (std::size_t i = 0; i < parsed.GetSize(); ++i)
        results.Add(parsed[i]);
}
