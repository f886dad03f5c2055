#include "ui/download_status.h"

#include <QTimer>

#include "app/main_frame.h"
#include "base/transfer_codes.h"

CDownloadStatus::CDownloadStatus(CMainFrame& frame, CSink sink, QObject* parent)
    : QObject(parent), m_frame(frame), m_pList(frame.m_pTransfersList.get()), m_sink(std::move(sink))
{
    if (m_pList)
        m_pList->AddObserver(this);
}

CDownloadStatus::~CDownloadStatus() { Detach(); }

CTransfersList* CDownloadStatus::List() const
{
    // The frame ends the list when the program closes; never follow a list it ended.
    return m_pList && m_frame.m_pTransfersList.get() == m_pList ? m_pList : nullptr;
}

void CDownloadStatus::Detach()
{
    if (CTransfersList* list = List())
        list->RemoveObserver(this);
    m_pList = nullptr;
    m_followed.clear();
}

std::string CDownloadStatus::Destination(const CTransferRecord& record)
{
    std::string folder = record.csRealDownloadTo.empty() ? record.csDownloadTo : record.csRealDownloadTo;
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    return folder + record.csFileName;
}

void CDownloadStatus::Follow(const CTransferRecord& record)
{
    if (!List() || record.nKey <= 0)
        return;
    const std::string where = Destination(record);
    m_followed[record.nKey] = where;
    m_sink(QStringLiteral("Downloading %1 to %2").arg(QString::fromStdString(record.csFileName), QString::fromStdString(where)));
}

void CDownloadStatus::OnTransferEvent(const CTransferRecord& record, int event)
{
    if (event != TRANSFER_EVENT_COMPLETE && event != TRANSFER_EVENT_FAILED)
        return;
    const auto followed = m_followed.find(record.nKey);
    if (followed == m_followed.end())
        return;
    const QString name = QString::fromStdString(record.csFileName);
    const QString where = QString::fromStdString(followed->second);
    if (event == TRANSFER_EVENT_COMPLETE) {
        // After the other followers of the event: this line is the one that stays.
        QTimer::singleShot(0, this, [this, name, where] { m_sink(QStringLiteral("%1 went to %2").arg(name, where)); });
    } else {
        if (record.nTransfersState == TRANSFER_STATE_PAUSED)
            return;   // paused by the user: not a failure
        // The list records the reason after its observers heard of the event; this line
        // also comes after the other followers' lines.
        const std::int64_t key = record.nKey;
        const std::string told = record.m_csStatusText;
        QTimer::singleShot(0, this, [this, key, told, name, where] {
            std::string why = told;
            if (const CTransfersList* list = List(); list && why.empty())
                if (const int row = list->RowOfKey(key); row >= 0)
                    why = list->FailureReason(static_cast<std::size_t>(row));
            m_sink(QStringLiteral("%1 failed (%2): %3")
                       .arg(name, where, why.empty() ? QStringLiteral("the log tells why") : QString::fromStdString(why)));
        });
    }
    m_followed.erase(followed);
}
