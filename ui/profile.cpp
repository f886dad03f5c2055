/*
 * Opens the INI profile at WindowProfilePath as a QSettings that the caller owns.
 */
#include "ui/profile.h"

#include "app/transfer_settings.h"

QString ProfilePath() { return QString::fromStdString(WindowProfilePath()); }

std::unique_ptr<QSettings> OpenProfile()
{
    return std::make_unique<QSettings>(ProfilePath(), QSettings::IniFormat);
}
