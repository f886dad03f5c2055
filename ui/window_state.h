#pragma once
// Column widths and sort indicators of the lists inside a widget, kept in the profile
// between runs under a group named by the caller, one entry per list (by object name).
//
//     SaveLists(*OpenProfile(), QStringLiteral("Lists/Transfers"), transfersPanel);

#include <QSettings>
#include <QString>

class QWidget;

void SaveLists(QSettings& profile, const QString& group, const QWidget* root);
// Lists saved with another number of columns keep their defaults.
void RestoreLists(QSettings& profile, const QString& group, QWidget* root);
