/*
 * Keeps a tray icon in step with the transfers list: as an observer of the list, each notice only
 * starts a single-shot timer, so the tooltip is worked out at most once per interval however many
 * rows change. The icon is made on the first Show where the desktop has a tray and gets the menu
 * built in the constructor; that menu has no parent and the destructor deletes it. After Detach
 * the list pointer is null, and the commands and the tooltip do nothing.
 */
#include "ui/tray_icon.h"

#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>

#include "app/transfers_text.h"
#include "base/transfer_codes.h"
#include "ui/transfer_notices.h"

namespace {

// The tooltip follows the rows at most this often.
constexpr int TOOLTIP_INTERVAL_MS = 1000;

// These are the states Pause all acts on and the tooltip counts; a starting transfer counts as
// unfinished.
bool Unfinished(std::uint16_t state)
{
    return state == TRANSFER_STATE_RUNNING || state == TRANSFER_STATE_STARTING || state == TRANSFER_STATE_QUEUED;
}

std::vector<std::size_t> RowsWhere(const CTransfersList& list, bool (*wanted)(std::uint16_t))
{
    std::vector<std::size_t> rows;
    for (std::size_t row = 0; row < list.GetCount(); ++row)
        if (wanted(list.Row(row).nTransfersState))
            rows.push_back(row);
    return rows;
}

}  // namespace

QString TrayToolTip(const CTransfersList& list)
{
    std::size_t running = 0;
    std::size_t queued = 0;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    for (std::size_t row = 0; row < list.GetCount(); ++row) {
        const CTransferRecord& record = list.Row(row);
        if (!Unfinished(record.nTransfersState))
            continue;
        // A starting transfer counts as running.
        running += record.nTransfersState != TRANSFER_STATE_QUEUED;
        queued += record.nTransfersState == TRANSFER_STATE_QUEUED;
        // Downloaded bytes are capped at the file size; e.g. two files of 1000 bytes with 300 and
        // 500 done give 800 of 2000, shown as 40%.
        done += std::min(record.dwDownloaded, record.qwFileSize);
        total += record.qwFileSize;
    }
    if (running + queued == 0)
        return QStringLiteral("Korvalo\nNo transfers running");
    QString text = QStringLiteral("Korvalo\nRunning: %1, queued: %2").arg(running).arg(queued);
    // When all sizes are zero the percentage is left out, and so is the division by zero.
    if (total > 0)
        text += QStringLiteral("\n%1% (%2 of %3)")
                    .arg(static_cast<int>(done * 100 / total))
                    .arg(QString::fromStdString(transferstext::FormatSizeKb(done)),
                         QString::fromStdString(transferstext::FormatSizeKb(total)));
    return text;
}

CTrayIcon::CTrayIcon(CTransfersList& list, QObject* parent) : QObject(parent), m_pList(&list), m_pMenu(new QMenu)
{
    m_pMenu->addAction(QStringLiteral("&Show Korvalo"), this, &CTrayIcon::ShowRequested);
    m_pMenu->addSeparator();
    m_pMenu->addAction(QStringLiteral("&Pause all"), this, &CTrayIcon::PauseAll);
    m_pMenu->addAction(QStringLiteral("S&tart all"), this, &CTrayIcon::StartAll);
    m_pMenu->addSeparator();
    m_pNotifications = m_pMenu->addAction(QStringLiteral("&Notify when transfers end"));
    m_pPreventSleep = m_pMenu->addAction(QStringLiteral("&Keep the computer awake while transfers run"));
    m_pCloseToTray = m_pMenu->addAction(QStringLiteral("&Closing the window keeps Korvalo here"));
    for (QAction* action : {m_pNotifications, m_pPreventSleep, m_pCloseToTray})
        action->setCheckable(true);
    m_pMenu->addSeparator();
    m_pMenu->addAction(QStringLiteral("E&xit"), this, &CTrayIcon::ExitRequested);

    // Single-shot: ScheduleToolTip starts it only when it is not running, so changes during the
    // wait are all covered when it fires.
    m_toolTipTimer.setSingleShot(true);
    m_toolTipTimer.setInterval(TOOLTIP_INTERVAL_MS);
    connect(&m_toolTipTimer, &QTimer::timeout, this, &CTrayIcon::UpdateToolTip);
    m_pList->AddObserver(this);
}

CTrayIcon::~CTrayIcon()
{
    // Stops observing the list before the timer and the menu go away.
    Detach();
    delete m_pMenu;
}

bool CTrayIcon::Show()
{
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return false;
    if (!m_pIcon) {
        m_pIcon = new QSystemTrayIcon(QApplication::windowIcon(), this);
        m_pIcon->setContextMenu(m_pMenu);
        connect(m_pIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                emit ShowRequested();
        });
        connect(m_pIcon, &QSystemTrayIcon::messageClicked, this, &CTrayIcon::MessageClicked);
        // Sets the tooltip at once, as the timer only runs after the list changes.
        UpdateToolTip();
    }
    m_pIcon->show();
    return true;
}

bool CTrayIcon::Visible() const { return m_pIcon && m_pIcon->isVisible(); }

void CTrayIcon::Detach()
{
    if (m_pList)
        m_pList->RemoveObserver(this);
    m_pList = nullptr;
    m_toolTipTimer.stop();
}

bool CTrayIcon::ShowMessage(const CTransferNotice& notice)
{
    // Without a visible icon there is nowhere to show the message, and the caller gets false.
    if (!Visible())
        return false;
    m_pIcon->showMessage(notice.csSummary, notice.csBody,
                         notice.bOk ? QSystemTrayIcon::Information : QSystemTrayIcon::Warning);
    return true;
}

void CTrayIcon::PauseAll()
{
    if (m_pList)
        m_pList->Pause(RowsWhere(*m_pList, Unfinished));
}

void CTrayIcon::StartAll()
{
    if (m_pList)
        m_pList->Start(RowsWhere(*m_pList, [](std::uint16_t state) {
            // Paused, failed and new transfers are started; running, starting and queued ones are
            // left as they are.
            return state == TRANSFER_STATE_PAUSED || state == TRANSFER_STATE_FAILED || state == TRANSFER_STATE_NEW;
        }));
}

void CTrayIcon::ScheduleToolTip()
{
    // Without an icon there is no tooltip to update, and an active timer already covers this
    // change.
    if (m_pIcon && !m_toolTipTimer.isActive())
        m_toolTipTimer.start();
}

void CTrayIcon::UpdateToolTip()
{
    if (m_pIcon && m_pList)
        m_pIcon->setToolTip(TrayToolTip(*m_pList));
}
