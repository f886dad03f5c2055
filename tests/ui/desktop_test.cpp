// Korvalo on the desktop against a D-Bus daemon of the test's own: notices reach a stand-in
// notification service and a click on one shows its transfer; a stand-in logind sees the
// sleep inhibitor taken while transfers run and its descriptor closed when they stop.

#include <csignal>
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QElapsedTimer>
#include <QItemSelectionModel>
#include <QMenu>
#include <QSocketNotifier>
#include <QTableView>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <vector>

#include "support/private_bus.h"
#include "ui/app_fixture.h"
#include "ui/desktop_integration.h"
#include "ui/sleep_inhibitor.h"
#include "ui/transfers_panel.h"
#include "ui/tray_icon.h"
#include "ui/ui_dispatcher.h"

namespace {

using testsupport::PrivateBus;
using testsupport::TempFolder;
using uitest::Download;
using uitest::RunningProgram;

// Runs the event loop until done() holds; false after 20 s.
bool WaitUntil(const std::function<bool()>& done)
{
    // Each round handles events for at most 20 ms, so D-Bus replies and signals get delivered
    // while done() is checked; after 20000 ms it gives up and returns false.
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 20000)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

}  // namespace

// org.freedesktop.Notifications: records every Notify.
class StandInNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct CNotice {
        uint id;
        QString app, summary, body;
        QStringList actions;
    };
    std::vector<CNotice> notices;

public slots:
    uint Notify(const QString& app, uint, const QString&, const QString& summary, const QString& body,
                const QStringList& actions, const QVariantMap&, int)
    {
        // Ids start at 1 and follow the order of arrival, so the second notice, b.iso's, gets id
        // 2, which the click test sends back.
        const uint id = static_cast<uint>(notices.size()) + 1;
        notices.push_back({id, app, summary, body, actions});
        return id;
    }
    // Advertising "actions" alongside "body" is what lets a notice carry the "default" action the
    // click test relies on.
    QStringList GetCapabilities() { return {QStringLiteral("actions"), QStringLiteral("body")}; }
};

// org.freedesktop.login1.Manager: hands out the write end of a pipe per Inhibit and notices
// when every copy of it is closed.
class StandInLogind : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    QStringList calls;
    int released = 0;

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why, const QString& mode)
    {
        // Each call is kept as its four arguments joined by '|', so one check can compare the
        // whole request, for example "sleep|Korvalo|Transfers running|block".
        calls << QStringList{what, who, why, mode}.join(QLatin1Char('|'));
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return {};
        // The read end is watched. A read that returns data is ignored, while end-of-file comes
        // only once every copy of the write end is closed; that counts as one release and closes
        // the read end.
        auto* notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, [this, notifier, fd = fds[0]] {
            char c;
            if (::read(fd, &c, 1) > 0)
                return;
            ++released;
            notifier->setEnabled(false);
            ::close(fd);
            notifier->deleteLater();
        });
        QDBusUnixFileDescriptor handed(fds[1]);   // a copy of its own
        ::close(fds[1]);
        return handed;
    }
};

class Desktop : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without a dbus-daemon binary the test is skipped, unless CI is set; then Start fails
        // instead, so a missing daemon cannot pass unnoticed there.
        if (PrivateBus::Binary().empty() && !std::getenv("CI"))
            GTEST_SKIP() << "dbus-daemon is not installed";
        ASSERT_TRUE(bus.Start()) << bus.Output();
        const QString address = QString::fromStdString(bus.Address());
        // The services and the program get separate connections to the same private bus. Names
        // come from Unique because named Qt connections last for the whole process, and the
        // counter keeps rising from test to test.
        services = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, Unique("stand-ins")));
        programBus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, Unique("program")));
        ASSERT_TRUE(services->isConnected() && programBus->isConnected());
        program = std::make_unique<RunningProgram>(folder);
        ASSERT_TRUE(program->Ok());
    }
    void TearDown() override
    {
        // The desktop integration holds the program's app, window and bus, so it goes first. The
        // program follows, and only then are both named connections dropped.
        desktop.reset();
        program.reset();
        for (auto* connection : {services.get(), programBus.get()})
            if (connection)
                QDBusConnection::disconnectFromBus(connection->name());
    }
    static QString Unique(const char* name)
    {
        static int counter = 0;
        return QStringLiteral("%1-%2").arg(QLatin1String(name)).arg(++counter);
    }
    void Offer(QObject* service, const char* name, const char* path)
    {
        ASSERT_TRUE(services->registerService(QLatin1String(name)));
        // ExportAllSlots makes Notify, GetCapabilities and Inhibit callable over the bus at the
        // given object path.
        ASSERT_TRUE(services->registerObject(QLatin1String(path), service, QDBusConnection::ExportAllSlots));
    }
    // The same program connection is passed for both bus arguments, so every service the
    // integration looks for is sought on the private bus.
    void StartDesktop() { desktop = std::make_unique<CDesktopIntegration>(program->App(), program->Window(), *programBus, *programBus); }
    void MakeWindowInactive()
    {
        // Another widget becomes the active window, and the assertion proves the main window lost
        // focus before any notice is sent.
        other.show();
        QApplication::setActiveWindow(&other);
        QApplication::processEvents();
        ASSERT_FALSE(program->Window().isActiveWindow());
    }
    std::string MainLog() { return testsupport::ReadWholeFile(program->App().m_csLogsDir + "Korvalo.log"); }

    TempFolder folder;
    PrivateBus bus;
    std::unique_ptr<QDBusConnection> services;
    std::unique_ptr<QDBusConnection> programBus;
    std::unique_ptr<RunningProgram> program;
    std::unique_ptr<CDesktopIntegration> desktop;
    QWidget other;
};

TEST_F(Desktop, NoticesReachTheNotificationServiceAndAClickShowsTheTransfer)
{
    StandInNotifications notifications;
    Offer(&notifications, "org.freedesktop.Notifications", "/org/freedesktop/Notifications");
    StartDesktop();
    MakeWindowInactive();

    const std::string sha1 = "urn:sha1:ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    struct Case {
        const char* name;
        int event;
        const char* status;
        bool peer;
        const char* summary;
        const char* body;
    } cases[] = {
        {"a.iso", TRANSFER_EVENT_COMPLETE, "", false, "Transfer complete", "a.iso"},
        {"b.iso", TRANSFER_EVENT_FAILED, "Connection refused", false, "Transfer failed", "b.iso: Connection refused"},
        {"c.bin", TRANSFER_EVENT_COMPLETE, "", true, "Download verified", "c.bin: its SHA-1 matches"},
        {"d.bin", TRANSFER_EVENT_FAILED, "The file's SHA-1 is AAAA, not ABCD", true, "SHA-1 mismatch",
         "d.bin: The file's SHA-1 is AAAA, not ABCD"},
    };
    // Each case adds the record and then sends its event with the case's status. A complete one
    // first gets dwDownloaded = qwFileSize, and a peer case gets the sha1 in csExBlock, which
    // changes the expected summary and body; b.iso, for example, must give "b.iso: Connection
    // refused".
    for (const Case& c : cases) {
        CTransferRecord record = Download(c.name);
        if (c.peer)
            record.csExBlock = sha1;
        program->Add(record);
        record.m_csStatusText = c.status;
        if (c.event == TRANSFER_EVENT_COMPLETE)
            record.dwDownloaded = record.qwFileSize;
        program->Event(record, c.event);
    }
    // Paused is no failure worth a notice.
    CTransferRecord paused = Download("e.iso");
    program->Add(paused);
    // A paused record with a failed event must add no notice, so the final count of five leaves it
    // out.
    paused.nTransfersState = TRANSFER_STATE_PAUSED;
    program->Event(paused, TRANSFER_EVENT_FAILED);
    // Turned off, nothing goes out; what comes after it shows the order held.
    CDesktopSettings settings = desktop->Settings();
    settings.bNotifications = false;
    desktop->SetSettings(settings);
    program->Event(Download("f.iso"), TRANSFER_EVENT_FAILED);
    settings.bNotifications = true;
    desktop->SetSettings(settings);
    program->Event(Download("g.iso"), TRANSFER_EVENT_FAILED);

    ASSERT_TRUE(WaitUntil([&] { return notifications.notices.size() >= 5; }));
    // The wait accepts five or more; this then requires exactly five, so no extra notice slipped
    // in.
    ASSERT_EQ(notifications.notices.size(), 5u);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(notifications.notices[i].app, "Korvalo");
        EXPECT_EQ(notifications.notices[i].summary, cases[i].summary);
        EXPECT_EQ(notifications.notices[i].body, cases[i].body);
        EXPECT_TRUE(notifications.notices[i].actions.contains(QStringLiteral("default")));
    }
    EXPECT_EQ(notifications.notices[4].body, "g.iso");

    // The user clicks the notice of b.iso: the window shows it selected in the Transfers panel.
    QDBusMessage click = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                    QStringLiteral("org.freedesktop.Notifications"),
                                                    QStringLiteral("ActionInvoked"));
    // The signal carries b.iso's id, 2, and the "default" key, as a notification server sends when
    // a notice is clicked.
    click << notifications.notices[1].id << QStringLiteral("default");
    ASSERT_TRUE(services->send(click));
    // This gives an empty name when the panel or its selection model is missing or when other than
    // one row is selected; a view row is read as the same row of the transfers list.
    auto selectedName = [&]() -> std::string {
        CdlgTransfers* panel = program->Window().TransfersPanel();
        if (!panel || !panel->List()->selectionModel())
            return {};
        const QModelIndexList rows = panel->List()->selectionModel()->selectedRows();
        return rows.size() == 1 ? program->List().Row(static_cast<std::size_t>(rows[0].row())).csFileName : std::string();
    };
    EXPECT_TRUE(WaitUntil([&] { return selectedName() == "b.iso"; })) << selectedName();
}

TEST_F(Desktop, TheSleepInhibitorIsHeldWhileTransfersRunAndReleasedWhenTheyStop)
{
    StandInLogind logind;
    Offer(&logind, "org.freedesktop.login1", "/org/freedesktop/login1");
    StartDesktop();
    CSleepInhibitor& inhibitor = desktop->Inhibitor();

    CTransferRecord first = Download("first.iso");
    CTransferRecord second = Download("second.iso");
    program->Add(first);
    program->Add(second);
    // Adding transfers alone must not take the inhibitor; only a data start does.
    EXPECT_FALSE(inhibitor.Held());

    program->Event(first, TRANSFER_EVENT_DATA_START);
    ASSERT_TRUE(WaitUntil([&] { return inhibitor.Held(); }));
    ASSERT_EQ(logind.calls, QStringList{QStringLiteral("sleep|Korvalo|Transfers running|block")});

    // One inhibitor for all: the second start takes none, the first's end gives none back.
    program->Event(second, TRANSFER_EVENT_DATA_START);
    first.dwDownloaded = first.qwFileSize;
    program->Event(first, TRANSFER_EVENT_COMPLETE);
    // Pausing the last one gives it back: logind sees the descriptor closed.
    program->List().Pause({1});
    ASSERT_TRUE(WaitUntil([&] { return logind.released == 1; }));
    EXPECT_FALSE(inhibitor.Held());
    // A single call proves the second start took no inhibitor of its own.
    EXPECT_EQ(logind.calls.size(), 1);

    // Running again takes a new one; ending the transfer gives it back.
    program->Event(second, TRANSFER_EVENT_DATA_START);
    // Both must hold: a second Inhibit call and the new descriptor held.
    ASSERT_TRUE(WaitUntil([&] { return logind.calls.size() == 2 && inhibitor.Held(); }));
    second.dwDownloaded = second.qwFileSize;
    program->Event(second, TRANSFER_EVENT_COMPLETE);
    ASSERT_TRUE(WaitUntil([&] { return logind.released == 2; }));

    // Turned off, a running transfer takes none.
    CDesktopSettings settings = desktop->Settings();
    settings.bPreventSleep = false;
    desktop->SetSettings(settings);
    CTransferRecord third = Download("third.iso");
    program->Add(third);
    program->Event(third, TRANSFER_EVENT_DATA_START);
    settings.bPreventSleep = true;
    desktop->SetSettings(settings);   // and turned on again while it runs, it takes one
    // Turning the setting back on while third runs must take an inhibitor at once, making three
    // calls in all.
    ASSERT_TRUE(WaitUntil([&] { return logind.calls.size() == 3 && inhibitor.Held(); }));
    // The program ending gives it back too.
    desktop->Detach();
    EXPECT_TRUE(WaitUntil([&] { return logind.released == 3; }));
}

TEST_F(Desktop, WithoutTheServicesTheLogSaysSoOnce)
{
    StartDesktop();
    MakeWindowInactive();
    CTransferRecord record = Download("a.iso");
    program->Add(record);
    program->Event(record, TRANSFER_EVENT_DATA_START);
    // No logind is offered in this test, so asking fails and this line is expected in the log.
    const std::string sleepLine = "Sleep is not held off while transfers run: logind cannot be asked";
    ASSERT_TRUE(WaitUntil([&] { return MainLog().find(sleepLine) != std::string::npos; })) << MainLog();
    // Pausing and starting again gives the program a second chance to log the sleep line; equal
    // find and rfind below prove it wrote it only once.
    program->List().Pause({0});
    program->Event(record, TRANSFER_EVENT_DATA_START);
    record.m_csStatusText = "Connection refused";
    program->Event(record, TRANSFER_EVENT_FAILED);
    // The failed transfer's notice has nowhere to go (no service, no tray): the log keeps it.
    ASSERT_TRUE(WaitUntil([&] { return MainLog().find("Transfer failed: a.iso: Connection refused") != std::string::npos; }))
        << MainLog();
    const std::string log = MainLog();
    EXPECT_EQ(log.find(sleepLine), log.rfind(sleepLine)) << log;
    // The inhibitor must report nothing held after the failed request.
    EXPECT_FALSE(desktop->Inhibitor().Held());
}

TEST_F(Desktop, TheTrayMenuPausesAndStartsEveryTransferAndItsTooltipShowsTheProgress)
{
    StartDesktop();
    CTrayIcon& tray = desktop->Tray();
    // With no transfers the tooltip has only the name line and "No transfers running".
    EXPECT_EQ(TrayToolTip(program->List()), "Korvalo\nNo transfers running");

    CTransferRecord running = Download("running.iso", 4000);
    CTransferRecord waiting = Download("waiting.iso", 4000);
    CTransferRecord done = Download("done.iso", 4000);
    for (const CTransferRecord& record : {running, waiting, done})
        program->Add(record);
    // Worked numbers: running and waiting make 8000 bytes, 1000 of them done; 1000 × 100 / 8000 =
    // 12.5, shown as 12%, and 8000 / 1024 ≈ 7.8 KB.
    running.dwDownloaded = 1000;
    program->Event(running, TRANSFER_EVENT_DATA_START);
    program->Event(running, TRANSFER_EVENT_PROGRESS);
    done.dwDownloaded = done.qwFileSize;
    program->Event(done, TRANSFER_EVENT_COMPLETE);
    // The complete one does not count; 1,000 of the 8,000 bytes still to come are there.
    EXPECT_EQ(TrayToolTip(program->List()), "Korvalo\nRunning: 1, queued: 1\n12% (1000 B of 7.8 KB)");

    // Menu texts are compared with their '&' mnemonic marks removed; a missing entry gives
    // nullptr, which the assertion below catches.
    auto action = [&](const char* text) {
        for (QAction* a : tray.Menu()->actions())
            if (a->text().remove(QLatin1Char('&')) == QLatin1String(text))
                return a;
        return static_cast<QAction*>(nullptr);
    };
    // The states are read in list row order: running, waiting, done.
    auto states = [&] {
        std::vector<int> out;
        for (std::size_t row = 0; row < program->List().GetCount(); ++row)
            out.push_back(program->List().Row(row).nTransfersState);
        return out;
    };
    ASSERT_TRUE(action("Pause all") && action("Start all") && action("Show Korvalo") && action("Exit"));
    action("Pause all")->trigger();
    // Pause all must leave the complete transfer as it was.
    EXPECT_EQ(states(), (std::vector<int>{TRANSFER_STATE_PAUSED, TRANSFER_STATE_PAUSED, TRANSFER_STATE_COMPLETE}));
    action("Start all")->trigger();
    // Started again (the idle workers never report); the complete one stays as it is.
    EXPECT_EQ(states(), (std::vector<int>{TRANSFER_STATE_STARTING, TRANSFER_STATE_STARTING, TRANSFER_STATE_COMPLETE}));

    // The settings in the menu are kept in the settings store.
    tray.CloseToTrayAction()->trigger();
    EXPECT_TRUE(CDesktopSettings::Load(program->App().Registry()).bCloseToTray);
    tray.NotificationsAction()->trigger();
    EXPECT_FALSE(CDesktopSettings::Load(program->App().Registry()).bNotifications);
}

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);   // as the program does: a peer's closed socket is an error, not an end
    // The offscreen platform lets the Qt windows be built without a display; it must be set before
    // QApplication exists.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // A single CUiDispatcher lives for the whole run, alongside the one QApplication that every
    // test shares.
    CUiDispatcher dispatcher;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "desktop_test.moc"
