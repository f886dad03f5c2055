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
// Bytes as kilobytes: 0 -> "0 Kb", 1 -> "1 Kb", 1048576 -> "1,025 Kb".
std::string FormatSizeKb(std::uint64_t bytes);
// "1,025 Kb ( 50% )": 100% exactly when done equals size (a 0-byte file included).
std::string FormatTransferred(std::uint64_t downloaded, std::uint64_t size);
// Kilobytes per second of a rate in bytes per second; a negative rate shows 0.
std::string FormatRate(std::int64_t bytesPerSecond);
// Hours, minutes, seconds as "%s:%s:%s", each part "0" for 0, "0N" for 1 to 9, else N:
// 3725 -> "01:02:05", 60 -> "0:01:0", 36000 -> "10:0:0".
std::string FormatTimeLeftSeconds(std::uint64_t seconds);
// The time the rest of the file takes at the rate (a rate below 1 counts as 1).
std::string FormatTimeLeft(std::uint64_t size, std::uint64_t downloaded, std::int64_t bytesPerSecond);

}  // namespace transferstext
