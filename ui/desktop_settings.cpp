/*
 * Reads and writes the three desktop flags as DWORD values under the program's key in the settings
 * store.
 */
#include "ui/desktop_settings.h"

#include "app/vexo_app.h"

namespace {

constexpr const char* NOTIFICATIONS_VALUE = "DesktopNotifications";
constexpr const char* PREVENT_SLEEP_VALUE = "PreventSleep";
constexpr const char* CLOSE_TO_TRAY_VALUE = "CloseToTray";

bool Flag(const platform::Registry& registry, const char* name, bool fallback)
{
    const auto value = registry.GetDword(PROGRAM_KEY, name);
    // A missing value keeps the struct's default, and any nonzero value means on, so a stored 2
    // reads as true.
    return value ? *value != 0 : fallback;
}

}  // namespace

CDesktopSettings CDesktopSettings::Load(const platform::Registry& registry)
{
    CDesktopSettings settings;
    // Each fallback is read from a default-constructed CDesktopSettings, so the defaults are
    // defined only in the struct.
    settings.bNotifications = Flag(registry, NOTIFICATIONS_VALUE, settings.bNotifications);
    settings.bPreventSleep = Flag(registry, PREVENT_SLEEP_VALUE, settings.bPreventSleep);
    settings.bCloseToTray = Flag(registry, CLOSE_TO_TRAY_VALUE, settings.bCloseToTray);
    return settings;
}

void CDesktopSettings::Save(platform::Registry& registry) const
{
    // Creates the key first so it exists before the three values are written.
    registry.CreateKey(PROGRAM_KEY);
    registry.SetDword(PROGRAM_KEY, NOTIFICATIONS_VALUE, bNotifications ? 1 : 0);
    registry.SetDword(PROGRAM_KEY, PREVENT_SLEEP_VALUE, bPreventSleep ? 1 : 0);
    registry.SetDword(PROGRAM_KEY, CLOSE_TO_TRAY_VALUE, bCloseToTray ? 1 : 0);
}
