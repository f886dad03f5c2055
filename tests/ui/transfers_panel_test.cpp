/*
 * Drives the Transfers panel of a fully started program. Transfer records are added to its list
 * and transfer events are fed to it, and the results are read through the panel's flat model, its
 * tree model, its context menu actions and the list itself. The fixture adds three queued
 * downloads, a.iso, b.iso and c.iso, before each test, so list rows 0 to 2 are those. Changes to
 * the model are batched: dataChanged arrives only once the event loop runs or FlushChanges is
 * called, so the tests flush before reading cells. Other tests cover speed limits answered through
 * dialogs, notices while the window is inactive, folder jobs grouped under one tree row, rows kept
 * across a restart, the already-exists dialog, and drawing of segment progress.
 */
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include "base/segment_map.h"
#include "tests/ui/app_fixture.h"
#include "base/rate_limit.h"
#include "ui/desktop_notifier.h"
#include "ui/speed_limits.h"
#include "ui/transfers_model.h"
#include "ui/transfers_panel.h"
#include "ui/transfers_tree_model.h"

namespace {

using uitest::Download;
using uitest::RunningProgram;

// An empty string when the cell has no display value.
QString Cell(CTransfersModel& model, int row, int column)
{
    return model.data(model.index(row, column), Qt::DisplayRole).toString();
}

// The view shows the tree model, so each list row is mapped with IndexOfListRow. Clearing first
// makes the selection exactly the given rows.
void Select(CdlgTransfers& panel, std::initializer_list<int> rows)
{
    panel.List()->clearSelection();
    for (int row : rows)
        panel.List()->selectionModel()->select(panel.Tree().IndexOfListRow(static_cast<std::size_t>(row)),
                                               QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

// Finds the action by object name and returns null when none matches, so a renamed action fails at
// the trigger call.
QAction* MenuCommand(CdlgTransfers& panel, const char* name)
{
    for (QAction* action : panel.ContextMenu()->actions())
        if (action->objectName() == QLatin1String(name))
            return action;
    return nullptr;
}

class TransfersPanel : public testing::Test {
protected:
    void SetUp() override
    {
        // An ASSERT in SetUp ends the test when the program did not start.
        ASSERT_TRUE(program.Ok());
        panel = program.Window().TransfersPanel();
        ASSERT_NE(panel, nullptr);
        // Checks the flat model's consistency through every change in the test, reporting problems
        // as warnings.
        tester = std::make_unique<QAbstractItemModelTester>(&panel->Model(),
                                                             QAbstractItemModelTester::FailureReportingMode::Warning);
        for (const char* name : {"a.iso", "b.iso", "c.iso"})
            program.Add(Download(name));
    }

    testsupport::TempFolder folder;
    // Members are built in declaration order, so folder exists before program uses it.
    RunningProgram program{folder};
    CdlgTransfers* panel = nullptr;
    std::unique_ptr<QAbstractItemModelTester> tester;
};

TEST_F(TransfersPanel, RowsFollowTheListAndABurstOfEventsIsOneUpdate)
{
    CTransfersModel& model = panel->Model();
    ASSERT_EQ(model.rowCount(), 3);
    EXPECT_EQ(Cell(model, 1, CTransfersList::COLUMN_NAME), "b.iso");
    // Download gives each row a size of 1000 bytes unless a size is passed.
    EXPECT_EQ(Cell(model, 1, CTransfersList::COLUMN_SIZE), "1000 B");
    EXPECT_EQ(Cell(model, 1, CTransfersList::COLUMN_STATUS), "Queued");
    EXPECT_EQ(model.headerData(CTransfersList::COLUMN_TIME_LEFT, Qt::Horizontal, Qt::DisplayRole), "Time Left");

    QApplication::processEvents();
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // Counts the batched updates, so the test can tell that the burst below became a single one.
    const int updatesBefore = model.ChangeUpdates();
    // A burst: data start and progress for two rows before the loop runs again.
    for (const char* name : {"a.iso", "c.iso"}) {
        CTransferRecord record = Download(name);
        program.Event(record, TRANSFER_EVENT_DATA_START);
        record.dwDownloaded = 500;
        record.m_dwSpeed = 2048;
        program.Event(record, TRANSFER_EVENT_PROGRESS);
    }
    // Nothing is signalled during the burst; the changes wait for the event loop.
    EXPECT_EQ(changed.count(), 0);
    QApplication::processEvents();
    // One signal spans the first to the last changed row, 0 to 2, so the unchanged b.iso row in
    // between is inside it.
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(model.ChangeUpdates(), updatesBefore + 1);
    const auto topLeft = changed.at(0).at(0).value<QModelIndex>();
    const auto bottomRight = changed.at(0).at(1).value<QModelIndex>();
    EXPECT_EQ(topLeft.row(), 0);
    EXPECT_EQ(bottomRight.row(), 2);
    EXPECT_EQ(Cell(model, 2, CTransfersList::COLUMN_STATUS), "Transferring");
    // The rate cell shows bytes per second divided by 1024: 2048 shows as "2".
    EXPECT_EQ(Cell(model, 2, CTransfersList::COLUMN_RATE), "2");
    // 500 of 1000 bytes gives a bar value of 49.
    EXPECT_EQ(model.data(model.index(2, 3), CTransfersModel::ProgressRole).toInt(), 49);

    // A row the list adds, and one it removes, arrive as row changes.
    program.Add(Download("d.iso"));
    EXPECT_EQ(model.rowCount(), 4);
    EXPECT_EQ(Cell(model, 3, CTransfersList::COLUMN_NAME), "d.iso");
    CTransferRecord gone = Download("b.iso");
    // Removal goes as a message to the transfers window with the record of b.iso; c.iso then moves
    // up to row 1.
    platform::SendMessage(program.App().m_hwndTransfers, WM_TRANSFERS_REMOVE, reinterpret_cast<platform::WPARAM>(&gone));
    ASSERT_EQ(model.rowCount(), 3);
    EXPECT_EQ(Cell(model, 1, CTransfersList::COLUMN_NAME), "c.iso");

    // A row that failed before its size was known claims no share of it, nor a bar.
    CTransferRecord unknown = Download("e.iso", 0);
    program.Add(unknown);
    unknown.m_csStatusText = "cannot connect";
    program.Event(unknown, TRANSFER_EVENT_FAILED);
    QApplication::processEvents();
    ASSERT_EQ(model.rowCount(), 4);
    EXPECT_EQ(Cell(model, 3, CTransfersList::COLUMN_STATUS), "Error");
    EXPECT_EQ(Cell(model, 3, CTransfersList::COLUMN_TRANSFERRED), "0 B");
    // No ProgressRole value, so no bar is drawn for the row.
    EXPECT_FALSE(model.data(model.index(3, CTransfersList::COLUMN_TRANSFERRED), CTransfersModel::ProgressRole).isValid());
}

TEST_F(TransfersPanel, ContextMenuStartsPausesAndDeletesTheSelectedRows)
{
    CTransfersModel& model = panel->Model();
    // Adding only queues; nothing runs until started.
    const std::size_t startedBefore = program.Workers().Started();

    // Pauses rows 0 and 2; row 1 stays queued.
    Select(*panel, {0, 2});
    MenuCommand(*panel, "Pause")->trigger();
    EXPECT_EQ(Cell(model, 0, CTransfersList::COLUMN_STATUS), "Paused");
    EXPECT_EQ(Cell(model, 2, CTransfersList::COLUMN_STATUS), "Paused");
    EXPECT_EQ(Cell(model, 1, CTransfersList::COLUMN_STATUS), "Queued");

    Select(*panel, {2});
    MenuCommand(*panel, "Start")->trigger();
    // Start moves only the selected row to STARTING and starts exactly one worker; row 0 stays
    // paused.
    EXPECT_EQ(model.data(model.index(2, 0), CTransfersModel::StateRole).toInt(), TRANSFER_STATE_STARTING);
    EXPECT_EQ(program.Workers().Started(), startedBefore + 1);
    EXPECT_EQ(model.data(model.index(0, 0), CTransfersModel::StateRole).toInt(), TRANSFER_STATE_PAUSED);

    Select(*panel, {0, 1});
    // Removes a.iso and b.iso, leaving c.iso at row 0.
    MenuCommand(*panel, "Delete")->trigger();
    ASSERT_EQ(model.rowCount(), 1);
    EXPECT_EQ(Cell(model, 0, CTransfersList::COLUMN_NAME), "c.iso");

    // The Delete key does the same on the list.
    panel->List()->setFocus();
    Select(*panel, {0});
    // The key reaches the list because focus was given to it above.
    QTest::keyClick(panel->List(), Qt::Key_Delete);
    EXPECT_EQ(model.rowCount(), 0);
    // The row is gone from the underlying list as well as from the model.
    EXPECT_EQ(program.List().GetCount(), 0u);
}

// Answers the next modal dialogs in turn: a text for an input dialog, OK for a message box.
void AnswerDialogs(QStringList answers, QStringList* seen)
{
    // A zero-delay timer runs inside the modal dialog's own event loop. If no modal is up yet, it
    // posts itself again. Each dialog's current text goes into seen before it is answered. An
    // input dialog takes the next answer, while a message box is only accepted and uses up no
    // answer. Another timer is posted while answers remain.
    QTimer::singleShot(0, [answers, seen]() mutable {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal) {
            AnswerDialogs(answers, seen);
            return;
        }
        if (auto* input = qobject_cast<QInputDialog*>(modal)) {
            seen->append(input->textValue());
            input->setTextValue(answers.takeFirst());
            input->accept();
        } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            seen->append(box->text());
            box->accept();
        }
        if (!answers.isEmpty())
            AnswerDialogs(answers, seen);
    });
}

TEST_F(TransfersPanel, SpeedLimitIsAskedSetOnTheSelectedRowsKeptAndDroppedWithTheRow)
{
    const CTransfersList& list = program.List();
    // The keys by which CSpeedLimits holds each row's limit.
    const std::int64_t a = list.Row(0).nKey, b = list.Row(1).nKey, c = list.Row(2).nKey;
    ASSERT_GT(a, 0);
    CSpeedLimits& limits = CSpeedLimits::Instance();

    // A text that is no rate is refused with the reason, then asked again with it.
    Select(*panel, {0, 2});
    QStringList seen;
    // Four dialogs follow: an empty input, the message refusing "fast", the input again showing
    // "fast", and "1.5M", which is accepted. The three texts shown before an answer are the three
    // entries in seen.
    AnswerDialogs({QStringLiteral("fast"), QStringLiteral("1.5M")}, &seen);
    MenuCommand(*panel, "SpeedLimit")->trigger();
    ASSERT_EQ(seen.size(), 3) << seen.join(QStringLiteral(" | ")).toStdString();
    EXPECT_EQ(seen[0], QString());
    EXPECT_TRUE(seen[1].contains(QStringLiteral("\"fast\" is not a speed"))) << seen[1].toStdString();
    EXPECT_EQ(seen[2], QStringLiteral("fast"));
    // 1.5M is 1.5 × 1048576 = 1572864 bytes per second; only the selected rows a and c get it.
    EXPECT_EQ(limits.Transfer(a), 1572864u);
    EXPECT_EQ(limits.Transfer(b), 0u);
    EXPECT_EQ(limits.Transfer(c), 1572864u);

    // The dialog shows the row's limit; an empty answer removes it.
    Select(*panel, {2});
    seen.clear();
    AnswerDialogs({QString()}, &seen);
    MenuCommand(*panel, "SpeedLimit")->trigger();
    // The dialog is prefilled with the current limit, 1572864 / 1024 = 1536K. The empty answer
    // then sets the limit to 0.
    EXPECT_EQ(seen, QStringList{QStringLiteral("1536K")});
    EXPECT_EQ(limits.Transfer(c), 0u);

    // Kept in the profile: a new start puts it back; a deleted row's limit goes with it.
    limits.SetTransfer(a, 0);
    ApplySavedSpeedLimits();
    EXPECT_EQ(limits.Transfer(a), 1572864u);
    EXPECT_EQ(limits.Transfer(c), 0u);
    Select(*panel, {0});
    MenuCommand(*panel, "Delete")->trigger();
    // Deleting the row drops its limit in memory and in the profile, so the 1 set by hand survives
    // ApplySavedSpeedLimits.
    EXPECT_EQ(limits.Transfer(a), 0u);
    limits.SetTransfer(a, 1);
    ApplySavedSpeedLimits();
    EXPECT_EQ(limits.Transfer(a), 1u) << "a removed limit came back from the profile";
    // CSpeedLimits is one shared instance, so the limit is reset before later tests run.
    limits.SetTransfer(a, 0);
}

TEST_F(TransfersPanel, ACompletedOrFailedTransferIsAnnouncedOnlyWhileTheWindowIsInactive)
{
    // While the window is active the panel itself shows it.
    program.Event(Download("c.iso"), TRANSFER_EVENT_FAILED);
    // Checked only when the window really is active, since an offscreen window may not be
    // activated.
    if (program.Window().isActiveWindow()) {
        EXPECT_EQ(program.Window().Notifier().LastText(), "");
    }

    QWidget other;
    other.show();
    // Another widget takes activation, which makes the main window inactive.
    QApplication::setActiveWindow(&other);
    QApplication::processEvents();
    ASSERT_FALSE(program.Window().isActiveWindow());
    CTransferRecord done = Download("a.iso");
    done.dwDownloaded = done.qwFileSize;
    program.Event(done, TRANSFER_EVENT_COMPLETE);
    EXPECT_EQ(program.Window().Notifier().LastText(), "Transfer complete: a.iso");
    // A row whose downloaded bytes equal its size shows 100%.
    EXPECT_EQ(Cell(panel->Model(), 0, CTransfersList::COLUMN_TRANSFERRED), "1000 B (100%)");

    program.Event(Download("b.iso"), TRANSFER_EVENT_FAILED);
    EXPECT_EQ(program.Window().Notifier().LastText(), "Transfer failed: b.iso");
    EXPECT_EQ(Cell(panel->Model(), 1, CTransfersList::COLUMN_STATUS), "Error");

    // The Status cell's tooltip tells why.
    CTransferRecord refused = Download("c.iso");
    refused.m_csStatusText = "The login to ftp.example.org was refused";
    program.Event(refused, TRANSFER_EVENT_FAILED);
    // The tooltip is "Error: " followed by the record's status text.
    EXPECT_EQ(panel->Model().data(panel->Model().index(2, CTransfersList::COLUMN_STATUS), Qt::ToolTipRole).toString(),
              "Error: The login to ftp.example.org was refused");
}

TEST_F(TransfersPanel, CommandsRateAndTimeLeftFollowTheStateAndANewRowComesIntoView)
{
    // 10 MB with 5 MB arrived at 512 KB/s leaves 5 MB / 0.5 MB/s = 10 s, shown as "0:00:10".
    CTransferRecord running = Download("big.iso", 10ull << 20);
    program.Add(running);
    program.Event(running, TRANSFER_EVENT_DATA_START);
    running.dwDownloaded = 5ull << 20;
    running.m_dwSpeed = 512 * 1024;
    program.Event(running, TRANSFER_EVENT_PROGRESS);
    panel->Model().FlushChanges();
    EXPECT_EQ(Cell(panel->Model(), 3, CTransfersList::COLUMN_RATE), "512");
    EXPECT_EQ(Cell(panel->Model(), 3, CTransfersList::COLUMN_TIME_LEFT), "0:00:10");
    EXPECT_EQ(Cell(panel->Model(), 3, CTransfersList::COLUMN_TRANSFERRED), "5.0 MB (49%)");
    // Puts c.iso, row 2, into Error for the cases below.
    program.Event(Download("c.iso"), TRANSFER_EVENT_FAILED);

    // Start for what is paused, failed or waiting; Pause for what runs or waits.
    const struct {
        // The rows to select, and whether Start and Pause are then enabled.
        std::initializer_list<int> rows;
        bool start, pause;
    } cases[] = {{{3}, false, true}, {{1}, true, true}, {{2}, true, false}, {{2, 3}, true, true}};
    // Running row 3 allows only Pause, queued row 1 allows both, failed row 2 allows only Start,
    // and rows 2 and 3 together allow both. Delete is always enabled.
    for (const auto& c : cases) {
        Select(*panel, c.rows);
        panel->UpdateCommands();
        EXPECT_EQ(MenuCommand(*panel, "Start")->isEnabled(), c.start) << *c.rows.begin();
        EXPECT_EQ(MenuCommand(*panel, "Pause")->isEnabled(), c.pause) << *c.rows.begin();
        EXPECT_TRUE(MenuCommand(*panel, "Delete")->isEnabled());
    }

    // Paused: no rate and no time left any more.
    Select(*panel, {3});
    // Pause acts on the selected row 3.
    panel->Pause();
    panel->Model().FlushChanges();
    EXPECT_EQ(Cell(panel->Model(), 3, CTransfersList::COLUMN_RATE), "");
    EXPECT_EQ(Cell(panel->Model(), 3, CTransfersList::COLUMN_TIME_LEFT), "");

    // Long paths keep their start and end; the tooltip has the whole path.
    EXPECT_EQ(panel->List()->textElideMode(), Qt::ElideMiddle);
    const QModelIndex source = panel->Model().index(0, CTransfersList::COLUMN_SOURCE);
    EXPECT_EQ(panel->Model().data(source, Qt::ToolTipRole), panel->Model().data(source, Qt::DisplayRole));

    // Rows added below the visible ones are scrolled to.
    panel->List()->resize(600, 120);
    program.Window().show();
    for (int i = 0; i < 30; ++i)
        program.Add(Download("more-" + std::to_string(i) + ".iso"));
    const QModelIndex last = panel->Tree().IndexOfListRow(static_cast<std::size_t>(panel->Model().rowCount() - 1));
    // The newest row lies inside the viewport, so the list scrolled to it.
    EXPECT_TRUE(panel->List()->viewport()->rect().intersects(panel->List()->visualRect(last)));
}

TEST_F(TransfersPanel, AFolderJobsFilesHangCollapsedBelowOneRowThatSumsThemAndActsForThem)
{
    // The tree is checked as a model too, through every change below.
    QAbstractItemModelTester treeTester(&panel->Tree(), QAbstractItemModelTester::FailureReportingMode::Warning);
    CTransfersTreeModel& tree = panel->Tree();
    // Every file shares the parent folder job 7 and sits under the same tree folder, some in
    // subfolders. The job row takes its name, source and destination from that common folder.
    auto fileOfJob = [](const std::string& name, const std::string& subfolder, std::uint64_t size) {
        CTransferRecord record = Download(name, size);
        record.csDownloadTo = record.csRealDownloadTo = "/tmp/korvalo-downloads/tree/" + subfolder;
        record.csFullFromAddress = "ftp://127.0.0.1/pub/tree/" + subfolder;
        record.dwParentFolder = 7;
        return record;
    };
    program.Add(fileOfJob("one.bin", "", 1000));
    program.Add(fileOfJob("two.bin", "a/", 3000));
    program.Add(Download("d.iso"));
    program.Add(fileOfJob("three.bin", "a/b/", 4000));

    // a.iso b.iso c.iso, the job (at its first file's place), d.iso.
    ASSERT_EQ(tree.rowCount(), 5);
    const QModelIndex job = tree.index(3, 0);
    // The job row sits at row 3, where its first file was added, ahead of d.iso.
    ASSERT_EQ(tree.FolderJob(job), 7);
    EXPECT_EQ(tree.rowCount(job), 3);
    EXPECT_FALSE(panel->List()->isExpanded(job));
    auto jobCell = [&](int column) { return tree.data(tree.index(3, column)).toString().toStdString(); };
    EXPECT_EQ(jobCell(CTransfersList::COLUMN_NAME), "tree");
    // 1000 + 3000 + 4000 = 8000 bytes, which is 7.8 KB at 1024 bytes per KB.
    EXPECT_EQ(jobCell(CTransfersList::COLUMN_SIZE), "7.8 KB");
    EXPECT_EQ(jobCell(CTransfersList::COLUMN_STATUS), "Queued: 0 of 3 files");
    EXPECT_EQ(jobCell(CTransfersList::COLUMN_SOURCE), "ftp://127.0.0.1/pub/tree/");
    EXPECT_EQ(jobCell(CTransfersList::COLUMN_DESTINATION), "/tmp/korvalo-downloads/tree/");
    EXPECT_EQ(tree.data(tree.index(1, 0, job)).toString(), "two.bin");

    // A file done counts and its bytes show in the job's progress.
    CTransferRecord done = fileOfJob("two.bin", "a/", 3000);
    done.dwDownloaded = 3000;
    program.Event(done, TRANSFER_EVENT_COMPLETE);
    EXPECT_EQ(jobCell(CTransfersList::COLUMN_STATUS), "Queued: 1 of 3 files");
    // 3000 of 8000 bytes arrived gives 37.
    EXPECT_EQ(tree.data(tree.index(3, CTransfersList::COLUMN_TRANSFERRED), CTransfersModel::ProgressRole).toInt(), 37);

    // Opened by the user, it stays open when more files come; the job's row selected is all its files.
    panel->List()->expand(job);
    program.Add(fileOfJob("four.bin", "", 10));
    ASSERT_EQ(tree.rowCount(tree.index(3, 0)), 4);
    EXPECT_TRUE(panel->List()->isExpanded(tree.index(3, 0)));
    panel->List()->selectionModel()->select(tree.index(3, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // The job row stands for list rows 3, 4, 6 and 7 (one, two, three, four); row 5 is d.iso.
    EXPECT_EQ(panel->SelectedRows(), (std::vector<std::size_t>{3, 4, 6, 7}));
    MenuCommand(*panel, "Pause")->trigger();
    EXPECT_EQ(jobCell(CTransfersList::COLUMN_STATUS), "Paused: 1 of 4 files");   // the done file stays done
    // Row 4, two.bin, is complete and is not paused.
    for (std::size_t row : {3, 6, 7})
        EXPECT_EQ(program.List().Row(row).nTransfersState, TRANSFER_STATE_PAUSED) << row;
    MenuCommand(*panel, "Delete")->trigger();
    // Deleting the job removes all four files, and d.iso takes row 3.
    EXPECT_EQ(tree.rowCount(), 4);
    EXPECT_EQ(program.List().GetCount(), 4u);
    EXPECT_EQ(tree.data(tree.index(3, 0)).toString(), "d.iso");
}

TEST(TransfersPanelRestart, RowsAndTheirStatesSurviveARestart)
{
    testsupport::TempFolder folder;
    {
        RunningProgram program(folder);
        ASSERT_TRUE(program.Ok());
        for (const char* name : {"paused.iso", "complete.iso", "failed.iso", "queued.iso"})
            program.Add(Download(name));
        CdlgTransfers* panel = program.Window().TransfersPanel();
        // Row 0 is paused.iso.
        Select(*panel, {0});
        panel->Pause();
        CTransferRecord complete = Download("complete.iso");
        complete.dwDownloaded = complete.qwFileSize;
        program.Event(complete, TRANSFER_EVENT_COMPLETE);
        program.Event(Download("failed.iso"), TRANSFER_EVENT_FAILED);
    }
    RunningProgram again(folder);
    ASSERT_TRUE(again.Ok());
    CdlgTransfers* panel = again.Window().TransfersPanel();
    ASSERT_NE(panel, nullptr);
    CTransfersModel& model = panel->Model();
    ASSERT_EQ(model.rowCount(), 4);
    const std::pair<const char*, const char*> expected[] = {
        {"paused.iso", "Paused"}, {"complete.iso", "Complete"}, {"failed.iso", "Error"}, {"queued.iso", "Queued"}};
    for (int row = 0; row < 4; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(Cell(model, row, CTransfersList::COLUMN_NAME), expected[row].first);
        EXPECT_EQ(Cell(model, row, CTransfersList::COLUMN_STATUS), expected[row].second);
    }
    // A failure keeps its reason; it waits for Start.
    EXPECT_EQ(model.data(model.index(2, CTransfersList::COLUMN_STATUS), Qt::ToolTipRole).toString().toStdString(),
              "Error: The transfer failed; its log has the details");
    // The unfinished ones start again at once; the paused, complete and failed ones do not.
    EXPECT_EQ(again.Workers().Started(), 1u);
}

TEST_F(TransfersPanel, TheAlreadyExistsQuestionIsAskedWithADialog)
{
    struct Case {
        const char* button;
        int answer;
    };
    // A closed dialog counts as Cancel.
    for (const Case& c : {Case{"Overwrite", ASK_OVERWRITE}, Case{"Cancel", ASK_CANCEL}, Case{nullptr, ASK_CANCEL}}) {
        SCOPED_TRACE(c.button ? c.button : "closed");
        // Fires inside the dialog's event loop, finds the visible dialog by object name, and
        // either clicks the button with the case's text or closes the dialog.
        QTimer::singleShot(0, [&] {
            for (QWidget* top : QApplication::topLevelWidgets())
                if (top->objectName() == "AlreadyExistsDialog" && top->isVisible()) {
                    if (!c.button) {
                        top->close();
                        return;
                    }
                    for (QPushButton* button : top->findChildren<QPushButton*>())
                        if (button->text() == c.button)
                            button->click();
                }
        });
        CTransferRecord record = Download("a.txt");
        // a.txt is among the existing names, so the question is asked and its answer returned.
        EXPECT_EQ(program.List().AskIfExists({"b.txt", "a.txt"}, record), c.answer);
    }
    // Names are compared exactly: no question for a name that differs in case.
    EXPECT_EQ(program.List().AskIfExists({"A.TXT"}, Download("a.txt")), ASK_NOT_THERE);
}

}  // namespace

TEST_F(TransfersPanel, ARunningSegmentedDownloadShowsItsConnectionsAndWhichRangesAreDone)
{
    CTransferRecord running = Download("four.iso", 100ull << 20);
    program.Add(running);
    program.Event(running, TRANSFER_EVENT_DATA_START);
    const std::int64_t key = panel->Model().List()->Row(3).nKey;
    ASSERT_GT(key, 0);
    // Two ranges half done, one not begun, one done.
    CLiveSegments live;
    live.nConnections = 3;
    live.map.qwFileSize = 100ull << 20;
    // Each range is given as start, end of the done part, and end: 0–25 MB done up to 12 MB, 25–50
    // MB done up to 37 MB, 50–75 MB not begun, and 75–100 MB finished.
    live.map.segments = {{0, 12ull << 20, 25ull << 20},
                         {25ull << 20, 37ull << 20, 50ull << 20},
                         {50ull << 20, 50ull << 20, 75ull << 20},
                         {75ull << 20, 100ull << 20, 100ull << 20}};
    PublishSegments(key, live);
    // Done() is 12 + 12 + 0 + 25 = 49 MB.
    running.dwDownloaded = live.map.Done();
    program.Event(running, TRANSFER_EVENT_PROGRESS);
    panel->Model().FlushChanges();

    const QModelIndex cell = panel->Model().index(3, CTransfersList::COLUMN_TRANSFERRED);
    EXPECT_EQ(panel->Model().data(cell, CTransfersModel::ConnectionsRole).toInt(), 3);
    EXPECT_EQ(panel->Model().data(cell, CTransfersModel::SegmentsRole).toList().size(), 3);

    program.Window().resize(1000, 400);
    program.Window().show();
    panel->List()->setColumnWidth(CTransfersList::COLUMN_TRANSFERRED, 400);
    // The view shows the row through the panel's tree.
    const QModelIndex shown = panel->Tree().IndexOfListRow(3).siblingAtColumn(CTransfersList::COLUMN_TRANSFERRED);
    panel->List()->scrollTo(shown);
    QApplication::processEvents();
    const QImage shot = panel->List()->viewport()->grab().toImage();
    shot.save(QString::fromStdString(folder / "segments.png"));
    const QRect rect = panel->List()->visualRect(shown);
    const int y = rect.top() + 5;   // above the text
    // Samples a point at a fraction of the cell's width, inside a 3 px margin on each side.
    auto at = [&](double fraction) { return shot.pixelColor(rect.left() + 3 + static_cast<int>(fraction * (rect.width() - 6)), y); };
    // The colour of the bar's track where nothing has arrived.
    const QColor empty(238, 244, 252);
    // 0.05 lies in 0–0.12, which is done; 0.20 in 0.12–0.25, which is missing; 0.30 in 0.25–0.37,
    // done; 0.60 in 0.50–0.75, not begun; 0.90 in the finished range.
    EXPECT_NE(at(0.05), empty);   // the first range's done part
    EXPECT_EQ(at(0.20), empty);   // its missing part
    EXPECT_NE(at(0.30), empty);
    EXPECT_EQ(at(0.60), empty);   // the range not begun
    EXPECT_NE(at(0.90), empty);   // the finished range
    // Once the segments are withdrawn, the cell has no SegmentsRole value.
    WithdrawSegments(key);
    EXPECT_FALSE(panel->Model().data(cell, CTransfersModel::SegmentsRole).isValid());
}
