#pragma once
// The application profile: window and bar sizes, an INI file under
// $XDG_CONFIG_HOME/Korvalo/ (sections and keys as the dialogs and bars name them).

#include <QSettings>
#include <QString>

#include <memory>

QString ProfilePath();
std::unique_ptr<QSettings> OpenProfile();
