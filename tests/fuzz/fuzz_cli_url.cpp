// URLs and paths as korvalo-cli takes them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cli/location.h"

// Each call runs on the whole input as one string; returning 0 always keeps the input, as
// libFuzzer expects.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    CCliLocation where;
    std::string error;
    // The accessors run only on a location that ParseLocation accepted. Their results are dropped:
    // this target looks only for crashes and sanitizer reports.
    if (ParseLocation(text, "/home/user", where, error)) {
        where.Display();
        where.Server();
        where.Name();
        where.Folder();
    }
    return 0;
}
