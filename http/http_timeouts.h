#pragma once
// How long HTTP waits, process-wide like FTP's: for the response header (each wait for
// more of it; the whole header gets READ_STRING_OVERALL_WAITS of them) and for the next
// bytes of a body. korvalo-cli's --timeout sets both.

#include <cstdint>

inline constexpr std::uint32_t HTTP_HEADER_TIMEOUT_MS = 5000;
inline constexpr std::uint32_t HTTP_BODY_TIMEOUT_MS = 100000;

struct CHttpTimeOuts {
    std::uint32_t headerMs = HTTP_HEADER_TIMEOUT_MS;
    std::uint32_t bodyMs = HTTP_BODY_TIMEOUT_MS;
};
CHttpTimeOuts HttpTimeOuts();
void SetHttpTimeOuts(const CHttpTimeOuts& timeOuts);
