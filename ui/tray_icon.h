#pragma once
// Korvalo's icon in the desktop's tray (where there is one): the overall progress of the
// running transfers in its tooltip, and a menu with Show, Pause all, Start all, the desktop
// settings and Exit. A click on the icon shows the window.

#include <QObject>
#include <QString>
#include <QTimer>

#include "app/transfers_list.h"

class QAction;
class QMenu;
class QSystemTrayIcon;
struct CTransferNotice;

// The tooltip for the rows: "Korvalo", then the running and queued counts and the bytes
// done of the unfinished transfers.
QString TrayToolTip(const CTransfersList& list);

class CTrayIcon : public QObject, public CTransfersListObserver {
    Q_OBJECT
public:
    CTrayIcon(CTransfersList& list, QObject* parent = nullptr);
    ~CTrayIcon() override;

    // Shown only where the desktop has a tray; false otherwise.
    bool Show();
    bool Visible() const;
    void Detach();
    bool ShowMessage(const CTransferNotice& notice);
    QMenu* Menu() { return m_pMenu; }
    // The checkable settings of the menu.
    QAction* NotificationsAction() { return m_pNotifications; }
    QAction* PreventSleepAction() { return m_pPreventSleep; }
    QAction* CloseToTrayAction() { return m_pCloseToTray; }
    void PauseAll();
    void StartAll();

    void OnRowsChanged(const std::vector<std::size_t>&) override { ScheduleToolTip(); }
    void OnRowsRemoved(std::size_t, std::size_t) override { ScheduleToolTip(); }
    void OnRowsInserted(std::size_t, std::size_t) override { ScheduleToolTip(); }
    void OnReset() override { ScheduleToolTip(); }

signals:
    void ShowRequested();
    void ExitRequested();
    void MessageClicked();

private:
    void ScheduleToolTip();
    void UpdateToolTip();

    CTransfersList* m_pList;
    QSystemTrayIcon* m_pIcon = nullptr;
    QMenu* m_pMenu;
    QAction* m_pNotifications;
    QAction* m_pPreventSleep;
    QAction* m_pCloseToTray;
    QTimer m_toolTipTimer;
};
