#pragma once
// Menu entries as freedesktop .desktop files: an Application entry for a program, a Link
// entry for any other file.

#include <string>

#include "setup/setup_script.h"

namespace setup {

// The Exec value for one program path, quoted and escaped as the Desktop Entry spec asks.
std::string DesktopExecValue(const std::string& csProgram);

std::string DesktopEntryText(const std::string& csTarget, const std::string& csName, ShortcutClass shortcutClass);

// Whether a shortcut or group name can be a single file or folder name.
bool IsPlainName(const std::string& csName);

}  // namespace setup
