#pragma once
// Writing to OpenSSH's known_hosts: the line of an accepted host key, its host name hashed
// when the user's ssh configuration says "HashKnownHosts yes" (Debian's default).

#include <string>

// The HashKnownHosts setting that applies to every host: the first value found in the
// user's config, then in the system's, outside Host blocks or in "Host *" (OpenSSH takes
// the first value it meets). False when neither says.
bool HashKnownHostsSetting(const std::string& userConfig, const std::string& globalConfig);

// "|1|salt|hash" of a known_hosts host field (HMAC-SHA1 of host keyed with the salt, both
// in base64), salt being 20 bytes.
std::string HashedHostField(const std::string& host, const std::string& salt);

// Appends the line "host keytype key" (as libssh exports it) to file, hashing its host
// field when hash is set; makes the file (mode 600) and its folder (mode 700) if needed.
bool AppendKnownHost(const std::string& file, const std::string& line, bool hash, std::string& error);
