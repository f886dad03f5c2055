/*
 * Parses the setup script's numbered file entries with their shortcut and mark tags, the dialog
 * mode and the registry section, and checks script paths meant for use below the install folder.
 * Entries are read for n = 1, 2, ... until the first missing or overlong <Pn=" path, so a gap in
 * the numbering ends the list.
 */
#include "setup/setup_script.h"

#include "setup/script_text.h"

namespace setup {

namespace {

std::string FileTag(int n) { return "<P" + std::to_string(n) + "=\""; }

void ReadShortcut(std::string_view text, ScriptEntry& entry)
{
    std::string value;
    // The shortcut field runs from "<LNKn=" to the entry's own <Pn=" tag, so it has to come before
    // the path; the value NULL means no shortcut.
    if (!GetTagText(text, "<LNK" + std::to_string(entry.n) + "=", FileTag(entry.n), value, kMaxFieldLength))
        return;
    if (value == "NULL")
        return;
    entry.bShortcut = true;
    entry.shortcutClass = MyStrStr(value, "PROG") ? ShortcutClass::Program : ShortcutClass::Other;
    entry.csShortcutName = "DEFAULT";
    if (MyStrStr(value, "N=")) {
        std::string name;
        if (GetTagText(value, ",N=\"", "\"", name))
            entry.csShortcutName = name;
    }
}

}  // namespace

bool MarkBelongsTo(std::string_view text, int n, std::string_view mark)
{
    std::size_t tag = text.find(FileTag(n));
    if (tag == std::string_view::npos)
        return false;
    // A mark counts for entry n only when it follows the entry's path tag with no "<LNK", in any
    // case, between them.
    std::size_t hit = text.find(mark, tag);
    if (hit == std::string_view::npos)
        return false;
    std::size_t link = FindNoCase(text, "<LNK", tag);
    return link == std::string_view::npos || link > hit;
}

ScriptContent ReadScript(std::string_view text)
{
    ScriptContent content;
    for (int n = 1;; ++n) {
        ScriptEntry entry;
        entry.n = n;
        if (!GetTagText(text, FileTag(n), "\">", entry.csPath, kMaxFieldLength))
            break;
        ReadShortcut(text, entry);
        entry.bSetupMark = MarkBelongsTo(text, n, "<SETUP>");
        entry.bRunMark = MarkBelongsTo(text, n, "<RUN>");
        // When several entries carry the same mark, the last one wins.
        if (entry.bSetupMark)
            content.nSetupEntry = n;
        if (entry.bRunMark)
            content.nRunEntry = n;
        content.entries.push_back(std::move(entry));
    }
    std::string mode;
    // Small mode needs the field to be exactly SUP_SMALL, in any case.
    content.bSmallMode = GetTagText(text, "<INST_DIALOG=\"", "\">", mode, kMaxFieldLength) &&
                         mode.size() == 9 && MyStrStr(mode, "SUP_SMALL");
    content.bHasRegistrySection = GetTagText(text, "<REGISTRY>", "</REGISTRY>", content.csRegistrySection);
    return content;
}

std::string ShortcutName(const std::string& csName, const std::string& csTarget)
{
    if (csName != "DEFAULT")
        return csName;
    std::size_t slash = csTarget.find_last_of("/\\");
    std::string file = slash == std::string::npos ? csTarget : csTarget.substr(slash + 1);
    // A DEFAULT name becomes the target's file name up to its first dot: "bin/tool.sh" gives
    // "tool".
    return file.substr(0, file.find('.'));
}

bool RelativeInstallPath(const std::string& csScriptPath, std::string& csRelative, std::string& csWhy)
{
    std::string path = csScriptPath;
    for (char& c : path)
        if (c == '\\')
            c = '/';
    if (path.empty() || path.find('\0') != std::string::npos) {
        csWhy = "the path is empty or holds a NUL";
        return false;
    }
    if (path[0] == '/' || (path.size() > 1 && path[1] == ':')) {
        csWhy = "the path is absolute";
        return false;
    }
    std::size_t start = 0;
    // Using <= also visits the part after a trailing '/', so "a/" and "a//b" fail on their empty
    // part just as "../x" does.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string_view part(path.data() + start, end - start);
        if (part.empty() || part == "." || part == "..") {
            csWhy = "the path leaves its folder or has an empty, \".\" or \"..\" part";
            return false;
        }
        start = end + 1;
    }
    csRelative = path;
    return true;
}

}  // namespace setup
