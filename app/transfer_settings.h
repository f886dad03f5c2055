#pragma once
// The transfer settings the window saves and korvalo-cli reads too: connections per
// download in the settings store (a DWORD under SEGMENT_SETTINGS_KEY), the global speed
// limits in the window's profile ([Preferences] DownloadLimit and UploadLimit, bytes per
// second, 0 or missing: no limit).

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
