/*
 * Tests the Qt host and its keyboard handling. The first test starts the application through
 * CQtAppHost and checks that the main window opens maximised. It also checks that a worker
 * thread's timed send is delivered through the Qt event loop, and that closing the window ends the
 * loop with code 0. The other two tests check that F5 produces refresh messages for the window
 * tied to the focused widget, and that holding Alt suppresses F5 and typing while shortcuts still
 * pass. main runs every test on Qt's offscreen platform, with one QApplication and one
 * CUiDispatcher alive throughout.
 */
#include <csignal>
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTest>

#include <atomic>
#include <thread>

#include "app/main_frame.h"
#include "app/vexo_app.h"
#include "net/messages.h"
#include "ui/pane_messages.h"
#include "platform/window_table.h"
#include "support/temp_folder.h"
#include "ui/keyboard_filter.h"
#include "ui/qt_app_host.h"
#include "ui/ui_dispatcher.h"

namespace {

// Window target that counts WM_REFRESH_FOCUSED messages; every message, counted or not, returns 0.
class RefreshCounter : public platform::WindowTarget {
public:
    platform::LRESULT WindowProc(platform::Message& msg) override
    {
        if (msg.message == WM_REFRESH_FOCUSED)
            ++refreshes;
        return 0;
    }
    int refreshes = 0;
};

}  // namespace

TEST(QtHost, StartsTheMainWindowMaximisedAndClosingEndsTheLoop)
{
    testsupport::TempFolder folder;
    // Both the application's data and its registry live under the temporary folder.
    CVexoApp app(folder / "korvalo", platform::Registry(folder / "registry"));
    CQtAppHost host;
    ASSERT_TRUE(app.InitInstance(host));

    QWidget* window = nullptr;
    // Finds the main window among the top-level widgets by its title; if several match, the last
    // one found is kept.
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->windowTitle() == "Korvalo 1.0")
            window = top;
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->windowState() & Qt::WindowMaximized);

    // A worker's send reaches the frame through the Qt event loop.
    std::atomic<bool> sent = false;
    std::thread worker([&] {
        // The send blocks the worker until the frame handles it on the GUI thread or 5000 ms pass,
        // and exec below is what delivers it. The close is queued only after the send returns, so
        // the loop cannot end before the message was handled.
        sent = platform::SendMessageTimeout(app.MainFrame()->m_hWnd, WM_START_NEXT_QUEUED, 0, 0, 5000);
        QMetaObject::invokeMethod(window, "close", Qt::QueuedConnection);
    });
    // Runs until closing the main window ends the loop; the returned code is then passed to
    // ExitInstance.
    int code = QApplication::exec();
    worker.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(app.MainFrame()->m_bDestroyed);
    EXPECT_EQ(app.ExitInstance(code), 0);
    // Clears the quit state the closed window left, so event loops in later tests are not ended by
    // it.
    platform::ResetQuit();
}

TEST(QtHost, F5RefreshesTheFocusedWindowUnlessAltIsHeld)
{
    testsupport::TempFolder folder;
    CQtAppHost host;
    host.InstallKeyboardHook();
    RefreshCounter counter;
    QLineEdit edit;
    // Ties the edit to the registered counter through this property; the handle is unregistered at
    // the end, before counter goes out of scope.
    edit.setProperty("korvaloHwnd", QVariant::fromValue<qulonglong>(platform::RegisterWindow(&counter)));
    edit.show();
    edit.activateWindow();
    edit.setFocus();
    QApplication::processEvents();
    ASSERT_EQ(QApplication::focusWidget(), &edit);

    QTest::keyClick(&edit, Qt::Key_F5);   // press and release
    // One click counts twice: one refresh for the press and one for the release.
    EXPECT_EQ(counter.refreshes, 2);
    QTest::keyClick(&edit, Qt::Key_A);
    // F5 typed nothing, and ordinary letters still reach the edit.
    EXPECT_EQ(edit.text(), "a");

    QTest::keyPress(&edit, Qt::Key_Alt);
    QTest::keyClick(&edit, Qt::Key_F5, Qt::AltModifier);
    QTest::keyClick(&edit, Qt::Key_B, Qt::AltModifier);
    QTest::keyRelease(&edit, Qt::Key_Alt);
    // While Alt is held, F5 adds no refresh and Alt+B types nothing; after Alt is released, C is
    // typed again.
    EXPECT_EQ(counter.refreshes, 2);
    EXPECT_EQ(edit.text(), "a");
    QTest::keyClick(&edit, Qt::Key_C);
    EXPECT_EQ(edit.text(), "ac");
    platform::UnregisterWindow(edit.property("korvaloHwnd").toULongLong());
}

TEST(QtHost, ShortcutsWithAltReachTheirCommandsWhileAltAloneAndAltF5AreSwallowed)
{
    CKeyboardFilter filter;
    QObject& asFilter = filter;
    QLineEdit edit;
    edit.show();
    edit.activateWindow();
    edit.setFocus();
    QApplication::processEvents();
    ASSERT_EQ(QApplication::focusWidget(), &edit);
    // Calls eventFilter directly through the QObject base, without an event loop; true means the
    // filter consumes the event.
    auto judge = [&](QEvent::Type type, int key, Qt::KeyboardModifiers modifiers) {
        QKeyEvent event(type, key, modifiers);
        return asFilter.eventFilter(&edit, &event);
    };
    EXPECT_TRUE(judge(QEvent::KeyPress, Qt::Key_Alt, Qt::AltModifier));
    // Shortcuts such as Alt+Left (Back) and menu letters such as Alt+F are not claimed.
    EXPECT_FALSE(judge(QEvent::ShortcutOverride, Qt::Key_Left, Qt::AltModifier));
    EXPECT_FALSE(judge(QEvent::ShortcutOverride, Qt::Key_F, Qt::AltModifier));
    // What no shortcut took is not typed, and F5 does not refresh while Alt is held.
    EXPECT_TRUE(judge(QEvent::KeyPress, Qt::Key_B, Qt::AltModifier));
    EXPECT_TRUE(judge(QEvent::ShortcutOverride, Qt::Key_F5, Qt::AltModifier));
    // The release of Alt is consumed too, after which a plain B passes through untouched.
    EXPECT_TRUE(judge(QEvent::KeyRelease, Qt::Key_Alt, Qt::NoModifier));
    EXPECT_FALSE(judge(QEvent::KeyPress, Qt::Key_B, Qt::NoModifier));
}

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);   // as the program does: a peer's closed socket is an error, not an end
    // Must be set before QApplication is built, because the platform plugin is chosen at
    // construction; offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // Created after the QApplication and kept alive for the whole test run.
    CUiDispatcher dispatcher;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
