/*
 * Case-insensitive search, tag extraction, substring removal and number parsing over strings; each
 * call works only on the text it is handed and keeps no state between calls. FindNoCase does the
 * scanning behind MyStrStr, and DigitValue decodes the digits that StringToNumber pairs into
 * bytes.
 */
#include "setup/script_text.h"

#include <cctype>

namespace setup {

namespace {

char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// Letters of either case count from 10; a character outside the base, such as 'G' in base 16,
// gives 0 rather than an error.
int DigitValue(char c, int base)
{
    int value = -1;
    if (c >= '0' && c <= '9')
        value = c - '0';
    else if (c >= 'a' && c <= 'z')
        value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z')
        value = c - 'A' + 10;
    return value >= 0 && value < base ? value : 0;
}

}  // namespace

bool GetTagText(std::string_view text, std::string_view opening, std::string_view closing,
                std::string& value, std::size_t maxLength)
{
    std::size_t start = text.find(opening);
    if (start == std::string_view::npos)
        return false;
    start += opening.size();
    std::size_t end = text.find(closing, start);
    if (end == std::string_view::npos || end - start > maxLength)
        return false;
    value.assign(text.substr(start, end - start));
    return true;
}

std::size_t FindNoCase(std::string_view text, std::string_view part, std::size_t from)
{
    if (part.size() > text.size())
        return std::string_view::npos;
    // Upper-casing each character in place avoids copying either string; an empty part matches at
    // from whenever from lies within the text.
    for (std::size_t i = from; i + part.size() <= text.size(); ++i) {
        std::size_t k = 0;
        while (k < part.size() && Upper(text[i + k]) == Upper(part[k]))
            ++k;
        if (k == part.size())
            return i;
    }
    return std::string_view::npos;
}

bool MyStrStr(std::string_view text, std::string_view part)
{
    return FindNoCase(text, part) != std::string_view::npos;
}

void RemoveSubString(std::string& text, std::string_view part)
{
    if (part.empty())
        return;
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    // Matches are taken left to right without overlap, so removing "aa" from "aaa" leaves "a".
    for (std::size_t hit; (hit = text.find(part, pos)) != std::string::npos; pos = hit + part.size())
        out.append(text, pos, hit - pos);
    out.append(text, pos, std::string::npos);
    text = std::move(out);
}

std::size_t StringToNumber(std::string& text, int base)
{
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = DigitValue(text[i], base);
        // An odd count leaves a last single digit read as the high half: "1A2" in base 16 gives
        // the bytes 0x1A and 0x20.
        int low = i + 1 < text.size() ? DigitValue(text[i + 1], base) : 0;
        bytes += static_cast<char>(static_cast<unsigned char>(high * base + low));
    }
    text = std::move(bytes);
    return text.size();
}

std::uint32_t ReadDecimal(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    std::uint64_t value = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
        // Clamping keeps value within 64 bits on a long digit run; a clamped value returns
        // 4294967295 whatever the sign.
        if (value > 0xFFFFFFFFULL) {
            overflow = true;
            value = 0xFFFFFFFFULL;
        }
    }
    if (overflow)
        return 0xFFFFFFFFU;
    std::uint32_t result = static_cast<std::uint32_t>(value);
    // A minus sign wraps modulo 2^32, so "-5" gives 4294967291.
    return negative ? static_cast<std::uint32_t>(0U - result) : result;
}

}  // namespace setup
