// Setup's script as staged: its entries, their install paths and marks, and its registry
// section read for installing and for removing, with every value's data converted.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "setup/registry_section.h"
#include "setup/setup_script.h"

namespace {

// An accepted path names something inside the installation folder.
bool StaysInside(const std::string& relative)
{
    if (relative.empty() || relative.front() == '/')
        return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = relative.find('/', start);
        const std::string part = relative.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part == "." || part == ".." || part.find('\0') != std::string::npos)
            return false;
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const setup::ScriptContent script = setup::ReadScript(text);
    for (const setup::ScriptEntry& entry : script.entries) {
        std::string relative;
        std::string why;
        if (setup::RelativeInstallPath(entry.csPath, relative, why) && !StaysInside(relative))
            __builtin_trap();
        setup::ShortcutName(entry.csShortcutName, entry.csPath);
        setup::MarkBelongsTo(text, entry.n, "<RUN>");
    }
    for (bool removing : {false, true}) {
        for (const setup::ScriptKey& key : setup::ReadRegistryKeys(script.csRegistrySection, removing)) {
            setup::StoreKeyPath(key.csRoot, key.csKeyPath);
            for (const setup::ScriptValue& value : key.values) {
                setup::ConvertValueData(value.csType, value.csData);
                setup::ApplyUninstallEntryRule(key.csKeyPath, value.csName, value.csData, "/opt/K/");
            }
        }
    }
    return 0;
}
