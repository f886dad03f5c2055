// The Transfers panel driving real transfers from vsftpd on 127.0.0.1.

#include <csignal>
#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QTableView>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <vector>

#include "base/rate_limit.h"
#include "support/ftp_test_server.h"
#include "support/nginx_test_server.h"
#include "tests/ui/app_fixture.h"
#include <QMdiSubWindow>

#include "ui/navigator.h"
#include "ui/navigator_model.h"
#include "ui/site_manager_panel.h"
#include "ui/transfers_model.h"
#include "ui/transfers_panel.h"
#include "ui/ui_dispatcher.h"

namespace {

using testsupport::FtpTestServer;
using uitest::RunningProgram;

constexpr std::uint64_t BIG = 256ull * 1024 * 1024;

void WriteFile(const std::string& path, std::uint64_t size)
{
    std::vector<char> block(1024 * 1024);
    std::uint32_t seed = 12345;
    for (char& c : block) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    std::ofstream out(path, std::ios::binary);
    for (std::uint64_t done = 0, i = 0; done < size; done += block.size(), ++i) {
        block[i % block.size()] ^= static_cast<char>(i);   // no two blocks alike
        out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - done)));
    }
}

bool SameBytes(const std::string& a, const std::string& b)
{
    std::ifstream left(a, std::ios::binary);
    std::ifstream right(b, std::ios::binary);
    std::vector<char> x(1 << 20), y(1 << 20);
    while (left && right) {
        left.read(x.data(), static_cast<std::streamsize>(x.size()));
        right.read(y.data(), static_cast<std::streamsize>(y.size()));
        if (left.gcount() != right.gcount() || !std::equal(x.begin(), x.begin() + left.gcount(), y.begin()))
            return false;
    }
    return !left && !right;
}

int State(CdlgTransfers& panel)
{
    return panel.Model().rowCount() == 0 ? -1
                                         : panel.Model().data(panel.Model().index(0, 0), CTransfersModel::StateRole).toInt();
}

QAction* MenuCommand(CdlgTransfers& panel, const char* name)
{
    for (QAction* action : panel.ContextMenu()->actions())
        if (action->objectName() == QLatin1String(name))
            return action;
    return nullptr;
}

QString Status(CdlgTransfers& panel)
{
    return panel.Model().data(panel.Model().index(0, CTransfersList::COLUMN_STATUS)).toString();
}

// A download of big.bin from the server into downloads.
CTransferRecord DownloadRecord(const FtpTestServer& server, const std::string& downloads, const std::string& protocol)
{
    const std::string scheme = protocol == "FTPS" ? "ftps://" : "ftp://";
    CTransferRecord record;
    record.csProtocol = protocol;
    record.csDestinProtocol = "FILE";
    record.FtpAttributes = "-rw-r--r--";
    record.csFolder = "/";
    record.csFileName = "big.bin";
    record.csFullFromAddress = scheme + "127.0.0.1:" + std::to_string(server.Port()) + "/big.bin";
    record.csOldSource = scheme + "127.0.0.1:" + std::to_string(server.Port()) + "/";
    record.csUserSource = server.User();
    record.csPasswordSource = server.Password();
    record.csHostAddress = "127.0.0.1";
    record.csHostPort = std::to_string(server.Port());
    record.qwFileSize = BIG;
    record.csDownloadTo = downloads;
    record.csRealDownloadTo = downloads;
    return record;
}

// Asks the main frame to download big.bin from the server into downloads, as a pane does.
void StartDownload(RunningProgram& program, const FtpTestServer& server, const std::string& downloads)
{
    const CTransferRecord record = DownloadRecord(server, downloads, "FTP");
    platform::Message resume;
    resume.message = WM_RESUME_REQUEST;
    resume.lParam = 1;
    resume.payload = std::make_unique<CTransferRecord>(record);
    platform::SendMessage(program.App().MainFrame()->m_hWnd, resume);
}

// The bytes the row counts as arrived. A download over several connections makes its file
// at its final size at once, so the file's size says nothing about how much arrived.
std::uint64_t Arrived(CdlgTransfers& panel)
{
    const CTransfersList* list = panel.Model().List();
    return list && list->GetCount() > 0 ? list->Row(0).dwDownloaded : 0;
}

// Downloads held to 64 MiB/s while it lives, so that on loopback the file is still on its
// way when the test pauses it or stops the server, over one connection or several.
struct PacedDownloads {
    PacedDownloads() { CSpeedLimits::Instance().SetGlobal(ERateDirection::Down, 64ull << 20); }
    ~PacedDownloads() { CSpeedLimits::Instance().SetGlobal(ERateDirection::Down, 0); }
};

// Waits until a good part of the file has arrived (or all of it).
bool WaitForAQuarter(CdlgTransfers& panel)
{
    return QTest::qWaitFor([&] { return Arrived(panel) >= BIG / 4 || State(panel) == TRANSFER_STATE_COMPLETE; }, 60000);
}

TEST(TransfersPanelWithServer, PauseAndStartFromTheMenuFinishTheFileByteIdentical)
{
    if (!FtpTestServer::Available("vsftpd"))
        GTEST_SKIP() << FtpTestServer::WhyUnavailable("vsftpd");
    testsupport::TempFolder root;
    testsupport::TempFolder folder;
    WriteFile(root / "big.bin", BIG);
    FtpTestServer server;
    ASSERT_TRUE(server.Start("vsftpd", root.Path(), false)) << server.Output();
    const std::string downloads = folder / "downloads/";
    std::filesystem::create_directories(downloads);

    RunningProgram program(folder, true);
    ASSERT_TRUE(program.Ok());
    const PacedDownloads paced;
    CdlgTransfers* panel = program.Window().TransfersPanel();
    ASSERT_NE(panel, nullptr);

    StartDownload(program, server, downloads);

    // The row appears and runs; the panel's Pause stops it, Start resumes it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return State(*panel) == TRANSFER_STATE_RUNNING || State(*panel) == TRANSFER_STATE_COMPLETE; }, 60000))
        << "state " << State(*panel);
    // Half-way: once a good part of the file has arrived.
    ASSERT_TRUE(WaitForAQuarter(*panel));
    panel->List()->selectRow(0);
    MenuCommand(*panel, "Pause")->trigger();
    EXPECT_EQ(State(*panel), TRANSFER_STATE_PAUSED);
    QTest::qWait(500);
    const auto partial = Arrived(*panel);
    RecordProperty("bytesAtPause", std::to_string(partial));
    EXPECT_GT(partial, 0u);
    EXPECT_LT(partial, BIG);
    EXPECT_EQ(panel->Model().data(panel->Model().index(0, CTransfersList::COLUMN_STATUS)).toString(), "Paused");

    panel->List()->selectRow(0);
    MenuCommand(*panel, "Start")->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return State(*panel) == TRANSFER_STATE_COMPLETE; }, 120000))
        << "state " << State(*panel) << " status "
        << panel->Model().data(panel->Model().index(0, CTransfersList::COLUMN_STATUS)).toString().toStdString();
    EXPECT_EQ(panel->Model().data(panel->Model().index(0, CTransfersList::COLUMN_STATUS)).toString(), "Complete");
    EXPECT_TRUE(SameBytes(root / "big.bin", downloads + "big.bin"));
}

TEST(TransfersPanelWithServer, AServerThatVanishesLeavesAnErrorRowThatStartResumesOnceItIsBack)
{
    if (!FtpTestServer::Available("vsftpd"))
        GTEST_SKIP() << FtpTestServer::WhyUnavailable("vsftpd");
    testsupport::TempFolder root;
    testsupport::TempFolder folder;
    WriteFile(root / "big.bin", BIG);
    FtpTestServer server;
    ASSERT_TRUE(server.Start("vsftpd", root.Path(), false)) << server.Output();
    const int port = server.Port();
    const std::string downloads = folder / "downloads/";
    std::filesystem::create_directories(downloads);
    const std::string target = downloads + "big.bin";

    RunningProgram program(folder, true);
    ASSERT_TRUE(program.Ok());
    const PacedDownloads paced;
    CdlgTransfers* panel = program.Window().TransfersPanel();
    StartDownload(program, server, downloads);
    ASSERT_TRUE(WaitForAQuarter(*panel));
    if (State(*panel) == TRANSFER_STATE_COMPLETE)
        GTEST_SKIP() << "the download ended before the server could be stopped";

    server.Stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Status(*panel) == "Error"; }, 60000)) << Status(*panel).toStdString();
    const auto arrived = Arrived(*panel);
    EXPECT_LT(arrived, BIG);

    server.Set("PORT", std::to_string(port));
    ASSERT_TRUE(server.Start("vsftpd", root.Path(), false)) << server.Output();
    panel->List()->selectRow(0);
    MenuCommand(*panel, "Start")->trigger();
    // It goes on from what had arrived: the file never starts again from nothing.
    std::uint64_t smallest = arrived;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        smallest = std::min(smallest, Arrived(*panel));
        return State(*panel) == TRANSFER_STATE_COMPLETE;
    }, 120000)) << Status(*panel).toStdString();
    EXPECT_EQ(smallest, arrived);
    EXPECT_TRUE(SameBytes(root / "big.bin", target));
    RecordProperty("bytesBeforeTheServerVanished", std::to_string(arrived));
}

// A transfer from a server whose certificate is not trusted leaves its row in Error with the
// reason (a worker asks nothing; the pane's connection is where the certificate is trusted),
// and nothing is written.
TEST(TransfersPanelWithServer, AnUntrustedCertificateLeavesAnErrorRowWithItsReason)
{
    if (!FtpTestServer::Available("vsftpd"))
        GTEST_SKIP() << FtpTestServer::WhyUnavailable("vsftpd");
    testsupport::TempFolder root;
    testsupport::TempFolder folder;
    WriteFile(root / "big.bin", 64 * 1024);
    FtpTestServer server;
    ASSERT_TRUE(server.Start("vsftpd", root.Path(), true)) << server.Output();
    const std::string downloads = folder / "downloads/";
    std::filesystem::create_directories(downloads);

    RunningProgram program(folder, true);
    ASSERT_TRUE(program.Ok());
    CdlgTransfers* panel = program.Window().TransfersPanel();
    // As the window starts a transfer: its row first, then a worker.
    CTransferRecord record = DownloadRecord(server, downloads, "FTPS");
    program.App().MainFrame()->Scheduler().Add(record);
    ASSERT_EQ(panel->Model().rowCount(), 1);
    program.App().MainFrame()->Scheduler().Request(record, true);

    ASSERT_TRUE(QTest::qWaitFor([&] { return Status(*panel) == "Error"; }, 60000)) << Status(*panel).toStdString();
    EXPECT_EQ(panel->Model().rowCount(), 1);
    const std::string reason = panel->Model().List()->FailureReason(0);
    EXPECT_NE(reason.find("certificate of 127.0.0.1 is not trusted"), std::string::npos) << reason;
    EXPECT_FALSE(std::filesystem::exists(downloads + "big.bin") && std::filesystem::file_size(downloads + "big.bin") > 0);
}

}  // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);   // as the program does: a peer's closed socket is an error, not an end
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    CUiDispatcher dispatcher;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

TEST(SiteManagerWithServer, ConnectOpensTheNavigatorAndListsTheSiteAsItsUser)
{
    if (!FtpTestServer::Available("vsftpd"))
        GTEST_SKIP() << FtpTestServer::WhyUnavailable("vsftpd");
    testsupport::TempFolder root;
    testsupport::TempFolder folder;
    std::filesystem::create_directories(root / "pub");
    WriteFile(root / "pub/site-file.bin", 4096);
    FtpTestServer server;
    ASSERT_TRUE(server.Start("vsftpd", root.Path(), false)) << server.Output();

    RunningProgram program(folder, true);
    ASSERT_TRUE(program.Ok());
    CMainWindow& window = program.Window();
    // Connecting while no Navigator panel is open opens one first.
    if (QMdiSubWindow* navigator = window.FindPanelWindow(QStringLiteral("Navigator"), false))
        navigator->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.NavigatorPanel() == nullptr; }, 5000));

    QMdiSubWindow* sitesWindow = window.FindPanelWindow(QStringLiteral("Site Manager"), true);
    ASSERT_NE(sitesWindow, nullptr);
    auto* sites = dynamic_cast<CdlgSiteManager*>(sitesWindow->widget());
    ASSERT_NE(sites, nullptr);
    sites->Select(2);   // "Shared Sites"
    sites->AddNewSite(QStringLiteral("Local vsftpd"));
    const CsmAddressTree::ItemId site = sites->Selected();
    CSiteRecord& record = sites->Tree().Record(site);
    record.m_csAddress = "127.0.0.1";
    record.m_dwPort = static_cast<std::uint32_t>(server.Port());
    record.m_csUser = server.User();
    record.m_csPassword = server.Password();
    record.m_csRemotePath = "/pub";
    sites->ConnectSelected();

    CdlgNavigator* pane = window.NavigatorPanel();
    ASSERT_NE(pane, nullptr);
    // The box shows the site's address as built, without a "/" of its own (once listed,
    // the pane shows the folder the server reports).
    EXPECT_EQ(pane->AddressBoxText(), "ftp://127.0.0.1:" + std::to_string(server.Port()) + "/pub");
    ASSERT_TRUE(QTest::qWaitFor([&] { return pane->Model().FindName("site-file.bin") >= 0; }, 30000)) << pane->StatusText();
    EXPECT_EQ(pane->Side().csUser, server.User());
}

TEST(AddUrlWithServer, TheFileMenuAddsAnHttpDownloadThatCompletesInTheTransfersPanel)
{
    if (testsupport::NginxTestServer::Binary().empty())
        GTEST_SKIP() << "nginx could not be fetched";
    testsupport::TempFolder root;
    testsupport::TempFolder folder;
    WriteFile(root / "page-data.bin", 3 * 1024 * 1024 + 17);
    testsupport::NginxTestServer nginx;
    ASSERT_TRUE(nginx.Start(root.Path())) << nginx.Output();
    const std::string downloads = folder / "downloads/";
    std::filesystem::create_directories(downloads);

    RunningProgram program(folder, true);
    ASSERT_TRUE(program.Ok());
    CMainWindow& window = program.Window();
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.Port()) + "/page-data.bin";
    // The dialog is modal: fill it in once it shows.
    QTimer::singleShot(0, [&] {
        const bool shown = QTest::qWaitFor([] { return QApplication::activeModalWidget() != nullptr; }, 5000);
        ASSERT_TRUE(shown);
        QWidget* dialog = QApplication::activeModalWidget();
        ASSERT_NE(dialog, nullptr);
        dialog->findChild<QLineEdit*>(QStringLiteral("url"))->setText(QString::fromStdString(url));
        dialog->findChild<QLineEdit*>(QStringLiteral("folder"))->setText(QString::fromStdString(downloads));
        QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
    });
    window.Command(CMainWindow::ID_FILE_ADD_URL)->trigger();

    CdlgTransfers* panel = window.TransfersPanel();
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return State(*panel) == TRANSFER_STATE_COMPLETE; }, 60000))
        << "state " << State(*panel) << " " << Status(*panel).toStdString();
    EXPECT_TRUE(SameBytes(root / "page-data.bin", downloads + "page-data.bin"));
}
