/*
 * Reads the numbered registry section of a script. Keys are tagged <R1=", <R2=" and so on, and
 * values inside a key's block <VAL1=", <VAL2="; each list is read from 1 and ends at the first
 * missing number, so a gap hides later entries. The '=' and quote after each number keep R1 from
 * matching R10.
 */
#include "setup/registry_section.h"

#include <algorithm>
#include <array>
#include <utility>

#include "setup/script_text.h"

namespace setup {

namespace {

// Length bounds passed to GetTagText: for data, for a whole value block, for type, root and key
// path, and for names.
constexpr std::size_t kMaxDataLength = 16383;
constexpr std::size_t kMaxValueBlockLength = 32767;
constexpr std::size_t kMaxTypeLength = 259;
constexpr std::size_t kMaxNameLength = 16383;

void ReadValues(std::string_view block, ScriptKey& key)
{
    for (int k = 1;; ++k) {
        std::string number = std::to_string(k);
        ScriptValue value;
        value.k = k;
        if (!GetTagText(block, "<VAL" + number + "=\"", "\">", value.csData, kMaxDataLength))
            break;
        std::string valueBlock;
        if (!GetTagText(block, "<VAL" + number + "=\"", "</VAL" + number + ">", valueBlock, kMaxValueBlockLength))
            break;
        // Type and name are searched only inside this value's block; their results are unchecked,
        // so a value lacking either is still kept.
        GetTagText(valueBlock, "<TYPE=\"", "\">", value.csType, kMaxTypeLength);
        GetTagText(valueBlock, "<NAME=\"", "\">", value.csName, kMaxNameLength);
        key.values.push_back(std::move(value));
    }
}

}  // namespace

std::vector<ScriptKey> ReadRegistryKeys(std::string_view text, bool removing)
{
    std::vector<ScriptKey> keys;
    for (int m = 1;; ++m) {
        std::string number = std::to_string(m);
        ScriptKey key;
        key.m = m;
        if (!GetTagText(text, "<R" + number + "=\"", "\\", key.csRoot, kMaxTypeLength))
            break;
        std::string opening = "<R" + number + "=\"" + key.csRoot + "\\";
        if (!GetTagText(text, opening, "\">", key.csKeyPath, kMaxTypeLength))
            break;
        std::string mark;
        // A key is marked for deletion only when a <DEL tag placed before the same opening carries
        // exactly this key path.
        key.bDeleteMark = GetTagText(text, "<DEL" + opening, "\">", mark, kMaxTypeLength) && mark == key.csKeyPath;
        std::string block;
        key.bHasBlock = GetTagText(text, opening, "</R" + number + ">", block);
        if (key.bHasBlock)
            ReadValues(block, key);
        // A key with no block ends the list after itself unless it is marked and the section is
        // being removed: when installing with R1 and a blockless R2, R3 is never read.
        bool lastKey = !key.bHasBlock && !(removing && key.bDeleteMark);
        keys.push_back(std::move(key));
        if (lastKey)
            break;
    }
    return keys;
}

std::optional<StoredValue> ConvertValueData(const std::string& csType, const std::string& csData)
{
    static const std::array<std::pair<const char*, int>, 9> types{{
        {"REG_SZ", kRegSz}, {"REG_EXPAND_SZ", kRegExpandSz}, {"REG_MULTI_SZ", kRegMultiSz},
        {"REG_BINARY", kRegBinary}, {"REG_NONE", kRegNone}, {"REG_LINK", kRegLink},
        {"REG_DWORD", kRegDword}, {"REG_DWORD_LITTLE_ENDIAN", kRegDword},
        {"REG_DWORD_BIG_ENDIAN", kRegDwordBigEndian},
    }};
    const std::pair<const char*, int>* found = nullptr;
    // Matching is exact and case-sensitive; an unknown type returns nullopt.
    for (const auto& type : types)
        if (csType == type.first)
            found = &type;
    if (!found)
        return std::nullopt;

    StoredValue stored;
    stored.nType = found->second;
    switch (stored.nType) {
    case kRegSz:
    case kRegExpandSz:
    case kRegMultiSz:
        stored.bytes.assign(csData.begin(), csData.end());
        stored.bytes.push_back(0);
        break;
    case kRegDword:
    case kRegDwordBigEndian: {
        // 10000 becomes 10 27 00 00, least significant byte first, or 00 00 27 10 for the
        // big-endian type.
        std::uint32_t number = ReadDecimal(csData);
        for (int i = 0; i < 4; ++i)
            stored.bytes.push_back(static_cast<std::uint8_t>(number >> (8 * i)));
        if (stored.nType == kRegDwordBigEndian)
            std::reverse(stored.bytes.begin(), stored.bytes.end());
        break;
    }
    default: {
        // Other types lose their spaces, and the string as StringToNumber leaves it becomes the
        // bytes.
        std::string hex = csData;
        RemoveSubString(hex, " ");
        StringToNumber(hex, 16);
        stored.bytes.assign(hex.begin(), hex.end());
        break;
    }
    }
    return stored;
}

std::string ApplyUninstallEntryRule(const std::string& csKeyPath, const std::string& csName,
                                    const std::string& csData, const std::string& csInstallFolder)
{
    // When MyStrStr finds the uninstall key in the path and either name in the value name, the
    // data is taken relative to the install folder: /opt/app with bin/x gives /opt/app/bin/x.
    if (MyStrStr(csKeyPath, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall") &&
        (MyStrStr(csName, "UninstallString") || MyStrStr(csName, "DisplayIcon")))
        return csInstallFolder + "/" + csData;
    return csData;
}

std::string StoreKeyPath(const std::string& csRoot, const std::string& csKeyPath)
{
    // HKCU paths go to the store unchanged; other known roots are prefixed, so HKLM with
    // Software\X gives HKEY_LOCAL_MACHINE\Software\X, and an unknown root gives an empty path.
    if (csRoot == "HKCU")
        return csKeyPath;
    static const std::array<std::pair<const char*, const char*>, 4> roots{{
        {"HKCR", "HKEY_CLASSES_ROOT"}, {"HKLM", "HKEY_LOCAL_MACHINE"},
        {"HKCC", "HKEY_CURRENT_CONFIG"}, {"HKU", "HKEY_USERS"},
    }};
    for (const auto& root : roots)
        if (csRoot == root.first)
            return std::string(root.second) + "\\" + csKeyPath;
    return {};
}

}  // namespace setup
