/*
 * Escapes text for display. Control characters, bytes that are not valid UTF-8, and the backslash
 * become "\xNN" or "\\", while valid printable UTF-8 sequences are copied whole. PrintableText
 * decides at each position with Utf8Length. PrintableLines runs it on each CRLF-separated line, so
 * the line breaks themselves stay.
 */
#include "base/printable_text.h"

namespace {

// The length of the valid UTF-8 sequence at text[pos] (1 to 4), or 0.
std::size_t Utf8Length(const std::string& text, std::size_t pos)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    std::size_t length = 0;
    unsigned min = 0;
    unsigned code = 0;
    if (lead < 0x80)
        return 1;
    // 0xC0 and 0xC1 can only start overlong two-byte forms, so they are not accepted as leads; the
    // min check below rejects longer overlong forms, and the range check rejects surrogates and
    // values past U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
        min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
        min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (pos + length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80)
            return 0;
        code = code << 6 | (byte(pos + i) & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    // C1 control characters (U+0080 to U+009F) act like escapes on some terminals.
    return code <= 0x9F ? 0 : length;
}

}  // namespace

std::string PrintableText(const std::string& text)
{
    static const char* digits = "0123456789abcdef";
    // Printable ASCII without a backslash, as most names are, stays as it is.
    bool plain = true;
    for (const char c : text)
        plain = plain && c >= 0x20 && c < 0x7F && c != '\\';
    if (plain)
        return text;
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[pos]);
        const std::size_t length = Utf8Length(text, pos);
        if (c == '\\') {
            out += "\\\\";
            ++pos;
        } else if (length == 0 || c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
            ++pos;
        } else {
            out.append(text, pos, length);
            pos += length;
        }
    }
    return out;
}

std::string PrintableLines(const std::string& text)
{
    std::string out;
    std::size_t start = 0;
    // Only the pair counts as a line end; a lone "\r" or "\n" comes out as "\x0d" or "\x0a".
    for (std::size_t end = text.find("\r\n"); end != std::string::npos; end = text.find("\r\n", start)) {
        out += PrintableText(text.substr(start, end - start)) + "\r\n";
        start = end + 2;
    }
    return out + PrintableText(text.substr(start));
}
