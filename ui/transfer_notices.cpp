/*
 * Turns transfer events from the list into desktop notifications over D-Bus. NoticeFor picks the
 * summary and body for an event, or gives none. OnTransferEvent passes a notice on only while
 * notices are enabled and the window is not active. Send calls Notify asynchronously; when there
 * is no bus or the call fails, it tries the tray callback and then the log. Each id the service
 * returns is kept in m_shown with its record until the service reports that notice closed, so a
 * click on its default action can emit ShowTransfer for that transfer.
 */
#include "ui/transfer_notices.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

#include "base/transfer_codes.h"
#include "http/peer_transfer.h"
#include "ui/desktop_log.h"

namespace {

const QString SERVICE = QStringLiteral("org.freedesktop.Notifications");
const QString PATH = QStringLiteral("/org/freedesktop/Notifications");
// The status text a peer download fails with when its file's hash is not the one announced.
constexpr const char* SHA1_MISMATCH_TEXT = "The file's SHA-1 is ";

}  // namespace

std::optional<CTransferNotice> NoticeFor(const CTransferRecord& record, int event)
{
    const QString name = QString::fromStdString(record.csFileName);
    // A transfer counts as hashed when its extra block carries a SHA-1, which turns its completion
    // notice into a verified one.
    const bool hashed = !Sha1OfExBlock(record.csExBlock).empty();
    if (event == TRANSFER_EVENT_COMPLETE) {
        if (hashed)
            return CTransferNotice{QStringLiteral("Download verified"), name + QStringLiteral(": its SHA-1 matches"), true};
        return CTransferNotice{QStringLiteral("Transfer complete"), name, true};
    }
    // A failure of a paused transfer gets no notice, and neither does any event other than
    // complete or failed.
    if (event != TRANSFER_EVENT_FAILED || record.nTransfersState == TRANSFER_STATE_PAUSED)
        return std::nullopt;
    const QString reason = QString::fromStdString(record.m_csStatusText);
    // rfind at position 0 only tests whether the status text starts with the mismatch text.
    if (record.m_csStatusText.rfind(SHA1_MISMATCH_TEXT, 0) == 0)
        return CTransferNotice{QStringLiteral("SHA-1 mismatch"), name + QStringLiteral(": ") + reason, false};
    // An empty reason leaves just the file name as the body, with no trailing colon.
    return CTransferNotice{QStringLiteral("Transfer failed"), reason.isEmpty() ? name : name + QStringLiteral(": ") + reason,
                           false};
}

CTransferNotices::CTransferNotices(CTransfersList& list, const QDBusConnection& bus, QObject* parent)
    : QObject(parent), m_pList(&list), m_bus(bus)
{
    m_pList->AddObserver(this);
    m_bus.connect(SERVICE, PATH, SERVICE, QStringLiteral("ActionInvoked"), this, SLOT(OnActionInvoked(uint, QString)));
    m_bus.connect(SERVICE, PATH, SERVICE, QStringLiteral("NotificationClosed"), this, SLOT(OnClosed(uint, uint)));
}

CTransferNotices::~CTransferNotices() { Detach(); }

void CTransferNotices::Detach()
{
    if (m_pList)
        m_pList->RemoveObserver(this);
    m_pList = nullptr;
}

void CTransferNotices::OnTransferEvent(const CTransferRecord& record, int event)
{
    // An unset window-active callback counts as an inactive window, so the notice is sent.
    if (!m_bEnabled || (m_isWindowActive && m_isWindowActive()))
        return;
    if (const auto notice = NoticeFor(record, event))
        Send(*notice, record);
}

void CTransferNotices::Send(const CTransferNotice& notice, const CTransferRecord& record)
{
    // Captures the notice and the record by value, since it may run from the async reply long
    // after Send has returned.
    auto fallBack = [this, notice, record](const QString& reason) {
        if (m_trayFallback && m_trayFallback(notice, record))
            return;
        DesktopLog("A notice could not be shown (" + reason.toStdString() + "): " + notice.csSummary.toStdString() +
                   ": " + notice.csBody.toStdString());
    };
    if (!m_bus.isConnected()) {
        fallBack(QStringLiteral("there is no session bus"));
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(SERVICE, PATH, SERVICE, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("org.korvalo.Korvalo"));
    // On the notification spec's urgency scale, 1 is normal for a success and 2 is critical for a
    // failure.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(notice.bOk ? 1 : 2));
    // Notify's arguments in order: app name, 0 for a new notice instead of replacing one, icon,
    // summary, body, action key and label pairs, hints, and -1 for the server's default timeout.
    call << QStringLiteral("Korvalo") << uint(0) << QStringLiteral("korvalo") << notice.csSummary << notice.csBody
         << QStringList{QStringLiteral("default"), QStringLiteral("Show")} << hints << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, record, fallBack] {
        QDBusPendingReply<uint> reply = *watcher;
        if (reply.isError())
            fallBack(reply.error().message());
        else
            m_shown.insert(reply.value(), record);
        watcher->deleteLater();
    });
}

void CTransferNotices::OnActionInvoked(uint id, const QString& action)
{
    const auto found = m_shown.constFind(id);
    if (found == m_shown.constEnd())
        return;
    // The record is copied, so the emitted argument does not refer into m_shown.
    const CTransferRecord record = *found;
    if (action == QLatin1String("default"))
        emit ShowTransfer(record);
}

void CTransferNotices::OnClosed(uint id, uint)
{
    // The notice is forgotten whatever the close reason, so m_shown holds only notices not yet
    // reported closed.
    m_shown.remove(id);
}
