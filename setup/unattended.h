#pragma once
// Setup without a window, for scripts and package tests:
//   korvalo-setup --unattended install [--run]
//   korvalo-setup --unattended uninstall [--full]
// Exit status 0 when the run completed, 1 when it did not, 2 for a wrong command line.

#include <string>
#include <vector>

#include "platform/registry.h"
#include "setup/setup_context.h"

namespace setup {

inline constexpr int kExitCompleted = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

struct UnattendedOptions {
    bool bInstall = false;
    bool bFullUninstall = false;
    bool bRun = false;
};

bool IsUnattended(const std::vector<std::string>& arguments);
// False, with the reason, for a command line that is not one of the forms above.
bool ParseUnattended(const std::vector<std::string>& arguments, UnattendedOptions& options, std::string& csError);

// The start-up state: staging folder, default installation folder, programs folders and
// Setup's own path.
CSetupContext MakeStartContext(const platform::Registry& registry);

int RunUnattended(const UnattendedOptions& options, CSetupContext& context, platform::Registry& registry);

}  // namespace setup
