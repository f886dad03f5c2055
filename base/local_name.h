#pragma once
// Local file names for names that come from elsewhere (a peer's query hit, a server):
// the result is one plain name that stays inside the folder it is written to.

#include <string>
#include <string_view>

// Longest name the local file systems take, in bytes.
inline constexpr std::size_t LOCAL_NAME_LIMIT = 255;

// name with "/" and "\" turned into "_", control characters (and NUL) dropped, leading
// dots and blanks taken off (".." and hidden names), trailing blanks and dots taken off,
// and cut to LOCAL_NAME_LIMIT bytes on a UTF-8 character boundary keeping the extension.
// An empty result becomes fallback.
std::string LocalFileName(std::string_view name, std::string_view fallback = "download");
