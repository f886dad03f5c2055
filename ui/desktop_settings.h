#pragma once
// How Korvalo behaves on the desktop, kept under "Software\Korvalo" in the settings store
// as DWORD values (1 on, 0 off): "DesktopNotifications" (default on), "PreventSleep"
// (default on) and "CloseToTray" (default off).

#include "platform/registry.h"

struct CDesktopSettings {
    bool bNotifications = true;
    bool bPreventSleep = true;
    bool bCloseToTray = false;

    static CDesktopSettings Load(const platform::Registry& registry);
    void Save(platform::Registry& registry) const;
};
