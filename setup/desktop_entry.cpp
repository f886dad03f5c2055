/*
 * Builds the text of a freedesktop menu entry and checks whether a name can be a single path
 * component. Every value passes through EscapeValue: program paths are quoted for Exec first, and
 * other targets become percent-encoded file URLs.
 */
#include "setup/desktop_entry.h"

namespace setup {

namespace {

// Escapes of string values: backslash and control characters.
std::string EscapeValue(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

std::string FileUrl(const std::string& path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (unsigned char c : path) {
        // Letters, digits and / - _ . ~ stay as they are. Every other byte, each byte of a
        // multi-byte character included, becomes %XX, so a space gives %20.
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 15];
        }
    }
    return url;
}

}  // namespace

std::string DesktopExecValue(const std::string& csProgram)
{
    // Quoting comes first and EscapeValue second, so a backslash is doubled twice: for a$b the
    // quoted form is "a\$b" and the written value "a\\$b". A path 50% becomes "50%%".
    std::string quoted = "\"";
    for (char c : csProgram) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return EscapeValue(quoted);
}

std::string DesktopEntryText(const std::string& csTarget, const std::string& csName, ShortcutClass shortcutClass)
{
    std::string text = "[Desktop Entry]\n";
    if (shortcutClass == ShortcutClass::Program) {
        text += "Type=Application\n";
        text += "Name=" + EscapeValue(csName) + "\n";
        text += "Exec=" + DesktopExecValue(csTarget) + "\n";
        text += "Terminal=false\n";
        text += "Categories=Network;FileTransfer;\n";
    } else {
        text += "Type=Link\n";
        text += "Name=" + EscapeValue(csName) + "\n";
        text += "URL=" + FileUrl(csTarget) + "\n";
    }
    return text;
}

bool IsPlainName(const std::string& csName)
{
    // Rejects names that are empty, are . or .., or are longer than 255 bytes. Names holding a
    // slash, backslash, NUL or line break are rejected below.
    if (csName.empty() || csName == "." || csName == ".." || csName.size() > 255)
        return false;
    for (char c : csName)
        if (c == '/' || c == '\\' || c == '\0' || c == '\n' || c == '\r')
            return false;
    return true;
}

}  // namespace setup
