#pragma once
// The state one run of Setup shares between its front end and its engines.

#include <string>

namespace setup {

struct CSetupContext {
    std::string csStagingFolder;    // ends with '/'
    std::string csInstallFolder;    // no trailing '/'
    std::string csGroupName = "Korvalo";
    std::string csUserPrograms;     // $XDG_DATA_HOME/applications
    std::string csCommonPrograms;   // empty when there is no writable all-users folder
    std::string csSetupPath;        // this program's own path
    // Filled by the installer from the script.
    std::string csRunTarget;
    std::string csSetupFolder;
    bool bSmallMode = false;
    // Files in use are replaced at once on this system, so nothing ever waits for a restart.
    bool bRebootNeeded = false;

    std::string ErrorLogPath() const { return csStagingFolder + "setup_error.log"; }
    std::string StagedLogPath() const { return csStagingFolder + "setup_log.tmp"; }
};

}  // namespace setup
