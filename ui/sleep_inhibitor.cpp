/*
 * Holds a logind sleep inhibitor while any row of the transfers list is running or starting. Every
 * list notification and SetEnabled call go through Update, which works out m_bWanted. When the
 * inhibitor is wanted, Take asks for it asynchronously. When it is no longer wanted, Release runs
 * only once the single-shot release timer fires, so a short gap between transfers keeps the
 * inhibitor. Holding it is nothing more than the open descriptor in m_fd. m_bAsking keeps a second
 * Inhibit call from going out while one is pending, and m_bToldUnavailable stops all asking after
 * the first failure.
 */
#include "ui/sleep_inhibitor.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include "base/transfer_codes.h"
#include "ui/desktop_log.h"

namespace {

// True as soon as one row is running or starting; an empty list gives false, so no inhibitor is
// wanted.
bool AnyRunning(const CTransfersList& list)
{
    for (std::size_t row = 0; row < list.GetCount(); ++row) {
        const std::uint16_t state = list.Row(row).nTransfersState;
        if (state == TRANSFER_STATE_RUNNING || state == TRANSFER_STATE_STARTING)
            return true;
    }
    return false;
}

}  // namespace

CSleepInhibitor::CSleepInhibitor(CTransfersList& list, const QDBusConnection& bus, QObject* parent)
    : QObject(parent), m_pList(&list), m_bus(bus)
{
    m_releaseTimer.setSingleShot(true);
    m_releaseTimer.setInterval(RELEASE_DELAY_MS);
    connect(&m_releaseTimer, &QTimer::timeout, this, &CSleepInhibitor::Release);
    m_pList->AddObserver(this);
    // Transfers already running when the object is built take the inhibitor at once.
    Update();
}

CSleepInhibitor::~CSleepInhibitor() { Detach(); }

void CSleepInhibitor::SetEnabled(bool enabled)
{
    m_bEnabled = enabled;
    Update();
    // Update has just started the delayed release; disabling closes the descriptor at once instead
    // of waiting for it.
    if (!enabled)
        Release();
}

void CSleepInhibitor::Detach()
{
    if (m_pList)
        m_pList->RemoveObserver(this);
    m_pList = nullptr;
    // With m_bWanted cleared, a pending Inhibit reply keeps no descriptor and does not ask again.
    m_bWanted = false;
    Release();
}

void CSleepInhibitor::Update()
{
    m_bWanted = m_bEnabled && m_pList && AnyRunning(*m_pList);
    if (m_bWanted) {
        // This cancels a release still pending from the last transfer, so a queue moving to its
        // next file keeps the same inhibitor.
        m_releaseTimer.stop();
        if (!Held())
            Take();
    } else if (Held() && !m_releaseTimer.isActive()) {
        m_releaseTimer.start();
    }
}

void CSleepInhibitor::Take()
{
    // Only one request at a time, and none ever again once logind was found unavailable.
    if (m_bAsking || m_bToldUnavailable)
        return;
    if (!m_bus.isConnected()) {
        Unavailable(QStringLiteral("there is no system bus"));
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
                                                       QStringLiteral("/org/freedesktop/login1"),
                                                       QStringLiteral("org.freedesktop.login1.Manager"),
                                                       QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep") << QStringLiteral("Korvalo") << QStringLiteral("Transfers running")
         << QStringLiteral("block");
    m_bAsking = true;
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
        m_bAsking = false;
        {
            QDBusPendingReply<QDBusUnixFileDescriptor> reply = *watcher;
            if (reply.isError()) {
                Unavailable(reply.error().message());
            } else if (m_bWanted) {
                m_fd = reply.value();
                emit HeldChanged(true);
            }
        }
        // The reply holds a copy of the descriptor, which closes with it when not kept.
        watcher->deleteLater();
        // This asks again when the inhibitor is still wanted yet nothing is held; after an error
        // Take returns at once, since Unavailable has set m_bToldUnavailable.
        if (m_bWanted && !Held())
            Take();
    });
}

void CSleepInhibitor::Release()
{
    // Stopping the timer first means a direct call from SetEnabled or Detach leaves no delayed
    // release behind.
    m_releaseTimer.stop();
    if (!Held())
        return;
    m_fd = QDBusUnixFileDescriptor();   // closing it ends the inhibitor
    emit HeldChanged(false);
}

void CSleepInhibitor::Unavailable(const QString& reason)
{
    // Only the first failure is logged.
    if (m_bToldUnavailable)
        return;
    m_bToldUnavailable = true;
    DesktopLog("Sleep is not held off while transfers run: logind cannot be asked (" + reason.toStdString() + ")");
}
