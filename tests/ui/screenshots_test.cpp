// Pictures of the main window, each panel, bar and dialog, drawn in a real X display:
// the test starts its own Xvfb and writes PNG files into the build folder.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "app/logging.h"
#include "tests/ui/app_fixture.h"
#include "ui/about_dialog.h"
#include "ui/already_exists_dialog.h"
#include "ui/certificate_dialog.h"
#include "ui/help_viewer.h"
#include "ui/log_window.h"
#include "ui/new_dialog.h"
#include "ui/preferences_dialog.h"
#include "ui/transfers_panel.h"
#include "ui/sizing_bar.h"
#include "ui/transfers_panel.h"
#include "ui/ui_dispatcher.h"

namespace {

using uitest::Download;
using uitest::RunningProgram;

// An X server of our own for the test's lifetime.
class Xvfb {
public:
    // Picks a free display number, starts Xvfb on it and waits for its socket, moving on to the
    // next number whenever a start fails. Start numbers are spread by process id, e.g. pid 1234
    // gives 1234 % 50 = 34, so the search begins at :124. If every number up to 199 is taken or
    // fails, m_display stays empty, which main checks before going on.
    Xvfb()
    {
        // A display counts as taken when either its socket or its lock file exists, so a server
        // left behind by another run is not reused.
        for (int display = 90 + static_cast<int>(getpid() % 50); display < 200; ++display) {
            if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(display)) ||
                std::filesystem::exists("/tmp/.X" + std::to_string(display) + "-lock"))
                continue;
            m_pid = fork();
            if (m_pid == 0) {
                const std::string name = ":" + std::to_string(display);
                // The 1280x860 screen at 24-bit depth leaves room for the 1200x800 main window set
                // in SetUp; -nolisten tcp keeps the server to its local socket.
                execl("/usr/bin/Xvfb", "Xvfb", name.c_str(), "-screen", "0", "1280x860x24", "-nolisten", "tcp",
                      static_cast<char*>(nullptr));
                // Only reached when execl fails; _exit skips the test process's atexit handlers
                // and static destructors in the child, and the parent notices the exit through
                // waitpid.
                _exit(127);
            }
            // Ready once its socket is there (bounded wait).
            for (int i = 0; i < 100; ++i) {
                if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(display))) {
                    m_display = ":" + std::to_string(display);
                    return;
                }
                int status = 0;
                // The child has already ended (exec failed, or the display was taken meanwhile),
                // so waiting for its socket is pointless.
                if (waitpid(m_pid, &status, WNOHANG) == m_pid)
                    break;
                usleep(50000);
            }
            // Reaps or kills the child that gave no socket and resets m_pid before the next number
            // is tried.
            Stop();
        }
    }
    ~Xvfb() { Stop(); }
    const std::string& Display() const { return m_display; }

private:
    // Sends SIGTERM and then blocks until the child is reaped; m_pid is reset to -1, so calling
    // Stop again, as the destructor does, does nothing.
    void Stop()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
    }
    pid_t m_pid = -1;
    std::string m_display;
};

// Processes pending events first so queued layouts and paints reach the grab; a failed save fails
// the test with the path but does not stop it.
QString Shot(QWidget* widget, const QString& name)
{
    QDir().mkpath(SCREENSHOT_DIR);
    const QString path = QString(SCREENSHOT_DIR) + "/" + name + ".png";
    QApplication::processEvents();
    EXPECT_TRUE(widget->grab().save(path)) << path.toStdString();
    return path;
}

// Lets layouts, paints and the status bar's delayed counts happen.
void Settle() { QTest::qWait(300); }

class Screenshots : public testing::Test {
protected:
    void SetUp() override
    {
        // Every step below needs the running program, so SetUp stops here if it did not start.
        ASSERT_TRUE(program.Ok());
        const char* names[] = {"debian-12.4.0-amd64-netinst.iso", "linux-6.6.tar.xz", "photos-2025.zip",
                               "backup.tar.gz", "readme.txt"};
        const std::uint64_t sizes[] = {658505728, 140000000, 5242880, 900000000, 1200};
        for (int i = 0; i < 5; ++i)
            program.Add(Download(names[i], sizes[i]));
        // One download is shown running at 42%: 658505728 * 42 / 100 = 276572405 bytes in integer
        // arithmetic, at 3 * 1024 * 1024 = 3145728 bytes per second.
        CTransferRecord running = Download(names[0], sizes[0]);
        program.Event(running, TRANSFER_EVENT_DATA_START);
        running.dwDownloaded = sizes[0] * 42 / 100;
        running.m_dwSpeed = 3 * 1024 * 1024;
        program.Event(running, TRANSFER_EVENT_PROGRESS);
        CTransferRecord done = Download(names[4], sizes[4]);
        // The finished download reports all of its 1200 bytes, so it is drawn as complete.
        done.dwDownloaded = sizes[4];
        program.Event(done, TRANSFER_EVENT_COMPLETE);
        program.Event(Download(names[3], sizes[3]), TRANSFER_EVENT_FAILED);
        // One that failed before its size was known.
        CTransferRecord unreached = Download("unreached.iso", 0);
        program.Add(unreached);
        unreached.m_csStatusText = "cannot connect to 127.0.0.1:2121: Connection refused";
        program.Event(unreached, TRANSFER_EVENT_FAILED);
        CdlgTransfers* panel = program.Window().TransfersPanel();
        // Row 1 is selected just before Pause is called.
        panel->List()->selectRow(1);
        panel->Pause();
        AddToLogWindow("220 (vsFTPd 3.0.3)\r\nUSER tester\r\n331 Please specify the password.\r\nPASS [hidden]\r\n"
                       "230 Login successful.\r\nPASV\r\n227 Entering Passive Mode (127,0,0,1,195,80).\r\n",
                       "127.0.0.1");
        // Flushes the log model so the login lines are already in the log window when it is
        // pictured.
        program.Window().LogWindow()->Model().Flush();
        program.Window().resize(1200, 800);
        program.Window().show();
        // Waits so the first pictures show laid-out and painted widgets rather than the window's
        // first frame.
        Settle();
    }

    // Declared before program, so the folder is created first and removed only after the program
    // it is handed to has been destroyed.
    testsupport::TempFolder folder;
    RunningProgram program{folder};
};

TEST_F(Screenshots, MainWindowPanelsAndBars)
{
    CMainWindow& window = program.Window();
    Shot(&window, "main_window_first_start");
    Shot(window.FindPanelWindow("Site Manager", false)->widget(), "panel_site_manager");
    Shot(window.FindPanelWindow("Find result", false)->widget(), "panel_find_result");
    window.ShowPanel("Connected nodes");
    Settle();
    Shot(window.FindPanelWindow("Connected nodes", false)->widget(), "panel_connected_nodes");
    window.ShowPanel("Transfers");
    Settle();
    Shot(&window, "main_window");
    // Taken right after ShowPanel("Transfers"), so the panel shows the rows added in SetUp.
    Shot(window.TransfersPanel(), "panel_transfers");
    window.ShowPanel("Navigator");
    Settle();
    Shot(window.FindPanelWindow("Navigator", false)->widget(), "panel_navigator");
    Shot(window.ManageWindowsBar(), "bar_manage_windows");
    // Triggers the find command so the second picture of the same bar shows its state after a
    // find.
    window.Command(CMainWindow::ID_TB_FIND)->trigger();
    Settle();
    Shot(window.ManageWindowsBar(), "bar_manage_windows_find");
    Shot(window.LogBar(), "bar_log_window");
    window.Command(CMainWindow::ID_WINDOW_CASCADE)->trigger();
    Settle();
    Shot(&window, "main_window_cascade");
}

TEST_F(Screenshots, Dialogs)
{
    CMainWindow& window = program.Window();
    {
        window.FindPanelWindow("Navigator", false)->close();
        Settle();
        // Each dialog lives in its own block, so it is destroyed before the next one is shown and
        // never appears in a later picture.
        CdlgNew dialog(window.PanelFlags(), window.AvailableKinds(), &window);
        dialog.show();
        Settle();
        Shot(&dialog, "dialog_new");
    }
    {
        CdlgAbout dialog(&window);
        dialog.show();
        Settle();
        Shot(&dialog, "dialog_about");
    }
    {
        CdlgAlreadyExists dialog(
            "/home/anna/Downloads/readme.txt\r\nAlready exists in this place\nWhat you want to do?",
            "Already exist !!!", &window);
        dialog.show();
        Settle();
        Shot(&dialog, "dialog_already_exists");
    }
    {
        CCertificateInfo info;
        info.csHost = "ftp.example.org";
        info.csSubject = "CN=ftp.example.org, O=Example";
        info.csIssuer = "CN=Example Test CA";
        info.csNotBefore = "Jan  1 00:00:00 2026 GMT";
        info.csNotAfter = "Jan  1 00:00:00 2027 GMT";
        info.csFingerprint = "3f:a1:09:8c:55:e2:7b:10:cd:42:9e:01:aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:99:0a:1b:2c:3d";
        info.csError = "unable to get local issuer certificate";
        CdlgCertificate dialog(info, &window);
        dialog.show();
        Settle();
        Shot(&dialog, "dialog_certificate");
    }
    {
        CCertificateInfo info;
        info.bSshHostKey = true;
        info.csHost = "[sftp.example.org]:2222";
        info.csKeyType = "ssh-ed25519";
        info.csFingerprint = "SHA256:n4Q0mYb4tq0n3l8m9aH3Yk2m6qzr1k5VfQeYh0Xr2sU";
        info.csError = "its host key is not in ~/.ssh/known_hosts";
        CdlgCertificate dialog(info, &window);
        dialog.show();
        Settle();
        Shot(&dialog, "dialog_host_key");
        // The first dialog was built from the earlier info, so the changed-key case is shown in a
        // dialog of its own.
        info.bHostKeyChanged = true;
        info.csError = "WARNING: the host key of [sftp.example.org]:2222 has CHANGED (now ssh-ed25519 "
                       "SHA256:n4Q0mYb4tq0n3l8m9aH3Yk2m6qzr1k5VfQeYh0Xr2sU, ~/.ssh/known_hosts holds another). "
                       "Someone may be listening in, or the server's key was replaced; the connection was refused. "
                       "Remove the old key from ~/.ssh/known_hosts only if you know the new one is right.";
        CdlgCertificate changed(info, &window);
        changed.show();
        Settle();
        Shot(&changed, "dialog_host_key_changed");
    }
    {
        CPreferences preferences;
        // 5 << 20 = 5242880 bytes.
        preferences.qwDownloadLimit = 5 << 20;
        CPreferencesDialog dialog(preferences, &window);
        dialog.show();
        Settle();
        Shot(&dialog, "dialog_preferences");
    }
    {
        CdlgTransfers* panel = window.TransfersPanel();
        panel->List()->selectRow(0);
        // AskSpeedLimit runs a modal input dialog and blocks, so the picture is taken from a timer
        // that fires inside that dialog's event loop; reject lets AskSpeedLimit return.
        QTimer::singleShot(300, [] {
            if (auto* input = qobject_cast<QInputDialog*>(QApplication::activeModalWidget())) {
                input->setTextValue(QStringLiteral("800K"));
                Shot(input, "dialog_speed_limit");
                input->reject();
            }
        });
        panel->AskSpeedLimit();
        // The file exists only if the timer found an input dialog as the active modal widget.
        EXPECT_TRUE(QFile::exists(QString(SCREENSHOT_DIR) + "/dialog_speed_limit.png"));
    }
    window.ShowHelp("TransfersTab.htm");
    Settle();
    Shot(window.HelpViewer(), "dialog_help");
    // Closing the help viewer keeps it from staying open after the test ends.
    window.HelpViewer()->close();
}

}  // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);   // as the program does: a peer's closed socket is an error, not an end
    // Created before QApplication and destroyed after it, so the X server outlives Qt's connection
    // to it.
    Xvfb server;
    if (server.Display().empty()) {
        std::fprintf(stderr, "Xvfb could not be started\n");
        return 1;
    }
    // Both variables must be set before QApplication is built, since Qt picks its platform and
    // display when it starts.
    setenv("DISPLAY", server.Display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    QApplication application(argc, argv);
    // Kept alive in main for the whole run of every test.
    CUiDispatcher dispatcher;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
