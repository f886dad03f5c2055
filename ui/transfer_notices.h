#pragma once
// Notices of finished transfers while the window is not active, through the desktop's
// notification service (org.freedesktop.Notifications on the session bus): a transfer
// complete or failed, a peer download whose SHA-1 was verified or did not match. Where
// the service is missing, the tray shows them (when there is a tray). Clicking a notice
// asks for its transfer to be shown.
//
//     CTransferNotices notices(list, QDBusConnection::sessionBus());
//     notices.SetWindowActive([&] { return window.isActiveWindow(); });
//     notices.SetTrayFallback([&](const CTransferNotice& n) { return tray.ShowMessage(n); });
//     connect(&notices, &CTransferNotices::ShowTransfer, ...);
//     ...
//     notices.Detach();   // before the transfers list ends

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

#include "app/transfers_list.h"

struct CTransferNotice {
    QString csSummary;
    QString csBody;
    bool bOk = true;
};

// The notice for a transfer event, none for events that are not worth one.
std::optional<CTransferNotice> NoticeFor(const CTransferRecord& record, int event);

class CTransferNotices : public QObject, public CTransfersListObserver {
    Q_OBJECT
public:
    CTransferNotices(CTransfersList& list, const QDBusConnection& bus, QObject* parent = nullptr);
    ~CTransferNotices() override;

    void SetEnabled(bool enabled) { m_bEnabled = enabled; }
    void SetWindowActive(std::function<bool()> isActive) { m_isWindowActive = std::move(isActive); }
    // Shows a notice another way; false when it could not either.
    void SetTrayFallback(std::function<bool(const CTransferNotice&, const CTransferRecord&)> show)
    {
        m_trayFallback = std::move(show);
    }
    void Detach();

    void OnTransferEvent(const CTransferRecord& record, int event) override;
    void Send(const CTransferNotice& notice, const CTransferRecord& record);

signals:
    void ShowTransfer(const CTransferRecord& record);

private slots:
    void OnActionInvoked(uint id, const QString& action);
    void OnClosed(uint id, uint reason);

private:
    CTransfersList* m_pList;
    QDBusConnection m_bus;
    bool m_bEnabled = true;
    std::function<bool()> m_isWindowActive;
    std::function<bool(const CTransferNotice&, const CTransferRecord&)> m_trayFallback;
    QHash<uint, CTransferRecord> m_shown;   // notice id -> its transfer
};
