/*
 * Turns a name received from elsewhere into one local file name by dropping control bytes,
 * replacing path separators, trimming dots and blanks, and shortening an overlong result on a
 * UTF-8 boundary while keeping a short extension.
 */
#include "base/local_name.h"

namespace {

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Cuts text to at most limit bytes without splitting a UTF-8 character.
void CutUtf8(std::string& text, std::size_t limit)
{
    if (text.size() <= limit)
        return;
    std::size_t end = limit;
    // text[limit] exists because size exceeds limit; stepping back over continuation bytes puts
    // the cut just before a lead byte, so no character is split.
    while (end > 0 && IsContinuationByte(text[end]))
        --end;
    text.resize(end);
}

}  // namespace

std::string LocalFileName(std::string_view name, std::string_view fallback)
{
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            continue;
        out += (c == '/' || c == '\\') ? '_' : c;
    }
    const std::size_t first = out.find_first_not_of(". ");
    out.erase(0, first == std::string::npos ? out.size() : first);
    while (!out.empty() && (out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    if (out.empty())
        return std::string(fallback);

    if (out.size() > LOCAL_NAME_LIMIT) {
        std::string extension;
        const std::size_t dot = out.rfind('.');
        // Only a tail of at most 16 bytes counts as an extension: a 300-byte name ending ".mkv"
        // keeps ".mkv" after a stem cut to 251 bytes.
        if (dot != std::string::npos && out.size() - dot <= 16)
            extension = out.substr(dot);
        std::string stem = out.substr(0, out.size() - extension.size());
        CutUtf8(stem, LOCAL_NAME_LIMIT - extension.size());
        out = stem + extension;
    }
    return out;
}
