#pragma once
// Tells the user about a finished transfer while the program is in the background: a
// message of the desktop's notification area, or the status bar when there is none.

#include <QObject>
#include <QString>

class QStatusBar;
class QSystemTrayIcon;

class CDesktopNotifier : public QObject {
public:
    explicit CDesktopNotifier(QStatusBar* statusBar, QObject* parent = nullptr);
    void Notify(const QString& title, const QString& text, bool ok);
    const QString& LastText() const { return m_csLast; }
    // Off: only the status bar tells (the desktop notices are shown elsewhere).
    void SetPopups(bool popups) { m_bPopups = popups; }

private:
    QStatusBar* m_pStatusBar;
    QSystemTrayIcon* m_pTray = nullptr;
    QString m_csLast;
    bool m_bPopups = true;
};
