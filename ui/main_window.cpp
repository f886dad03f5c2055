/*
 * Builds and runs the main window: a menu bar, a toolbar, a status bar, two dock bars (a Manage
 * Windows bar with Explorer and Find tabs, and a Log bar) and a tabbed MDI area that holds the
 * panels. Every command is a QAction that AddCommand keeps in m_commands under its integer id, and
 * Command looks it up again by that id. A panel opens in steps: its kind is marked PENDING in
 * m_flags, CreateView takes that kind, CreatePanel builds the widget, its saved lists are
 * restored, and it is wrapped in a CChildFrame whose close callback saves its state and marks it
 * CLOSED. Timers set up in the constructor drive the scheduler, waiting transfers, the peer search
 * and the status counts. Closing saves the profile and deletes the panels before the frame is told
 * to close.
 */
#include "ui/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QShortcut>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QUrl>
#include <QVBoxLayout>

#include "app/main_frame.h"
#include "app/transfer_settings.h"
#include "app/transfers_list.h"
#include "app/vexo_app.h"
#include "platform/window_table.h"
#include "net/messages.h"
#include "ui/about_dialog.h"
#include "ui/add_url_dialog.h"
#include "ui/connected_nodes_panel.h"
#include "ui/find_form.h"
#include "ui/find_result_panel.h"
#include "app/peer_search.h"
#include "gnutella/gnutella_client.h"
#include <QMessageBox>
#include <QSignalBlocker>
#include "ui/certificate_dialog.h"
#include "ui/desktop_notifier.h"
#include "ui/download_status.h"
#include "ui/help_viewer.h"
#include "ui/log_window.h"
#include "ui/navigator.h"
#include "ui/new_dialog.h"
#include "ui/preferences_dialog.h"
#include "ui/profile.h"
#include "ui/site_manager_panel.h"
#include "ui/sizing_bar.h"
#include "ui/skin.h"
#include "ui/speed_limits.h"
#include "ui/transfers_model.h"
#include "ui/transfers_panel.h"
#include "ui/window_state.h"

// Group base that both dock bars use in LoadState and SaveState, so their sizes are kept under one
// name in the profile.
const char* const CMainWindow::BAR_PROFILE_BASE = "Korvalo";
const char* const CMainWindow::HOME_PAGE_URL = "https://korvalo.org/";
const char* const CMainWindow::CONTACT_URL = "mailto:support@korvalo.org?subject=Korvalo";

namespace {

// A panel's child window: it tells the main window when it closes.
class CChildFrame : public QMdiSubWindow {
public:
    // The callback runs at most once, on the first close the window accepts.
    explicit CChildFrame(std::function<void()> onClosed) : m_onClosed(std::move(onClosed)) {}

protected:
    // The base class decides whether the close is accepted, so acceptance is checked only after it
    // returns.
    void closeEvent(QCloseEvent* event) override
    {
        QMdiSubWindow::closeEvent(event);
        // With WA_DeleteOnClose the window is only deleted later; until then this property lets
        // FindPanelWindow and SaveWindowState pass over it.
        if (event->isAccepted())
            setProperty("korvaloClosed", true);
        if (event->isAccepted() && m_onClosed) {
            // The callback is moved out and cleared before it runs, so a second close event, even
            // one raised from inside the callback, finds nothing to call.
            auto onClosed = std::move(m_onClosed);
            m_onClosed = nullptr;
            onClosed();
        }
    }

private:
    std::function<void()> m_onClosed;
};

// The window-table handle of the focused widget or of its nearest parent that has one.
platform::HWND FocusedWindowHandle()
{
    // Walks from the focused widget up through its parents; the first one with a "korvaloHwnd"
    // property gives the handle, and 0 means no widget in the chain has one.
    for (QWidget* widget = QApplication::focusWidget(); widget; widget = widget->parentWidget()) {
        const QVariant handle = widget->property("korvaloHwnd");
        if (handle.isValid())
            return static_cast<platform::HWND>(handle.toULongLong());
    }
    return 0;
}

}  // namespace

// The build order matters: CreateToolBar appends to m_pViewMenu, and CreateBars wires View
// commands, and both of these are made in CreateMenus. The final UpdateCommands disables the panel
// commands because no panel is open yet.
CMainWindow::CMainWindow(CMainFrame& frame, CVexoApp& app) : m_frame(frame), m_app(app)
{
    setWindowTitle(QStringLiteral("Korvalo 1.0"));
    setObjectName(QStringLiteral("MainWindow"));
    // Lets FocusedWindowHandle reach the frame's handle from any focused widget inside this
    // window, so it has somewhere to send copy and paste.
    setProperty("korvaloHwnd", QVariant::fromValue<qulonglong>(frame.m_hWnd));
    resize(1100, 760);

    m_pMdi = new QMdiArea(this);
    m_pMdi->setObjectName(QStringLiteral("PanelArea"));
    m_pMdi->setViewMode(QMdiArea::TabbedView);
    m_pMdi->setTabsClosable(true);
    m_pMdi->setTabsMovable(true);
    m_pMdi->setDocumentMode(true);
    m_pMdi->setBackground(QColor(190, 214, 245));
    m_pMdi->setProperty("korvaloHelpTopic", QStringLiteral("MDIWindows.htm"));
    setCentralWidget(m_pMdi);
    // The area's own pop-up menu shows the panels and the explorer bar.
    m_pMdi->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_pMdi, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QMenu popup(this);
        popup.setObjectName(QStringLiteral("MainFrmPopup"));
        popup.addAction(QStringLiteral("&Explorer"), this, [this] { ShowManageWindows(0); });
        for (const QString& title : {QStringLiteral("Navigator"), QStringLiteral("Transfers"), QStringLiteral("Site Manager")})
            popup.addAction(title, this, [this, title] { ShowPanel(title); });
        popup.exec(m_pMdi->mapToGlobal(at));
    });
    // A different active panel changes which tab icon is shown highlighted and may change which
    // commands are enabled.
    connect(m_pMdi, &QMdiArea::subWindowActivated, this, [this] {
        UpdateTabIcons();
        UpdateCommands();
    });

    CreateMenus();
    CreateToolBar();
    CreateStatusBar();
    CreateBars();
    UpdateCommands();

    // The update check runs at the first paint unless the user turned it off.
    const CPreferences preferences = CPreferences::Load();
    // Clearing the flag here, before the first paint, stops the update check from running at all.
    if (!preferences.bCheckForUpdates)
        m_app.m_bUpdateDue = false;
    m_frame.Scheduler().SetConnectionsPerServer(preferences.nConnectionsPerServer);
    ApplySavedSpeedLimits();
    ApplyTimeOut(static_cast<std::uint32_t>(preferences.nTimeOutSeconds));

    // The Find form's line follows the search while the network runs.
    m_pSearchTimer = new QTimer(this);
    // Every 500 ms UpdateSearchStatus rewrites the Find form's line; it stops this timer itself
    // once the network is no longer running.
    m_pSearchTimer->setInterval(500);
    connect(m_pSearchTimer, &QTimer::timeout, this, &CMainWindow::UpdateSearchStatus);

    m_pCertificateAsker = new CCertificateAsker(this);
    m_pCertificateAsker->setParent(this);
    m_pCertificateAsker->Install();

    // Tab and Shift+Tab go through the whole window: a panel would keep them inside itself.
    qApp->installEventFilter(this);

    // As an application shortcut it also works while focus is in a dock bar or a dialog; the topic
    // comes from the focused widget.
    auto* help = new QShortcut(QKeySequence::HelpContents, this);
    help->setContext(Qt::ApplicationShortcut);
    connect(help, &QShortcut::activated, this, [this] { ShowHelp(FocusedHelpTopic()); });

    // The scheduler's periodic work (offsets written, loaded rows started).
    auto* saveTimer = new QTimer(this);
    // Fires every CTransferScheduler::TICK_MS milliseconds for as long as the window exists.
    connect(saveTimer, &QTimer::timeout, this, [this] { m_frame.Scheduler().Tick(); });
    saveTimer->start(CTransferScheduler::TICK_MS);

    // Unfinished transfers of a long list start a batch at a time between other events.
    auto* startTimer = new QTimer(this);
    // An interval of 0 fires on each pass of the event loop, so every call to StartWaiting runs
    // between other events. The timer stops for good once there is no list or StartWaiting returns
    // false.
    connect(startTimer, &QTimer::timeout, this, [this, startTimer] {
        if (!m_frame.m_pTransfersList || !m_frame.m_pTransfersList->StartWaiting())
            startTimer->stop();
    });
    startTimer->start(0);

    // The peer network's timers: 1 sends the search once enough peers are connected,
    // 100 rebuilds the network now and then.
    auto* peerTimer = new QTimer(this);
    // The send-query tick is forwarded only while the peer search reports that its timer 1 is
    // running; otherwise it is dropped.
    connect(peerTimer, &QTimer::timeout, this, [this] {
        if (m_frame.m_pPeerSearch && m_frame.m_pPeerSearch->Timer1Running())
            m_frame.OnTimer(CPeerSearch::TIMER_SEND_QUERY);
    });
    peerTimer->start(static_cast<int>(CPeerSearch::SEND_QUERY_INTERVAL_MS));
    auto* restartTimer = new QTimer(this);
    // The restart tick is forwarded whenever a peer search exists, whether or not it is busy.
    connect(restartTimer, &QTimer::timeout, this, [this] {
        if (m_frame.m_pPeerSearch)
            m_frame.OnTimer(CPeerSearch::TIMER_RESTART);
    });
    restartTimer->start(static_cast<int>(CPeerSearch::RESTART_INTERVAL_MS));
    // Returns true only when the user clicks OK. The Manage bar's tab handler calls it before it
    // stops the peer network.
    m_askP2PWarning = [this] {
        return QMessageBox::warning(this, QStringLiteral("Warning"),
                                    QStringLiteral("This action occur to canceling P2P connection. \n\n Please click Cancel "
                                                   "button if you want continue P2P connection.\n If you want stop P2P "
                                                   "connection in any way, click OK."),
                                    QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
    };

}

// Acts only on key presses aimed at the focused widget itself, so the same key event passing up
// through its parents is handled once.
bool CMainWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress || watched != QApplication::focusWidget())
        return QMainWindow::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    QWidget* focus = QApplication::focusWidget();
    // Only a plain Tab or Shift+Tab (Backtab) inside this window is taken over; Ctrl+Tab, Alt+Tab
    // and keys in other windows go on as usual.
    if ((key->key() != Qt::Key_Tab && key->key() != Qt::Key_Backtab) ||
        (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) || focus->window() != this)
        return QMainWindow::eventFilter(watched, event);
    // Text fields that take Tab as text keep it.
    if (auto* text = qobject_cast<QPlainTextEdit*>(focus); text && !text->tabChangesFocus())
        return QMainWindow::eventFilter(watched, event);
    // Shift+Tab arrives as Key_Backtab, but a Key_Tab with Shift held is also treated as a step
    // backward.
    const bool next = key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier);
    const QList<QWidget*> stops = TabStops();
    if (stops.isEmpty())
        return QMainWindow::eventFilter(watched, event);
    // at is the stop that is focused or contains the focus, or -1 when the focus lies outside
    // every stop.
    qsizetype at = -1;
    for (qsizetype i = 0; i < stops.size() && at < 0; ++i)
        if (stops[i] == focus || stops[i]->isAncestorOf(focus))
            at = i;
    const qsizetype count = stops.size();
    // The step wraps around. With 4 stops, Tab from index 3 gives (3+1)%4 = 0, and Shift+Tab from
    // index 0 gives (0+3)%4 = 3. From outside any stop, Tab goes to the first and Shift+Tab to the
    // last.
    const qsizetype target = at < 0 ? (next ? 0 : count - 1) : (at + (next ? 1 : count - 1)) % count;
    stops[target]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    // Returning true consumes the key, so the focused widget never sees it.
    return true;
}

// Builds the Tab stops in three groups: the active panel, then the visible Manage bar, then the
// visible Log bar. Inside each group the widgets keep their focus-chain order.
QList<QWidget*> CMainWindow::TabStops() const
{
    // The window's Tab order, from its first widget on.
    QList<QWidget*> chain;
    // Follows the focus chain once around, stopping when it comes back to the window itself.
    for (QWidget* widget = const_cast<CMainWindow*>(this)->nextInFocusChain(); widget && widget != this;
         widget = widget->nextInFocusChain())
        chain.append(widget);
    auto takes = [this](QWidget* widget) {
        // A widget with a focus proxy is left out because its proxy shows up in the chain on its
        // own. Tab bars and the MDI area are left out so Tab never lands on the panel tabs.
        return widget->window() == this && !widget->focusProxy() && (widget->focusPolicy() & Qt::TabFocus) == Qt::TabFocus &&
               widget->isEnabled() && widget->isVisibleTo(const_cast<CMainWindow*>(this)) &&
               !qobject_cast<QTabBar*>(widget) && !qobject_cast<QMdiArea*>(widget);
    };
    // The active panel, then the bars: the panels behind it are reached with Ctrl+F6.
    QList<QWidget*> groups;
    if (QMdiSubWindow* active = m_pMdi->activeSubWindow(); active && active->widget())
        groups << active->widget();
    for (QDockWidget* bar : {static_cast<QDockWidget*>(m_pManageBar), static_cast<QDockWidget*>(m_pLogBar)})
        if (bar && bar->isVisible())
            groups << bar;
    QList<QWidget*> stops;
    for (QWidget* group : groups)
        for (QWidget* widget : chain)
            if (group->isAncestorOf(widget) && takes(widget) && widget->isVisible())
                stops.append(widget);
    return stops;
}

// The connection count per download is read from the registry instead of the preference file, and
// on OK it is written back there.
void CMainWindow::ShowPreferences()
{
    CPreferences current = CPreferences::Load();
    current.nConnectionsPerDownload = StoredConnectionsPerDownload(m_app.Registry());
    CPreferencesDialog dialog(current, this, CDesktopSettings::Load(m_app.Registry()));
    if (dialog.exec() != QDialog::Accepted)
        return;
    // Each setting is saved and then applied at once to the scheduler, the speed limits and the
    // time-out, so no restart is needed.
    const CPreferences preferences = dialog.Preferences();
    preferences.Save();
    StoreConnectionsPerDownload(m_app.Registry(), preferences.nConnectionsPerDownload);
    SetConnectionsPerDownload(preferences.nConnectionsPerDownload);
    m_frame.Scheduler().SetConnectionsPerServer(preferences.nConnectionsPerServer);
    ApplyGlobalSpeedLimits(preferences);
    ApplyTimeOut(static_cast<std::uint32_t>(preferences.nTimeOutSeconds));
    const CDesktopSettings desktop = dialog.DesktopSettings();
    // When a handler for desktop settings is installed, it applies them and decides how they are
    // stored; without one they are only saved.
    if (m_applyDesktopSettings)
        m_applyDesktopSettings(desktop);
    else
        desktop.Save(m_app.Registry());
}

CMainWindow::~CMainWindow()
{
    // Set before the panels are deleted, so no CChildFrame close callback saves state or changes
    // m_flags from inside the destructor.
    m_bTearingDown = true;
    ClosePanels();
}

// The id goes into both the action's data and its object name. The menu may be null, as it is for
// toolbar buttons, which get added to the toolbar elsewhere. A second call with the same id
// replaces the map entry.
QAction* CMainWindow::AddCommand(QMenu* menu, int id, const QString& text, const QKeySequence& key)
{
    auto* action = new QAction(text, this);
    action->setData(id);
    action->setObjectName(QStringLiteral("command%1").arg(id));
    if (!key.isEmpty())
        action->setShortcut(key);
    if (menu)
        menu->addAction(action);
    m_commands[id] = action;
    return action;
}

// Returns nullptr for an id that was never registered.
QAction* CMainWindow::Command(int id) const
{
    auto it = m_commands.find(id);
    return it == m_commands.end() ? nullptr : it->second;
}

void CMainWindow::CreateMenus()
{
    QMenuBar* bar = menuBar();
    bar->setObjectName(QStringLiteral("MenuBar"));

    QMenu* file = bar->addMenu(QStringLiteral("&File"));
    file->setSeparatorsCollapsible(true);
    connect(AddCommand(file, ID_FILE_NEW, QStringLiteral("&New"), QKeySequence(Qt::CTRL | Qt::Key_N)),
            &QAction::triggered, this, [this] {
                // The dialog works on m_flags; on OK, OpenPending calls CreateView Count() times,
                // and each call takes one pending kind.
                CdlgNew dialog(m_flags, AvailableKinds(), this);
                if (dialog.exec() == QDialog::Accepted)
                    OpenPending(dialog.Count());
            });
    connect(AddCommand(file, ID_FILE_ADD_URL, QStringLiteral("Add &URL..."), QKeySequence(Qt::CTRL | Qt::Key_U)),
            &QAction::triggered, this, &CMainWindow::AddUrl);
    // There are no document files to open, save or list: those commands exist, hidden.
    AddCommand(file, ID_FILE_OPEN, QStringLiteral("&Open..."), QKeySequence(Qt::CTRL | Qt::Key_O))->setEnabled(false);
    // Closes the active panel through CChildFrame::closeEvent, so its state is saved and its flag
    // set to CLOSED.
    connect(AddCommand(file, ID_FILE_CLOSE, QStringLiteral("&Close")), &QAction::triggered, this, [this] {
        if (QMdiSubWindow* active = m_pMdi->activeSubWindow())
            active->close();
    });
    AddCommand(file, ID_FILE_SAVE, QStringLiteral("&Save"), QKeySequence(Qt::CTRL | Qt::Key_S))->setEnabled(false);
    AddCommand(file, ID_FILE_SAVE_AS, QStringLiteral("Save &As..."))->setEnabled(false);
    file->addSeparator();
    AddCommand(file, ID_FILE_MRU, QStringLiteral("Recent File"))->setEnabled(false);
    for (int id : {ID_FILE_OPEN, ID_FILE_SAVE, ID_FILE_SAVE_AS, ID_FILE_MRU})
        Command(id)->setVisible(false);
    file->addSeparator();
    // Closing the window leads to closeEvent, which saves state and shuts the frame down.
    connect(AddCommand(file, ID_APP_EXIT, QStringLiteral("E&xit")), &QAction::triggered, this, &QWidget::close);

    QMenu* edit = bar->addMenu(QStringLiteral("&Edit"));
    connect(AddCommand(edit, ID_EDIT_UNDO, QStringLiteral("&Undo"), QKeySequence(Qt::CTRL | Qt::Key_Z)),
            &QAction::triggered, this, [] {
                if (auto* line = qobject_cast<QLineEdit*>(QApplication::focusWidget()))
                    line->undo();
            });
    edit->addSeparator();
    connect(AddCommand(edit, ID_EDIT_CUT, QStringLiteral("Cu&t"), QKeySequence(Qt::CTRL | Qt::Key_X)),
            &QAction::triggered, this, [this] { OnCopyPaste(ID_EDIT_CUT); });
    connect(AddCommand(edit, ID_EDIT_COPY, QStringLiteral("&Copy"), QKeySequence(Qt::CTRL | Qt::Key_C)),
            &QAction::triggered, this, [this] { OnCopyPaste(ID_EDIT_COPY); });
    connect(AddCommand(edit, ID_EDIT_PASTE, QStringLiteral("&Paste"), QKeySequence(Qt::CTRL | Qt::Key_V)),
            &QAction::triggered, this, [this] { OnCopyPaste(ID_EDIT_PASTE); });
    edit->addSeparator();
    connect(AddCommand(edit, ID_EDIT_PREFERENCES, QStringLiteral("Pr&eferences...")), &QAction::triggered, this,
            &CMainWindow::ShowPreferences);
    // Undo is there only for a text field with something to undo.
    auto updateUndo = [this] {
        auto* line = qobject_cast<QLineEdit*>(QApplication::focusWidget());
        Command(ID_EDIT_UNDO)->setEnabled(line && line->isUndoAvailable());
    };
    // The enabled state is refreshed both when the menu opens and on every focus change, so the
    // command follows whatever widget currently has focus.
    connect(edit, &QMenu::aboutToShow, this, updateUndo);
    connect(qApp, &QApplication::focusChanged, this, updateUndo);
    updateUndo();
    // Text fields keep their own Ctrl+C, Ctrl+V; the menu's keys act where none takes them.
    for (int id : {ID_EDIT_UNDO, ID_EDIT_CUT, ID_EDIT_COPY, ID_EDIT_PASTE})
        Command(id)->setShortcutContext(Qt::WidgetShortcut);

    QMenu* view = bar->addMenu(QStringLiteral("&View"));
    m_pViewMenu = view;
    // The toolbar check is tied to the toolbar's visibility in CreateToolBar, and Manage windows
    // and Log window are wired to their bars in CreateBars.
    QAction* toolbar = AddCommand(view, ID_VIEW_TOOLBAR, QStringLiteral("Main &Toolbar"));
    toolbar->setCheckable(true);
    toolbar->setChecked(true);
    QAction* status = AddCommand(view, ID_VIEW_STATUS_BAR, QStringLiteral("&Status Bar"));
    status->setCheckable(true);
    status->setChecked(true);
    connect(status, &QAction::toggled, this, [this](bool on) { statusBar()->setVisible(on); });
    view->addSeparator();
    QAction* manage = AddCommand(view, ID_VIEW_MANAGE_WINDOWS, QStringLiteral("&Manage windows"));
    QAction* log = AddCommand(view, ID_VIEW_LOG_WINDOW, QStringLiteral("&Log window"));
    manage->setCheckable(true);
    log->setCheckable(true);

    QMenu* window = bar->addMenu(QStringLiteral("&Window"));
    connect(AddCommand(window, ID_WINDOW_CASCADE, QStringLiteral("&Cascade")), &QAction::triggered, this, [this] {
        // The area is switched out of tabbed view first; only in sub-window view do cascade and
        // tile lay out visible frames.
        m_pMdi->setViewMode(QMdiArea::SubWindowView);
        m_pMdi->cascadeSubWindows();
        m_pMdi->update();
    });
    connect(AddCommand(window, ID_WINDOW_TILE, QStringLiteral("&Tile")), &QAction::triggered, this, [this] {
        m_pMdi->setViewMode(QMdiArea::SubWindowView);
        m_pMdi->tileSubWindows();
        m_pMdi->update();
    });
    // Minimised panels are always laid out in a row by the area itself.
    AddCommand(window, ID_WINDOW_ARRANGE, QStringLiteral("&Arrange Icons"))->setEnabled(false);
    // Going back to tabs redraws the icons so the active tab is highlighted again.
    connect(AddCommand(window, ID_WINDOW_TABS, QStringLiteral("Ta&bs")), &QAction::triggered, this, [this] {
        m_pMdi->setViewMode(QMdiArea::TabbedView);
        UpdateTabIcons();
    });
    window->addSeparator();
    // Ctrl+F6 is the way to reach panels behind the active one, since TabStops only covers the
    // active panel.
    window->addAction(QStringLiteral("Ne&xt Panel"), QKeySequence(Qt::CTRL | Qt::Key_F6), m_pMdi,
                      &QMdiArea::activateNextSubWindow);

    QMenu* help = bar->addMenu(QStringLiteral("&Help"));
    connect(AddCommand(help, ID_HELP_CONTENTS, QStringLiteral("&Contents")), &QAction::triggered, this,
            [this] { ShowHelp({}); });
    help->addSeparator();
    connect(AddCommand(help, ID_HOME_PAGE, QStringLiteral("KV &Home Page")), &QAction::triggered, this,
            [] { QDesktopServices::openUrl(QUrl(QString::fromLatin1(HOME_PAGE_URL))); });
    connect(AddCommand(help, ID_CONTACT_US, QStringLiteral("Contact &us")), &QAction::triggered, this,
            [] { QDesktopServices::openUrl(QUrl(QString::fromLatin1(CONTACT_URL))); });
    help->addSeparator();
    connect(AddCommand(help, ID_APP_ABOUT, QStringLiteral("&About Korvalo")), &QAction::triggered, this, [this] {
        CdlgAbout about(this);
        about.exec();
    });
}

// skin::ToolbarIcon(i) takes its icon by position, so the order of the buttons table must match
// the order of the toolbar images.
void CMainWindow::CreateToolBar()
{
    m_pToolBar = addToolBar(QStringLiteral("Main ToolBar"));
    m_pToolBar->setObjectName(QStringLiteral("MainToolBar"));
    m_pToolBar->setIconSize(QSize(skin::TOOLBAR_IMAGE, skin::TOOLBAR_IMAGE));
    m_pToolBar->setMovable(false);
    struct CButton {
        int id;
        const char* tip;
    };
    static const CButton buttons[skin::TOOLBAR_BUTTONS] = {
        {ID_TB_SITE_MANAGER, "Site Manager"}, {ID_TB_CUT, "Cut"},           {ID_TB_COPY, "Copy"},
        {ID_TB_PASTE, "Paste"},               {ID_TB_EXPLORER, "Explorer"}, {ID_TB_NAVIGATOR, "Navigator"},
        {ID_TB_FIND, "Find"},                 {ID_TB_FIND_RESULT, "Find result"}, {ID_TB_TRANSFERS, "Transfers"},
    };
    for (int i = 0; i < skin::TOOLBAR_BUTTONS; ++i) {
        // Toolbar actions are registered with no menu; some of them are added to the View menu
        // later by the panelCommands loop.
        QAction* action = AddCommand(nullptr, buttons[i].id, QString::fromLatin1(buttons[i].tip));
        action->setIcon(skin::ToolbarIcon(i));
        action->setToolTip(QString::fromLatin1(buttons[i].tip));
        m_pToolBar->addAction(action);
    }
    connect(Command(ID_TB_CUT), &QAction::triggered, this, [this] { OnCopyPaste(ID_EDIT_CUT); });
    connect(Command(ID_TB_COPY), &QAction::triggered, this, [this] { OnCopyPaste(ID_EDIT_COPY); });
    connect(Command(ID_TB_PASTE), &QAction::triggered, this, [this] { OnCopyPaste(ID_EDIT_PASTE); });
    // Tab 0 is Explorer and tab 1 is Find, matching the order in which CreateBars adds them.
    connect(Command(ID_TB_EXPLORER), &QAction::triggered, this, [this] { ShowManageWindows(0); });
    connect(Command(ID_TB_FIND), &QAction::triggered, this, [this] { ShowManageWindows(1); });
    connect(Command(ID_TB_NAVIGATOR), &QAction::triggered, this, [this] { ShowPanel(QStringLiteral("Navigator")); });
    connect(Command(ID_TB_TRANSFERS), &QAction::triggered, this, [this] { ShowPanel(QStringLiteral("Transfers")); });
    connect(Command(ID_TB_SITE_MANAGER), &QAction::triggered, this,
            [this] { ShowPanel(QStringLiteral("Site Manager")); });
    connect(Command(ID_TB_FIND_RESULT), &QAction::triggered, this, [this] { ShowPanel(QStringLiteral("Find result")); });
    // Find result stays disabled when no peer search exists, because CreatePanel cannot build that
    // panel without one.
    Command(ID_TB_FIND_RESULT)->setEnabled(m_frame.m_pPeerSearch != nullptr);

    // The panel commands of the toolbar are in the View menu as well, for the keyboard.
    m_pViewMenu->addSeparator();
    const std::pair<int, QString> panelCommands[] = {{ID_TB_NAVIGATOR, QStringLiteral("&Navigator")},
                                                     {ID_TB_TRANSFERS, QStringLiteral("T&ransfers")},
                                                     {ID_TB_EXPLORER, QStringLiteral("&Explorer")},
                                                     {ID_TB_FIND, QStringLiteral("&Find")},
                                                     {ID_TB_FIND_RESULT, QStringLiteral("Find res&ult")},
                                                     {ID_TB_SITE_MANAGER, QStringLiteral("S&ite Manager")}};
    // The View menu gets the same QAction objects as the toolbar, so enabling one enables both.
    // Only the text changes, for the mnemonics; the tooltip was already set explicitly.
    for (const auto& [id, text] : panelCommands) {
        QAction* action = Command(id);
        action->setText(text);
        m_pViewMenu->addAction(action);
    }

    QAction* toggle = Command(ID_VIEW_TOOLBAR);
    // The command and the toolbar follow each other both ways; hiding the toolbar in any other way
    // clears the check mark.
    connect(toggle, &QAction::toggled, m_pToolBar, &QWidget::setVisible);
    connect(m_pToolBar, &QToolBar::visibilityChanged, toggle, &QAction::setChecked);
}

// The three permanent labels hold the counts written by UpdateStatus, and the message area shows
// messages from the download status and other sources.
void CMainWindow::CreateStatusBar()
{
    QStatusBar* status = statusBar();
    status->setObjectName(QStringLiteral("StatusBar"));
    m_pCountLabel = new QLabel(this);
    m_pActiveLabel = new QLabel(this);
    m_pQueuedLabel = new QLabel(this);
    status->addPermanentWidget(m_pCountLabel);
    status->addPermanentWidget(m_pActiveLabel);
    status->addPermanentWidget(m_pQueuedLabel);
    status->showMessage(QStringLiteral("Ready"));
    m_pNotifier = new CDesktopNotifier(status, this);
    m_pDownloadStatus = new CDownloadStatus(m_frame, [status](const QString& line) { status->showMessage(line); }, this);
    m_pStatusTimer = new QTimer(this);
    // Single-shot and 200 ms long: CreatePanel starts it only when it is idle, so a burst of model
    // changes leads to a single UpdateStatus.
    m_pStatusTimer->setSingleShot(true);
    m_pStatusTimer->setInterval(200);
    connect(m_pStatusTimer, &QTimer::timeout, this, &CMainWindow::UpdateStatus);
    UpdateStatus();
}

void CMainWindow::CreateBars()
{
    auto profile = OpenProfile();
    const QString base = QString::fromLatin1(BAR_PROFILE_BASE);

    m_pManageBar = new CSizingControlBar(QStringLiteral("Manage Windows"), MANAGE_WINDOWS_BAR_ID, this);
    m_pManageBar->setProperty("korvaloHelpTopic", QStringLiteral("ManageWindows.htm"));
    // Explorer is added as tab 0 and Find as tab 1; ShowManageWindows, the toolbar and
    // ShowRestored all rely on these indices.
    m_pManageTabs = new QTabWidget(m_pManageBar);
    m_pManageTabs->setObjectName(QStringLiteral("ManageTabs"));
    m_pManageTabs->setTabPosition(QTabWidget::South);
    m_pExplorer = new CdlgNavigator(m_app, m_pManageTabs);
    WatchTransfersPanel(*m_pExplorer);
    m_pManageTabs->addTab(m_pExplorer, skin::TabIcon(QStringLiteral("Explorer"), true), QStringLiteral("Explorer"));
    auto* find = new CdlgFind(m_pManageTabs);
    m_pFind = find;
    find->SetFindHandler([this](const std::string& text, const CSearchOptions& options) { StartPeerSearch(text, options); });
    find->SetStopHandler([this] { StopPeerSearch(); });
    m_pManageTabs->addTab(find, skin::TabIcon(QStringLiteral("Find"), false), QStringLiteral("Find"));
    connect(m_pManageTabs, &QTabWidget::currentChanged, this, [this](int current) {
        // Leaving the search form for the explorer pane stops the peer network, after a warning.
        if (current == 0 && m_nManageTab == 1 && m_frame.m_pPeerSearch && m_frame.m_pPeerSearch->NetworkRunning()) {
            if (!m_askP2PWarning()) {
                // Blocking signals stops setCurrentIndex from calling this handler again, so
                // m_nManageTab stays at 1 and the user is not asked twice.
                const QSignalBlocker block(m_pManageTabs);
                m_pManageTabs->setCurrentIndex(1);
                return;
            }
            m_frame.m_pPeerSearch->Master().StopNetwork();
        }
        m_nManageTab = current;
        // Only the current tab gets the highlighted icon.
        for (int i = 0; i < m_pManageTabs->count(); ++i)
            m_pManageTabs->setTabIcon(i, skin::TabIcon(m_pManageTabs->tabText(i), i == current));
    });
    m_pManageBar->setWidget(m_pManageTabs);
    addDockWidget(Qt::LeftDockWidgetArea, m_pManageBar);
    // The bar's size and placement come back first, then its lists from the group "Lists/" plus
    // the bar title, then the explorer's own state.
    m_pManageBar->LoadState(*profile, base);
    RestoreLists(*profile, ListsGroup(m_pManageBar->windowTitle()), m_pManageBar);
    m_pExplorer->RestoreState(*profile, QStringLiteral("Explorer"));

    m_pLogBar = new CSizingControlBar(QStringLiteral("Log Window"), LOG_WINDOW_BAR_ID, this);
    m_pLogWindow = new CLogWindow(m_app, m_pLogBar);
    m_pLogBar->setWidget(m_pLogWindow);
    addDockWidget(Qt::BottomDockWidgetArea, m_pLogBar);
    m_pLogBar->LoadState(*profile, base);
    RestoreLists(*profile, ListsGroup(m_pLogBar->windowTitle()), m_pLogBar);

    // Each View command and its bar follow each other both ways: the command shows the bar and
    // raises it, or hides it, and any change in the bar's visibility resets the check mark.
    for (auto [bar, id] : {std::pair{m_pManageBar, ID_VIEW_MANAGE_WINDOWS}, std::pair{m_pLogBar, ID_VIEW_LOG_WINDOW}}) {
        QAction* action = Command(id);
        CSizingControlBar* dock = bar;
        connect(action, &QAction::toggled, dock, [dock](bool on) {
            dock->setVisible(on);
            if (on)
                dock->raise();
        });
        connect(dock, &QDockWidget::visibilityChanged, action, [action, dock] { action->setChecked(dock->isVisible()); });
        action->setChecked(true);
    }
}

// Checking the command shows the bar through its toggled connection; show and raise are also
// called so a bar that was already checked still comes forward.
void CMainWindow::ShowManageWindows(int tab)
{
    Command(ID_VIEW_MANAGE_WINDOWS)->setChecked(true);
    m_pManageBar->show();
    m_pManageBar->raise();
    m_pManageTabs->setCurrentIndex(tab);
    // Focus goes into the chosen tab so the keyboard can be used there at once. Moving to tab 0
    // from Find can bring up the P2P warning.
    m_pManageTabs->currentWidget()->setFocus();
}

// Line edits get cut, copy and paste. Plain text edits get only copy; cut and paste do nothing in
// them. Any other widget gets no cut, and copy or paste is sent as WM_COPY or WM_PASTE to the
// nearest handle found by FocusedWindowHandle. Nothing happens when no handle is found.
void CMainWindow::OnCopyPaste(int id)
{
    QWidget* focus = QApplication::focusWidget();
    if (auto* line = qobject_cast<QLineEdit*>(focus)) {
        if (id == ID_EDIT_CUT)
            line->cut();
        else if (id == ID_EDIT_COPY)
            line->copy();
        else
            line->paste();
        return;
    }
    if (auto* text = qobject_cast<QPlainTextEdit*>(focus)) {
        if (id == ID_EDIT_COPY)
            text->copy();
        return;
    }
    // Panes copy and paste their selection themselves.
    if (id == ID_EDIT_CUT)
        return;
    if (platform::HWND window = FocusedWindowHandle())
        platform::SendMessage(window, id == ID_EDIT_COPY ? platform::WM_COPY : platform::WM_PASTE);
}

QSet<EPanelKind> CMainWindow::AvailableKinds() const
{
    QSet<EPanelKind> kinds{EPanelKind::Navigator, EPanelKind::Transfers, EPanelKind::SiteManager};
    // The peer network's panels exist while its client does.
    if (m_frame.m_pPeerSearch)
        kinds << EPanelKind::FindResult << EPanelKind::ConnectedNodes;
    return kinds;
}

// Returns nullptr when the core object that a kind needs does not exist. Panels are made without a
// parent, and CreateView puts each into a sub-window.
QWidget* CMainWindow::CreatePanel(EPanelKind kind)
{
    switch (kind) {
    case EPanelKind::Navigator: {
        auto* navigator = new CdlgNavigator(m_app);
        navigator->setProperty("korvaloHelpTopic", QStringLiteral("NavigatorTab.htm"));
        WatchTransfersPanel(*navigator);
        return navigator;
    }
    case EPanelKind::Transfers: {
        if (!m_frame.m_pTransfersList)
            return nullptr;
        auto* transfers = new CdlgTransfers(m_frame);
        connect(transfers, &CdlgTransfers::TransferFinished, this, &CMainWindow::OnTransferFinished);
        connect(transfers, &CdlgTransfers::AddUrlRequested, this, &CMainWindow::AddUrl);
        // The counts of the status bar follow the rows, at most a few times a second.
        QAbstractItemModel* model = &transfers->Model();
        // Starts the single-shot timer only if it is not already running. For example, 50 row
        // changes within 200 ms lead to one recount of the status bar.
        auto later = [this] {
            if (!m_pStatusTimer->isActive())
                m_pStatusTimer->start();
        };
        connect(model, &QAbstractItemModel::rowsInserted, this, later);
        connect(model, &QAbstractItemModel::rowsRemoved, this, later);
        connect(model, &QAbstractItemModel::modelReset, this, later);
        connect(model, &QAbstractItemModel::dataChanged, this, later);
        return transfers;
    }
    case EPanelKind::FindResult:
        if (!m_frame.m_pPeerSearch)
            return nullptr;
        {
            auto* results = new CdlgFindResult(*m_frame.m_pPeerSearch);
            results->m_onDownloadStarted = [this] {
                statusBar()->showMessage(QStringLiteral("Download started: the Transfers panel shows its progress"), 8000);
            };
            return results;
        }
    case EPanelKind::ConnectedNodes:
        return m_frame.m_pPeerSearch ? new CdlgConnectedNodes(*m_frame.m_pPeerSearch) : nullptr;
    case EPanelKind::SiteManager: {
        auto* sites = new CdlgSiteManager(m_app.m_csDataDir);
        sites->setProperty("korvaloHelpTopic", QStringLiteral("SiteManagerTab.htm"));
        // A site opens in the Navigator panel.
        sites->SetConnectHandler([this](const std::string& address, const std::string& user, const std::string& password) {
            ShowPanel(QStringLiteral("Navigator"));
            if (auto* navigator = NavigatorPanel())
                navigator->ConnectTo(address, user, password);
        });
        return sites;
    }
    default:
        return nullptr;
    }
}

// Takes one pending kind from m_flags; returns nullptr when none is pending or the panel cannot be
// built.
QMdiSubWindow* CMainWindow::CreateView()
{
    EPanelKind kind;
    if (!m_flags.TakePending(kind))
        return nullptr;
    QWidget* panel = CreatePanel(kind);
    if (!panel) {
        // A kind that fails to build is marked CLOSED so it does not stay pending for the next
        // CreateView.
        m_flags.Set(kind, CPanelFlags::CLOSED);
        return nullptr;
    }
    const QString title = CPanelFlags::Title(kind);
    {
        auto profile = OpenProfile();
        // Saved lists are restored before the panel is shown. The profile object is released at
        // the end of this block.
        RestoreLists(*profile, ListsGroup(title), panel);
        if (auto* navigator = dynamic_cast<CdlgNavigator*>(panel))
            navigator->RestoreState(*profile, title);
    }
    // Runs only on an accepted close. It saves the panel's lists and state, frees its kind in
    // m_flags and removes its title, which may disable the panel commands. During teardown it
    // returns at once.
    auto* window = new CChildFrame([this, kind, title, panel] {
        if (m_bTearingDown)
            return;
        SavePanelState(title, panel);
        m_flags.Set(kind, CPanelFlags::CLOSED);
        m_aPanelTitles.removeOne(title);
        UpdateCommands();
    });
    window->setWidget(panel);
    // Deletion is deferred until after the close; the korvaloClosed property covers the window
    // until then.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(title);
    window->setWindowIcon(skin::TabIcon(title, false));
    window->setObjectName(title);
    m_pMdi->addSubWindow(window);
    // m_aPanelTitles counts the open panels for UpdateCommands; closing a panel removes its title
    // again.
    m_aPanelTitles.append(title);
    window->show();
    UpdateCommands();
    return window;
}

// Opens a new window even if one with the same title exists; ShowPanel checks for one first.
// Returns false for a title that maps to no kind, or to a kind not available now.
bool CMainWindow::OpenPanelWindow(const QString& title)
{
    EPanelKind kind;
    if (!CPanelFlags::KindOfTitle(title, kind) || !AvailableKinds().contains(kind))
        return false;
    m_flags.Set(kind, CPanelFlags::PENDING);
    return CreateView() != nullptr;
}

// Each new window is made active in turn, so the last one opened ends up in front.
void CMainWindow::OpenPending(int count)
{
    for (int i = 0; i < count; ++i)
        if (QMdiSubWindow* window = CreateView())
            m_pMdi->setActiveSubWindow(window);
}

// Returns the first window with this title that is not waiting for its deferred deletion; it is
// activated only when activate is set.
QMdiSubWindow* CMainWindow::FindPanelWindow(const QString& title, bool activate)
{
    for (QMdiSubWindow* window : m_pMdi->subWindowList())
        if (window->windowTitle() == title && !window->property("korvaloClosed").toBool()) {
            if (activate)
                m_pMdi->setActiveSubWindow(window);
            return window;
        }
    return nullptr;
}

// An open panel is brought forward; otherwise one is opened and then looked up again so it becomes
// active.
void CMainWindow::ShowPanel(const QString& title)
{
    if (FindPanelWindow(title, true))
        return;
    if (OpenPanelWindow(title))
        FindPanelWindow(title, true);
}

void CMainWindow::OpenInitialPanels()
{
    QMdiSubWindow* last = nullptr;
    // Kinds that are not available, such as Find result without a peer search, are skipped. The
    // last window created ends up maximised and active.
    for (EPanelKind kind : {EPanelKind::FindResult, EPanelKind::Navigator, EPanelKind::Transfers, EPanelKind::SiteManager}) {
        if (!AvailableKinds().contains(kind))
            continue;
        m_flags.Set(kind, CPanelFlags::PENDING);
        if (QMdiSubWindow* window = CreateView())
            last = window;
    }
    if (last) {
        last->showMaximized();
        m_pMdi->setActiveSubWindow(last);
    }
    // The bars take their remembered sizes once the window has its own.
    QTimer::singleShot(0, this, [this] {
        m_pManageBar->ApplySize(*this);
        m_pLogBar->ApplySize(*this);
    });
}

void CMainWindow::StartPeerSearch(const std::string& text, const CSearchOptions& options)
{
    if (!m_frame.m_pPeerSearch)
        return;
    // The Find result panel is opened before the search starts, so the panel exists when results
    // arrive.
    ShowPanel(QStringLiteral("Find result"));
    m_frame.m_pPeerSearch->StartSearch(text, options);
    // The status line is written at once instead of after the first 500 ms tick.
    UpdateSearchStatus();
    m_pSearchTimer->start();
    if (QMdiSubWindow* window = FindPanelWindow(QStringLiteral("Find result"), false))
        if (auto* results = dynamic_cast<CdlgFindResult*>(window->widget()))
            results->Refresh();
}

void CMainWindow::StopPeerSearch()
{
    // The network is stopped only if it is running, but the form and the timer are reset in every
    // case.
    if (m_frame.m_pPeerSearch && m_frame.m_pPeerSearch->NetworkRunning())
        m_frame.m_pPeerSearch->Master().StopNetwork();
    m_pFind->SetStatus(QStringLiteral("Search stopped."));
    m_pFind->SetSearching(false);
    m_pSearchTimer->stop();
}

void CMainWindow::UpdateSearchStatus()
{
    CPeerSearch* search = m_frame.m_pPeerSearch.get();
    // Also the way the polling ends: once the network stops, the timer stops itself.
    if (!search || !search->NetworkRunning()) {
        m_pFind->SetSearching(false);
        m_pSearchTimer->stop();
        return;
    }
    m_pFind->SetSearching(true);
    const std::size_t peers = search->ConnectedHosts().size();
    CGnutellaContext& context = search->Context();
    // Reports that no peer can be reached only when no peer is connected and the number of
    // completed walks has reached the thread count.
    if (peers == 0 && context.m_nWalksDone >= context.m_timings.nThreadCount)
        m_pFind->SetStatus(QStringLiteral("No peer could be reached: every known host was tried. Korvalo keeps "
                                          "trying; Stop ends the search."));
    else if (peers < CPeerSearch::BROADCAST_CONNECTIONS + 1)
        m_pFind->SetStatus(QStringLiteral("Connecting to the P2P network: %1 of %2 peers connected.")
                               .arg(peers)
                               .arg(CPeerSearch::BROADCAST_CONNECTIONS + 1));
    else
        m_pFind->SetStatus(QStringLiteral("Searching: %1 peers connected.").arg(peers));
}

void CMainWindow::AddUrl()
{
    CAddUrlDialog dialog(this, PreferredDownloadFolder());
    if (dialog.exec() != QDialog::Accepted)
        return;
    // The Transfers panel is shown before the record is added, so its new row is visible as it
    // appears.
    ShowPanel(QStringLiteral("Transfers"));
    CTransferRecord record = dialog.Record();
    m_frame.Scheduler().Add(record);
    // The record is first added to the scheduler and then requested.
    m_frame.Scheduler().Request(record, true);
}

// Only an MDI Navigator panel is found here, never the Explorer tab, even though that tab is also
// a CdlgNavigator.
CdlgNavigator* CMainWindow::NavigatorPanel()
{
    QMdiSubWindow* window = FindPanelWindow(QStringLiteral("Navigator"), false);
    return window ? dynamic_cast<CdlgNavigator*>(window->widget()) : nullptr;
}

// Used for both the Explorer tab and each Navigator panel.
void CMainWindow::WatchTransfersPanel(CdlgNavigator& navigator)
{
    // The status bar tells where a file opened in the pane went.
    navigator.SetOpenedFileHandler([this](const CTransferRecord& record) { m_pDownloadStatus->Follow(record); });
    // Transfers a pane starts are shown: a closed Transfers panel opens first.
    navigator.SetTransfersPanelCheck([this] {
        // Returns whether a Transfers panel exists after trying to open one; it stays false when
        // CreatePanel cannot build the panel because there is no transfers list.
        if (!TransfersPanel())
            OpenPanelWindow(QStringLiteral("Transfers"));
        return TransfersPanel() != nullptr;
    });
}

CdlgTransfers* CMainWindow::TransfersPanel()
{
    QMdiSubWindow* window = FindPanelWindow(QStringLiteral("Transfers"), false);
    return window ? qobject_cast<CdlgTransfers*>(window->widget()) : nullptr;
}

// The nearest focused ancestor with a "korvaloHelpTopic" property wins; failing that, the active
// panel's topic is used. An empty result is the same as what the Contents command passes.
QString CMainWindow::FocusedHelpTopic() const
{
    for (QWidget* widget = QApplication::focusWidget(); widget; widget = widget->parentWidget()) {
        const QVariant topic = widget->property("korvaloHelpTopic");
        if (topic.isValid())
            return topic.toString();
    }
    if (QMdiSubWindow* active = m_pMdi->activeSubWindow())
        if (active->widget())
            return active->widget()->property("korvaloHelpTopic").toString();
    return {};
}

void CMainWindow::ShowHelp(const QString& topic)
{
    // Over a modal dialog the viewer must belong to it, or the dialog would block it.
    QWidget* owner = QApplication::activeModalWidget() ? QApplication::activeModalWidget() : this;
    // The old viewer is closed when the owner has changed, and the following test then creates a
    // new one for the current owner. The test also covers the case where no viewer exists yet.
    if (m_pHelp && m_pHelp->parentWidget() != owner)
        m_pHelp->close();
    if (!m_pHelp || m_pHelp->parentWidget() != owner) {
        m_pHelp = new CHelpViewer(QString::fromStdString(m_app.m_csHelpPath), owner);
        m_pHelp->setAttribute(Qt::WA_DeleteOnClose);
    }
    m_pHelp->ShowTopic(topic);
    m_pHelp->show();
    m_pHelp->raise();
    m_pHelp->activateWindow();
}

void CMainWindow::UpdateCommands()
{
    const bool anyPanel = !m_aPanelTitles.isEmpty();
    // Close, Cascade, Tile and Tabs are enabled only while at least one panel is open.
    for (int id : {ID_FILE_CLOSE, ID_WINDOW_CASCADE, ID_WINDOW_TILE, ID_WINDOW_TABS})
        if (QAction* action = Command(id))
            action->setEnabled(anyPanel);
}

void CMainWindow::UpdateTabIcons()
{
    QMdiSubWindow* active = m_pMdi->activeSubWindow();
    // Every tab gets the plain icon for its title except the active one, which gets the
    // highlighted icon.
    for (QMdiSubWindow* window : m_pMdi->subWindowList())
        window->setWindowIcon(skin::TabIcon(window->windowTitle(), window == active));
}

// Makes one full pass over all rows. States other than running and queued count only toward the
// total, and each bool comparison adds 0 or 1.
void CMainWindow::UpdateStatus()
{
    std::size_t total = 0;
    std::size_t running = 0;
    std::size_t queued = 0;
    if (CTransfersList* list = m_frame.m_pTransfersList.get()) {
        total = list->GetCount();
        for (std::size_t i = 0; i < total; ++i) {
            const std::uint16_t state = list->Row(i).nTransfersState;
            running += state == TRANSFER_STATE_RUNNING;
            queued += state == TRANSFER_STATE_QUEUED;
        }
    }
    m_pCountLabel->setText(QStringLiteral("Transfers: %1").arg(total));
    m_pActiveLabel->setText(QStringLiteral("Running: %1").arg(running));
    m_pQueuedLabel->setText(QStringLiteral("Queued: %1").arg(queued));
}

void CMainWindow::OnTransferFinished(const QString& name, bool ok)
{
    // No notice is shown while this window is active.
    if (isActiveWindow())
        return;
    m_pNotifier->Notify(ok ? QStringLiteral("Transfer complete") : QStringLiteral("Transfer failed"), name, ok);
}

// For example, the Transfers panel keeps its lists under "Lists/Transfers".
QString CMainWindow::ListsGroup(const QString& title) { return QStringLiteral("Lists/") + title; }

void CMainWindow::SavePanelState(const QString& title, const QWidget* panel)
{
    auto profile = OpenProfile();
    SaveLists(*profile, ListsGroup(title), panel);
    if (auto* navigator = dynamic_cast<const CdlgNavigator*>(panel))
        navigator->SaveState(*profile, title);
}

// Panels already closed are skipped, because their state was saved when they closed. The bars, the
// explorer and the window's own group are saved after the panels.
void CMainWindow::SaveWindowState()
{
    for (QMdiSubWindow* window : m_pMdi->subWindowList())
        if (!window->property("korvaloClosed").toBool())
            SavePanelState(window->windowTitle(), window->widget());
    auto profile = OpenProfile();
    SaveLists(*profile, ListsGroup(m_pManageBar->windowTitle()), m_pManageBar);
    SaveLists(*profile, ListsGroup(m_pLogBar->windowTitle()), m_pLogBar);
    m_pExplorer->SaveState(*profile, QStringLiteral("Explorer"));
    profile->beginGroup(QStringLiteral("Window"));
    profile->setValue(QStringLiteral("Geometry"), saveGeometry());
    profile->setValue(QStringLiteral("Maximized"), isMaximized());
    QMdiSubWindow* active = m_pMdi->activeSubWindow();
    profile->setValue(QStringLiteral("ActivePanel"), active ? active->windowTitle() : QString());
    profile->setValue(QStringLiteral("ManageTab"), m_pManageTabs->currentIndex());
    profile->endGroup();
}

void CMainWindow::ShowRestored()
{
    auto profile = OpenProfile();
    profile->beginGroup(QStringLiteral("Window"));
    const QByteArray geometry = profile->value(QStringLiteral("Geometry")).toByteArray();
    // Maximized defaults to true, so a profile without saved geometry starts maximised.
    const bool maximized = profile->value(QStringLiteral("Maximized"), true).toBool();
    const QString activePanel = profile->value(QStringLiteral("ActivePanel")).toString();
    const int manageTab = profile->value(QStringLiteral("ManageTab"), 0).toInt();
    profile->endGroup();
    // Only a saved tab other than 0 that is still in range is applied; 0 is already the current
    // tab.
    if (manageTab > 0 && manageTab < m_pManageTabs->count())
        m_pManageTabs->setCurrentIndex(manageTab);
    // The first start fills the screen; later ones come back as the user left them.
    if (geometry.isEmpty() || !restoreGeometry(geometry) || maximized)
        showMaximized();
    else
        showNormal();
    // The saved active panel is brought forward only if a panel with that title is open.
    if (!activePanel.isEmpty())
        FindPanelWindow(activePanel, true);
}

void CMainWindow::SaveBarSizes()
{
    auto profile = OpenProfile();
    const QString base = QString::fromLatin1(BAR_PROFILE_BASE);
    m_pManageBar->SaveState(*profile, base);
    m_pLogBar->SaveState(*profile, base);
}

void CMainWindow::ClosePanels()
{
    // The earlier value is restored at the end, so a call from closeEvent leaves the flag clear,
    // and a call from the destructor, where it is already set, leaves it set.
    const bool tearingDown = m_bTearingDown;
    m_bTearingDown = true;
    // A panel closed a moment ago is still waiting for its deferred deletion; it goes now
    // too, while the core objects it refers to still exist.
    for (QMdiSubWindow* window : m_pMdi->findChildren<QMdiSubWindow*>()) {
        if (auto* transfers = qobject_cast<CdlgTransfers*>(window->widget()))
            transfers->Detach();
        delete window;
    }
    m_aPanelTitles.clear();
    m_bTearingDown = tearingDown;
}

void CMainWindow::closeEvent(QCloseEvent* event)
{
    // Sizes and state are saved first, while the panels and bars still exist to be read.
    SaveBarSizes();
    SaveWindowState();
    if (m_pHelp)
        m_pHelp->close();
    // Panels hold the transfers list, which the frame ends while it closes.
    ClosePanels();
    // The frame stops the find-result thread and asks the loop to quit.
    platform::SendMessage(m_frame.m_hWnd, platform::WM_CLOSE);
    // The close is always accepted; WM_CLOSE was already sent to the frame.
    event->accept();
}
