// Listing lines, Unix and DOS: the first byte picks one line or a stream of lines, the
// way the FTP client hands them over (DOS lines converted first, CR LF ended).
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/file_list_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const bool stream = data[0] & 1;
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    CTransferRecordArray listing;
    std::size_t start = 0;
    while (start <= input.size()) {
        std::size_t end = stream ? input.find('\n', start) : std::string::npos;
        if (end == std::string::npos)
            end = input.size();
        std::string line = input.substr(start, end - start) + "\r\n";
        std::string year;
        ConvertDosListLine(line, year);
        const std::size_t blank = line.find(' ');
        line.insert(blank == std::string::npos ? 0 : blank, " FTP 0");
        ParseListLine("u", "p", listing, "127.0.0.1:21:0", "/", line, "", year, "0:00");
        for (const CTransferRecord& entry : listing)
            IsSafeEntryName(entry.csFileName);
        start = end + 1;
    }
    return 0;
}
