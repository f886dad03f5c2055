#pragma once
// The transfer settings the window saves and korvalo-cli reads too: connections per
// download in the settings store (a DWORD under SEGMENT_SETTINGS_KEY), the global speed
// limits in the window's profile ([Preferences] DownloadLimit and UploadLimit, bytes per
// second, 0 or missing: no limit) and the time-out ([Preferences] TimeOut, seconds, 0 or
// missing: every protocol's own).

#include <cstdint>
#include <string>

#include "platform/registry.h"

// The stored connections per download (1 to 16), DEFAULT_CONNECTIONS_PER_DOWNLOAD when none is.
int StoredConnectionsPerDownload(const platform::Registry& registry);
bool StoreConnectionsPerDownload(platform::Registry& registry, int connections);

// $XDG_CONFIG_HOME/Korvalo/Korvalo.ini: the window's profile.
std::string WindowProfilePath();

struct CSavedSpeedLimits {
    std::uint64_t qwDownload = 0;
    std::uint64_t qwUpload = 0;
};
// The global limits of the profile at path; none where the file or a value is missing
// or is not a number.
CSavedSpeedLimits ReadSavedSpeedLimits(const std::string& profilePath);

// The longest time-out taken (korvalo-cli's --timeout takes as much).
inline constexpr std::uint32_t MAX_TIMEOUT_SECONDS = 999999;
// The time-out of the profile at path in seconds; 0 where there is none.
std::uint32_t ReadSavedTimeOut(const std::string& profilePath);
// How long a server may stay silent before the connection is given up: FTP replies and
// data, HTTP headers and bodies, SFTP connects and replies. 0: every protocol's own.
void ApplyTimeOut(std::uint32_t seconds);
