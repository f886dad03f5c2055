// The registry store's file as found on disk: read, then changed and written back.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The name carries the process id so that parallel fuzzing processes each write their own
    // file. It is static, so it is built once per process.
    static const std::string path = "/tmp/korvalo-fuzz-registry-" + std::to_string(::getpid());
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    // The store loads the file written above. A lookup, a key test, a write of one value and a
    // second lookup then exercise both parsing and rewriting of whatever the file held.
    platform::Registry registry(path);
    registry.GetString("Software\\Korvalo", "Name");
    registry.KeyExists("Software");
    platform::RegValue value;
    value.text = "v";
    registry.SetValue("Software\\Korvalo", "Name", value);
    registry.GetString("Software\\Korvalo", "Name");
    // Removed after each run so that no file is left behind in /tmp.
    std::remove(path.c_str());
    return 0;
}
