/*
 * Drives the main window, started by RunningProgram in a temporary folder, through its panels,
 * toolbar and menu commands, help, log window, certificate question, preferences and status bar.
 * The restart tests check that sizes and choices written to the profile come back on the next
 * start. Those tests end the first RunningProgram inside a scope before a second one starts on the
 * same folder. Dialogs that run their own loop are answered through WhenShown, which polls the
 * top-level widgets by object name, so it must be armed before the call that opens the dialog.
 * Connections per download, time-outs and speed limits live outside the window, so tests set them
 * back before and after use.
 */
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QLineEdit>
#include <QMenuBar>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPushButton>
#include <QGroupBox>
#include <QSpinBox>
#include <QStatusBar>
#include <QTreeView>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTextBrowser>
#include <QThread>
#include <QTimer>
#include <QToolBar>

#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <thread>

#include "app/transfer_settings.h"
#include "app/logging.h"
#include "base/rate_limit.h"
#include "ftp/ftp_protocol.h"
#include "http/http_timeouts.h"
#include "sftp/sftp_session.h"
#include "tests/ui/app_fixture.h"
#include "ui/certificate_dialog.h"
#include "ui/help_viewer.h"
#include "ui/log_window.h"
#include "ui/navigator.h"
#include "ui/new_dialog.h"
#include "ui/preferences_dialog.h"
#include "ui/profile.h"
#include "ui/sizing_bar.h"
#include "ui/speed_limits.h"
#include "ui/transfers_panel.h"

namespace {

using uitest::RunningProgram;

// Runs action on the first visible top-level widget named name once a dialog's loop runs.
void WhenShown(const QString& name, std::function<void(QWidget*)> action)
{
    // The timer is made on the heap with no parent and deletes itself after the first match. Until
    // a matching widget shows, it fires every 10 ms with no time limit.
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, name, action] {
        // All top-level widgets are scanned on each tick. A widget with the name that is not yet
        // visible is passed over, so a dialog that is built but not yet shown is never acted on.
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->objectName() == name && top->isVisible()) {
                // The timer is stopped before action runs, so an action that spins an event loop
                // cannot make this lambda fire again.
                timer->stop();
                timer->deleteLater();
                action(top);
                return;
            }
    });
    timer->start();
}

// The button's full text must match, ampersand included, so callers pass "Trust &always", not
// "Trust always". The first match is clicked. No match is a non-fatal failure, and the dialog is
// left open.
void ClickButton(QWidget* dialog, const QString& text)
{
    for (QPushButton* button : dialog->findChildren<QPushButton*>())
        if (button->text() == text) {
            button->click();
            return;
        }
    ADD_FAILURE() << "no button " << text.toStdString();
}

// Each test gets a new temporary folder with a program started in it. SetUp ends the test at once
// if that start failed.
class MainWindow : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(program.Ok()); }
    // Titles come in the MDI area's default list order, which is creation order.
    QStringList SubWindowTitles()
    {
        QStringList titles;
        for (QMdiSubWindow* window : program.Window().MdiArea()->subWindowList())
            titles << window->windowTitle();
        return titles;
    }

    // Declared before program, so the folder is built first and removed last, after the program
    // that uses it is gone.
    testsupport::TempFolder folder;
    RunningProgram program{folder};
};

TEST_F(MainWindow, FirstStartOpensThePanelsInOrderWithTheLastActiveAndMaximised)
{
    CMainWindow& window = program.Window();
    // The panel list and the MDI list agree, so the panels were opened in this order. Site
    // Manager, opened last, is the one left active.
    EXPECT_EQ(window.PanelTitles(), QStringList({"Find result", "Navigator", "Transfers", "Site Manager"}));
    EXPECT_EQ(SubWindowTitles(), QStringList({"Find result", "Navigator", "Transfers", "Site Manager"}));
    QMdiSubWindow* active = window.MdiArea()->activeSubWindow();
    ASSERT_NE(active, nullptr);
    EXPECT_EQ(active->windowTitle(), "Site Manager");
    EXPECT_TRUE(active->isMaximized());
    EXPECT_EQ(window.MdiArea()->viewMode(), QMdiArea::TabbedView);
    EXPECT_TRUE(window.windowState() & Qt::WindowMaximized);

    // The toolbar: nine commands in order, each with its tool-tip and a 32-pixel image.
    QStringList tips;
    for (QAction* action : window.MainToolBar()->actions())
        tips << action->toolTip();
    // The nine tool-tips give both the number and the order of the toolbar's actions.
    EXPECT_EQ(tips, QStringList({"Site Manager", "Cut", "Copy", "Paste", "Explorer", "Navigator", "Find",
                                 "Find result", "Transfers"}));
    EXPECT_EQ(window.MainToolBar()->iconSize(), QSize(32, 32));
    // Only the first action's image is checked to be present.
    EXPECT_FALSE(window.MainToolBar()->actions().front()->icon().isNull());

    // The bars exist and are shown, with the Explorer pane on the first tab.
    EXPECT_TRUE(window.ManageWindowsBar()->isVisible());
    EXPECT_TRUE(window.LogBar()->isVisible());
    // The manage bar's tab order is fixed: Explorer at index 0 and Find at index 1, which the Find
    // and Explorer commands below rely on.
    EXPECT_EQ(window.ManageTabs()->tabText(0), "Explorer");
    EXPECT_EQ(window.ManageTabs()->tabText(1), "Find");
}

TEST_F(MainWindow, ShowPanelActivatesAnOpenPanelAndOpensAClosedOne)
{
    CMainWindow& window = program.Window();
    // Navigator is already open, so triggering it only activates it; the count stays at four, with
    // no second Navigator.
    window.Command(CMainWindow::ID_TB_NAVIGATOR)->trigger();
    EXPECT_EQ(window.MdiArea()->activeSubWindow()->windowTitle(), "Navigator");
    EXPECT_EQ(SubWindowTitles().size(), 4);

    window.FindPanelWindow("Site Manager", false)->close();
    window.FindPanelWindow("Transfers", false)->close();
    // Closing goes through the event loop, and processing events lets the window drop both panels
    // before the checks.
    QApplication::processEvents();
    EXPECT_EQ(window.PanelTitles(), QStringList({"Find result", "Navigator"}));
    // A closed kind is marked CLOSED and its accessor returns null. Reopening it marks the kind
    // TAKEN and builds a new panel, added after those still open.
    EXPECT_EQ(window.PanelFlags().Get(EPanelKind::Transfers), CPanelFlags::CLOSED);
    EXPECT_EQ(window.TransfersPanel(), nullptr);

    window.Command(CMainWindow::ID_TB_TRANSFERS)->trigger();
    EXPECT_EQ(window.PanelTitles(), QStringList({"Find result", "Navigator", "Transfers"}));
    EXPECT_EQ(window.MdiArea()->activeSubWindow()->windowTitle(), "Transfers");
    EXPECT_EQ(window.PanelFlags().Get(EPanelKind::Transfers), CPanelFlags::TAKEN);
    ASSERT_NE(window.TransfersPanel(), nullptr);

    // Find and Explorer do not open MDI panels; they switch the manage bar's tab.
    window.Command(CMainWindow::ID_TB_FIND)->trigger();
    EXPECT_EQ(window.ManageTabs()->currentIndex(), 1);
    window.Command(CMainWindow::ID_TB_EXPLORER)->trigger();
    EXPECT_EQ(window.ManageTabs()->currentIndex(), 0);

    // Tile switches the MDI area to separate subwindows, and Tabs switches it back.
    window.Command(CMainWindow::ID_WINDOW_TILE)->trigger();
    EXPECT_EQ(window.MdiArea()->viewMode(), QMdiArea::SubWindowView);
    window.Command(CMainWindow::ID_WINDOW_TABS)->trigger();
    EXPECT_EQ(window.MdiArea()->viewMode(), QMdiArea::TabbedView);
}

TEST_F(MainWindow, TheNewDialogOpensTheCheckedClosedKindsOnly)
{
    CMainWindow& window = program.Window();
    // All four panels are closed first, so every kind starts free. The cases then run in order on
    // the same window, each seeing what the one before opened.
    for (const char* title : {"Find result", "Transfers", "Navigator", "Site Manager"})
        window.FindPanelWindow(title, false)->close();
    QApplication::processEvents();
    ASSERT_TRUE(window.PanelTitles().isEmpty());
    EXPECT_FALSE(window.Command(CMainWindow::ID_FILE_CLOSE)->isEnabled());

    struct Case {
        const char* name;
        std::vector<EPanelKind> toggles;   // boxes clicked in this order
        bool ok;
        QStringList opened;
    };
    // Case 1 clicks Navigator twice, leaving it unchecked, and Transfers once, so OK opens only
    // Transfers. Case 2 checks Navigator and then cancels, which changes nothing. Case 3 finds
    // Transfers open, with its box checked and disabled; checking Navigator and pressing OK adds
    // Navigator after Transfers.
    const Case cases[] = {
        {"checked then unchecked opens nothing of it", {EPanelKind::Navigator, EPanelKind::Navigator,
                                                        EPanelKind::Transfers}, true, {"Transfers"}},
        {"cancel opens nothing", {EPanelKind::Navigator}, false, {"Transfers"}},
        {"the open kind is fixed, the closed one opens", {EPanelKind::Navigator}, true, {"Transfers", "Navigator"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CdlgNew dialog(window.PanelFlags(), window.AvailableKinds(), &window);
        // A kind that is already open shows as checked and cannot be unchecked. A closed kind
        // starts unchecked and enabled.
        for (EPanelKind kind : {EPanelKind::Navigator, EPanelKind::Transfers}) {
            QCheckBox* box = dialog.Box(kind);
            const bool open = window.PanelTitles().contains(CPanelFlags::Title(kind));
            EXPECT_EQ(box->isChecked(), open);
            EXPECT_EQ(box->isEnabled(), !open);
        }
        // The peer network's panels may be opened too; none is checked here.
        EXPECT_TRUE(dialog.Box(EPanelKind::FindResult)->isEnabled());
        for (EPanelKind kind : c.toggles)
            dialog.Box(kind)->click();
        if (c.ok)
            dialog.accept();
        else
            dialog.reject();
        // The test opens the pending kinds itself after an accepted dialog, passing Count().
        if (dialog.result() == QDialog::Accepted)
            window.OpenPending(dialog.Count());
        EXPECT_EQ(window.PanelTitles(), c.opened);
        // Afterwards no kind is left PENDING, whether the dialog was accepted or cancelled.
        for (EPanelKind kind : {EPanelKind::Navigator, EPanelKind::Transfers})
            EXPECT_NE(window.PanelFlags().Get(kind), CPanelFlags::PENDING);
    }
}

TEST_F(MainWindow, F1ShowsTheTopicOfTheFocusedPanelAndContentsTheIndex)
{
    CMainWindow& window = program.Window();
    // Focus only takes effect in the active window. Processing events lets the focus change land
    // before the topic is read from the focused widget.
    window.activateWindow();
    window.TransfersPanel()->List()->setFocus();
    QApplication::processEvents();
    ASSERT_EQ(window.FocusedHelpTopic(), "TransfersTab.htm");
    window.ShowHelp(window.FocusedHelpTopic());
    ASSERT_NE(window.HelpViewer(), nullptr);
    EXPECT_EQ(window.HelpViewer()->CurrentTopic(), "TransfersTab.htm");
    EXPECT_TRUE(window.HelpViewer()->Browser()->toPlainText().contains("Redownload"));

    // Contents always shows index.html, whatever has focus.
    window.Command(CMainWindow::ID_HELP_CONTENTS)->trigger();
    EXPECT_EQ(window.HelpViewer()->CurrentTopic(), "index.html");
    // Every topic the index links to is there.
    const QString index = window.HelpViewer()->Browser()->toHtml();
    // Each topic must both appear in the index's HTML and load by its name.
    for (const char* topic : {"NavigatorTab.htm", "TransfersTab.htm", "SiteManagerTab.htm", "FindTab.htm",
                              "FindResultTab.htm", "ManageWindows.htm", "MDIWindows.htm", "LogWindow.htm",
                              "AutorizingDialog.htm", "AlreadyExistDialog.htm"}) {
        SCOPED_TRACE(topic);
        EXPECT_TRUE(index.contains(topic));
        window.HelpViewer()->ShowTopic(topic);
        EXPECT_EQ(window.HelpViewer()->CurrentTopic(), topic);
    }
}

TEST_F(MainWindow, TheLogWindowShowsRowsSentFromAnyThread)
{
    CLogWindow* log = program.Window().LogWindow();
    // The handle the application keeps for the log must be this window's before a worker thread
    // writes to the log.
    ASSERT_EQ(program.App().m_hwndLogWindow, log->m_hWnd);
    // The explorer panes log their own connections too: the worker's lines are found by text.
    auto rowOf = [&](const QString& message) {
        for (int row = 0; row < log->Model().rowCount(); ++row)
            if (log->Model().index(row, CLogModel::COLUMN_MESSAGE).data().toString() == message)
                return row;
        return -1;
    };
    // A single call carries two CRLF-ended lines. They are expected to become two rows, USER
    // directly above PASS, both with the source Navigator.
    std::thread worker([] { AddToLogWindow("USER tester\r\nPASS [hidden]\r\n", "Navigator"); });
    // Up to 1000 rounds of roughly 12 ms each. Every round processes events so the worker's lines
    // can be delivered, and flushes the model before searching it again.
    for (int i = 0; i < 1000 && rowOf("PASS [hidden]") < 0; ++i) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        log->Model().Flush();
        QThread::msleep(2);
    }
    worker.join();
    log->Model().Flush();
    const int pass = rowOf("PASS [hidden]");
    // At least 1, because the USER row has to sit in the row above.
    ASSERT_GE(pass, 1);
    EXPECT_EQ(rowOf("USER tester"), pass - 1);
    EXPECT_EQ(log->Model().index(pass, CLogModel::COLUMN_SOURCE).data().toString(), "Navigator");
    EXPECT_EQ(log->View()->columnWidth(CLogModel::COLUMN_SOURCE), 100);
}

TEST_F(MainWindow, TheCertificateQuestionIsAnsweredOnTheUserInterfaceThread)
{
    CCertificateInfo info;
    info.csHost = "127.0.0.1";
    info.csSubject = "CN=test";
    info.csIssuer = "CN=test";
    info.csFingerprint = "ab:cd";
    info.csError = "self-signed certificate";
    // Each button label is paired with the answer AskFromAnyThread must return once that button is
    // clicked.
    for (auto [button, expected] : {std::pair{"Trust &always", ETrustAnswer::TrustAlways},
                                    std::pair{"Trust &once", ETrustAnswer::TrustOnce},
                                    std::pair{"&Refuse", ETrustAnswer::Refuse}}) {
        SCOPED_TRACE(button);
        // Armed before the connection thread starts, so the dialog is answered as soon as it shows
        // on the user-interface thread.
        WhenShown("CertificateDialog", [button = QString(button)](QWidget* dialog) { ClickButton(dialog, button); });
        // done is atomic because two threads use it. answer is a plain variable, read only after
        // join().
        std::atomic<bool> done = false;
        ETrustAnswer answer = ETrustAnswer::Refuse;
        std::thread connection([&] {
            answer = program.Window().CertificateAsker()->AskFromAnyThread(info);
            done = true;
        });
        // The user-interface thread keeps running its loop while the connection waits.
        EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 20000));
        connection.join();
        EXPECT_EQ(answer, expected);
    }
}

}  // namespace

namespace {

TEST_F(MainWindow, AltShortcutsAndMenuKeysWorkWhileAltTypesNothing)
{
    CMainWindow& window = program.Window();
    QLineEdit edit;
    int backs = 0;
    QAction back(&edit);
    // A widget shortcut fires only while the edit has focus, so the edit is made the active window
    // and focused below.
    back.setShortcut(QKeySequence(Qt::ALT | Qt::Key_Left));
    back.setShortcutContext(Qt::WidgetShortcut);
    QObject::connect(&back, &QAction::triggered, [&backs] { ++backs; });
    edit.addAction(&back);
    edit.show();
    QApplication::setActiveWindow(&edit);
    edit.setFocus();
    QApplication::processEvents();
    ASSERT_EQ(QApplication::focusWidget(), &edit);

    // Alt is held through both clicks: Alt+Left must trigger the action once, and neither Alt
    // alone nor Alt+B may type anything.
    QTest::keyPress(&edit, Qt::Key_Alt);
    QTest::keyClick(&edit, Qt::Key_Left, Qt::AltModifier);
    QTest::keyClick(&edit, Qt::Key_B, Qt::AltModifier);
    QTest::keyRelease(&edit, Qt::Key_Alt);
    EXPECT_EQ(backs, 1);
    EXPECT_EQ(edit.text(), "");

    // Every menu of the bar has its own accelerator letter.
    QSet<QChar> letters;
    // Each top-level menu text must contain an ampersand, and the letter after it, lowercased, may
    // not repeat: "&File" and "&Find" would clash over f.
    for (QAction* menu : window.menuBar()->actions()) {
        const QString text = menu->text();
        const int amp = text.indexOf('&');
        ASSERT_GE(amp, 0) << text.toStdString();
        EXPECT_FALSE(letters.contains(text.at(amp + 1).toLower())) << text.toStdString();
        letters.insert(text.at(amp + 1).toLower());
    }
}

}  // namespace

namespace {

TEST(MainWindowRestart, TheBarsComeBackWithTheSizesTheUserGaveThem)
{
    testsupport::TempFolder folder;
    {
        // The first program lives in an inner scope, so it is destroyed before the profile is read
        // and the second program starts.
        RunningProgram program(folder);
        ASSERT_TRUE(program.Ok());
        CMainWindow& window = program.Window();
        // Short waits let the docks settle before resizing and before the sizes are read.
        QTest::qWait(50);
        // resizeDocks sets the width of a side dock and the height of a top or bottom dock. Here
        // the manage bar is made 333 pixels wide and the log bar 211 high.
        window.resizeDocks({window.ManageWindowsBar()}, {333}, Qt::Horizontal);
        window.resizeDocks({window.LogBar()}, {211}, Qt::Vertical);
        QTest::qWait(50);
        ASSERT_EQ(window.ManageWindowsBar()->width(), 333);
        ASSERT_EQ(window.LogBar()->height(), 211);
    }
    {
        // The profile is read directly, and each key must hold the number given above.
        auto profile = OpenProfile();
        EXPECT_EQ(profile->value("Korvalo-SCBar-141/sizeVertCX").toInt(), 333);
        EXPECT_EQ(profile->value("Korvalo-SCBar-133/sizeHorzCY").toInt(), 211);
    }
    RunningProgram again(folder);
    ASSERT_TRUE(again.Ok());
    QTest::qWait(50);
    EXPECT_EQ(again.Window().ManageWindowsBar()->width(), 333);
    EXPECT_EQ(again.Window().LogBar()->height(), 211);
}

}  // namespace

TEST(WindowState, PanesListsTheActivePanelAndTheWindowComeBackAsLeft)
{
    testsupport::TempFolder folder;
    QDir().mkpath(QString::fromStdString(folder / "shown"));
    // With a trailing slash, as Address() reports it.
    const std::string shown = folder / "shown/";
    const int transfersWidth = 333;
    QRect geometry;
    {
        RunningProgram program(folder, true);
        ASSERT_TRUE(program.Ok());
        CMainWindow& window = program.Window();
        EXPECT_TRUE(window.isMaximized());   // the first start
        // The window is first taken out of the maximised state, so the geometry set next is the
        // normal one that gets saved.
        window.showNormal();
        window.setGeometry(60, 50, 1000, 700);
        QApplication::processEvents();
        geometry = window.geometry();
        CdlgNavigator* navigator = window.NavigatorPanel();
        ASSERT_NE(navigator, nullptr);
        navigator->Go(shown);
        ASSERT_TRUE(QTest::qWaitFor([&] { return navigator->Address().csAddress == shown; }));
        // Sorting by the same key twice turns the order descending, which is checked before
        // closing.
        navigator->SortBy(EPaneSortKey::Size);
        navigator->SortBy(EPaneSortKey::Size);
        ASSERT_TRUE(navigator->Model().Descending());
        window.ShowPanel(QStringLiteral("Transfers"));
        window.TransfersPanel()->List()->setColumnWidth(CTransfersList::COLUMN_SOURCE, transfersWidth);
        program.Close();
    }
    {
        // A server folder comes back without a connection.
        auto profile = OpenProfile();
        // Written between the two runs, so the Explorer pane starts on a server address. No worker
        // may start for it, and the status line must ask for Go, Enter or Refresh.
        profile->setValue(QStringLiteral("Explorer/Address"), QStringLiteral("ftp://127.0.0.1:2121/pub/"));
    }
    RunningProgram again(folder, true);
    ASSERT_TRUE(again.Ok());
    CMainWindow& window = again.Window();
    EXPECT_FALSE(window.isMaximized());
    // Only the size is compared, not the position.
    EXPECT_EQ(window.geometry().size(), geometry.size());
    ASSERT_NE(window.MdiArea()->activeSubWindow(), nullptr);
    EXPECT_EQ(window.MdiArea()->activeSubWindow()->windowTitle(), QStringLiteral("Transfers"));
    EXPECT_EQ(window.TransfersPanel()->List()->columnWidth(CTransfersList::COLUMN_SOURCE), transfersWidth);
    CdlgNavigator* navigator = window.NavigatorPanel();
    ASSERT_NE(navigator, nullptr);
    // Waited for, because the pane lists its folder after the window is up.
    EXPECT_TRUE(QTest::qWaitFor([&] { return navigator->Address().csAddress == shown; })) << navigator->Address().csAddress;
    EXPECT_EQ(navigator->Model().SortKey(), EPaneSortKey::Size);
    EXPECT_TRUE(navigator->Model().Descending());
    auto* explorer = dynamic_cast<CdlgNavigator*>(window.ManageTabs()->widget(0));
    ASSERT_NE(explorer, nullptr);
    EXPECT_EQ(explorer->AddressBoxText(), "ftp://127.0.0.1:2121/pub/");
    EXPECT_EQ(explorer->WorkersStarted(), 0);
    EXPECT_EQ(explorer->StatusText(), "Not connected. Go, Enter or Refresh connects to ftp://127.0.0.1:2121/pub/");
}

TEST(Preferences, TheDownloadFolderIsCheckedKeptAndUsedAndTheUpdateCheckCanBeTurnedOff)
{
    testsupport::TempFolder folder;
    RunningProgram program(folder);
    ASSERT_TRUE(program.Ok());
    QDir().mkpath(QString::fromStdString(folder / "mine"));
    {
        // An accept() with a bad field leaves result() not Accepted and sets Error(). The same
        // dialog is then corrected and accepted again.
        CPreferencesDialog dialog(CPreferences::Load(), &program.Window());
        dialog.DownloadFolderBox()->setText(QString::fromStdString(folder / "missing"));
        dialog.accept();
        EXPECT_NE(dialog.result(), QDialog::Accepted);
        EXPECT_TRUE(dialog.Error().contains(QStringLiteral("not a folder you can write to")));
        dialog.DownloadFolderBox()->setText(QString::fromStdString(folder / "mine"));
        dialog.UpdateCheckBox()->setChecked(false);
        // A speed that is no rate is refused with the reason.
        dialog.DownloadLimitBox()->setText(QStringLiteral("2 MB"));
        dialog.accept();
        EXPECT_NE(dialog.result(), QDialog::Accepted);
        EXPECT_TRUE(dialog.Error().contains(QStringLiteral("\"2 MB\" is not a speed"))) << dialog.Error().toStdString();
        dialog.DownloadLimitBox()->setText(QStringLiteral("2M"));
        dialog.UploadLimitBox()->setText(QStringLiteral("500k"));
        dialog.accept();
        ASSERT_EQ(dialog.result(), QDialog::Accepted);
        dialog.Preferences().Save();
    }
    const CPreferences saved = CPreferences::Load();
    EXPECT_EQ(saved.qwDownloadLimit, 2u << 20);
    EXPECT_EQ(saved.qwUploadLimit, 500u << 10);
    // korvalo-cli reads the profile without Qt.
    EXPECT_EQ(ReadSavedSpeedLimits(WindowProfilePath()).qwDownload, 2u << 20);
    EXPECT_EQ(ReadSavedSpeedLimits(WindowProfilePath()).qwUpload, 500u << 10);
    // Loads the saved limits into the CSpeedLimits instance, the same path the second dialog's
    // emptied boxes take to reach 0.
    ApplySavedSpeedLimits();
    EXPECT_EQ(CSpeedLimits::Instance().Global(ERateDirection::Down), 2u << 20);
    EXPECT_EQ(CSpeedLimits::Instance().Global(ERateDirection::Up), 500u << 10);
    // Shown again as written; an emptied box is no limit.
    {
        // Built from the saved preferences, the box shows "2M" as it was typed, not the converted
        // number.
        CPreferencesDialog dialog(saved, &program.Window());
        EXPECT_EQ(dialog.DownloadLimitBox()->text(), QStringLiteral("2M"));
        dialog.DownloadLimitBox()->clear();
        dialog.UploadLimitBox()->clear();
        dialog.accept();
        ASSERT_EQ(dialog.result(), QDialog::Accepted);
        dialog.Preferences().Save();
        ApplySavedSpeedLimits();
    }
    EXPECT_EQ(CSpeedLimits::Instance().Global(ERateDirection::Down), 0u);
    EXPECT_EQ(CSpeedLimits::Instance().Global(ERateDirection::Up), 0u);
    EXPECT_EQ(saved.DownloadFolder(), QString::fromStdString(folder / "mine"));
    EXPECT_FALSE(saved.bCheckForUpdates);
    EXPECT_EQ(PreferredDownloadFolder(), QString::fromStdString(folder / "mine"));
    // The Navigator's download folder follows the saved preference.
    EXPECT_EQ(program.Window().NavigatorPanel()->DownloadFolder(), folder / "mine");

    // Menus: the file commands that have nothing to act on are hidden; Undo waits for text to undo.
    EXPECT_FALSE(program.Window().Command(CMainWindow::ID_FILE_SAVE)->isVisible());
    EXPECT_FALSE(program.Window().Command(CMainWindow::ID_FILE_MRU)->isVisible());
    EXPECT_FALSE(program.Window().Command(CMainWindow::ID_EDIT_UNDO)->isEnabled());
}

TEST(StatusBar, ADoubleClickedFileTellsWhereItWentOrThatItFailedAndWhy)
{
    namespace fs = std::filesystem;
    testsupport::TempFolder folder;
    RunningProgram program(folder, true);
    ASSERT_TRUE(program.Ok());
    fs::create_directories(folder / "from");
    fs::create_directories(folder / "to");
    std::ofstream(folder / "from/a.txt") << "abc";
    // gone.txt exists when the folder is listed, then is removed before its double click, so its
    // row stays and the copy fails.
    std::ofstream(folder / "from/gone.txt") << "x";
    program.Window().show();
    program.Window().ShowPanel(QStringLiteral("Navigator"));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&program.Window()));
    CdlgNavigator* pane = program.Window().NavigatorPanel();
    ASSERT_NE(pane, nullptr);
    // The download folder is set to "to", so a double click copies the file there.
    pane->SetDownloadFolder(folder / "to");
    pane->SetView(CdlgNavigator::EView::Details);
    pane->Go(folder / "from");
    ASSERT_TRUE(QTest::qWaitFor([&] { return pane->Model().FindName("gone.txt") >= 0; }, 20000));
    QStatusBar* status = program.Window().statusBar();

    // What the list view reports for a double click on the file's row.
    auto doubleClick = [&](const char* name) {
        // The signal is emitted directly, as the view would after a real double click, with the
        // row FindName gives for the name, in column 0.
        emit pane->DetailsView()->doubleClicked(pane->Model().index(pane->Model().FindName(name), 0));
    };
    const QString arrived = QString::fromStdString(folder / "to/a.txt");
    doubleClick("a.txt");
    // The line reads "<name> went to <full path>". The wait allows up to 20 s for the copy to
    // finish.
    ASSERT_TRUE(QTest::qWaitFor([&] { return status->currentMessage() == "a.txt went to " + arrived; }, 20000))
        << status->currentMessage().toStdString();
    EXPECT_TRUE(fs::exists(folder / "to/a.txt"));

    // The file vanished after it was listed: the line says so, with the reason.
    fs::remove(folder / "from/gone.txt");
    doubleClick("gone.txt");
    ASSERT_TRUE(QTest::qWaitFor([&] { return status->currentMessage().startsWith("gone.txt failed"); }, 20000))
        << status->currentMessage().toStdString();
    const QString line = status->currentMessage();
    EXPECT_TRUE(line.contains(QString::fromStdString(folder / "to/gone.txt"))) << line.toStdString();
    // The line names the target path and must carry its own reason, not end with the general
    // pointer to the log.
    EXPECT_FALSE(line.endsWith(QStringLiteral("the log tells why"))) << line.toStdString();
}

TEST(Preferences, ConnectionsPerServerAndPerDownloadAndTheDesktopSettingsAreSetThereAndComeBack)
{
    testsupport::TempFolder folder;
    // Reset first, because the value is held outside the program and may remain from an earlier
    // test.
    SetConnectionsPerDownload(DEFAULT_CONNECTIONS_PER_DOWNLOAD);
    {
        RunningProgram program(folder);
        ASSERT_TRUE(program.Ok());
        // 0 is shown in the dialog as "no limit".
        EXPECT_EQ(program.App().MainFrame()->Scheduler().ConnectionsPerServer(), 0);
        // Armed before ShowPreferences, which does not return until the dialog's loop has ended.
        WhenShown(QStringLiteral("Preferences"), [&folder](QWidget* top) {
            auto* dialog = static_cast<CPreferencesDialog*>(top);
            // The download folder is set to the temporary folder, which exists, so the dialog's
            // folder check does not refuse OK.
            dialog->DownloadFolderBox()->setText(QString::fromStdString(folder.Path()));
            EXPECT_EQ(dialog->ConnectionsBox()->text(), QStringLiteral("no limit"));
            // What the tray menu stored is what the dialog shows.
            EXPECT_TRUE(dialog->NotificationsBox()->isChecked());
            EXPECT_TRUE(dialog->PreventSleepBox()->isChecked());
            EXPECT_FALSE(dialog->CloseToTrayBox()->isChecked());
            dialog->ConnectionsBox()->setValue(3);
            // Connections per download sit with the speed limits, from 1 (one connection) to 16.
            QSpinBox* perDownload = dialog->ConnectionsPerDownloadBox();
            EXPECT_TRUE(dialog->SpeedGroup()->isAncestorOf(perDownload));
            EXPECT_EQ(perDownload->value(), DEFAULT_CONNECTIONS_PER_DOWNLOAD);
            EXPECT_EQ(perDownload->minimum(), 1);
            EXPECT_EQ(perDownload->maximum(), MAX_CONNECTIONS_PER_DOWNLOAD);
            perDownload->setValue(7);
            // The time-out box shows "default" for no value of its own. 45 seconds becomes 45000
            // ms in each protocol's time-outs.
            EXPECT_EQ(dialog->TimeOutBox()->text(), QStringLiteral("default"));
            dialog->TimeOutBox()->setValue(45);
            dialog->NotificationsBox()->setChecked(false);
            dialog->CloseToTrayBox()->setChecked(true);
            if (const char* shots = std::getenv("KORVALO_SCREENSHOT_DIR"))
                dialog->grab().save(QString(shots) + "/preferences.png");
            dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        });
        program.Window().ShowPreferences();
        // Every new value must be in effect as soon as the dialog closes: in the scheduler, the
        // per-download count, each protocol's time-outs, the profile and the registry.
        EXPECT_EQ(program.App().MainFrame()->Scheduler().ConnectionsPerServer(), 3);
        EXPECT_EQ(ConnectionsPerDownload(), 7) << "in effect at once";
        EXPECT_EQ(SftpTimeOuts().replyMs, 45000u);
        EXPECT_EQ(FtpTimeOuts().dataMs, 45000u);
        EXPECT_EQ(HttpTimeOuts().headerMs, 45000u);
        EXPECT_EQ(ReadSavedTimeOut(WindowProfilePath()), 45u) << "for korvalo-cli";
        EXPECT_EQ(program.App().Registry().GetDword("Software\\Korvalo\\Transfers", "Connections per download"), 7u);
        const CDesktopSettings desktop = CDesktopSettings::Load(program.App().Registry());
        EXPECT_FALSE(desktop.bNotifications);
        EXPECT_TRUE(desktop.bPreventSleep);
        EXPECT_TRUE(desktop.bCloseToTray);
        program.Close();
    }
    // Reset before the second start, so the 7 and the 45 seen then can only come from what was
    // saved.
    SetConnectionsPerDownload(DEFAULT_CONNECTIONS_PER_DOWNLOAD);
    ApplyTimeOut(0);
    RunningProgram again(folder);
    ASSERT_TRUE(again.Ok());
    EXPECT_EQ(again.App().MainFrame()->Scheduler().ConnectionsPerServer(), 3);
    EXPECT_EQ(ConnectionsPerDownload(), 7) << "read back at the start";
    EXPECT_EQ(SftpTimeOuts().connectMs, 45000u) << "read back at the start";
    WhenShown(QStringLiteral("Preferences"), [](QWidget* top) {
        auto* dialog = static_cast<CPreferencesDialog*>(top);
        EXPECT_EQ(dialog->ConnectionsPerDownloadBox()->value(), 7);
        EXPECT_EQ(dialog->TimeOutBox()->value(), 45);
        dialog->TimeOutBox()->setValue(0);   // each protocol's own again
        dialog->ConnectionsPerDownloadBox()->setValue(1);
        dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    });
    again.Window().ShowPreferences();
    // The value of 1 must take effect at once and be written to the registry as well.
    EXPECT_EQ(ConnectionsPerDownload(), 1);
    EXPECT_EQ(again.App().Registry().GetDword("Software\\Korvalo\\Transfers", "Connections per download"), 1u);
    // A time-out of 0 brings back each protocol's own defaults.
    EXPECT_EQ(SftpTimeOuts().replyMs, CSftpTimeOuts{}.replyMs);
    EXPECT_EQ(FtpTimeOuts().replyMs, FTP_REPLY_TIMEOUT_MS);
    EXPECT_EQ(HttpTimeOuts().bodyMs, HTTP_BODY_TIMEOUT_MS);
    // Restored so later tests start from the default.
    SetConnectionsPerDownload(DEFAULT_CONNECTIONS_PER_DOWNLOAD);
}
