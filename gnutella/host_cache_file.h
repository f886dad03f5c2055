#pragma once
// The host cache file "GnuCache.net": one host text per line, every line ended by CR LF.

#include <cstddef>
#include <string>
#include <vector>

inline constexpr const char* HOST_CACHE_FILE = "GnuCache.net";
inline constexpr std::size_t HOST_CACHE_MAX_LINES = 500;

// Reads the file whole under the mutex "GetRecords", creating an empty file when it is
// missing (never truncating it). Lines are split at every CR LF; text after the last
// CR LF is one more line.
std::vector<std::string> ReadLines(const std::string& path);

// Writes every element followed by CR LF through a temporary file that replaces the
// old one, so a crash never leaves half a file. False when it could not be written (the
// old file then stays).
bool WriteLines(const std::vector<std::string>& lines, const std::string& path);

// The learned hosts followed by the cache's lines, later duplicates removed (exact
// comparison), cut to the first 500.
std::vector<std::string> MergeHostCache(const std::vector<std::string>& learned, const std::vector<std::string>& cache);

// Moves the host to the end of the cache; false (nothing changed) when it is not there
// or already last.
bool MoveHostToEnd(std::vector<std::string>& cache, const std::string& host);
