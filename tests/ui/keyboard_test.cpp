// The main window under a window manager (Xvfb with openbox), driven by real key strokes
// through the X server (xdotool): Enter in the address boxes and in the Find box, and
// Tab and Shift+Tab through the panes, the address boxes and the panels.

#include <csignal>
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QMdiSubWindow>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTreeView>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "tests/ui/app_fixture.h"
#include "ui/find_form.h"
#include "ui/log_window.h"
#include "ui/navigator.h"
#include "ui/transfers_panel.h"
#include "ui/ui_dispatcher.h"
#include "ui/xvfb_display.h"

namespace {

using testsupport::XvfbDisplay;
using uitest::RunningProgram;

bool g_realDesktop = false;


bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 10000)
{
    return QTest::qWaitFor(condition, timeoutMs);
}

// The widget with the keyboard focus as a path of object names ("Navigator/Address").
std::string FocusName()
{
    QWidget* focus = QApplication::focusWidget();
    if (!focus)
        return "(none)";
    std::string name;
    for (QWidget* widget = focus; widget; widget = widget->parentWidget()) {
        if (widget->objectName().isEmpty())
            continue;
        name = widget->objectName().toStdString() + (name.empty() ? "" : "/" + name);
        if (widget->isWindow())
            break;
    }
    return name.empty() ? focus->metaObject()->className() : name;
}

bool HasFocusIn(QWidget* widget)
{
    QWidget* focus = QApplication::focusWidget();
    return focus && (focus == widget || widget->isAncestorOf(focus));
}

// Presses keys and waits until the focus has moved; the focus names visited, in order.
std::vector<QWidget*> FocusWalk(const std::string& key, QWidget* start, int limit, std::string& trail)
{
    std::vector<QWidget*> visited;
    for (int i = 0; i < limit; ++i) {
        QWidget* before = QApplication::focusWidget();
        if (!XvfbDisplay::Keys(key) || !WaitFor([&] { return QApplication::focusWidget() != before; }, 5000)) {
            trail += " -> (stuck)";
            break;
        }
        trail += " -> " + FocusName();
        if (QApplication::focusWidget() == start)
            break;
        visited.push_back(QApplication::focusWidget());
    }
    return visited;
}

class KeysInWindow : public testing::Test {
protected:
    void SetUp() override
    {
        if (!g_realDesktop)
            GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
        ASSERT_TRUE(program.Ok());
        QDir().mkpath(QString::fromStdString(folder / "first"));
        QDir().mkpath(QString::fromStdString(folder / "second"));
        CMainWindow& window = program.Window();
        window.ShowPanel(QStringLiteral("Navigator"));
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window, 10000));
        navigator = window.NavigatorPanel();
        explorer = dynamic_cast<CdlgNavigator*>(window.ManageTabs()->widget(0));
        ASSERT_NE(navigator, nullptr);
        ASSERT_NE(explorer, nullptr);
    }

    // Gives the widget the focus as a click would, and waits until it has it.
    void Focus(QWidget* widget)
    {
        widget->setFocus(Qt::MouseFocusReason);
        ASSERT_TRUE(WaitFor([&] { return HasFocusIn(widget); })) << FocusName();
    }

    void Shot(const std::string& name)
    {
        if (const char* folderName = std::getenv("KORVALO_SCREENSHOT_DIR")) {
            QApplication::processEvents();
            program.Window().grab().save(QString::fromStdString(std::string(folderName) + "/" + name + ".png"));
        }
    }

    testsupport::TempFolder folder;
    RunningProgram program{folder, true};
    CdlgNavigator* navigator = nullptr;
    CdlgNavigator* explorer = nullptr;
};

TEST_F(KeysInWindow, EnterGoesInBothAddressBoxesAndSearchesOnceInTheFindBox)
{
    // Return in the Navigator panel's box, keypad Enter in the Explorer pane's.
    const struct {
        CdlgNavigator* pane;
        std::string folder;
        const char* key;
    } cases[] = {{navigator, folder / "first", "Return"}, {explorer, folder / "second", "KP_Enter"}};
    for (const auto& c : cases) {
        Focus(c.pane->AddressBox());
        ASSERT_TRUE(XvfbDisplay::Keys("ctrl+a"));
        ASSERT_TRUE(XvfbDisplay::Type(c.folder));
        ASSERT_TRUE(WaitFor([&] { return c.pane->AddressBoxText() == c.folder; })) << c.pane->AddressBoxText();
        ASSERT_TRUE(XvfbDisplay::Keys(c.key));
        EXPECT_TRUE(WaitFor([&] { return c.pane->Address().csAddress == c.folder + "/"; }))
            << c.key << ": " << c.pane->Address().csAddress << " / " << c.pane->StatusText();
    }

    // Listing local folders is no connection: the log window has no connection lines for it.
    CLogModel& log = program.Window().LogWindow()->Model();
    log.Flush();
    for (int row = 0; row < log.rowCount(); ++row) {
        const QString text = log.data(log.index(row, CLogModel::COLUMN_MESSAGE)).toString();
        EXPECT_FALSE(text.startsWith("Connect")) << text.toStdString();
    }

    CMainWindow& window = program.Window();
    window.ManageTabs()->setCurrentIndex(1);
    auto* find = dynamic_cast<CdlgFind*>(window.ManageTabs()->widget(1));
    ASSERT_NE(find, nullptr);
    std::vector<std::string> searches;
    find->SetFindHandler([&](const std::string& text, const CSearchOptions&) { searches.push_back(text); });
    Focus(find->TextBox());
    ASSERT_TRUE(XvfbDisplay::Type("alpha"));
    ASSERT_TRUE(XvfbDisplay::Keys("Return"));
    ASSERT_TRUE(WaitFor([&] { return searches.size() >= 1; }));
    ASSERT_TRUE(XvfbDisplay::Keys("KP_Enter"));
    ASSERT_TRUE(WaitFor([&] { return searches.size() >= 2; }));
    // Keys are handled in order: once this letter shows, both Enters have been handled.
    ASSERT_TRUE(XvfbDisplay::Type("z"));
    ASSERT_TRUE(WaitFor([&] { return find->TextBox()->currentText() == "alphaz"; })) << find->TextBox()->currentText().toStdString();
    EXPECT_EQ(searches, (std::vector<std::string>{"alpha", "alpha"}));
}

TEST_F(KeysInWindow, TabAndShiftTabCycleThroughPanesAddressBoxesAndPanelsOnce)
{
    CMainWindow& window = program.Window();
    QWidget* start = navigator->DetailsView();
    Focus(start);

    std::string forward = FocusName();
    const std::vector<QWidget*> stops = FocusWalk("Tab", start, 40, forward);
    ASSERT_EQ(QApplication::focusWidget(), start) << "Tab does not come back:" << forward;
    std::cout << "Tab:" << forward << "\n";

    auto count = [&](QWidget* widget) {
        int found = 0;
        for (QWidget* stop : stops)
            found += stop == widget || (widget && widget->isAncestorOf(stop));
        return found;
    };
    EXPECT_EQ(count(navigator->AddressBox()), 1) << forward;
    EXPECT_EQ(count(explorer->AddressBox()), 1) << forward;
    EXPECT_EQ(count(explorer->DetailsView()), 1) << forward;
    // Each list is one stop: Tab leaves a table instead of moving along its cells.
    EXPECT_EQ(count(window.LogWindow()), 1) << forward;

    // Shift+Tab walks the same circle the other way.
    std::string backward = FocusName();
    std::vector<QWidget*> back = FocusWalk("shift+Tab", start, 40, backward);
    ASSERT_EQ(QApplication::focusWidget(), start) << "Shift+Tab does not come back:" << backward;
    std::vector<QWidget*> reversed(stops.rbegin(), stops.rend());
    EXPECT_EQ(back, reversed) << "Tab:" << forward << "\nShift+Tab:" << backward;

    // The focused widget is marked: its frame differs from the same widget without focus.
    Focus(window.LogWindow()->findChild<QTableView*>());
    Shot("keys_focus_log");
    const QImage focused = window.LogWindow()->grab().toImage();
    Focus(explorer->AddressBox());
    Shot("keys_focus_address");
    const QImage unfocused = window.LogWindow()->grab().toImage();
    EXPECT_NE(focused, unfocused);
}

}  // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);   // as the program does: a peer's closed socket is an error, not an end
    XvfbDisplay display;
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::string(argv[i]) == "--gtest_list_tests";
    if (!listing) {
        std::string error;
        g_realDesktop = XvfbDisplay::HaveXdotool() && display.Start(error) && display.StartWindowManager(error);
        if (!g_realDesktop)
            std::cerr << "no real desktop: " << (error.empty() ? "xdotool is not installed" : error) << "\n";
    }
    if (!g_realDesktop)
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    CUiDispatcher dispatcher;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
