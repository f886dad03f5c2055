/*
 * Exposes the transfers list as a flat table for Qt views and turns the list's observer calls into
 * the matching begin and end model signals. Changed rows are not signalled one by one.
 * OnRowsChanged collects row numbers in m_changed and starts a zero-interval single-shot timer;
 * FlushChanges then emits one dataChanged from the lowest to the highest changed row. Inserts and
 * removals flush first, so the collected numbers still name the rows they meant. Every read goes
 * through List(), which gives nothing once the frame holds a different list or none, and the model
 * then reports zero rows.
 */
#include "ui/transfers_model.h"

#include <QPointF>

#include "app/main_frame.h"
#include "app/transfers_text.h"
#include "base/segment_map.h"
#include "net/messages.h"

CTransfersModel::CTransfersModel(CMainFrame& frame, QObject* parent)
    : QAbstractTableModel(parent), m_frame(frame), m_pList(frame.m_pTransfersList.get())
{
    // Without a list at construction the model stays empty and observes nothing.
    if (m_pList)
        m_pList->AddObserver(this);
    m_flushTimer.setSingleShot(true);
    m_flushTimer.setInterval(0);
    connect(&m_flushTimer, &QTimer::timeout, this, &CTransfersModel::FlushChanges);
}

CTransfersModel::~CTransfersModel() { Detach(); }

CTransfersList* CTransfersModel::List() const
{
    // The frame ends the list when the program closes; never follow a list it ended.
    return m_pList && m_frame.m_pTransfersList.get() == m_pList ? m_pList : nullptr;
}

void CTransfersModel::Detach()
{
    if (!m_pList)
        return;
    // The reset brackets the detach, so views drop every row before rowCount starts returning 0.
    beginResetModel();
    // RemoveObserver is called only on a list the frame still owns; a list it already ended is
    // just forgotten.
    if (CTransfersList* list = List())
        list->RemoveObserver(this);
    m_pList = nullptr;
    m_changed.clear();
    endResetModel();
}

int CTransfersModel::rowCount(const QModelIndex& parent) const
{
    const CTransfersList* list = List();
    return parent.isValid() || !list ? 0 : static_cast<int>(list->GetCount());
}

int CTransfersModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : CTransfersList::COLUMN_COUNT;
}

QVariant CTransfersModel::data(const QModelIndex& index, int role) const
{
    const CTransfersList* list = List();
    // An index past the list's end gives an empty value instead of reading outside the list.
    if (!list || !index.isValid() || static_cast<std::size_t>(index.row()) >= list->GetCount())
        return {};
    const std::size_t row = static_cast<std::size_t>(index.row());
    switch (role) {
    case Qt::ToolTipRole:
        // The Status cell of a failed transfer tells why.
        if (index.column() == CTransfersList::COLUMN_STATUS && list->StatusText(row) == "Error" &&
            !list->FailureReason(row).empty())
            return QString::fromStdString("Error: " + list->FailureReason(row));
        // Every other cell's tooltip is its display text, and so is the Status cell's when there
        // is no failure reason.
        [[fallthrough]];
    case Qt::DisplayRole:
        // A rate and a time left belong to a transfer that runs now.
        if ((index.column() == CTransfersList::COLUMN_RATE || index.column() == CTransfersList::COLUMN_TIME_LEFT) &&
            list->Row(row).nTransfersState != TRANSFER_STATE_RUNNING)
            return QString();
        return QString::fromStdString(list->RowText(row, index.column()));
    case Qt::TextAlignmentRole:
        if (index.column() == CTransfersList::COLUMN_SIZE)
            return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
        return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
    case ProgressRole: {
        const CTransferRecord& record = list->Row(row);
        // No bar for a size that is not known: it would show a share that is not true.
        if (!transferstext::TransferSizeKnown(record.dwDownloaded, record.qwFileSize,
                                              record.nTransfersState == TRANSFER_STATE_COMPLETE))
            return {};
        // A finished size gives exactly 100. Otherwise the +1 keeps the share below 100 and avoids
        // dividing by zero: 999 of 1000 bytes gives 99900 / 1001 = 99.
        if (record.dwDownloaded == record.qwFileSize)
            return 100;
        return static_cast<int>(record.dwDownloaded * 100 / (record.qwFileSize + 1));
    }
    case StateRole:
        return static_cast<int>(list->Row(row).nTransfersState);
    case SegmentsRole:
    case ConnectionsRole: {
        const CTransferRecord& record = list->Row(row);
        // Segments and connections exist only while the download runs and LiveSegments has data; a
        // zero size would make the fractions divide by zero.
        const auto live = record.nTransfersState == TRANSFER_STATE_RUNNING ? LiveSegments(record.nKey) : std::nullopt;
        if (!live || live->map.qwFileSize == 0)
            return {};
        if (role == ConnectionsRole)
            return live->nConnections;
        QVariantList done;
        const double size = static_cast<double>(live->map.qwFileSize);
        for (const CSegment& segment : live->map.segments)
            if (segment.qwNext > segment.qwFirst)
                done.append(QPointF(segment.qwFirst / size, segment.qwNext / size));
        return done;
    }
    default:
        return {};
    }
}

QVariant CTransfersModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    return QString::fromUtf8(CTransfersList::ColumnHeader(section));
}

void CTransfersModel::FlushChanges()
{
    m_flushTimer.stop();
    if (m_changed.empty())
        return;
    // The range is clamped to the current row count. With no rows, last is -1, first exceeds it,
    // and nothing is emitted.
    const int count = rowCount();
    const int first = static_cast<int>(*m_changed.begin());
    const int last = std::min(static_cast<int>(*m_changed.rbegin()), count - 1);
    m_changed.clear();
    if (first > last)
        return;
    ++m_nChangeUpdates;
    // One signal covers every row from first to last across all columns, unchanged rows in between
    // included; m_nChangeUpdates counts these signals.
    emit dataChanged(index(first, 0), index(last, CTransfersList::COLUMN_COUNT - 1));
}

void CTransfersModel::OnRowsAboutToBeInserted(std::size_t first, std::size_t last)
{
    // Pending changes go out before rows shift, since the stored numbers name rows as they were
    // before the insert.
    FlushChanges();
    beginInsertRows({}, static_cast<int>(first), static_cast<int>(last));
}

void CTransfersModel::OnRowsInserted(std::size_t, std::size_t) { endInsertRows(); }

void CTransfersModel::OnRowsAboutToBeRemoved(std::size_t first, std::size_t last)
{
    FlushChanges();
    beginRemoveRows({}, static_cast<int>(first), static_cast<int>(last));
}

void CTransfersModel::OnRowsRemoved(std::size_t, std::size_t) { endRemoveRows(); }

void CTransfersModel::OnAboutToReset()
{
    // Row numbers collected before a reset mean nothing after it, so they are dropped instead of
    // flushed.
    m_changed.clear();
    beginResetModel();
}

void CTransfersModel::OnReset() { endResetModel(); }

void CTransfersModel::OnRowsChanged(const std::vector<std::size_t>& rows)
{
    m_changed.insert(rows.begin(), rows.end());
    if (!m_flushTimer.isActive())
        m_flushTimer.start();
}

void CTransfersModel::OnTransferEvent(const CTransferRecord& record, int event)
{
    if (event == TRANSFER_EVENT_COMPLETE)
        emit TransferFinished(QString::fromStdString(record.csFileName), true);
    else if (event == TRANSFER_EVENT_FAILED && record.nTransfersState != TRANSFER_STATE_PAUSED)
        emit TransferFinished(QString::fromStdString(record.csFileName), false);
}
