// The Find form and the Find result panel in the program's window, against scripted
// peers on 127.0.0.1.

#include <csignal>
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "app/peer_search.h"
#include "app/transfers_list.h"
#include "support/peer_source.h"
#include "ui/navigator.h"
#include "gnutella/gnutella_message.h"
#include "gnutella/host_cache_file.h"
#include "tests/ui/app_fixture.h"
#include "ui/find_form.h"
#include "ui/find_result_panel.h"
#include "ui/log_window.h"
#include "ui/ui_dispatcher.h"
#include "../gnutella/scripted_peer.h"

namespace {

using testpeer::PeerSession;
using testpeer::Received;
using testpeer::ScriptedPeer;
using uitest::RunningProgram;

// Builds the scripted peer's side of one search: it reads the program's request, answers with the
// deflate reply, reads 23 further bytes, then waits for a query and answers it with one query hit
// carrying the given payload.
ScriptedPeer::Script Answering(std::string hits, std::atomic<bool>& stop)
{
    // The hits text is copied into the script, but stop is held by reference, so the flag must
    // outlive every session; each test sets it only after its program is gone.
    return [hits, &stop](PeerSession& session) {
        session.ReadRequest();
        session.SendPlain(testpeer::DEFLATE_REPLY);
        session.ReadBytes(23);
        Received query;
        // With no query the session ends without sending a hit, and the test then times out
        // waiting for results.
        if (!session.ReadMessageOfType(GNUTELLA_QUERY, query))
            return;
        // The hit reuses the query's id, which is how the program ties the answer to the search it
        // sent.
        session.Send(testpeer::Message(GNUTELLA_QUERY_HIT, 5, 1, hits, query.Id()));
        // Keeps the connection open in short waits until the test raises stop or the program
        // closes it, so the program counts the peer as connected.
        while (!stop && !session.WaitClosed(50)) {
        }
    };
}

// Points the program's peer search at the peers, types "abc" into the Find form and presses
// Enter. Returns the Find result panel the search brought up, nullptr when none came.
CdlgFindResult* SearchFromTheFindForm(RunningProgram& program, const testsupport::TempFolder& folder,
                                      const std::vector<std::string>& peers)
{
    // With no peer search in the main frame there is nothing to drive, so the caller gets nullptr
    // and its ASSERT fails.
    CPeerSearch* search = program.App().MainFrame()->m_pPeerSearch.get();
    if (!search)
        return nullptr;
    // The host file is pointed at and filled before the Find command runs, so the search walks
    // exactly the given peers.
    search->UseHostFile(folder / "hosts.net");
    // A 20 ms pause between walk steps keeps the tests within their waits.
    search->Context().m_timings.dwWalkPauseMs = 20;
    if (!WriteLines(peers, folder / "hosts.net"))
        return nullptr;
    CMainWindow& window = program.Window();
    window.Command(CMainWindow::ID_TB_FIND)->trigger();
    // The Find command is expected to make the form the current tab; any other widget there ends
    // the helper with nullptr.
    auto* form = dynamic_cast<CdlgFind*>(window.ManageTabs()->currentWidget());
    if (!form)
        return nullptr;
    // Typing into the combo box's line edit and pressing Return starts the search, the way a user
    // would.
    QTest::keyClicks(form->TextBox()->lineEdit(), QStringLiteral("abc"));
    QTest::keyClick(form->TextBox()->lineEdit(), Qt::Key_Return);
    QMdiSubWindow* resultsWindow = window.FindPanelWindow(QStringLiteral("Find result"), false);
    return resultsWindow ? dynamic_cast<CdlgFindResult*>(resultsWindow->widget()) : nullptr;
}

}  // namespace

TEST(PeerSearchWindow, ASearchTypedInTheFindFormShowsItsResultsInTheFindResultPanel)
{
    testsupport::TempFolder folder;
    std::atomic<bool> stop = false;
    const std::string sha = "urn:sha1:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX";
    // Both peers return the same file and sha1 urn from different hosts with different indexes, so
    // the panel should merge them into a single row.
    ScriptedPeer peerA(Answering(testpeer::HitPayload("1.1.1.1", 6346, {{1, 5000, "abc song.mp3", sha}}), stop), true);
    ScriptedPeer peerB(Answering(testpeer::HitPayload("2.2.2.2", 6346, {{7, 5000, "abc song.mp3", sha}}), stop), true);
    {
        RunningProgram program(folder);
        ASSERT_TRUE(program.Ok());
        CPeerSearch* search = program.App().MainFrame()->m_pPeerSearch.get();
        CdlgFindResult* results = SearchFromTheFindForm(program, folder, {peerA.HostText(), peerB.HostText()});
        ASSERT_NE(results, nullptr);
        CMainWindow& window = program.Window();
        QMdiSubWindow* resultsWindow = window.FindPanelWindow(QStringLiteral("Find result"), false);
        EXPECT_EQ(window.MdiArea()->activeSubWindow(), resultsWindow);
        const bool shown = QTest::qWaitFor([&] {
            // Column 3 of the merged row counts the hosts; "2 Host(s)" shows that both answers
            // arrived and were joined.
            return results->Results()->rowCount() == 1 && results->Results()->item(0, 3) &&
                   results->Results()->item(0, 3)->text() == QStringLiteral("2 Host(s)");
        }, 20000);
        if (!shown) {
            // On a timeout, the last lines of every log file under the temp folder are printed to
            // help find the cause.
            std::system(("find " + folder.Path() + " -name '*.log' | xargs tail -n 60").c_str());
        }
        ASSERT_TRUE(shown) << results->Status().toStdString();
        EXPECT_EQ(results->Results()->item(0, 0)->text(), QStringLiteral("abc song.mp3"));
        EXPECT_EQ(results->Searches()->count(), 1);
        EXPECT_TRUE(results->Status().startsWith(QStringLiteral("1 unique results.")));
        // The Find form tells how many peers answer.
        auto* form = dynamic_cast<CdlgFind*>(window.ManageTabs()->widget(1));
        ASSERT_NE(form, nullptr);
        EXPECT_TRUE(QTest::qWaitFor([&] { return form->Status().contains(QStringLiteral("2 of 5 peers connected")); }))
            << form->Status().toStdString();
        EXPECT_TRUE(form->StopButton()->isEnabled());

        // Leaving the search form while the network runs asks first; Cancel keeps it.
        int asked = 0;
        // The hook stands in for the user's answer to the warning; returning false is Cancel, so
        // the tab must stay on the form.
        window.m_askP2PWarning = [&] {
            ++asked;
            return false;
        };
        window.Command(CMainWindow::ID_TB_EXPLORER)->trigger();
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(window.ManageTabs()->currentIndex(), 1);
        // Returning true accepts, so the switch to tab 0 happens and the peer network is stopped.
        window.m_askP2PWarning = [&] {
            ++asked;
            return true;
        };
        window.Command(CMainWindow::ID_TB_EXPLORER)->trigger();
        EXPECT_EQ(asked, 2);
        EXPECT_EQ(window.ManageTabs()->currentIndex(), 0);
        EXPECT_FALSE(search->NetworkRunning());
    }
    // Raised after the program has closed, so the peer scripts leave their wait loops before the
    // peers are destroyed at the end of the test.
    stop = true;
}

TEST(PeerSearchWindow, WithNoPeerReachableTheFormSaysSoAndStopEndsTheSearch)
{
    testsupport::TempFolder folder;
    RunningProgram program(folder);
    ASSERT_TRUE(program.Ok());
    // Port 1 on this machine refuses every connection.
    ASSERT_NE(SearchFromTheFindForm(program, folder, {"127.0.0.1:1", "127.0.0.2:1"}), nullptr);
    CdlgFind* form = program.Window().FindForm();
    EXPECT_TRUE(QTest::qWaitFor([&] { return form->Status().startsWith(QStringLiteral("No peer could be reached")); },
                                20000))
        << form->Status().toStdString();
    ASSERT_TRUE(form->StopButton()->isEnabled());
    // Stop must still be enabled after the failure, and pressing it stops the network and resets
    // the form's status and button.
    form->StopButton()->click();
    EXPECT_FALSE(program.App().MainFrame()->m_pPeerSearch->NetworkRunning());
    EXPECT_EQ(form->Status(), QStringLiteral("Search stopped."));
    EXPECT_FALSE(form->StopButton()->isEnabled());
}

TEST(PeerSearchWindow, AResultIsDownloadedFromThePanelsMenuAndByADropOnALocalPane)
{
    testsupport::TempFolder folder;
    std::atomic<bool> stop = false;
    testsupport::PeerSourceOptions songOptions;
    songOptions.csName = "abc song.mp3";
    songOptions.qwSize = 300000;
    songOptions.nSeed = 21;
    // Copied from the song's options so both files share the 300000-byte size and differ in name
    // and seed, which gives them different contents.
    testsupport::PeerSourceOptions otherOptions = songOptions;
    otherOptions.csName = "abc other.mp3";
    otherOptions.nSeed = 22;
    testsupport::PeerSource song(songOptions);
    testsupport::PeerSource other(otherOptions);
    // The hit payload takes a 32-bit size; 300000 fits without loss.
    const auto size = static_cast<std::uint32_t>(songOptions.qwSize);
    // Each hit points at a local peer source's port, so a download from the result fetches real
    // bytes from that source.
    ScriptedPeer peerA(Answering(testpeer::HitPayload("127.0.0.1", static_cast<std::uint16_t>(song.Port()),
                                                      {{1, size, "abc song.mp3", song.Urn()}}),
                                 stop),
                       true);
    ScriptedPeer peerB(Answering(testpeer::HitPayload("127.0.0.1", static_cast<std::uint16_t>(other.Port()),
                                                      {{1, size, "abc other.mp3", other.Urn()}}),
                                 stop),
                       true);
    {
        RunningProgram program(folder);
        ASSERT_TRUE(program.Ok());
        CMainWindow& window = program.Window();
        // Accepted up front so that showing other panels later does not stop at the network
        // warning.
        window.m_askP2PWarning = [] { return true; };
        CdlgFindResult* results = SearchFromTheFindForm(program, folder, {peerA.HostText(), peerB.HostText()});
        ASSERT_NE(results, nullptr);
        ASSERT_TRUE(QTest::qWaitFor([&] { return results->Results()->rowCount() == 2; }, 20000))
            << results->Status().toStdString();
        // Rows are looked up by name because the order of the two results in the table is not
        // fixed; -1 means no row has that name.
        auto rowOf = [&](const QString& name) {
            for (int row = 0; row < results->Results()->rowCount(); ++row)
                if (results->Results()->item(row, 0)->text() == name)
                    return row;
            return -1;
        };

        if (const char* keep = std::getenv("KORVALO_SCREENSHOTS"))
            window.grab().save(QString::fromLocal8Bit(keep) + QStringLiteral("/peer-results.png"));

        // The result's context menu offers both downloads for a selected row.
        results->Results()->selectRow(0);
        QStringList offered;
        // The context menu runs its own event loop, so this timer fires while the menu is open,
        // records its enabled actions and closes it.
        QTimer::singleShot(300, [&] {
            if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                for (QAction* action : menu->actions())
                    if (action->isEnabled())
                        offered << action->text();
                if (const char* keep = std::getenv("KORVALO_SCREENSHOTS"))
                    menu->grab().save(QString::fromLocal8Bit(keep) + QStringLiteral("/peer-results-menu.png"));
                menu->close();
            }
        });
        const QRect cell = results->Results()->visualItemRect(results->Results()->item(0, 0));
        // The signal is emitted directly at the centre of the first cell instead of a right-click
        // being simulated.
        emit results->Results()->customContextMenuRequested(cell.center());
        EXPECT_EQ(offered, (QStringList{QStringLiteral("&Download"), QStringLiteral("Download &to...")}));

        // "Download to..." from the result list, into a folder that has a file of the name:
        // the window asks first; Cancel keeps the file, Overwrite replaces it.
        const std::string chosen = folder / "chosen";
        QDir().mkpath(QString::fromStdString(chosen));
        testsupport::WriteWholeFile(chosen + "/abc song.mp3", "the user's own file");
        // Replaces the folder chooser so "Download to..." uses the prepared folder without showing
        // a dialog.
        results->m_chooseFolder = [&](QWidget*) { return QString::fromStdString(chosen); };
        results->Results()->selectRow(rowOf(QStringLiteral("abc song.mp3")));
        QStringList questions;
        // The answer must be scheduled before the call that opens the dialog, because the dialog
        // blocks until a button is pressed; the timer records the dialog's text and presses the
        // named button.
        auto answerWith = [&](const QString& button) {
            QTimer::singleShot(100, [&, button] {
                for (QWidget* top : QApplication::topLevelWidgets())
                    if (top->objectName() == QStringLiteral("AlreadyExistsDialog") && top->isVisible()) {
                        if (auto* text = top->findChild<QPlainTextEdit*>())
                            questions << text->toPlainText();
                        if (const char* keep = std::getenv("KORVALO_SCREENSHOTS"))
                            top->grab().save(QString::fromLocal8Bit(keep) + QStringLiteral("/peer-already-exists.png"));
                        for (QPushButton* push : top->findChildren<QPushButton*>())
                            if (push->text() == button)
                                push->click();
                    }
            });
        };
        answerWith(QStringLiteral("Cancel"));
        // Cancel makes DownloadSelectedTo return false and leaves the existing file unchanged.
        EXPECT_FALSE(results->DownloadSelectedTo());
        EXPECT_EQ(testsupport::ReadWholeFile(chosen + "/abc song.mp3"), "the user's own file");
        answerWith(QStringLiteral("Overwrite"));
        ASSERT_TRUE(results->DownloadSelectedTo());
        // One question per attempt: the first from Cancel and the second from Overwrite.
        ASSERT_EQ(questions.size(), 2);
        // The question starts with the full target path followed by a newline.
        EXPECT_TRUE(questions[0].startsWith(QString::fromStdString(chosen + "/abc song.mp3\n"))) << questions[0].toStdString();

        // A drag of the other result onto an explorer pane showing a local folder.
        const std::string dropped = folder / "dropped";
        QDir().mkpath(QString::fromStdString(dropped));
        window.OpenPanelWindow(QStringLiteral("Navigator"));
        CdlgNavigator* pane = window.NavigatorPanel();
        ASSERT_NE(pane, nullptr);
        pane->Go(dropped);
        QTest::qWait(200);
        // Builds the same mime data a drag of that row would carry, with the search text "abc",
        // and hands it straight to the pane.
        std::unique_ptr<QMimeData> drag(CdlgFindResult::ResultsMimeData(
            {static_cast<std::size_t>(rowOf(QStringLiteral("abc other.mp3")))}, "abc"));
        EXPECT_EQ(pane->DropMimeData(drag.get()), 1);

        CTransfersList& list = program.List();
        // Gives the status text of the transfer row with that file name, or "(no row)" when the
        // list has none.
        auto status = [&](const std::string& name) {
            for (std::size_t i = 0; i < list.GetCount(); ++i)
                if (list.Row(i).csFileName == name)
                    return list.StatusText(i);
            return std::string("(no row)");
        };
        // Both downloads run at the same time; 30 s covers the two 300000-byte transfers.
        const bool done = QTest::qWaitFor(
            [&] { return status("abc song.mp3") == "Complete" && status("abc other.mp3") == "Complete"; }, 30000);
        EXPECT_TRUE(done) << status("abc song.mp3") << " / " << status("abc other.mp3");
        window.ShowPanel(QStringLiteral("Transfers"));
        QTest::qWait(300);
        window.grab().save(QString::fromStdString(folder / "transfers.png"));
        if (const char* keep = std::getenv("KORVALO_SCREENSHOTS"))
            window.grab().save(QString::fromLocal8Bit(keep) + QStringLiteral("/peer-downloads.png"));
        // The expected bytes are regenerated from each source's seed and compared with the files
        // on disk; the song's must have replaced the user's own file.
        std::string bytes(songOptions.qwSize, '\0');
        testsupport::PeerSource::Fill(songOptions.nSeed, 0, bytes.data(), bytes.size());
        EXPECT_EQ(testsupport::ReadWholeFile(chosen + "/abc song.mp3"), bytes);
        // The buffer is reused because both files have the same size.
        testsupport::PeerSource::Fill(otherOptions.nSeed, 0, bytes.data(), bytes.size());
        EXPECT_EQ(testsupport::ReadWholeFile(dropped + "/abc other.mp3"), bytes);
    }
    stop = true;
}

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);   // as the program does: a peer's closed socket is an error, not an end
    // Must be set before QApplication is built so the tests run with no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // Created after the application object and kept for the whole run, so every test shares one
    // dispatcher.
    CUiDispatcher dispatcher;
    // Called after QApplication, which takes its own arguments out of argv first.
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
