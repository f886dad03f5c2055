#pragma once
// The setup script: numbered file entries with their shortcut, setup and run marks, the
// dialog mode and the registry section. Fields are found by their tags anywhere in the text.

#include <string>
#include <string_view>
#include <vector>

namespace setup {

enum class ShortcutClass { Program, Other };

struct ScriptEntry {
    int n = 0;
    std::string csPath;              // PATH as written in the script
    bool bShortcut = false;          // VALUE was not exactly "NULL"
    ShortcutClass shortcutClass = ShortcutClass::Other;
    std::string csShortcutName;      // the given name, or "DEFAULT"
    bool bSetupMark = false;
    bool bRunMark = false;
};

struct ScriptContent {
    std::vector<ScriptEntry> entries;   // 1, 2, ... up to the first missing number
    int nSetupEntry = 0;                // highest-numbered entry carrying the mark; 0 for none
    int nRunEntry = 0;
    bool bSmallMode = false;
    bool bHasRegistrySection = false;
    std::string csRegistrySection;      // text between "<REGISTRY>" and "</REGISTRY>"
};

inline constexpr std::size_t kMaxFieldLength = 259;

ScriptContent ReadScript(std::string_view text);

// Whether mark ("<SETUP>" or "<RUN>") belongs to entry n: it follows the entry's file tag
// with no "<LNK" (any case) between the tag and the mark's first occurrence.
bool MarkBelongsTo(std::string_view text, int n, std::string_view mark);

// The shortcut's name: the given one, or for "DEFAULT" the target's file name up to its
// first dot.
std::string ShortcutName(const std::string& csName, const std::string& csTarget);

// Turns a script PATH into a relative path with '/' separators. False, with a reason, for
// a path that is empty, absolute, or holds a "." or ".." component or a NUL.
bool RelativeInstallPath(const std::string& csScriptPath, std::string& csRelative, std::string& csWhy);

}  // namespace setup
