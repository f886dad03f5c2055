#pragma once
// The explorer pane: one place at a time (the local computer or an FTP/FTPS server) as
// a list, moved through with the address box, Back, Forward, Up, Go, Refresh and Stop.
// The pane owns at most one client worker, which lists and changes folders for it and
// reports through the pane messages of net/messages.h; transfers started here (drop,
// paste, Download, Copy to) are handed to the main frame. The user-interface thread
// only posts to the worker and never waits for it.
//
//     CdlgNavigator pane(app);          // registers itself in the window table
//     pane.Navigate("ftp://user:pw@host/pub/");

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/thread.h"
#include "platform/window_table.h"
#include "ui/navigator_address.h"
#include "ui/navigator_model.h"
#include "ui/pane_transfers.h"

class CVexoApp;
class QComboBox;
class QLabel;
class QListView;
class QMenu;
class QMimeData;
class QStackedWidget;
class QToolButton;
class QTreeView;
class QSettings;
class QTimer;

class CdlgNavigator : public QWidget, public platform::WindowTarget {
public:
    enum class EView { LargeIcons, SmallIcons, List, Details };

    explicit CdlgNavigator(CVexoApp& app, QWidget* parent = nullptr);
    ~CdlgNavigator() override;

    platform::LRESULT WindowProc(platform::Message& msg) override;

    // The address box's Go with text (as if typed and Enter pressed).
    void Go(const std::string& text);
    // Goes to address with the given login, as the site manager's Connect does: the
    // address box shows it, but the back and forward lists and the box's own list stay
    // as they are and no "/" is appended. A worker logged in as someone else is stopped.
    void ConnectTo(const std::string& address, const std::string& user, const std::string& password);
    void Back();
    void Forward();
    void Up();
    void Refresh();
    void Stop();
    void Relogin();
    // Opens a listed folder (double click on it); a file is downloaded instead.
    void OpenItem(int row);
    void SortBy(EPaneSortKey key);
    void SetView(EView view);
    EView View() const { return m_view; }

    // The commands of the context menu, on the selected rows.
    void CopySelection();
    void Paste();
    void DeleteSelection();
    // Returns the records started (with their keys).
    CTransferRecordArray DownloadSelection();
    void MakeDirectory(const std::string& name);
    void CopySelectionTo(const std::string& destination);
    bool CanPaste() const;
    // The context menu as it shows for the current selection (the caller owns it).
    QMenu* CreateContextMenu();

    // Drag and drop: the mime data a drag of the selected rows offers (the rows go to
    // the drag list), and a drop of mime data on the list. Returns the number of
    // transfers handed to the main frame.
    QMimeData* StartDragData();
    int DropMimeData(const QMimeData* data);
    // Search results dropped here are downloaded into this folder.
    int DropPeerResults(const QMimeData* data);

    // State, for the host and tests.
    platform::HWND Handle() const { return m_hWnd; }
    const CPaneAddress& Address() const { return m_address; }
    std::string AddressBoxText() const;
    std::string StatusText() const;
    platform::ThreadId WorkerId() const { return m_worker.id; }
    const platform::ThreadHandle& WorkerHandle() const { return m_worker.handle; }
    int WorkersStarted() const { return m_nWorkersStarted; }
    int ListingsShown() const { return m_nListingsShown; }
    int LoginsReported() const { return m_nLoginsReported; }
    const std::vector<std::string>& BackList() const { return m_aBack; }
    const std::vector<std::string>& ForwardList() const { return m_aForward; }
    CNavigatorModel& Model() { return *m_pModel; }
    QTreeView* DetailsView() const { return m_pDetails; }
    QComboBox* AddressBox() const { return m_pAddressBox; }
    void SelectRows(const std::vector<int>& rows);
    std::vector<int> SelectedRows() const;
    CPaneSide Side() const;

    // What a restart brings back: the folder shown (a server's without its login), the
    // sort order and the column widths, under the profile group named.
    void SaveState(QSettings& profile, const QString& group) const;
    // A local folder is listed at once; a server address is only shown in the address
    // box, and Go, Enter or Refresh connects to it.
    void RestoreState(QSettings& profile, const QString& group);

    // Where Download puts files: the folder set here, else the one of the Preferences.
    void SetDownloadFolder(const std::string& folder) { m_csDownloadFolder = folder; }
    std::string DownloadFolder() const;
    // Replaces the delete confirmation (tests); it gets the number of items.
    void SetDeleteConfirmation(std::function<bool(int)> confirm) { m_confirmDelete = std::move(confirm); }
    // Replaces the authorizing dialog (tests): false gives up, otherwise user and password.
    // Asked before a drop or paste starts transfers: true when the Transfers panel is
    // open (the host may offer to open it first); without one, transfers always start.
    void SetTransfersPanelCheck(std::function<bool()> check) { m_transfersPanel = std::move(check); }
    // Told of each file a double click (or Enter) on it started downloading, with its key.
    void SetOpenedFileHandler(std::function<void(const CTransferRecord&)> handler) { m_onFileOpened = std::move(handler); }
    using CLoginQuestion = std::function<bool(const std::string& server, std::string& user, std::string& password)>;
    void SetLoginQuestion(CLoginQuestion ask) { m_askLogin = std::move(ask); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class CWriteWatch;

    // The wParam of a reconnect the pane posts to itself (a worker's has 0).
    static constexpr platform::WPARAM PANE_SELF_POST = 1;

    void BuildControls();
    void ConnectControls();
    void OnGo();
    void Navigate(const std::string& text);
    void PostToSelf(std::uint32_t message, platform::WPARAM wParam = 0);
    void SetAddress(const std::string& text);
    void ShowAddress();
    void ResetPendingLogin();
    void SetStatus(const std::string& text);
    void UpdateButtons();
    void SetListEnabled(bool enabled);
    void ShowContextMenu(const QPoint& where);
    void ScheduleRefresh();
    void StopWorker();
    void FollowTransfers();

    // Pane messages.
    platform::LRESULT OnReady(platform::LPARAM lParam);
    platform::LRESULT OnReconnect();
    platform::LRESULT OnCwdFailed(const std::string* address);
    platform::LRESULT OnDisconnected(platform::WPARAM thread);
    platform::LRESULT OnResumeTransfer(platform::Message& msg);
    platform::LRESULT OnRefreshMessage();
    platform::LRESULT OnUpMessage();
    platform::LRESULT OnListing(const CTransferRecordArray* records, const std::string* path);
    platform::LRESULT OnTransferEvent(const CTransferRecord* record);
    platform::LRESULT OnMakeDirMessage(platform::Message& msg);
    platform::LRESULT OnDeleted(const CTransferRecordArray* records);
    platform::LRESULT OnFileOperation(platform::Message& msg);
    platform::LRESULT OnAuthorize(platform::Message& msg);
    platform::LRESULT ReplyText(platform::Message& msg, const std::string& text);

    std::vector<std::string> DestinationNames() const;
    CExistsQuestion ExistsQuestion();
    bool TransfersPanelOpen();
    CTransferRecordArray SelectedRecords() const;

    CVexoApp& m_app;
    platform::HWND m_hWnd = 0;

    // Pane state.
    CPaneAddress m_address;
    std::string m_csPreviousAddress;
    CPaneAddress m_workerAddress;    // where the worker was started for
    std::string m_csListedAddress;   // the address of the listing on show
    std::string m_csUser;            // connection login
    std::string m_csPassword;
    std::string m_csPendingUser;     // login for the next connect
    std::string m_csPendingPassword;
    std::vector<std::string> m_aBack;
    std::vector<std::string> m_aForward;
    platform::StartedThread m_worker;
    platform::ThreadId m_dwStoppedWorker = 0;   // stopped by the user; its requests are not heard
    std::string m_csLocalFolder;     // the local folder of the last local listing
    std::string m_csDownloadFolder;
    int m_nWorkersStarted = 0;
    int m_nListingsShown = 0;
    int m_nLoginsReported = 0;
    bool m_bRefreshScheduled = false;
    bool m_bNavigated = false;
    bool m_bOpeningItem = false;
    bool m_bListHadFocus = false;
    EView m_view = EView::Details;
    std::function<bool(int)> m_confirmDelete;
    CLoginQuestion m_askLogin;
    std::function<bool()> m_transfersPanel;
    std::function<void(const CTransferRecord&)> m_onFileOpened;

    // Transfers that complete into the folder shown refresh the listing (after a burst).
    std::unique_ptr<CWriteWatch> m_pWriteWatch;
    QTimer* m_pWriteRefresh = nullptr;

    // Controls.
    QToolButton* m_pBack = nullptr;
    QToolButton* m_pForward = nullptr;
    QToolButton* m_pUp = nullptr;
    QComboBox* m_pAddressBox = nullptr;
    QToolButton* m_pGo = nullptr;
    QToolButton* m_pRefresh = nullptr;
    QToolButton* m_pStop = nullptr;
    QLabel* m_pStatus = nullptr;
    QStackedWidget* m_pViews = nullptr;
    QTreeView* m_pDetails = nullptr;
    QListView* m_pIcons = nullptr;
    CNavigatorModel* m_pModel = nullptr;
};
