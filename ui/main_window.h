#pragma once
// The main window: the panels as child windows of a tabbed multiple-document area, the
// menus, the "Main ToolBar", the status bar and the docking bars "Manage Windows" and
// "Log Window". Reports of the workers go to the main frame; this window draws.

#include <QMainWindow>
#include <QPointer>
#include <QSet>
#include <QStringList>

#include <functional>
#include <map>
#include <string>

struct CSearchOptions;

#include "ui/help_viewer.h"
#include "ui/panel_flags.h"

class CCertificateAsker;
class CDesktopNotifier;
class CDownloadStatus;
struct CDesktopSettings;
class CLogWindow;
class CMainFrame;
class CSizingControlBar;
class CVexoApp;
class CdlgFind;
class CdlgNavigator;
class CdlgTransfers;
class QLabel;
class QMdiArea;
class QMdiSubWindow;
class QTabWidget;
class QTimer;
class QToolBar;

class CMainWindow : public QMainWindow {
public:
    // Command numbers of the menus and the toolbar.
    enum ECommand {
        ID_FILE_NEW = 57600,
        ID_FILE_ADD_URL = 32910,
        ID_FILE_OPEN = 57601,
        ID_FILE_CLOSE = 57602,
        ID_FILE_SAVE = 57603,
        ID_FILE_SAVE_AS = 57604,
        ID_FILE_MRU = 57616,
        ID_APP_EXIT = 57665,
        ID_EDIT_UNDO = 57643,
        ID_EDIT_CUT = 57635,
        ID_EDIT_COPY = 57634,
        ID_EDIT_PASTE = 57637,
        ID_EDIT_PREFERENCES = 32911,
        ID_VIEW_TOOLBAR = 32887,
        ID_VIEW_STATUS_BAR = 59393,
        ID_VIEW_MANAGE_WINDOWS = 32844,
        ID_VIEW_LOG_WINDOW = 32845,
        ID_WINDOW_CASCADE = 57650,
        ID_WINDOW_TILE = 57651,
        ID_WINDOW_ARRANGE = 57649,
        ID_WINDOW_TABS = 57652,
        ID_HELP_CONTENTS = 32895,
        ID_APP_ABOUT = 57664,
        ID_HOME_PAGE = 32905,
        ID_CONTACT_US = 32903,
        ID_TB_SITE_MANAGER = 1125,
        ID_TB_CUT = 1126,
        ID_TB_COPY = 1127,
        ID_TB_PASTE = 1128,
        ID_TB_EXPLORER = 1129,
        ID_TB_NAVIGATOR = 1130,
        ID_TB_FIND = 1131,
        ID_TB_FIND_RESULT = 1132,
        ID_TB_TRANSFERS = 1133,
    };
    static constexpr int MANAGE_WINDOWS_BAR_ID = 141;
    static constexpr int LOG_WINDOW_BAR_ID = 133;
    static const char* const BAR_PROFILE_BASE;
    static const char* const HOME_PAGE_URL;
    static const char* const CONTACT_URL;

    CMainWindow(CMainFrame& frame, CVexoApp& app);
    ~CMainWindow() override;

    // The panels.
    bool OpenPanelWindow(const QString& title);
    QMdiSubWindow* FindPanelWindow(const QString& title, bool activate);
    void ShowPanel(const QString& title);
    // The panels of the first start, the last one shown maximised.
    void OpenInitialPanels();
    // Titles of the open panels in the order they were opened.
    const QStringList& PanelTitles() const { return m_aPanelTitles; }
    CPanelFlags& PanelFlags() { return m_flags; }
    QSet<EPanelKind> AvailableKinds() const;
    // Opens the windows the "New" dialog counted.
    void OpenPending(int count);

    QAction* Command(int id) const;
    QMdiArea* MdiArea() { return m_pMdi; }
    CLogWindow* LogWindow() { return m_pLogWindow; }
    CdlgTransfers* TransfersPanel();
    // The Navigator panel's pane, nullptr when the panel is not open.
    CdlgNavigator* NavigatorPanel();
    // "Add URL...": asks for an HTTP or HTTPS address and hands the download to the main
    // frame like any transfer.
    void AddUrl();
    // The Preferences dialog; OK saves what it shows.
    void ShowPreferences();
    // The Find form's search: the "Find result" panel shows it.
    void StartPeerSearch(const std::string& text, const CSearchOptions& options);
    // Stop on the Find form: the peer network ends and the form says so.
    void StopPeerSearch();
    // The Find form's line: peers connected, or none reachable after every host was tried.
    void UpdateSearchStatus();
    CdlgFind* FindForm() const { return m_pFind; }
    // The warning before the explorer pane replaces the search form while the peer
    // network runs: true (OK) stops the network. Replaceable for tests.
    std::function<bool()> m_askP2PWarning;
    void WatchTransfersPanel(CdlgNavigator& navigator);
    CSizingControlBar* ManageWindowsBar() { return m_pManageBar; }
    CSizingControlBar* LogBar() { return m_pLogBar; }
    QTabWidget* ManageTabs() { return m_pManageTabs; }
    QToolBar* MainToolBar() { return m_pToolBar; }
    CDesktopNotifier& Notifier() { return *m_pNotifier; }
    // Who applies desktop settings changed in Preferences (the desktop integration);
    // without one they are only stored.
    void SetDesktopSettingsHandler(std::function<void(const CDesktopSettings&)> apply)
    {
        m_applyDesktopSettings = std::move(apply);
    }
    CHelpViewer* HelpViewer() { return m_pHelp; }
    CCertificateAsker* CertificateAsker() { return m_pCertificateAsker; }
    // The help topic of the focused panel, bar or dialog; empty for the index.
    QString FocusedHelpTopic() const;
    void ShowHelp(const QString& topic);

    // Stops using the transfers list and every panel that holds core objects.
    void ClosePanels();
    void SaveBarSizes();
    // The window's size and place, the active panel, the panes' folders and every list's
    // columns, for the next start; ShowRestored brings them back (maximised the first time).
    void SaveWindowState();
    void ShowRestored();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QAction* AddCommand(QMenu* menu, int id, const QString& text, const QKeySequence& key = {});
    void CreateMenus();
    void CreateToolBar();
    void CreateStatusBar();
    void CreateBars();
    QMdiSubWindow* CreateView();
    QWidget* CreatePanel(EPanelKind kind);
    void ShowManageWindows(int tab);
    void OnCopyPaste(int id);
    void UpdateCommands();
    void UpdateTabIcons();
    void UpdateStatus();
    void OnTransferFinished(const QString& name, bool ok);
    static QString ListsGroup(const QString& title);
    // What Tab goes through, in order: the active panel's fields and lists, then those of
    // the visible bars.
    QList<QWidget*> TabStops() const;
    void SavePanelState(const QString& title, const QWidget* panel);

    CMainFrame& m_frame;
    CVexoApp& m_app;
    CPanelFlags m_flags;
    QStringList m_aPanelTitles;
    std::map<int, QAction*> m_commands;
    QMdiArea* m_pMdi = nullptr;
    QToolBar* m_pToolBar = nullptr;
    QMenu* m_pViewMenu = nullptr;
    CSizingControlBar* m_pManageBar = nullptr;
    CSizingControlBar* m_pLogBar = nullptr;
    QTabWidget* m_pManageTabs = nullptr;
    CdlgNavigator* m_pExplorer = nullptr;
    CdlgFind* m_pFind = nullptr;
    QTimer* m_pSearchTimer = nullptr;
    int m_nManageTab = 0;
    CLogWindow* m_pLogWindow = nullptr;
    QLabel* m_pCountLabel = nullptr;
    QLabel* m_pActiveLabel = nullptr;
    QLabel* m_pQueuedLabel = nullptr;
    CDesktopNotifier* m_pNotifier = nullptr;
    CDownloadStatus* m_pDownloadStatus = nullptr;
    std::function<void(const CDesktopSettings&)> m_applyDesktopSettings;
    QTimer* m_pStatusTimer = nullptr;
    CCertificateAsker* m_pCertificateAsker = nullptr;
    QPointer<CHelpViewer> m_pHelp;
    bool m_bTearingDown = false;
};
