// Setup's log as the uninstaller finds it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "setup/setup_log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view log(reinterpret_cast<const char*>(data), size);
    // The checks below look at the records the reader returns, not at the raw input.
    const setup::LogRecords records = setup::ReadLogRecords(log);
    // A folder record must be non-empty, end in a slash and fit kMaxLogLine. A file record must
    // only be non-empty and fit the same limit.
    for (const auto& folder : records.folders)
        if (folder.empty() || folder.back() != '/' || folder.size() > setup::kMaxLogLine)
            __builtin_trap();
    for (const auto& file : records.files)
        if (file.empty() || file.size() > setup::kMaxLogLine)
            __builtin_trap();
    return 0;
}
