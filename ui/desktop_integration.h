#pragma once
// Korvalo on the Linux desktop, around the main window: the tray icon, the notices of
// finished transfers, the sleep inhibitor while transfers run, the links handed to the
// program, and closing the window into the tray when the user chose so. The settings
// come from and go to the settings store (ui/desktop_settings.h).
//
//     CDesktopIntegration desktop(app, window, QDBusConnection::sessionBus(), QDBusConnection::systemBus());
//     desktop.OpenLinks(links);
//     ... application.exec() ...
//     desktop.Detach();   // before the application object ends the transfers list

#include <QDBusConnection>
#include <QObject>
#include <QStringList>

#include <memory>

#include "ui/desktop_settings.h"

class CMainWindow;
class CSleepInhibitor;
class CTransferNotices;
class CTrayIcon;
class CVexoApp;
struct CTransferRecord;

class CDesktopIntegration : public QObject {
public:
    CDesktopIntegration(CVexoApp& app, CMainWindow& window, const QDBusConnection& sessionBus,
                        const QDBusConnection& systemBus);
    ~CDesktopIntegration() override;

    // Opens the links one after the other; with none, brings the window to the front.
    void OpenLinks(const QStringList& links);
    void ShowWindow();
    // Shows the window with the transfer's row selected in the Transfers panel.
    void ShowTransfer(const CTransferRecord& record);
    // Stops following the transfers list (and gives back the inhibitor).
    void Detach();

    const CDesktopSettings& Settings() const { return m_settings; }
    void SetSettings(const CDesktopSettings& settings);
    CTrayIcon& Tray() { return *m_pTray; }
    CTransferNotices& Notices() { return *m_pNotices; }
    CSleepInhibitor& Inhibitor() { return *m_pInhibitor; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Exit();

    CVexoApp& m_app;
    CMainWindow& m_window;
    CDesktopSettings m_settings;
    std::unique_ptr<CTrayIcon> m_pTray;
    std::unique_ptr<CTransferNotices> m_pNotices;
    std::unique_ptr<CSleepInhibitor> m_pInhibitor;
    bool m_bExiting = false;
};
