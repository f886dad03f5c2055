// An SFTP server in the explorer pane, in a real window (Xvfb with openbox, keys through
// the X server with xdotool), against OpenSSH's sshd on 127.0.0.1: the address typed, the
// unknown host key answered in its dialog, a folder opened, files pasted into the local
// pane byte for byte, a name with control characters shown escaped and kept as it is, and
// a changed host key refused with a warning.

#include <csignal>
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "app/transfers_list.h"
#include "support/sshd_test_server.h"
#include "support/temp_folder.h"
#include "ui/certificate_dialog.h"
#include "ui/navigator.h"
#include "ui/navigator_address.h"
#include "ui/navigator_harness.h"
#include "ui/navigator_model.h"
#include "ui/ui_dispatcher.h"
#include "ui/xvfb_display.h"

namespace fs = std::filesystem;
using testsupport::MakeKey;
using testsupport::NavigatorHarness;
using testsupport::RandomBytes;
using testsupport::ReadWholeFile;
using testsupport::SshdTestServer;
using testsupport::TempFolder;
using testsupport::WriteWholeFile;
using testsupport::XvfbDisplay;

namespace {

bool g_realDesktop = false;

int RowNamed(const CTransfersList& list, const std::string& name, std::uint16_t state)
{
    for (std::size_t i = 0; i < list.GetCount(); ++i)
        if (list.Row(i).csFileName == name && list.Row(i).nTransfersState == state)
            return static_cast<int>(i);
    return -1;
}

TEST(SftpWindow, TypedAddressHostKeyQuestionBrowseAndPasteIntoTheLocalPane)
{
    if (!g_realDesktop)
        GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
    if (!SshdTestServer::Available())
        GTEST_SKIP() << "ssh-keygen or apt-get missing";
    TempFolder root;
    TempFolder local;
    TempFolder user;
    const std::string sshDir = user / ".ssh";
    fs::create_directories(sshDir);
    ASSERT_TRUE(MakeKey(sshDir + "/id_ed25519"));
    SshdTestServer server;
    ASSERT_TRUE(server.Start(root.Path(), sshDir + "/id_ed25519.pub")) << server.Output();
    ::setenv("HOME", user.Path().c_str(), 1);
    ::unsetenv("SSH_AUTH_SOCK");
    fs::create_directories(root / "sub");
    const std::string data = RandomBytes(3 << 20, 21);
    WriteWholeFile(root / "sub/data.bin", data);
    const std::string oddName = "bell\x07tab\tname.txt";
    WriteWholeFile(root / ("sub/" + oddName), "odd");

    NavigatorHarness harness(2);
    ASSERT_TRUE(harness.Started());
    CCertificateAsker asker(&harness.Window());
    asker.Install();
    CdlgNavigator& remote = harness.Pane(0);
    CdlgNavigator& mine = harness.Pane(1);
    harness.Window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&harness.Window(), 10000));

    // The host key dialogs, answered with the keyboard as a user would: the first (an
    // unknown key) trusted once, the next (a changed key) closed.
    std::vector<std::string> dialogs;
    QPointer<QWidget> answered;
    QTimer answerer;
    QObject::connect(&answerer, &QTimer::timeout, [&] {
        auto* dialog = dynamic_cast<CdlgCertificate*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible() || !dialog->isActiveWindow() || dialog == answered)
            return;
        answered = dialog;
        std::string text = dialog->windowTitle().toStdString();
        for (QLabel* label : dialog->findChildren<QLabel*>())
            text += "\n" + label->text().toStdString();
        for (QPushButton* button : dialog->findChildren<QPushButton*>())
            text += "\n[" + button->text().toStdString() + "]";
        dialogs.push_back(text);
        NavigatorHarness::Screenshot(*dialog, dialogs.size() == 1 ? "sftp_window_host_key" : "sftp_window_key_changed");
        XvfbDisplay::Keys(dialogs.size() == 1 ? "alt+o" : "Return");
    });
    answerer.start(50);

    const std::string base = "sftp://127.0.0.1:" + std::to_string(server.Port());
    // The pane's first listing sets the address box: typed before it ends, the text would
    // follow "My Computer" instead of replacing it.
    ASSERT_TRUE(NavigatorHarness::WaitForListing(remote, PANE_MY_COMPUTER)) << remote.StatusText();
    QLineEdit* address = remote.AddressBox()->lineEdit();
    address->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(QTest::qWaitFor([&] { return address->hasFocus(); }, 10000));
    ASSERT_TRUE(XvfbDisplay::Keys("ctrl+a"));
    ASSERT_TRUE(XvfbDisplay::Type("sftp://" + server.User() + "@127.0.0.1:" + std::to_string(server.Port()) +
                                  root.Path() + "/"));
    ASSERT_TRUE(XvfbDisplay::Keys("Return"));
    ASSERT_TRUE(NavigatorHarness::WaitForListing(remote, base + root.Path() + "/")) << remote.StatusText();
    ASSERT_EQ(dialogs.size(), 1u);
    const std::string& question = dialogs[0];
    EXPECT_NE(question.find("Unknown host key"), std::string::npos) << question;
    EXPECT_NE(question.find("ssh-ed25519"), std::string::npos) << question;
    EXPECT_NE(question.find("SHA256:"), std::string::npos) << question;
    EXPECT_EQ(question.find("ertificate"), std::string::npos) << question;
    // Trusted once: nothing is written to known_hosts.
    EXPECT_FALSE(fs::exists(sshDir + "/known_hosts"));

    remote.OpenItem(remote.Model().FindName("sub"));
    ASSERT_TRUE(NavigatorHarness::WaitForListing(remote, base + root.Path() + "/sub/")) << remote.StatusText();
    const int odd = remote.Model().FindName(oddName);
    ASSERT_GE(odd, 0);
    EXPECT_EQ(remote.Model().data(remote.Model().index(odd, CNavigatorModel::COLUMN_NAME)).toString(),
              "bell\\x07tab\\x09name.txt");
    mine.Go(local / "");
    ASSERT_TRUE(NavigatorHarness::WaitForListing(mine, local / "")) << mine.StatusText();

    remote.SelectRows({remote.Model().FindName("data.bin"), odd});
    remote.CopySelection();
    mine.Paste();
    ASSERT_TRUE(NavigatorHarness::WaitFor([&] {
        return RowNamed(harness.Transfers(), "data.bin", TRANSFER_STATE_COMPLETE) >= 0 &&
               RowNamed(harness.Transfers(), oddName, TRANSFER_STATE_COMPLETE) >= 0;
    }, 60000));
    EXPECT_TRUE(ReadWholeFile(local / "data.bin") == data);
    EXPECT_EQ(ReadWholeFile(local / oddName), "odd");
    const int row = RowNamed(harness.Transfers(), oddName, TRANSFER_STATE_COMPLETE);
    EXPECT_EQ(harness.Transfers().RowText(static_cast<std::size_t>(row), CTransfersList::COLUMN_NAME),
              "bell\\x07tab\\x09name.txt");
    EXPECT_EQ(dialogs.size(), 1u);   // the transfers' own connection took the key trusted once
    ASSERT_TRUE(NavigatorHarness::WaitFor([&] { return mine.Model().FindName("data.bin") >= 0; }));
    NavigatorHarness::Screenshot(harness.Window(), "sftp_window_panes");

    // known_hosts names another key for the server: a warning, no question, no listing.
    ASSERT_TRUE(MakeKey(user / "other"));
    WriteWholeFile(sshDir + "/known_hosts",
                   "[127.0.0.1]:" + std::to_string(server.Port()) + " " + ReadWholeFile(user / "other.pub"));
    mine.Go("sftp://" + server.User() + "@127.0.0.1:" + std::to_string(server.Port()) + root.Path() + "/");
    ASSERT_TRUE(NavigatorHarness::WaitFor([&] { return dialogs.size() == 2 && !QApplication::activeModalWidget(); }));
    EXPECT_NE(dialogs[1].find("Host key changed"), std::string::npos) << dialogs[1];
    EXPECT_NE(dialogs[1].find("CHANGED"), std::string::npos) << dialogs[1];
    EXPECT_EQ(dialogs[1].find("Trust"), std::string::npos) << dialogs[1];
    EXPECT_TRUE(NavigatorHarness::WaitFor([&] {
        const std::string status = mine.StatusText();
        return status == "Disconnected" || status.rfind("Cannot open sftp://", 0) == 0;
    })) << mine.StatusText();
    EXPECT_LT(mine.Model().FindName("sub"), 0);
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
