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
// Makes the staging folder ready for use: created readable by the user only when it is
// missing (create), and otherwise taken only when it is a real folder (no symbolic link),
// owned by the user, that nobody else may write into. False, with why naming the folder
// and the reason, when it is not safe: another local user could have put a script and
// payload there, or links that make Setup write elsewhere.
bool PrepareStagingFolder(const std::string& csFolder, bool bCreate, std::string& csWhy);

// Opens a file Setup writes without following a symbolic link at its name: O_APPEND adds
// to an existing file; otherwise an existing file is removed first and a new one made
// exclusively. mode applies to a new file. -1 (errno set) on failure.
int OpenForWriting(const std::string& csPath, bool bAppend, unsigned mode);
// Copies a file into a new one made by OpenForWriting; false (errno set) on failure.
bool CopyFileNoFollow(const std::string& csFrom, const std::string& csTo, unsigned mode);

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
