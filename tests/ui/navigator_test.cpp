// The explorer pane in a real window (Xvfb): local folders, an FTP server (vsftpd on
// 127.0.0.1), drag and drop both ways with transfers through the main frame's workers,
// the already-exists question, Stop, the authorizing dialog and the context menu.

#include <csignal>
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include <filesystem>
#include <iostream>
#include <map>
#include <set>

#include "app/transfers_list.h"
#include "net/messages.h"
#include "engine/pane_messages.h"
#include "platform/thread.h"
#include "support/ftp_test_server.h"
#include "support/temp_folder.h"
#include "ui/already_exists_dialog.h"
#include "ui/certificate_dialog.h"
#include "ui/navigator.h"
#include "ui/navigator_harness.h"
#include "ui/pane_dialogs.h"
#include "ui/ui_dispatcher.h"
#include "ui/xvfb_display.h"

namespace fs = std::filesystem;
using testsupport::FolderTree;
using testsupport::FtpTestServer;
using testsupport::NavigatorHarness;
using testsupport::RandomBytes;
using testsupport::ReadWholeFile;
using testsupport::TempFolder;
using testsupport::WriteSampleTree;
using testsupport::WriteWholeFile;

namespace {

// Returns one row per name, in the order given; a name the model lacks gives FindName's negative
// result in its place.
std::vector<int> RowsNamed(CdlgNavigator& pane, const std::vector<std::string>& names)
{
    std::vector<int> rows;
    for (const std::string& name : names)
        rows.push_back(pane.Model().FindName(name));
    return rows;
}

// The tree below path, or an empty map while it does not exist.
std::map<std::string, std::string> TreeOf(const std::string& path)
{
    // FolderTree throws for a missing path; catching it lets wait loops keep comparing until the
    // tree appears.
    try {
        return FolderTree(path);
    } catch (const std::exception&) {
        return {};
    }
}

// Types the text into the address box and presses Enter, as a user does.
void TypeAddress(CdlgNavigator& pane, const std::string& text)
{
    // Everything is selected first so the typed keys replace the old address instead of adding to
    // it.
    QLineEdit* edit = pane.AddressBox()->lineEdit();
    edit->selectAll();
    QTest::keyClicks(edit, QString::fromStdString(text));
    QTest::keyClick(edit, Qt::Key_Return);
}

// Compares the whole text, including any '&' mnemonic, and returns the first match or null.
QAction* FindAction(QMenu* menu, const QString& text)
{
    for (QAction* action : menu->actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

// Raised when a test ends: dialog answerers of earlier tests stop.
int g_answerGeneration = 0;

// Runs answer on each of the next count modal dialogs of type T that show up (within 20 s).
template <class T>
void AnswerNextDialogs(int count, std::function<void(T*)> answer)
{
    // The timer has no parent; it deletes itself with deleteLater when it stops.
    auto* timer = new QTimer;
    // The counters are shared_ptrs because the lambda is copied into the connection but must
    // change the same counts on every tick.
    auto ticks = std::make_shared<int>(0);
    auto left = std::make_shared<int>(count);
    const int generation = g_answerGeneration;
    // The timer ticks every 10 ms, so 2000 ticks is the 20 s limit.
    QObject::connect(timer, &QTimer::timeout, [timer, answer, ticks, left, generation] {
        // A test that ended leaves no answerer behind for the next one's dialogs.
        if (++*ticks > 2000 || *left == 0 || generation != g_answerGeneration) {
            timer->stop();
            timer->deleteLater();
            return;
        }
        // The active modal widget is polled; dynamic_cast skips dialogs of other types. Answering
        // normally closes the dialog; one left open would be counted again on the next tick.
        if (auto* dialog = dynamic_cast<T*>(QApplication::activeModalWidget()); dialog && dialog->isVisible()) {
            // The count goes down before answer runs, so an answer that opens further dialogs sees
            // the reduced count.
            --*left;
            answer(dialog);
        }
    });
    timer->start(10);
}

// Whether the list shows a complete transfer of the file named into a place of the protocol.
bool RowComplete(const CTransfersList& list, const std::string& name, const std::string& destination)
{
    // Only a row that matches the name, the destination protocol and the complete state counts; a
    // failed row with the same name does not.
    for (std::size_t i = 0; i < list.GetCount(); ++i) {
        const CTransferRecord& row = list.Row(i);
        if (row.csFileName == name && row.csDestinProtocol == destination && row.nTransfersState == TRANSFER_STATE_COMPLETE)
            return true;
    }
    return false;
}

template <class T>
void AnswerNextDialog(std::function<void(T*)> answer)
{
    AnswerNextDialogs<T>(1, std::move(answer));
}

}  // namespace

TEST(NavigatorAddress, TypedTextParsingAndParentRules)
{
    struct Case {
        const char* typed;
        const char* address;
        const char* protocol;
        const char* hostPart;
        const char* port;
        const char* path;
        const char* user;
    };
    const Case cases[] = {
        {"ftp://example.org", "ftp://example.org:21/", "FTP", "example.org:21", "21", "/", ""},
        {"FTPS://example.org/pub", "ftps://example.org:21/pub/", "FTPS", "example.org:21", "21", "/pub/", ""},
        {"ftp://anna:pw@127.0.0.1:2121/a b/", "ftp://127.0.0.1:2121/a b/", "FTP", "127.0.0.1:2121", "2121", "/a b/", "anna"},
        {"ftp://[::1]:2121/x", "ftp://[::1]:2121/x/", "FTP", "[::1]:2121", "2121", "/x/", ""},
        {"ftp://[::1]/", "ftp://[::1]:21/", "FTP", "[::1]:21", "21", "/", ""},
        {"sftp://anna@h/srv", "sftp://h:22/srv/", "SFTP", "h:22", "22", "/srv/", "anna"},
        {"/tmp", "/tmp/", "FILE", "", "", "/tmp/", ""},
        {"C:\\temp", "/temp/", "FILE", "", "", "/temp/", ""},
        {"file:///var/log", "/var/log/", "FILE", "", "", "/var/log/", ""},
        {"My Computer", "My Computer", "FILE", "", "", "/", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        // The same two steps as the address box: normalise the typed text, then parse it.
        const CPaneAddress parsed = ParsePaneAddress(NormaliseTypedAddress(c.typed));
        EXPECT_EQ(parsed.csAddress, c.address);
        EXPECT_EQ(parsed.csProtocol, c.protocol);
        EXPECT_EQ(parsed.csHostPart, c.hostPart);
        EXPECT_EQ(parsed.csPort, c.port);
        EXPECT_EQ(parsed.csRemotePath, c.path);
        EXPECT_EQ(parsed.csUser, c.user);
        EXPECT_EQ(parsed.bTls, parsed.csProtocol == "FTPS");
    }
    // The password is parsed from the raw address.
    EXPECT_EQ(ParsePaneAddress("ftp://anna:pw@h/").csPassword, "pw");

    // Only "/mnt/usb" counts as a mount, so its parent is "My Computer" rather than "/mnt/".
    auto mounts = [](const std::string& path) { return path == "/mnt/usb"; };
    EXPECT_EQ(ParentAddress(ParsePaneAddress("/home/me/"), mounts), "/home/");
    EXPECT_EQ(ParentAddress(ParsePaneAddress("/home/"), mounts), "/");
    EXPECT_EQ(ParentAddress(ParsePaneAddress("/"), mounts), PANE_MY_COMPUTER);
    EXPECT_EQ(ParentAddress(ParsePaneAddress("/mnt/usb/"), mounts), PANE_MY_COMPUTER);
    EXPECT_EQ(ParentAddress(ParsePaneAddress("ftp://h:21/a/b/"), mounts), "ftp://h:21/a/");
    // The root of a server is its own parent.
    EXPECT_EQ(ParentAddress(ParsePaneAddress("ftp://h:21/"), mounts), "ftp://h:21/");
}

TEST(NavigatorModel, SortCommandsKeepParentAndFoldersFirstInBothDirections)
{
    // nYar is the record's year field, as the record names it.
    auto item = [](const char* name, const char* attributes, std::uint64_t size, int day) {
        CTransferRecord record;
        record.csFileName = name;
        record.FtpAttributes = attributes;
        record.qwFileSize = size;
        record.nYar = 2024;
        record.nMonth = 1;
        record.nDay = day;
        return record;
    };
    CTransferRecordArray listing;
    listing.Add(item("b.TXT", "-rw-r--r--", 5000, 3));
    listing.Add(item("zdir", "drwxr-xr-x", 0, 1));
    listing.Add(item("a.bin", "-rw-r--r--", 1, 9));
    listing.Add(item("..", "d", 0, 0));
    listing.Add(item("Adir", "drwxr-xr-x", 0, 2));
    listing.Add(item("noext", "-rw-r--r--", 1024, 5));
    listing.Add(item("link", "lrwxrwxrwx", 0, 4));

    CNavigatorModel model;
    model.SetRows(listing);
    auto order = [&] {
        std::string names;
        for (int row = 0; row < model.rowCount(); ++row)
            names += model.Row(row).csFileName + " ";
        return names;
    };
    // Default order is ascending by name: ".." comes first, then folders with the link grouped
    // among them (Adir, link, zdir, ignoring case), then files.
    EXPECT_EQ(order(), ".. Adir link zdir a.bin b.TXT noext ");
    EXPECT_STREQ(model.DirectionText(), "ASC");
    model.SortBy(EPaneSortKey::Name);   // the key already set: the direction turns
    EXPECT_STREQ(model.DirectionText(), "DESC");
    // Descending reverses both the folder group and the file group, but ".." stays first.
    EXPECT_EQ(order(), ".. zdir link Adir noext b.TXT a.bin ");
    model.SortBy(EPaneSortKey::Size);   // another key keeps the direction
    // Size is still descending: the files go 5000, 1024, 1, and the folders, all size 0, keep
    // their previous order.
    EXPECT_EQ(order(), ".. zdir link Adir b.TXT noext a.bin ");
    model.SortBy(EPaneSortKey::Size);
    // The second Size click turns the order ascending: a.bin (1), noext (1024), b.TXT (5000).
    EXPECT_EQ(order(), ".. zdir link Adir a.bin noext b.TXT ");
    model.SortBy(EPaneSortKey::Date);
    // Date keeps ascending: the folders by day go zdir 1, Adir 2, link 4, and the files go b.TXT
    // 3, noext 5, a.bin 9.
    EXPECT_EQ(order(), ".. zdir Adir link b.TXT noext a.bin ");
    model.SortBy(EPaneSortKey::Extension);
    // Sorted by type key: noext has an empty key, then ".bin", then ".txt" (from "b.TXT"). The
    // folders have equal keys and keep the date order.
    EXPECT_EQ(order(), ".. zdir Adir link noext a.bin b.TXT ");   // equal keys keep their order
    model.SortBy(EPaneSortKey::Distribution);
    EXPECT_EQ(model.Row(0).csFileName, "..");

    // A name that starts with a dot gives "."; otherwise the last extension is used, lowercased.
    EXPECT_EQ(PaneTypeKey(item(".hidden", "-", 0, 0)), ".");
    EXPECT_EQ(PaneTypeKey(item("x.Tar.GZ", "-", 0, 0)), ".gz");

    model.SortBy(EPaneSortKey::Name);
    const int row = model.FindName("b.TXT");
    // 5000 / 1024 is about 4.88, shown as "4.9 KB"; 1024 shows as "1.0 KB", and a folder's size
    // cell is empty.
    EXPECT_EQ(model.data(model.index(row, CNavigatorModel::COLUMN_SIZE)).toString(), "4.9 KB");
    EXPECT_EQ(model.data(model.index(model.FindName("zdir"), CNavigatorModel::COLUMN_SIZE)).toString(), "");
    EXPECT_EQ(model.data(model.index(model.FindName("noext"), CNavigatorModel::COLUMN_SIZE)).toString(), "1.0 KB");
    EXPECT_EQ(model.headerData(5, Qt::Horizontal).toString(), "Attrib");

    // A server's name with control characters is shown escaped; the row keeps its bytes.
    CTransferRecordArray odd;
    odd.Add(item("tab\tname\x1b[2J", "-rw-r--r--", 1, 1));
    model.SetRows(odd);
    const int oddRow = model.FindName("tab\tname\x1b[2J");
    ASSERT_GE(oddRow, 0);
    // A tab shows as \x09 and an ESC as \x1b, while FindName still matches the raw bytes.
    EXPECT_EQ(model.data(model.index(oddRow, CNavigatorModel::COLUMN_NAME)).toString(), "tab\\x09name\\x1b[2J");
}

TEST(Navigator, LocalFoldersOpenUpBackAndMyComputer)
{
    TempFolder root;
    WriteSampleTree(root / "tree");
    NavigatorHarness harness(1);
    ASSERT_TRUE(harness.Started());
    CdlgNavigator& pane = harness.Pane(0);
    // A pane opens on "My Computer": the mounted file systems and the home folder.
    ASSERT_TRUE(NavigatorHarness::WaitForListing(pane, PANE_MY_COMPUTER));
    EXPECT_GE(pane.Model().FindName("/"), 0);
    // Nothing can be dropped on "My Computer" itself.
    QMimeData dropped;
    dropped.setUrls({QUrl::fromLocalFile(QString::fromStdString(root / "tree/big.bin"))});
    // The drop returns how many items were taken: 0 here, and no transfer row appears.
    EXPECT_EQ(pane.DropMimeData(&dropped), 0);
    EXPECT_EQ(harness.Transfers().GetCount(), 0u);

    TypeAddress(pane, root / "tree");
    // Listed addresses end in "/", so expected addresses carry the trailing slash.
    const std::string tree = root / "tree/";
    ASSERT_TRUE(NavigatorHarness::WaitForListing(pane, tree)) << pane.StatusText();
    EXPECT_EQ(pane.Model().FindName(".."), 0);
    EXPECT_GE(pane.Model().FindName("big.bin"), 0);
    EXPECT_GE(pane.Model().FindName("with blank.txt"), 0);
    EXPECT_EQ(pane.Model().data(pane.Model().index(pane.Model().FindName("big.bin"), 1)).toString(), "293 KB");
    // This count is compared after moving through folders, to show that no new worker was started.
    const int workers = pane.WorkersStarted();
    NavigatorHarness::Screenshot(pane, "navigator-local");
    pane.SetView(CdlgNavigator::EView::LargeIcons);
    NavigatorHarness::Screenshot(pane, "navigator-large-icons");
    pane.SetView(CdlgNavigator::EView::List);
    NavigatorHarness::Screenshot(pane, "navigator-list");
    pane.SetView(CdlgNavigator::EView::Details);

    // The keys of the list: Enter opens, Backspace goes up, Alt+Left and Alt+Right go
    // back and forward.
    QTreeView* list = pane.DetailsView();
    // The window must be active for the key clicks to reach the tree view.
    harness.Window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&harness.Window()));
    list->setFocus();
    // Makes "sub" the current item so that Return opens it.
    list->setCurrentIndex(pane.Model().index(pane.Model().FindName("sub"), 0));
    QTest::keyClick(list, Qt::Key_Return);
    ASSERT_TRUE(NavigatorHarness::WaitForListing(pane, tree + "sub/"));
    EXPECT_GE(pane.Model().FindName("deeper"), 0);
    QTest::keyClick(list, Qt::Key_Backspace);
    ASSERT_TRUE(NavigatorHarness::WaitForListing(pane, tree));
    // Backspace recorded a history entry, so Back returns to sub/ and Forward returns to the tree.
    QTest::keyClick(list, Qt::Key_Left, Qt::AltModifier);
    ASSERT_TRUE(NavigatorHarness::WaitForListing(pane, tree + "sub/"));
    QTest::keyClick(list, Qt::Key_Right, Qt::AltModifier);
    ASSERT_TRUE(NavigatorHarness::WaitForListing(pane, tree));
    // Moving through local folders keeps the one local worker.
    EXPECT_EQ(pane.WorkersStarted(), workers);

    // Up from "/" shows "My Computer"; a typed Windows-style path is taken with "/".
    pane.Go("/");
    ASSERT_TRUE(NavigatorHarness::WaitForListing(pane, "/"));
    pane.Up();
    ASSERT_TRUE(NavigatorHarness::WaitForListing(pane, PANE_MY_COMPUTER));
    // For example /tmp/x/tree becomes "C:\tmp/x/tree", which is still taken as /tmp/x/tree/.
    pane.Go("C:\\" + (root / "tree").substr(1));
    ASSERT_TRUE(NavigatorHarness::WaitForListing(pane, tree));
    // The visited address is added to the box's drop-down history.
    EXPECT_GE(pane.AddressBox()->findText(QString::fromStdString(tree)), 0);
}

TEST(Navigator, PasteIsGreyUntilCopiedThenCopiesThroughTheMainFrame)
{
    TempFolder root;
    fs::create_directories(root / "from");
    fs::create_directories(root / "to");
    WriteWholeFile(root / "from/one.txt", "first file");
    // The clipboard is cleared first, so Paste starts out disabled whatever ran before.
    QApplication::clipboard()->clear();
    NavigatorHarness harness(2);
    ASSERT_TRUE(harness.Started());
    CdlgNavigator& source = harness.Pane(0);
    CdlgNavigator& target = harness.Pane(1);
    source.Go(root / "from");
    target.Go(root / "to");
    ASSERT_TRUE(NavigatorHarness::WaitForListing(source, root / "from/")) << source.StatusText() << " " << source.Address().csAddress;
    ASSERT_TRUE(NavigatorHarness::WaitForListing(target, root / "to/")) << target.StatusText();

    // The caller owns the menu that CreateContextMenu returns; the unique_ptr deletes it.
    std::unique_ptr<QMenu> menu(target.CreateContextMenu());
    ASSERT_NE(FindAction(menu.get(), "Paste"), nullptr);
    EXPECT_FALSE(FindAction(menu.get(), "Paste")->isEnabled());
    // Download shows only when rows are selected.
    EXPECT_EQ(FindAction(menu.get(), "Download"), nullptr);   // nothing selected

    source.SelectRows(RowsNamed(source, {"one.txt"}));
    std::unique_ptr<QMenu> sourceMenu(source.CreateContextMenu());
    EXPECT_NE(FindAction(sourceMenu.get(), "Download"), nullptr);
    // With a selection, Download is the default action.
    EXPECT_EQ(sourceMenu->defaultAction(), FindAction(sourceMenu.get(), "Download"));
    source.CopySelection();
    const QMimeData* clipboard = QApplication::clipboard()->mimeData();
    ASSERT_NE(clipboard, nullptr);
    ASSERT_EQ(clipboard->urls().size(), 1);
    // Copying puts the file's local URL on the system clipboard.
    EXPECT_EQ(clipboard->urls()[0].toLocalFile().toStdString(), root / "from/one.txt");

    // Without the Transfers panel (and the user not opening it) nothing starts.
    target.SetTransfersPanelCheck([] { return false; });
    // The panel check refuses, so Paste only sets the status line and starts nothing.
    target.Paste();
    EXPECT_EQ(target.StatusText(), "Open the Transfers panel to start transfers");
    // The 200 ms wait gives any wrongly queued transfer time to show up as a row or a file.
    QTest::qWait(200);
    EXPECT_EQ(harness.Transfers().GetCount(), 0u);
    EXPECT_FALSE(fs::exists(root / "to/one.txt"));
    target.SetTransfersPanelCheck([] { return true; });

    // The menu is built again because the enabled state of its actions is fixed when it is
    // created.
    menu.reset(target.CreateContextMenu());
    QAction* paste = FindAction(menu.get(), "Paste");
    ASSERT_TRUE(paste->isEnabled());
    NavigatorHarness::Screenshot(*menu, "navigator-menu");
    paste->trigger();
    ASSERT_TRUE(harness.WaitForTransfers(1));
    EXPECT_EQ(ReadWholeFile(root / "to/one.txt"), "first file");
}

TEST(Navigator, OnlyTheCurrentWorkersListingShowsAndAListingAgainKeepsTheSelection)
{
    TempFolder root;
    WriteWholeFile(root / "one.txt", "1");
    WriteWholeFile(root / "two.txt", "2");
    NavigatorHarness harness(1);
    ASSERT_TRUE(harness.Started());
    CdlgNavigator& pane = harness.Pane(0);
    pane.Go(root.Path());
    ASSERT_TRUE(NavigatorHarness::WaitForListing(pane, root / ""));
    pane.SelectRows(RowsNamed(pane, {"one.txt", "two.txt"}));

    // A worker the pane no longer uses finishes a listing late: it is not shown.
    CTransferRecordArray stale;
    // A made-up listing that an old worker might still deliver.
    CTransferRecord entry;
    entry.csFileName = "stale.txt";
    entry.FtpAttributes = "-rw-r--r--";
    stale.Add(entry);
    const std::string elsewhere = "/elsewhere/";
    // Another thread sends the listing and the "ready" message to the pane's handle, as a worker
    // would; the pointers refer to this function's locals, which outlive the thread because the
    // test waits for it to end.
    const platform::StartedThread old = platform::StartThread([&] {
        platform::SendMessage(pane.Handle(), WM_PANE_LISTING, reinterpret_cast<platform::WPARAM>(&stale),
                              reinterpret_cast<platform::LPARAM>(&elsewhere));
        platform::SendMessage(pane.Handle(), WM_PANE_READY, 0, -1);
        return 0;
    });
    // The thread ends only after both sends have returned.
    ASSERT_TRUE(NavigatorHarness::WaitFor([&] { return old.handle.HasEnded(); }));
    // The late listing names an address the pane is not on, so it is neither shown nor allowed to
    // move the address.
    EXPECT_LT(pane.Model().FindName("stale.txt"), 0);
    EXPECT_EQ(pane.Address().csAddress, root / "");

    // The same folder listed again (a refresh, a transfer that ended there) keeps the selection.
    WriteWholeFile(root / "three.txt", "3");
    // A refresh of the same folder adds three.txt; the selection is compared by name because the
    // rows may have shifted.
    pane.Refresh();
    ASSERT_TRUE(NavigatorHarness::WaitFor([&] { return pane.Model().FindName("three.txt") >= 0; }));
    EXPECT_EQ(pane.SelectedRows(), RowsNamed(pane, {"one.txt", "two.txt"}));
}

class NavigatorFtp : public testing::Test {
protected:
    void SetUp() override
    {
        // Tests in this fixture are skipped, not failed, when vsftpd is missing; the server serves
        // root's folder.
        if (!FtpTestServer::Available("vsftpd"))
            GTEST_SKIP() << FtpTestServer::WhyUnavailable("vsftpd");
        ASSERT_TRUE(server.Start("vsftpd", root.Path(), false)) << server.Output();
    }
    // Raising the generation stops every dialog answerer this test left waiting.
    void TearDown() override { ++g_answerGeneration; }

    std::string Url(const std::string& path = "/") const
    {
        return "ftp://127.0.0.1:" + std::to_string(server.Port()) + path;
    }
    // The user name and password are embedded in the URL, as a user would type them.
    std::string LoginUrl(const std::string& password) const
    {
        return "ftp://" + server.User() + ":" + password + "@127.0.0.1:" + std::to_string(server.Port()) + "/";
    }

    TempFolder root;
    FtpTestServer server;
};

TEST_F(NavigatorFtp, TypedAddressListsOpensGoesUpAndBackWithoutNewWorkers)
{
    WriteSampleTree(root / "tree");
    NavigatorHarness harness(1);
    ASSERT_TRUE(harness.Started());
    CdlgNavigator& pane = harness.Pane(0);
    ASSERT_TRUE(NavigatorHarness::WaitForListing(pane, PANE_MY_COMPUTER));

    TypeAddress(pane, LoginUrl(server.Password()));
    ASSERT_TRUE(NavigatorHarness::WaitForListing(pane, Url())) << pane.StatusText();
    // The password never shows in the box or its history.
    EXPECT_EQ(pane.AddressBoxText(), Url());
    EXPECT_EQ(pane.AddressBox()->findText(QString::fromStdString(LoginUrl(server.Password()))), -1);
    EXPECT_EQ(pane.Side().csUser, server.User());
    ASSERT_GE(pane.Model().FindName("tree"), 0);
    // The worker count and id are saved to show later that the same worker is reused.
    const int workers = pane.WorkersStarted();
    const platform::ThreadId worker = pane.WorkerId();

    pane.OpenItem(pane.Model().FindName("tree"));
    ASSERT_TRUE(NavigatorHarness::WaitForListing(pane, Url("/tree/")));
    EXPECT_GE(pane.Model().FindName("big.bin"), 0);
    EXPECT_GE(pane.Model().FindName("sub"), 0);
    EXPECT_EQ(pane.Model().data(pane.Model().index(pane.Model().FindName("big.bin"), 1)).toString(), "293 KB");
    NavigatorHarness::Screenshot(pane, "navigator-ftp");

    pane.Up();
    ASSERT_TRUE(NavigatorHarness::WaitForListing(pane, Url()));
    pane.Back();
    ASSERT_TRUE(NavigatorHarness::WaitForListing(pane, Url("/tree/")));

    // The same address again lists again on the same worker.
    const int listings = pane.ListingsShown();
    pane.Go(Url("/tree/"));
    ASSERT_TRUE(NavigatorHarness::WaitFor([&] { return pane.ListingsShown() > listings; }));
    ASSERT_TRUE(NavigatorHarness::WaitForListing(pane, Url("/tree/")));
    EXPECT_EQ(pane.WorkersStarted(), workers);
    EXPECT_EQ(pane.WorkerId(), worker);

    // A folder that cannot be entered leaves the listing on show, without a loop.
    const int shown = pane.ListingsShown();
    pane.Go(Url("/no such folder/"));
    ASSERT_TRUE(NavigatorHarness::WaitFor([&] { return pane.StatusText().rfind("Cannot open", 0) == 0; }))
        << pane.StatusText();
    // The 300 ms wait would let a retry loop show up as extra listings or a changed address.
    QTest::qWait(300);
    EXPECT_EQ(pane.Address().csAddress, Url("/tree/"));
    EXPECT_EQ(pane.ListingsShown(), shown);
    EXPECT_GE(pane.Model().FindName("big.bin"), 0);

    // Make Directory and Delete through the pane's worker (a new one: the failed folder
    // ended the last).
    pane.Refresh();
    ASSERT_TRUE(NavigatorHarness::WaitForListing(pane, Url("/tree/")));
    pane.MakeDirectory("made here");
    ASSERT_TRUE(NavigatorHarness::WaitFor([&] { return pane.Model().FindName("made here") >= 0; }));
    EXPECT_TRUE(fs::is_directory(root / "tree/made here"));
    int confirmations = 0;
    // The callback gets the number of items to delete; with two selected it should run once with
    // 2.
    pane.SetDeleteConfirmation([&](int count) {
        confirmations += count;
        return true;
    });
    pane.SelectRows(RowsNamed(pane, {"with blank.txt", "made here"}));
    pane.DeleteSelection();
    // The confirmation runs inside DeleteSelection, before any wait.
    EXPECT_EQ(confirmations, 2);
    ASSERT_TRUE(NavigatorHarness::WaitFor([&] {
        return pane.Model().FindName("with blank.txt") < 0 && pane.Model().FindName("made here") < 0;
    }));
    EXPECT_FALSE(fs::exists(root / "tree/with blank.txt"));
    EXPECT_FALSE(fs::exists(root / "tree/made here"));
    EXPECT_TRUE(fs::exists(root / "tree/big.bin"));
}

TEST_F(NavigatorFtp, DragBetweenPanesBothWaysAndTheAlreadyExistsQuestion)
{
    WriteSampleTree(root / "tree");
    // RandomBytes makes 200000 bytes for the file contents.
    const std::string single = RandomBytes(200000, 7);
    WriteWholeFile(root / "single.bin", single);
    WriteWholeFile(root / "other.bin", RandomBytes(5000, 8));
    TempFolder local;
    WriteSampleTree(local / "up/mine");
    WriteWholeFile(local / "up/local.bin", RandomBytes(70000, 9));

    NavigatorHarness harness(2);
    ASSERT_TRUE(harness.Started());
    CdlgNavigator& server_pane = harness.Pane(0);
    CdlgNavigator& local_pane = harness.Pane(1);
    server_pane.Go(LoginUrl(server.Password()));
    fs::create_directories(local / "down");
    local_pane.Go(local / "down");
    ASSERT_TRUE(NavigatorHarness::WaitForListing(server_pane, Url()));
    ASSERT_TRUE(NavigatorHarness::WaitForListing(local_pane, local / "down/")) << local_pane.StatusText();

    // Server to local: a file and a folder tree.
    server_pane.SelectRows(RowsNamed(server_pane, {"single.bin", "tree"}));
    // The caller owns the drag data; its URLs use the ftp scheme and carry no password.
    std::unique_ptr<QMimeData> drag(server_pane.StartDragData());
    ASSERT_NE(drag, nullptr);
    ASSERT_EQ(drag->urls().size(), 2);
    EXPECT_EQ(drag->urls()[0].scheme(), "ftp");
    EXPECT_EQ(drag->urls()[0].password(), "");
    // Both selected items, the file and the folder, are taken.
    EXPECT_EQ(local_pane.DropMimeData(drag.get()), 2);
    // Byte for byte (a map of contents would not print well).
    ASSERT_TRUE(harness.WaitFor([&] {
        return ReadWholeFile(local / "down/single.bin") == single && TreeOf(local / "down/tree") == TreeOf(root / "tree");
    }, 60000));
    ASSERT_TRUE(harness.WaitForTransfers(2));
    // The folder's files are one job, and each names its server folder once.
    std::set<std::int32_t> jobs;
    for (std::size_t i = 0; i < harness.Transfers().GetCount(); ++i) {
        const CTransferRecord& row = harness.Transfers().Row(i);
        const std::string source = harness.Transfers().RowText(i, CTransfersList::COLUMN_SOURCE);
        // The source column must not join the folder name to itself.
        EXPECT_EQ(source.find("treetree"), std::string::npos) << source;
        if (row.csFileName == "b.bin") {
            EXPECT_NE(source.find("/tree/sub/deeper/"), std::string::npos) << source;
        }
        if (row.csFileName == "single.bin") {
            // A single file has no parent job (<= 0); every file from the folder shares one
            // positive job id.
            EXPECT_LE(row.dwParentFolder, 0);
        } else {
            jobs.insert(row.dwParentFolder);
        }
    }
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_GT(*jobs.begin(), 0);
    // The pane showing the folder lists what arrived without being asked to.
    EXPECT_TRUE(NavigatorHarness::WaitFor([&] {
        return local_pane.Model().FindName("single.bin") >= 0 && local_pane.Model().FindName("tree") >= 0;
    }));

    // Local to server, dropped as the desktop's file manager drops: a text/uri-list.
    QMimeData desktop;
    desktop.setUrls({QUrl::fromLocalFile(QString::fromStdString(local / "up/mine")),
                     QUrl::fromLocalFile(QString::fromStdString(local / "up/local.bin"))});
    // The folder and the file are both taken.
    EXPECT_EQ(server_pane.DropMimeData(&desktop), 2);
    // The right size alone is no end: the upload's own row must be complete, and every
    // other row too, before the bytes are compared.
    ASSERT_TRUE(harness.WaitFor([&] { return RowComplete(harness.Transfers(), "local.bin", "FTP"); }, 60000));
    // At least three rows, every one complete: the two from the download plus the upload rows.
    ASSERT_TRUE(harness.WaitForTransfers(3));
    // Uploads land in the server's root, which is the folder the server pane lists.
    EXPECT_TRUE(TreeOf(root / "mine") == TreeOf(local / "up/mine"));
    EXPECT_TRUE(ReadWholeFile(root / "local.bin") == ReadWholeFile(local / "up/local.bin"));
    EXPECT_TRUE(NavigatorHarness::WaitFor([&] {
        return server_pane.Model().FindName("local.bin") >= 0 && server_pane.Model().FindName("mine") >= 0;
    }));

    // Again, onto names the local pane already lists: Cancel skips only that file.
    WriteWholeFile(local / "down/other.bin", "old");
    WriteWholeFile(local / "down/single.bin", "old");
    ASSERT_TRUE(NavigatorHarness::WaitFor([&] { return local_pane.Model().FindName("other.bin") >= 0; }));
    std::vector<std::string> asked;
    // The handler decides instead of a dialog: single.bin is cancelled, other.bin is overwritten.
    harness.Transfers().SetAskIfExistsHandler([&](const CTransferRecord& record, const std::string& text, const std::string&) {
        asked.push_back(record.csFileName);
        EXPECT_NE(text.find(local / "down/"), std::string::npos);
        return record.csFileName == "single.bin" ? ASK_CANCEL : ASK_OVERWRITE;
    });
    server_pane.Refresh();
    ASSERT_TRUE(NavigatorHarness::WaitForListing(server_pane, Url()));
    server_pane.SelectRows(RowsNamed(server_pane, {"single.bin", "other.bin"}));
    drag.reset(server_pane.StartDragData());
    // The cancelled file is not counted, so only 1 is taken.
    EXPECT_EQ(local_pane.DropMimeData(drag.get()), 1);
    // The questions come in list order (other.bin before single.bin), not in the order the names
    // were passed to SelectRows.
    EXPECT_EQ(asked, (std::vector<std::string>{"other.bin", "single.bin"}));
    ASSERT_TRUE(harness.WaitFor([&] { return RowComplete(harness.Transfers(), "other.bin", "FILE"); }, 60000));
    ASSERT_TRUE(harness.WaitForTransfers(3));
    EXPECT_TRUE(ReadWholeFile(local / "down/other.bin") == ReadWholeFile(root / "other.bin"));
    // The cancelled file keeps its local contents.
    EXPECT_EQ(ReadWholeFile(local / "down/single.bin"), "old");

    // Without a handler of the host the pane asks with its own dialog.
    harness.Transfers().SetAskIfExistsHandler(nullptr);
    std::vector<std::string> dialogTexts;
    // The first dialog (other.bin) is skipped and the second (single.bin) is overwritten.
    AnswerNextDialogs<CdlgAlreadyExists>(2, [&](CdlgAlreadyExists* box) {
        dialogTexts.push_back(box->Text().toStdString());
        if (dialogTexts.size() == 1)
            NavigatorHarness::Screenshot(*box, "navigator-already-exists");
        box->Button(dialogTexts.size() == 1 ? "Skip" : "Overwrite")->click();
    });
    // other.bin was overwritten above, so it is made "old" again to raise the question; single.bin
    // is still "old".
    WriteWholeFile(local / "down/other.bin", "old");
    drag.reset(server_pane.StartDragData());
    EXPECT_EQ(local_pane.DropMimeData(drag.get()), 1);
    // Both dialogs were answered inside DropMimeData: they are modal, and the timer answers them
    // from their event loops.
    ASSERT_EQ(dialogTexts.size(), 2u);
    EXPECT_NE(dialogTexts[0].find(local / "down/other.bin"), std::string::npos) << dialogTexts[0];
    EXPECT_NE(dialogTexts[0].find("Already exists"), std::string::npos) << dialogTexts[0];
    ASSERT_TRUE(harness.WaitFor([&] { return ReadWholeFile(local / "down/single.bin") == single; }, 60000));
    // The skipped file stays as it was.
    EXPECT_EQ(ReadWholeFile(local / "down/other.bin"), "old");
}

TEST_F(NavigatorFtp, TheAlreadyExistsQuestionResumesASmallerFileAndAnswersForEveryFileOfTheJob)
{
    const std::string big = RandomBytes(300000, 11);
    WriteWholeFile(root / "big.bin", big);
    WriteWholeFile(root / "a.txt", "new a");
    WriteWholeFile(root / "b.txt", "new b");
    TempFolder local;
    // The local copy is the first 100000 bytes of the server file, so it is smaller and Resume is
    // offered.
    WriteWholeFile(local / "big.bin", big.substr(0, 100000));
    WriteWholeFile(local / "a.txt", "older and longer");
    WriteWholeFile(local / "b.txt", "older and longer");

    NavigatorHarness harness(2);
    ASSERT_TRUE(harness.Started());
    CdlgNavigator& server_pane = harness.Pane(0);
    CdlgNavigator& local_pane = harness.Pane(1);
    server_pane.Go(LoginUrl(server.Password()));
    local_pane.Go(local.Path());
    ASSERT_TRUE(NavigatorHarness::WaitForListing(server_pane, Url()));
    ASSERT_TRUE(NavigatorHarness::WaitForListing(local_pane, local / ""));

    // The smaller file there is continued; both files are described.
    std::vector<std::string> facts;
    AnswerNextDialog<CdlgAlreadyExists>([&](CdlgAlreadyExists* box) {
        facts.push_back(box->findChild<QLabel*>("ThereFacts")->text().toStdString());
        facts.push_back(box->findChild<QLabel*>("ComingFacts")->text().toStdString());
        NavigatorHarness::Screenshot(*box, "already-exists-resume");
        box->Button("Resume")->click();
    });
    server_pane.SelectRows(RowsNamed(server_pane, {"big.bin"}));
    std::unique_ptr<QMimeData> drag(server_pane.StartDragData());
    ASSERT_EQ(local_pane.DropMimeData(drag.get()), 1);
    ASSERT_EQ(facts.size(), 2u);
    // 100000 / 1024 is about 97.7, shown as "98 KB"; 300000 bytes shows as "293 KB".
    EXPECT_EQ(facts[0].rfind("98 KB, ", 0), 0u) << facts[0];
    EXPECT_EQ(facts[1].rfind("293 KB", 0), 0u) << facts[1];
    ASSERT_TRUE(harness.WaitFor([&] { return RowComplete(harness.Transfers(), "big.bin", "FILE"); }, 60000));
    EXPECT_TRUE(ReadWholeFile(local / "big.bin") == big);

    // One answer for every file of the drop: asked once, both overwritten.
    int asked = 0;
    // Two dialogs are allowed for, but the every-file box answers the second file; the unused
    // answerer stops at TearDown or after 20 s.
    AnswerNextDialogs<CdlgAlreadyExists>(2, [&](CdlgAlreadyExists* box) {
        ++asked;
        // The local files are 16 bytes against 5 coming, so Resume is hidden.
        EXPECT_EQ(box->Button("Resume")->isVisible(), false);   // the file there is not smaller
        box->EveryFileBox()->setChecked(true);
        box->Button("Overwrite")->click();
    });
    server_pane.SelectRows(RowsNamed(server_pane, {"a.txt", "b.txt"}));
    drag.reset(server_pane.StartDragData());
    EXPECT_EQ(local_pane.DropMimeData(drag.get()), 2);
    EXPECT_EQ(asked, 1);
    ASSERT_TRUE(harness.WaitFor([&] {
        return ReadWholeFile(local / "a.txt") == "new a" && ReadWholeFile(local / "b.txt") == "new b";
    }, 60000));
}

TEST_F(NavigatorFtp, RenameSavesUnderAFreeNameBothWaysAndKeepsTheFileThere)
{
    WriteWholeFile(root / "a.txt", "server a");
    WriteWholeFile(root / "b.txt", "server b");
    WriteWholeFile(root / "up.txt", "server up");
    TempFolder local;
    WriteWholeFile(local / "a.txt", "local a");
    WriteWholeFile(local / "b.txt", "local b");
    // Because "b (1).txt" already exists, b.txt's free name becomes "b (2).txt".
    WriteWholeFile(local / "b (1).txt", "an earlier copy");
    WriteWholeFile(local / "up.txt", "local up");

    NavigatorHarness harness(2);
    ASSERT_TRUE(harness.Started());
    CdlgNavigator& server_pane = harness.Pane(0);
    CdlgNavigator& local_pane = harness.Pane(1);
    server_pane.Go(LoginUrl(server.Password()));
    local_pane.Go(local.Path());
    ASSERT_TRUE(NavigatorHarness::WaitForListing(server_pane, Url()));
    ASSERT_TRUE(NavigatorHarness::WaitForListing(local_pane, local / ""));

    // Download: asked once for both files, each saved under its own free name; the
    // files there stay as they were.
    std::vector<std::string> offered;
    AnswerNextDialogs<CdlgAlreadyExists>(2, [&](CdlgAlreadyExists* box) {
        offered.push_back(box->findChild<QLabel*>("FreeName")->text().toStdString());
        NavigatorHarness::Screenshot(*box, "already-exists-rename");
        box->EveryFileBox()->setChecked(true);
        box->Button("Rename")->click();
    });
    server_pane.SelectRows(RowsNamed(server_pane, {"a.txt", "b.txt"}));
    std::unique_ptr<QMimeData> drag(server_pane.StartDragData());
    EXPECT_EQ(local_pane.DropMimeData(drag.get()), 2);
    // The every-file box means only a.txt's dialog is shown; b.txt gets its own free name without
    // a question.
    EXPECT_EQ(offered, (std::vector<std::string>{"a (1).txt"}));
    ASSERT_TRUE(harness.WaitFor([&] {
        return RowComplete(harness.Transfers(), "a (1).txt", "FILE") && RowComplete(harness.Transfers(), "b (2).txt", "FILE");
    }, 60000));
    EXPECT_EQ(ReadWholeFile(local / "a (1).txt"), "server a");
    EXPECT_EQ(ReadWholeFile(local / "b (2).txt"), "server b");
    EXPECT_EQ(ReadWholeFile(local / "a.txt"), "local a");
    EXPECT_EQ(ReadWholeFile(local / "b.txt"), "local b");
    EXPECT_EQ(ReadWholeFile(local / "b (1).txt"), "an earlier copy");

    // Upload: the server's file stays, the local one arrives under the free name.
    AnswerNextDialog<CdlgAlreadyExists>([&](CdlgAlreadyExists* box) { box->Button("Rename")->click(); });
    local_pane.Refresh();
    ASSERT_TRUE(NavigatorHarness::WaitForListing(local_pane, local / ""));
    local_pane.SelectRows(RowsNamed(local_pane, {"up.txt"}));
    drag.reset(local_pane.StartDragData());
    // A rename also works when uploading: the server's up.txt stays.
    EXPECT_EQ(server_pane.DropMimeData(drag.get()), 1);
    ASSERT_TRUE(harness.WaitFor([&] { return RowComplete(harness.Transfers(), "up (1).txt", "FTP"); }, 60000));
    EXPECT_EQ(ReadWholeFile(root / "up (1).txt"), "local up");
    EXPECT_EQ(ReadWholeFile(root / "up.txt"), "server up");
}

TEST_F(NavigatorFtp, StopDuringAListingEndsTheWorkerAndThePaneForgetsIt)
{
    fs::create_directories(root / "many");
    // 20000 empty files make the listing long enough that Stop usually arrives before it is done.
    for (int i = 0; i < 20000; ++i)
        WriteWholeFile(root / ("many/file-" + std::to_string(i) + ".dat"), "");
    NavigatorHarness harness(1);
    ASSERT_TRUE(harness.Started());
    CdlgNavigator& pane = harness.Pane(0);
    ASSERT_TRUE(NavigatorHarness::WaitForListing(pane, PANE_MY_COMPUTER));

    const int listings = pane.ListingsShown();
    pane.Go(LoginUrl(server.Password()) + "many/");
    // Logged in: the worker now changes into the folder and lists it.
    ASSERT_TRUE(NavigatorHarness::WaitFor([&] { return pane.LoginsReported() > 0; }, 20000));
    const platform::ThreadHandle worker = pane.WorkerHandle();
    ASSERT_TRUE(worker);
    pane.Stop();
    // The status line changes at once, without waiting for the worker.
    EXPECT_EQ(pane.StatusText(), "Stopped");
    // A WorkerId of 0 means the pane no longer holds any worker.
    ASSERT_TRUE(NavigatorHarness::WaitFor([&] { return worker.HasEnded() && pane.WorkerId() == 0; }, 20000));
    // This is not a failure: the listing may win the race against Stop.
    if (pane.ListingsShown() > listings)
        std::cout << "note: the listing was complete before Stop reached the worker\n";

    // The next Refresh starts a new worker, which lists the folder.
    const int workers = pane.WorkersStarted();
    pane.Refresh();
    ASSERT_TRUE(NavigatorHarness::WaitForListing(pane, Url("/many/"), 60000)) << pane.StatusText();
    EXPECT_EQ(pane.WorkersStarted(), workers + 1);
    // 20000 files plus the ".." row.
    EXPECT_EQ(pane.Model().rowCount(), 20001);
}

TEST_F(NavigatorFtp, RefusedLoginAsksWithTheAuthorizingDialog)
{
    NavigatorHarness harness(1);
    ASSERT_TRUE(harness.Started());
    CdlgNavigator& pane = harness.Pane(0);
    ASSERT_TRUE(NavigatorHarness::WaitForListing(pane, PANE_MY_COMPUTER));

    std::string title;
    std::string shownUser;
    // The answerer is set up before typing because the modal dialog appears during the navigation.
    AnswerNextDialog<CAuthorizeDialog>([&](CAuthorizeDialog* dialog) {
        title = dialog->windowTitle().toStdString();
        shownUser = dialog->User();
        NavigatorHarness::Screenshot(*dialog, "navigator-authorize");
        dialog->findChild<QLineEdit*>("Password")->setText(QString::fromStdString(server.Password()));
        dialog->accept();
    });
    TypeAddress(pane, LoginUrl("wrong password"));
    ASSERT_TRUE(NavigatorHarness::WaitForListing(pane, Url())) << pane.StatusText();
    EXPECT_EQ(title, "Entry");
    EXPECT_EQ(shownUser, server.User());
    // The password entered in the dialog is the one the pane keeps.
    EXPECT_EQ(pane.Side().csPassword, server.Password());

    // "Relogin As..." forgets the login and asks before logging in again.
    bool asked = false;
    AnswerNextDialog<CAuthorizeDialog>([&](CAuthorizeDialog* dialog) {
        asked = true;
        dialog->findChild<QLineEdit*>("User")->setText(QString::fromStdString(server.User()));
        dialog->findChild<QLineEdit*>("Password")->setText(QString::fromStdString(server.Password()));
        dialog->accept();
    });
    const int listings = pane.ListingsShown();
    pane.Relogin();
    // Relogin asks through the dialog before it lists again.
    ASSERT_TRUE(NavigatorHarness::WaitFor([&] { return pane.ListingsShown() > listings; }));
    EXPECT_TRUE(asked);
}

// The row of the file named, -1 when none.
int RowNamed(const CTransfersList& list, const std::string& name)
{
    // Returns the first row with that name.
    for (std::size_t i = 0; i < list.GetCount(); ++i)
        if (list.Row(i).csFileName == name)
            return static_cast<int>(i);
    return -1;
}

// A pane's login and its "Trust once" reach the transfers started from it; one that
// fails shows its row in Error with the real reason.
TEST(NavigatorFtps, TransfersFromAPaneUseItsLoginAndItsTrustOnce)
{
    if (!FtpTestServer::Available("vsftpd"))
        GTEST_SKIP() << FtpTestServer::WhyUnavailable("vsftpd");
    TempFolder root;
    TempFolder local;
    FtpTestServer server;
    ASSERT_TRUE(server.Start("vsftpd", root.Path(), true)) << server.Output();
    const std::string data = RandomBytes(200000, 11);
    WriteWholeFile(root / "secret.bin", data);
    fs::create_directories(root / "in");
    WriteWholeFile(local / "mine.txt", "mine");
    const std::string base = "ftps://127.0.0.1:" + std::to_string(server.Port());

    NavigatorHarness harness(2);
    ASSERT_TRUE(harness.Started());
    // The certificate question is asked through a dialog over the harness window; the answerer
    // clicks "Trust &once", the button's text with its '&' mnemonic.
    CCertificateAsker asker(&harness.Window());
    asker.Install();
    CdlgNavigator& remote = harness.Pane(0);
    CdlgNavigator& mine = harness.Pane(1);
    ASSERT_TRUE(NavigatorHarness::WaitForListing(remote, PANE_MY_COMPUTER));
    int questions = 0;
    AnswerNextDialog<CdlgCertificate>([&](CdlgCertificate* dialog) {
        ++questions;
        for (QPushButton* button : dialog->findChildren<QPushButton*>())
            if (button->text() == "Trust &once")
                button->click();
    });
    TypeAddress(remote, "ftps://" + server.User() + ":" + server.Password() + "@127.0.0.1:" +
                            std::to_string(server.Port()) + "/");
    ASSERT_TRUE(NavigatorHarness::WaitForListing(remote, base + "/")) << remote.StatusText();
    // Exactly one certificate question is asked for the pane's listing.
    EXPECT_EQ(questions, 1);
    mine.Go(local / "");
    ASSERT_TRUE(NavigatorHarness::WaitForListing(mine, local / "")) << mine.StatusText();

    // A paste of the server's file: its worker takes the certificate trusted once and the login.
    remote.SelectRows(RowsNamed(remote, {"secret.bin"}));
    remote.CopySelection();
    // The paste's transfer reuses the pane's login and its certificate trusted once; questions
    // stays 1.
    mine.Paste();
    ASSERT_TRUE(NavigatorHarness::WaitFor([&] { return RowComplete(harness.Transfers(), "secret.bin", "FILE"); }, 60000));
    EXPECT_TRUE(ReadWholeFile(local / "secret.bin") == data);

    // "Copy to..." an ftps:// address without a user name on the pane's own server: the
    // pane's login.
    remote.SelectRows(RowsNamed(remote, {"secret.bin"}));
    // The destination has no user name but is on the pane's own server, so the pane's login is
    // used.
    remote.CopySelectionTo(base + "/in/");
    ASSERT_TRUE(NavigatorHarness::WaitFor([&] { return RowComplete(harness.Transfers(), "secret.bin", "FTPS"); }, 60000));
    EXPECT_TRUE(ReadWholeFile(root / "in/secret.bin") == data);

    // From the local pane the address has no login of its own: anonymous, which the server
    // refuses. The row is there at once and ends in Error naming the login.
    mine.SelectRows(RowsNamed(mine, {"mine.txt"}));
    mine.CopySelectionTo(base + "/in/");
    // The row exists as soon as CopySelectionTo returns, before any network work.
    ASSERT_GE(RowNamed(harness.Transfers(), "mine.txt"), 0);
    ASSERT_TRUE(NavigatorHarness::WaitFor([&] {
        const int row = RowNamed(harness.Transfers(), "mine.txt");
        return harness.Transfers().StatusText(static_cast<std::size_t>(row)) == "Error";
    }, 60000));
    const std::string reason = harness.Transfers().FailureReason(static_cast<std::size_t>(RowNamed(harness.Transfers(), "mine.txt")));
    EXPECT_NE(reason.find("login"), std::string::npos) << reason;
    // The reason names the refused login and not a TLS refusal, since the certificate was already
    // trusted once.
    EXPECT_EQ(reason.find("refused TLS"), std::string::npos) << reason;
    EXPECT_EQ(questions, 1);
    EXPECT_FALSE(fs::exists(root / "in/mine.txt"));
}

TEST(NavigatorDialogs, MakeDirectoryAndCopyToLookRight)
{
    CMakeDirDialog makeDir;
    makeDir.show();
    (void)QTest::qWaitForWindowExposed(&makeDir);
    NavigatorHarness::Screenshot(makeDir, "navigator-make-directory");
    CCopyToDialog copyTo("/home/me/Downloads");
    copyTo.show();
    (void)QTest::qWaitForWindowExposed(&copyTo);
    NavigatorHarness::Screenshot(copyTo, "navigator-copy-to");
    EXPECT_EQ(copyTo.windowTitle(), "Copy to...");
    EXPECT_EQ(copyTo.Destination(), "/home/me/Downloads/");
    EXPECT_EQ(copyTo.Protocol(), "FILE");
    copyTo.findChild<QLineEdit*>("Destination")->setText("ftps://host/pub");
    EXPECT_EQ(copyTo.Destination(), "ftps://host/pub/");
    EXPECT_EQ(copyTo.Protocol(), "FTPS");
}

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);   // as the program does: a peer's closed socket is an error, not an end
    testsupport::XvfbDisplay display;
    bool listing = false;
    // Listing tests needs no display, so no Xvfb is started for it.
    for (int i = 1; i < argc; ++i)
        listing = listing || std::string(argv[i]) == "--gtest_list_tests";
    // KORVALO_TEST_OFFSCREEN, or a failed Xvfb start, switches Qt to the offscreen platform.
    if (!listing && !std::getenv("KORVALO_TEST_OFFSCREEN")) {
        std::string error;
        if (!display.Start(error)) {
            std::cerr << error << "; using the offscreen platform\n";
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // QApplication is built after the platform is chosen, since it reads QT_QPA_PLATFORM when it
    // is constructed.
    QApplication application(argc, argv);
    // The dispatcher lives on the stack for the whole test run.
    CUiDispatcher dispatcher;
    testing::InitGoogleTest(&argc, argv);
    const int code = RUN_ALL_TESTS();
    return code;
}
