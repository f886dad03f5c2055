#pragma once
// One line about the desktop services (links, notices, sleep) in the program's log file
// and its log window.

#include <string>

void DesktopLog(const std::string& text);
