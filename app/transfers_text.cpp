/*
 * Turns raw counts into the texts of the transfers list: grouped digits, byte sizes in units of
 * 1024, a done percentage, kilobytes per second and an h:mm:ss time left. FormatSize falls back to
 * GroupThousands for sizes of ten units or more, FormatTransferred builds on FormatSize, and
 * FormatTimeLeft on FormatTimeLeftSeconds. No state is kept between calls.
 */
#include "app/transfers_text.h"

#include <algorithm>
#include <iterator>

namespace {

__extension__ typedef unsigned __int128 UInt128;

std::string TwoDigits(std::uint64_t value) { return (value < 10 ? "0" : "") + std::to_string(value); }

}  // namespace

namespace transferstext {

std::string GroupThousands(std::uint64_t value)
{
    std::string digits = std::to_string(value);
    std::string out;
    const std::size_t n = digits.size();
    for (std::size_t i = 0; i < n; ++i) {
        // A comma goes before every digit that has a multiple of three digits after it: with n =
        // 7, commas go before i = 1 and i = 4, giving "1,234,567".
        if (i > 0 && (n - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

std::string FormatSize(std::uint64_t bytes)
{
    static const char* const units[] = {"KB", "MB", "GB", "TB"};
    if (bytes < 1024)
        return std::to_string(bytes) + " B";
    // Tenths of the unit, rounded, so that 1535 bytes read "1.5 KB" and 10239 "10 KB".
    std::size_t unit = 0;
    UInt128 scale = 1024;
    // The unit goes up once the value is within half a tenth of 1024 of the current unit, so
    // 1048525 bytes and more read as MB ("1.0 MB") rather than "1,024 KB".
    while (unit + 1 < std::size(units) && bytes >= scale * 1024 - scale / 20)
        scale *= 1024, ++unit;
    // The product is taken in 128 bits because bytes * 10 can overflow 64 bits near the top of the
    // range; adding scale / 2 rounds to the nearest tenth.
    const std::uint64_t tenths = static_cast<std::uint64_t>((static_cast<UInt128>(bytes) * 10 + scale / 2) / scale);
    if (tenths < 100)
        return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + units[unit];
    // Ten units or more show whole units, rounded half up from the tenths: 20000 bytes give 195
    // tenths, then (195 + 5) / 10 = 20, "20 KB".
    return GroupThousands((tenths + 5) / 10) + " " + units[unit];
}

bool TransferSizeKnown(std::uint64_t downloaded, std::uint64_t size, bool complete)
{
    // A size of 0 or one below the bytes done counts as unknown until the transfer is complete.
    return complete || (size > 0 && downloaded <= size);
}

std::string FormatTransferred(std::uint64_t downloaded, std::uint64_t size, bool sizeKnown)
{
    if (!sizeKnown)
        return FormatSize(downloaded);
    // Widened, so that the largest size does not divide by zero.
    std::uint64_t percent = 100;
    if (downloaded != size)
        percent = static_cast<std::uint64_t>(static_cast<UInt128>(downloaded) * 100 / (static_cast<UInt128>(size) + 1));
    return FormatSize(downloaded) + " (" + std::to_string(percent) + "%)";
}

std::string FormatRate(std::int64_t bytesPerSecond)
{
    // Integer division truncates, so 2047 bytes per second reads "1".
    return std::to_string(std::max<std::int64_t>(bytesPerSecond, 0) / 1024);
}

std::string FormatTimeLeftSeconds(std::uint64_t seconds)
{
    // Hours do not wrap at 24: 90000 seconds read "25:00:00".
    return std::to_string(seconds / 3600) + ":" + TwoDigits(seconds % 3600 / 60) + ":" + TwoDigits(seconds % 60);
}

std::string FormatTimeLeft(std::uint64_t size, std::uint64_t downloaded, std::int64_t bytesPerSecond)
{
    // More done than the size says (a file that grew): nothing is left.
    const std::uint64_t rest = downloaded < size ? size - downloaded : 0;
    // Clamping the rate avoids dividing by zero; a stalled rate shows the remaining bytes as
    // seconds.
    const std::uint64_t rate = bytesPerSecond < 1 ? 1 : static_cast<std::uint64_t>(bytesPerSecond);
    return FormatTimeLeftSeconds(rest / rate);
}

std::string ConnectingText(std::int64_t trying, std::int64_t known)
{
    return "Connecting " + std::to_string(trying) + " of " + std::to_string(known);
}

}  // namespace transferstext
