#pragma once
// The table model of the Transfers panel over the transfers list. Rows follow the
// list's change notification; the changed rows of one burst become one dataChanged.

#include <QAbstractTableModel>
#include <QTimer>

#include <set>

#include "app/transfers_list.h"

class CMainFrame;

class CTransfersModel : public QAbstractTableModel, public CTransfersListObserver {
    Q_OBJECT
public:
    // Roles beside the display text. SegmentsRole: the done ranges of a download that runs
    // over several connections, as QPointF(first, end) fractions of the file (absent
    // otherwise); ConnectionsRole: its open connections.
    enum ERole { ProgressRole = Qt::UserRole + 1, StateRole, SegmentsRole, ConnectionsRole };

    explicit CTransfersModel(CMainFrame& frame, QObject* parent = nullptr);
    ~CTransfersModel() override;

    // The list, or nullptr once the frame has ended it.
    CTransfersList* List() const;
    // Stops following the list (before the frame ends it).
    void Detach();

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // Emits the changes collected so far (also done on the next turn of the event loop).
    void FlushChanges();
    int ChangeUpdates() const { return m_nChangeUpdates; }

    void OnRowsAboutToBeInserted(std::size_t first, std::size_t last) override;
    void OnRowsInserted(std::size_t first, std::size_t last) override;
    void OnRowsAboutToBeRemoved(std::size_t first, std::size_t last) override;
    void OnRowsRemoved(std::size_t first, std::size_t last) override;
    void OnAboutToReset() override;
    void OnReset() override;
    void OnRowsChanged(const std::vector<std::size_t>& rows) override;
    void OnTransferEvent(const CTransferRecord& record, int event) override;

signals:
    // A transfer completed (ok) or failed.
    void TransferFinished(const QString& name, bool ok);

private:
    CMainFrame& m_frame;
    CTransfersList* m_pList;
    std::set<std::size_t> m_changed;
    QTimer m_flushTimer;
    int m_nChangeUpdates = 0;
};
