#pragma once
// Keeps the machine from going to sleep while transfers run: a "sleep" inhibitor of logind
// (org.freedesktop.login1.Manager.Inhibit on the system bus), taken when a transfer starts
// and given back RELEASE_DELAY_MS after the last one ended or paused, so a queue going
// from one file to the next keeps it. Without logind it does nothing and says so once in
// the log.
//
//     CSleepInhibitor inhibitor(list, QDBusConnection::systemBus());
//     inhibitor.SetEnabled(settings.bPreventSleep);
//     ...
//     inhibitor.Detach();   // before the transfers list ends

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QTimer>

#include "app/transfers_list.h"

class CSleepInhibitor : public QObject, public CTransfersListObserver {
    Q_OBJECT
public:
    static constexpr int RELEASE_DELAY_MS = 500;

    CSleepInhibitor(CTransfersList& list, const QDBusConnection& bus, QObject* parent = nullptr);
    ~CSleepInhibitor() override;

    void SetEnabled(bool enabled);
    // Stops following the list and gives the inhibitor back.
    void Detach();
    // An inhibitor is held (its file descriptor open).
    bool Held() const { return m_fd.isValid(); }

    void OnRowsInserted(std::size_t, std::size_t) override { Update(); }
    void OnRowsRemoved(std::size_t, std::size_t) override { Update(); }
    void OnReset() override { Update(); }
    void OnRowsChanged(const std::vector<std::size_t>&) override { Update(); }

signals:
    void HeldChanged(bool held);

private:
    void Update();
    void Take();
    void Release();
    void Unavailable(const QString& reason);

    CTransfersList* m_pList;
    QDBusConnection m_bus;
    QTimer m_releaseTimer;
    QDBusUnixFileDescriptor m_fd;
    bool m_bEnabled = true;
    bool m_bWanted = false;
    bool m_bAsking = false;
    bool m_bToldUnavailable = false;
};
