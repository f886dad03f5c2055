/*
 * Turns a script's registry keys into calls on the registry store: when installing it creates each
 * key and sets its values, and when removing it deletes marked keys and the listed values. Every
 * failure goes to the reporter and makes the result false.
 */
#include "setup/registry_apply.h"

#include "setup/error_reporter.h"

namespace setup {

// Only one trailing zero is dropped, so the inner zeros of a multi-string stay. A dword needs four
// bytes, least significant first: 10 27 00 00 gives 10000. Big-endian dwords fall to the default
// and are stored as their bytes.
platform::RegValue ToStoreValue(const StoredValue& stored)
{
    platform::RegValue value;
    switch (stored.nType) {
    case kRegSz:
    case kRegExpandSz:
    case kRegMultiSz:
        value.type = platform::RegType::String;
        value.text.assign(stored.bytes.begin(), stored.bytes.end());
        if (!value.text.empty() && value.text.back() == '\0')
            value.text.pop_back();
        break;
    case kRegDword:
        value.type = platform::RegType::Dword;
        for (int i = 3; i >= 0; --i)
            value.dword = (value.dword << 8) | stored.bytes[static_cast<std::size_t>(i)];
        break;
    default:
        value.type = platform::RegType::Binary;
        value.bytes = stored.bytes;
        break;
    }
    return value;
}

bool UpdateRegistry(std::string_view text, bool bRemoving, platform::Registry& registry,
                    const std::string& csInstallFolder, CErrorReporter& reporter)
{
    bool ok = true;
    for (const ScriptKey& key : ReadRegistryKeys(text, bRemoving)) {
        std::string storeKey = StoreKeyPath(key.csRoot, key.csKeyPath);
        // StoreKeyPath gives an empty path for an unknown root. Keys are created only when
        // installing.
        if (storeKey.empty() || (!bRemoving && !registry.CreateKey(storeKey))) {
            reporter.ReportError("Could not to create/open registry key\r\n" + key.csKeyPath + "\r\n", key.csKeyPath,
                                 true, true);
            ok = false;
            // A failing key with no block, and when removing no delete mark, is the last key
            // ReadRegistryKeys returns, so the walk stops; other failing keys are skipped.
            if (!key.bHasBlock && !(bRemoving && key.bDeleteMark))
                break;
            continue;
        }
        if (bRemoving && key.bDeleteMark) {
            // A marked key that is already gone is not an error.
            if (registry.KeyExists(storeKey) && !registry.DeleteKey(storeKey)) {
                reporter.ReportError("Could not delete registry key\r\n" + key.csKeyPath + "\r\n", key.csKeyPath, true,
                                     true);
                ok = false;
            }
            continue;
        }
        if (!key.bHasBlock) {
            // An unmarked key without a block stops the whole walk and leaves later keys
            // untouched.
            reporter.ReportError("Error in Script File", key.csKeyPath, true, true);
            return false;
        }
        for (const ScriptValue& scriptValue : key.values) {
            // The data of the uninstall entry's path values is made absolute against the install
            // folder.
            std::string data = ApplyUninstallEntryRule(key.csKeyPath, scriptValue.csName, scriptValue.csData, csInstallFolder);
            if (bRemoving) {
                if (!registry.DeleteValue(storeKey, scriptValue.csName)) {
                    reporter.ReportError("Could not to delete registry value",
                                         "Key:" + key.csRoot + "\\" + key.csKeyPath + ", Value:" + scriptValue.csName,
                                         true, true);
                    ok = false;
                }
                continue;
            }
            auto stored = ConvertValueData(scriptValue.csType, data);
            if (!stored) {
                reporter.ReportError("Could not to set registry value", "unknown type " + scriptValue.csType, true, true);
                ok = false;
                continue;
            }
            if (!registry.SetValue(storeKey, scriptValue.csName, ToStoreValue(*stored))) {
                reporter.ReportError("Could not to set registry value", data, true, true);
                ok = false;
            }
        }
    }
    return ok;
}

}  // namespace setup
