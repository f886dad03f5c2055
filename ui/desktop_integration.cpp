/*
 * Wires the tray icon, the finished-transfer notices and the sleep inhibitor to the main window
 * and to the desktop settings. The constructor builds the three helpers over the main frame's
 * transfers list, sends tray and notice clicks to ShowWindow and ShowTransfer, and keeps the tray
 * checkboxes, the Preferences dialog and the settings store in step through SetSettings. An event
 * filter on the window turns a close into hiding while close-to-tray is on; Exit sets a flag that
 * lets the close through.
 */
#include "ui/desktop_integration.h"

#include <QAction>
#include <QCloseEvent>
#include <QTableView>

#include "app/main_frame.h"
#include "app/vexo_app.h"
#include "ui/desktop_notifier.h"
#include "ui/link_opener.h"
#include "ui/main_window.h"
#include "ui/sleep_inhibitor.h"
#include "ui/transfer_notices.h"
#include "ui/transfers_model.h"
#include "ui/transfers_panel.h"
#include "ui/tray_icon.h"

CDesktopIntegration::CDesktopIntegration(CVexoApp& app, CMainWindow& window, const QDBusConnection& sessionBus,
                                         const QDBusConnection& systemBus)
    : m_app(app), m_window(window), m_settings(CDesktopSettings::Load(app.Registry()))
{
    // The main frame's transfers list must already exist: it is dereferenced without a check and
    // shared by all three helpers.
    CTransfersList& list = *app.MainFrame()->m_pTransfersList;
    m_pTray = std::make_unique<CTrayIcon>(list);
    m_pNotices = std::make_unique<CTransferNotices>(list, sessionBus);
    m_pInhibitor = std::make_unique<CSleepInhibitor>(list, systemBus);

    // The notices replace the window's own tray messages; its status bar line stays.
    m_window.Notifier().SetPopups(false);
    // Passed as a callback, so the window's activity is read whenever a notice asks, not once
    // here.
    m_pNotices->SetWindowActive([this] { return m_window.isActiveWindow(); });
    m_pNotices->SetTrayFallback([this](const CTransferNotice& notice, const CTransferRecord& record) {
        // When the tray cannot show the message, false is returned and the previous click target
        // stays.
        if (!m_pTray->ShowMessage(notice))
            return false;
        // Drops the earlier click handler so a click on the tray message opens only the latest
        // message's transfer, not every one shown before.
        disconnect(m_pTray.get(), &CTrayIcon::MessageClicked, this, nullptr);
        connect(m_pTray.get(), &CTrayIcon::MessageClicked, this, [this, record] { ShowTransfer(record); });
        return true;
    });
    connect(m_pNotices.get(), &CTransferNotices::ShowTransfer, this, &CDesktopIntegration::ShowTransfer);
    connect(m_pTray.get(), &CTrayIcon::ShowRequested, this, &CDesktopIntegration::ShowWindow);
    connect(m_pTray.get(), &CTrayIcon::ExitRequested, this, &CDesktopIntegration::Exit);
    // Rebuilds all three settings from the tray checkboxes, so toggling one item saves the whole
    // set as the menu shows it.
    auto changed = [this] {
        CDesktopSettings settings;
        settings.bNotifications = m_pTray->NotificationsAction()->isChecked();
        settings.bPreventSleep = m_pTray->PreventSleepAction()->isChecked();
        settings.bCloseToTray = m_pTray->CloseToTrayAction()->isChecked();
        SetSettings(settings);
    };
    for (QAction* action : {m_pTray->NotificationsAction(), m_pTray->PreventSleepAction(), m_pTray->CloseToTrayAction()})
        connect(action, &QAction::triggered, this, changed);
    // Applies the loaded settings to the checkboxes, notices and inhibitor, and writes them back
    // to the store.
    SetSettings(m_settings);
    // The Preferences dialog changes them too.
    m_window.SetDesktopSettingsHandler([this](const CDesktopSettings& settings) { SetSettings(settings); });
    m_pTray->Show();
    m_window.installEventFilter(this);
}

CDesktopIntegration::~CDesktopIntegration()
{
    // Unhooks the settings handler and the filter first so neither can reach this object while its
    // members are destroyed.
    m_window.SetDesktopSettingsHandler(nullptr);
    m_window.removeEventFilter(this);
    Detach();
}

void CDesktopIntegration::SetSettings(const CDesktopSettings& settings)
{
    m_settings = settings;
    m_settings.Save(m_app.Registry());
    m_pTray->NotificationsAction()->setChecked(settings.bNotifications);
    m_pTray->PreventSleepAction()->setChecked(settings.bPreventSleep);
    m_pTray->CloseToTrayAction()->setChecked(settings.bCloseToTray);
    m_pNotices->SetEnabled(settings.bNotifications);
    m_pInhibitor->SetEnabled(settings.bPreventSleep);
}

void CDesktopIntegration::OpenLinks(const QStringList& links)
{
    ShowWindow();
    CMainFrame* frame = m_app.MainFrame();
    for (const QString& link : links)
        if (frame)
            OpenLink(m_window, *frame, link);
}

void CDesktopIntegration::ShowWindow()
{
    // Back from the tray or the task bar as it was (maximised stays maximised).
    m_window.setWindowState(m_window.windowState() & ~Qt::WindowMinimized);
    m_window.show();
    m_window.raise();
    m_window.activateWindow();
}

void CDesktopIntegration::ShowTransfer(const CTransferRecord& record)
{
    ShowWindow();
    m_window.ShowPanel(QStringLiteral("Transfers"));
    CMainFrame* frame = m_app.MainFrame();
    CdlgTransfers* panel = m_window.TransfersPanel();
    if (!frame || !frame->m_pTransfersList || !panel)
        return;
    // FindTransfer is handed a local copy rather than the caller's const record.
    CTransferRecord copy = record;
    const int row = frame->m_pTransfersList->FindTransfer(copy);
    // A negative row means the transfer is no longer listed; the panel is then shown without
    // changing its selection.
    if (row >= 0) {
        panel->List()->selectRow(row);
        panel->List()->scrollTo(panel->List()->currentIndex());
    }
}

void CDesktopIntegration::Detach()
{
    m_pTray->Detach();
    m_pNotices->Detach();
    m_pInhibitor->Detach();
}

void CDesktopIntegration::Exit()
{
    // Set before closing so the event filter lets this close through instead of hiding into the
    // tray.
    m_bExiting = true;
    m_window.close();
}

bool CDesktopIntegration::eventFilter(QObject* watched, QEvent* event)
{
    // Hides only while the tray icon is visible, since without it the window could not be brought
    // back; otherwise the close goes ahead.
    if (watched == &m_window && event->type() == QEvent::Close && !m_bExiting && m_settings.bCloseToTray &&
        m_pTray->Visible()) {
        // Kept running in the tray: the window goes, the transfers go on.
        m_window.hide();
        // Ignoring the event keeps the window open, and returning true stops it from seeing the
        // close.
        event->ignore();
        return true;
    }
    return QObject::eventFilter(watched, event);
}
