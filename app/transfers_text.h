#pragma once
// The texts the transfers list shows in its columns.

#include <cstdint>
#include <string>

// Display texts of the list's columns.
namespace transferstext {

// The Status column.
inline constexpr const char* TEXT_PAUSED = "Paused";
inline constexpr const char* TEXT_TRANSFERRING = "Transferring";
inline constexpr const char* TEXT_QUEUED = "Queued";
inline constexpr const char* TEXT_MORE_HOSTS = "More hosts are needed";
inline constexpr const char* TEXT_COMPLETE = "Complete";
inline constexpr const char* TEXT_CONNECTED = "Connected";
inline constexpr const char* TEXT_ERROR = "Error";
// "Connecting 2 of 5": the source tried and the sources known.
std::string ConnectingText(std::int64_t trying, std::int64_t known);

// The already-exists question.
inline constexpr const char* ASK_TEXT = "Already exists in this place\nWhat you want to do?";
inline constexpr const char* ASK_TITLE = "Already exist !!!";

// 1234567 -> "1,234,567".
std::string GroupThousands(std::uint64_t value);
// A size in the largest unit of 1024 it reaches: 13 -> "13 B", 1536 -> "1.5 KB",
// 300000 -> "293 KB", 5 << 30 -> "5.0 GB"; one decimal below 10 of the unit.
std::string FormatSize(std::uint64_t bytes);
// Whether a row's size can stand for the whole file: a finished transfer's always; before
// that, a size of 0 may be one not known yet (a transfer that failed before the source
// told it) and a size the data has overrun is not the file's.
bool TransferSizeKnown(std::uint64_t downloaded, std::uint64_t size, bool complete);
// "1.0 MB (50%)": 100% exactly when done equals size (a 0-byte file included). Without a
// known size only the bytes: "1.0 MB".
std::string FormatTransferred(std::uint64_t downloaded, std::uint64_t size, bool sizeKnown = true);
// Kilobytes per second of a rate in bytes per second; a negative rate shows 0.
std::string FormatRate(std::int64_t bytesPerSecond);
// Hours, minutes and seconds as h:mm:ss: 10 -> "0:00:10", 3725 -> "1:02:05".
std::string FormatTimeLeftSeconds(std::uint64_t seconds);
// The time the rest of the file takes at the rate (a rate below 1 counts as 1).
std::string FormatTimeLeft(std::uint64_t size, std::uint64_t downloaded, std::int64_t bytesPerSecond);

}  // namespace transferstext
