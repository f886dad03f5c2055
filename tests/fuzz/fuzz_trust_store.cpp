// The trust store's file as found on disk.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "net/trust_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The name carries the process id so that parallel fuzzing processes do not overwrite each
    // other's file.
    static const std::string path = "/tmp/korvalo-fuzz-trust-" + std::to_string(::getpid());
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    CTrustStore store(path);
    // One lookup uses a fingerprint and host, one uses both empty, so parsing and matching both
    // run over whatever the file held.
    store.IsTrusted("ab:cd", "example.org");
    store.IsTrusted("", "");
    std::remove(path.c_str());
    return 0;
}
