#pragma once
// The Transfers panel: every transfer with its nine columns, and the commands Start,
// Pause, Delete and Redownload on the selected rows (context menu; Delete key). It also
// answers the list's already-exists question with a dialog.

#include <QWidget>

#include <cstddef>
#include <cstdint>
#include <vector>

class CMainFrame;
class CTransfersModel;
class QAction;
class QMenu;
class QTableView;

class CdlgTransfers : public QWidget {
    Q_OBJECT
public:
    explicit CdlgTransfers(CMainFrame& frame, QWidget* parent = nullptr);
    ~CdlgTransfers() override;

    CTransfersModel& Model() { return *m_pModel; }
    QTableView* List() { return m_pList; }
    QMenu* ContextMenu() { return m_pMenu; }
    // Stops using the transfers list (before the frame ends it).
    void Detach();

    std::vector<std::size_t> SelectedRows() const;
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
    QTableView* m_pList;
    QMenu* m_pMenu;
};
