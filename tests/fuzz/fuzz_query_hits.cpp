// Query-hit payloads with their records and extension blocks. The first byte picks the
// filter (bit 0: exact phrase) and the delivering peer (bits 1-2); the search text runs to
// the first zero byte (at most 32 bytes); the rest is the payload.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "gnutella/query_hits.h"
#include "gnutella/text_match.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    static const char* peers[] = {"8.8.8.8", "127.0.0.1", "10.1.2.3", "::1"};
    const std::uint8_t flags = data[0];
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t end = std::min(rest.find('\0'), std::min<std::size_t>(rest.size(), 32));
    const std::string query(rest.substr(0, end));
    const std::string_view payload = rest.substr(std::min(rest.size(), end + 1));
    CSearchFilter filter;
    filter.bExactPhrase = (flags & 1) != 0;
    CTransferRecordArray results;
    ParseHits(payload, query, filter, peers[(flags >> 1) & 3], results);
    if (results.GetSize() > 255)
        __builtin_trap();   // one record per count
    for (const CTransferRecord& result : results) {
        if (HasControlCharacter(result.csFileName) || result.csExBlock.empty() ||
            result.csExBlock.find('\x1C') != std::string::npos || result.csFileName.size() >= payload.size())
            __builtin_trap();
        if (filter.bExactPhrase && !ContainsPhrase(result.csFileName, query))
            __builtin_trap();
    }
    return 0;
}
