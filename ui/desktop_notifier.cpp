/*
 * Keeps each notice as the last text, shows it as a tray popup when popups are on and the desktop
 * has a tray, and puts it in the status bar for ten seconds.
 */
#include "ui/desktop_notifier.h"

#include <QApplication>
#include <QStatusBar>
#include <QSystemTrayIcon>

CDesktopNotifier::CDesktopNotifier(QStatusBar* statusBar, QObject* parent) : QObject(parent), m_pStatusBar(statusBar)
{
}

void CDesktopNotifier::Notify(const QString& title, const QString& text, bool ok)
{
    m_csLast = title + QStringLiteral(": ") + text;
    if (m_bPopups && QSystemTrayIcon::isSystemTrayAvailable()) {
        // The tray icon is created on the first popup and reused afterwards.
        if (!m_pTray) {
            m_pTray = new QSystemTrayIcon(QApplication::windowIcon(), this);
            m_pTray->setToolTip(QStringLiteral("Korvalo"));
        }
        m_pTray->show();
        m_pTray->showMessage(title, text, ok ? QSystemTrayIcon::Information : QSystemTrayIcon::Warning);
    }
    if (m_pStatusBar)
        m_pStatusBar->showMessage(m_csLast, 10000);
}
