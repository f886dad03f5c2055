#pragma once
// Where Setup finds and puts things on this system.

#include <string>
#include <vector>

namespace platform {
class Registry;
}

namespace setup {

inline constexpr const char* kProgramKey = "Software\\Korvalo";
inline constexpr const char* kScriptName = "KVFiles0.tmp";
inline constexpr const char* kSetupLogName = "setup_log.tmp";
inline constexpr const char* kErrorLogName = "setup_error.log";
inline constexpr const char* kProgramName = "korvalo";   // the program's executable

// $TMPDIR (else /tmp) + "/KVFiles_Setup_Temp/".
std::string StagingFolder();
// "KVFiles<n>.tmp" in the staging folder.
std::string StagedFile(const std::string& csStagingFolder, int n);

// The folder of "ExePath" when Korvalo ran before, else ~/.local/opt/Korvalo.
std::string DefaultInstallFolder(const platform::Registry& registry);

// $XDG_DATA_HOME/applications; for all users, the applications folder of the first folder
// of $XDG_DATA_DIRS (/usr/local/share by default) when it exists and is writable, else empty.
std::string UserProgramsFolder();
std::string CommonProgramsFolder();

// The names of the sub-folders of both programs folders, sorted, each once.
std::vector<std::string> ProgramGroups(const std::string& csUserPrograms, const std::string& csCommonPrograms);

// A folder that holds entries but no earlier installation of the program: installing
// into it deserves a warning.
bool HoldsForeignFiles(const std::string& csFolder);

// Whether path lies strictly below folder (both absolute, folder without trailing '/').
bool IsBelow(const std::string& csPath, const std::string& csFolder);
// An absolute path without empty, "." or ".." parts (a trailing '/' is allowed).
bool IsCleanAbsolutePath(const std::string& csPath);

}  // namespace setup
