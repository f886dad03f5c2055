#pragma once
// The Transfers panel: every transfer with its nine columns, the files of a folder job
// under one row for the job (collapsed until opened), and the commands Start, Pause,
// Delete and Redownload on the selected rows (context menu; Delete key); a job's row
// stands for all its files. It also answers the list's already-exists question with a dialog.

#include <QTreeView>
#include <QWidget>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

class CMainFrame;
class CTransfersModel;
class CTransfersTreeModel;
class QAction;
class QMenu;

// The panel's view: selectRow takes a row of the transfers list and opens its job's row.
class CTransfersView : public QTreeView {
public:
    using QTreeView::QTreeView;
    void selectRow(int listRow);
};

class CdlgTransfers : public QWidget {
    Q_OBJECT
public:
    explicit CdlgTransfers(CMainFrame& frame, QWidget* parent = nullptr);
    ~CdlgTransfers() override;

    // The flat model (a row per transfer) and the tree the view shows.
    CTransfersModel& Model() { return *m_pModel; }
    CTransfersTreeModel& Tree() { return *m_pTree; }
    CTransfersView* List() { return m_pList; }
    QMenu* ContextMenu() { return m_pMenu; }
    // Stops using the transfers list (before the frame ends it).
    void Detach();

    std::vector<std::size_t> SelectedRows() const;
    // The same for Start and Pause: a folder job's row stands for its files not done yet.
    std::vector<std::size_t> RowsToRun() const;
    void Start();
    void Pause();
    void Delete();
    void Redownload();
    // "Speed limit...": asks for a rate and sets it on the selected transfers.
    void AskSpeedLimit();
    // Sets (0: removes) the own speed limit of these rows' transfers.
    void SetSpeedLimit(const std::vector<std::size_t>& rows, std::uint64_t bytesPerSecond);
    QAction* AddUrlAction() const { return m_pAddUrl; }
    // Enables the commands that apply to the selected rows (done before the menu shows).
    void UpdateCommands();

signals:
    void TransferFinished(const QString& name, bool ok);
    // "Add URL..." of the context menu: the host asks for the address.
    void AddUrlRequested();

private:
    QAction* m_pAddUrl = nullptr;
    CMainFrame& m_frame;
    CTransfersModel* m_pModel;
    CTransfersTreeModel* m_pTree;
    CTransfersView* m_pList;
    QMenu* m_pMenu;
    // Kept while the tree is laid out anew: the open jobs, and the selected rows by key
    // (a job's own row by its number).
    std::vector<std::int32_t> m_openJobs;
    std::vector<std::pair<std::int64_t, std::int32_t>> m_selectedKeys;
};
