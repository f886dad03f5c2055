#include "gnutella/query_hits.h"

#include <unordered_set>

namespace {

constexpr std::size_t HIT_HEADER_SIZE = 11;
constexpr char EXTENSION_SEPARATOR = 0x1C;

std::uint32_t Le32(std::string_view bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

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
    filter.qwMinSize = static_cast<std::uint64_t>(templateRecord.dwMinSize) & 0xFFFFFFFFu;
    filter.qwMaxSize = static_cast<std::uint64_t>(templateRecord.dwMaxSize) & 0xFFFFFFFFu;
    filter.bExactPhrase = templateRecord.m_bExactPhrase != 0;
    return filter;
}

bool IsPrivateHitHost(const std::string& host)
{
    return StartsWith(host, "192.168.") || StartsWith(host, "172.16.") || StartsWith(host, "10.");
}

void ParseHits(std::string_view payload, const std::string& query, const CSearchFilter& filter,
               CTransferRecordArray& results)
{
    if (payload.size() < HIT_HEADER_SIZE)
        return;
    const std::size_t count = static_cast<std::uint8_t>(payload[0]);
    const unsigned port = static_cast<std::uint8_t>(payload[1]) | static_cast<std::uint8_t>(payload[2]) << 8;
    std::string host;
    for (std::size_t i = 3; i < 7; ++i)
        host += std::to_string(static_cast<std::uint8_t>(payload[i])) + (i < 6 ? "." : "");
    host += ":" + std::to_string(port);
    const bool privateHost = IsPrivateHitHost(host);

    CTransferRecordArray parsed;
    std::size_t offset = HIT_HEADER_SIZE;
    for (std::size_t n = 0; n < count; ++n) {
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
        if (privateHost || size < filter.qwMinSize || size > filter.qwMaxSize)
            continue;
        if (filter.bExactPhrase && name.find(query) == std::string::npos)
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
    RemoveRepeatedNames(parsed);
    for (std::size_t i = 0; i < parsed.GetSize(); ++i)
        results.Add(parsed[i]);
}
