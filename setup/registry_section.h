#pragma once
// The registry section of a script or log: numbered keys with their values and delete
// marks, and how a value's DATA becomes the stored bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace setup {

struct ScriptValue {
    int k = 0;
    std::string csData;
    std::string csType;
    std::string csName;
};

struct ScriptKey {
    int m = 0;
    std::string csRoot;       // "HKCU", ...
    std::string csKeyPath;    // below the root, backslash-separated
    bool bDeleteMark = false;
    bool bHasBlock = false;   // false: the key has no "</Rm>"
    std::vector<ScriptValue> values;
};

// Keys 1, 2, ... of the whole text. A key without its block ends the list: it is the last
// one returned, with bHasBlock false (a script error), except that a key with a delete mark
// needs no block when removing.
std::vector<ScriptKey> ReadRegistryKeys(std::string_view text, bool removing);

// Registry type numbers as the script's type names give them.
enum RegistryTypeCode : int {
    kRegNone = 0, kRegSz = 1, kRegExpandSz = 2, kRegBinary = 3, kRegDword = 4,
    kRegDwordBigEndian = 5, kRegLink = 6, kRegMultiSz = 7,
};

struct StoredValue {
    int nType = kRegNone;
    std::vector<std::uint8_t> bytes;   // strings end with their terminating zero
};

// DATA converted by TYPE; nothing for a type name that is not in the table.
std::optional<StoredValue> ConvertValueData(const std::string& csType, const std::string& csData);

// The uninstall-entry rule: the values "UninstallString" and "DisplayIcon" of an uninstall
// key name files relative to the installation folder.
std::string ApplyUninstallEntryRule(const std::string& csKeyPath, const std::string& csName,
                                    const std::string& csData, const std::string& csInstallFolder);

// The key of the registry store for a root and path: HKCU keys keep their path, the other
// roots live below a key named after the root ("HKEY_LOCAL_MACHINE\..."). Empty for an
// unknown root.
std::string StoreKeyPath(const std::string& csRoot, const std::string& csKeyPath);

}  // namespace setup
