#pragma once
// Text lookups shared by the setup script and the setup log. Every lookup reads only
// inside the text it is given; a missing closing text or an overlong field is "not found".

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace setup {

inline constexpr std::size_t kNoLimit = std::string_view::npos;

// The characters between the first `opening` and the first `closing` after it (exact case).
// When either is missing, or the field is longer than maxLength, value stays untouched.
bool GetTagText(std::string_view text, std::string_view opening, std::string_view closing,
                std::string& value, std::size_t maxLength = kNoLimit);

// Whether part occurs in text, both compared in upper case.
bool MyStrStr(std::string_view text, std::string_view part);
// Position of part in text at or after from, compared in upper case; npos when absent.
std::size_t FindNoCase(std::string_view text, std::string_view part, std::size_t from = 0);

// Removes every occurrence of part from text.
void RemoveSubString(std::string& text, std::string_view part);

// Replaces text by the bytes its digit pairs give in base (a character that is no digit of
// base counts as 0; a last single digit d gives d * base) and returns the byte count.
std::size_t StringToNumber(std::string& text, int base);

// An unsigned decimal number read the standard way: leading blanks and a sign are taken,
// reading stops at the first non-digit, values above 4294967295 give 4294967295.
std::uint32_t ReadDecimal(std::string_view text);

}  // namespace setup
