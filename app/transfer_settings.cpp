/*
 * Reads and writes the transfer settings shared with korvalo-cli. Connections per download live in
 * the registry store and are clamped on both read and write. The speed limits and the time-out are
 * parsed from the [Preferences] section of an INI profile. ApplyTimeOut then pushes one time-out
 * to the FTP, HTTP and SFTP layers together.
 */
#include "app/transfer_settings.h"

#include <algorithm>
#include <charconv>
#include <fstream>

#include "app/vexo_app.h"
#include "base/segment_map.h"
#include "ftp/ftp_protocol.h"
#include "http/http_timeouts.h"
#include "platform/system.h"
#include "sftp/sftp_session.h"

namespace {

std::string Trimmed(const std::string& text)
{
    // Only spaces, tabs and carriage returns are trimmed, so CRLF lines read the same as LF ones;
    // an all-blank line gives an empty string.
    const auto first = text.find_first_not_of(" \t\r");
    const auto last = text.find_last_not_of(" \t\r");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

std::uint64_t Number(const std::string& text)
{
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be an unsigned decimal number: "2097152" gives 2097152, while "", "2M",
    // "-1" or a value past 64 bits all give 0.
    return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

}  // namespace

int StoredConnectionsPerDownload(const platform::Registry& registry)
{
    const auto stored = registry.GetDword(SEGMENT_SETTINGS_KEY, CONNECTIONS_PER_DOWNLOAD_VALUE);
    if (!stored)
        return DEFAULT_CONNECTIONS_PER_DOWNLOAD;
    // A stored 0 reads as 1, and anything above MAX_CONNECTIONS_PER_DOWNLOAD reads as that
    // maximum.
    return static_cast<int>(std::clamp<std::uint32_t>(*stored, 1, MAX_CONNECTIONS_PER_DOWNLOAD));
}

bool StoreConnectionsPerDownload(platform::Registry& registry, int connections)
{
    // Clamped before storing as well, so a request of -3 is stored as 1 and a later read agrees
    // with what was written.
    const int value = std::clamp(connections, 1, MAX_CONNECTIONS_PER_DOWNLOAD);
    return registry.SetDword(SEGMENT_SETTINGS_KEY, CONNECTIONS_PER_DOWNLOAD_VALUE, static_cast<std::uint32_t>(value));
}

std::string WindowProfilePath() { return platform::ConfigHome() + "/Korvalo/Korvalo.ini"; }

namespace {

// The [Preferences] values of the profile at path (an INI file: "[Preferences]" and then
// "DownloadLimit=2097152"); f is called with each key and its value.
template <typename F>
void ReadPreferences(const std::string& profilePath, F f)
{
    std::ifstream file(profilePath);
    bool inPreferences = false;
    for (std::string line; std::getline(file, line);) {
        line = Trimmed(line);
        // A section line switches reading on only for [Preferences]. A key is split at the first
        // '=', so a value may itself contain '='. A missing file yields no calls, and a repeated
        // key overwrites the earlier one in the readers below.
        if (line.starts_with('[')) {
            inPreferences = line == "[Preferences]";
            continue;
        }
        const auto equals = line.find('=');
        if (!inPreferences || equals == std::string::npos)
            continue;
        f(Trimmed(line.substr(0, equals)), Trimmed(line.substr(equals + 1)));
    }
}

}  // namespace

CSavedSpeedLimits ReadSavedSpeedLimits(const std::string& profilePath)
{
    CSavedSpeedLimits limits;
    ReadPreferences(profilePath, [&limits](const std::string& key, const std::string& value) {
        if (key == "DownloadLimit")
            limits.qwDownload = Number(value);
        else if (key == "UploadLimit")
            limits.qwUpload = Number(value);
    });
    return limits;
}

std::uint32_t ReadSavedTimeOut(const std::string& profilePath)
{
    std::uint64_t seconds = 0;
    ReadPreferences(profilePath, [&seconds](const std::string& key, const std::string& value) {
        if (key == "TimeOut")
            seconds = Number(value);
    });
    // A value past MAX_TIMEOUT_SECONDS reads as none (0), not as the maximum.
    return seconds <= MAX_TIMEOUT_SECONDS ? static_cast<std::uint32_t>(seconds) : 0;
}

void ApplyTimeOut(std::uint32_t seconds)
{
    if (seconds == 0 || seconds > MAX_TIMEOUT_SECONDS) {
        SetFtpTimeOuts({});
        SetHttpTimeOuts({});
        SetSftpTimeOuts({});
        return;
    }
    // This cannot overflow: the largest allowed 999999 seconds gives 999,999,000 ms, which is
    // below 2^32.
    const std::uint32_t ms = seconds * 1000U;
    SetFtpTimeOuts({ms, ms});
    SetHttpTimeOuts({ms, ms});
    SetSftpTimeOuts({ms, ms});
}
