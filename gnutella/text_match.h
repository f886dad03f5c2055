#pragma once
// Comparing names the way a reader sees them: two spellings of one text (a precomposed
// "à" or "a" followed by a combining grave accent; upper or lower case) compare equal.

#include <string>
#include <string_view>

// text (UTF-8) in Unicode normalization form C after full case folding. Bytes that are
// not UTF-8 stand as U+FFFD.
std::string FoldForMatch(std::string_view text);

// True when phrase occurs in text once both are folded as above.
bool ContainsPhrase(std::string_view text, std::string_view phrase);
