// "SM.arch" as found on disk: read, written back and read again, which must give the
// same records.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/site_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const CSiteArchiveRead read = ReadSiteArchive(bytes);
    const CSiteArchiveRead again = ReadSiteArchive(WriteSiteArchive(read.aRecords));
    if (again.bDamaged || again.aRecords != read.aRecords)
        __builtin_trap();
    return 0;
}
