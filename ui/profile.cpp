#include "ui/profile.h"

#include "platform/system.h"

QString ProfilePath()
{
    return QString::fromStdString(platform::ConfigHome()) + QStringLiteral("/Korvalo/Korvalo.ini");
}

std::unique_ptr<QSettings> OpenProfile()
{
    return std::make_unique<QSettings>(ProfilePath(), QSettings::IniFormat);
}
