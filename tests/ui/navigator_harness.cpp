/*
 * Starts a full CVexoApp, with a headless host and its data under a temporary folder, and builds a
 * real window that holds the requested number of CdlgNavigator panes side by side. Each pane gets
 * its own downloads folder. The wait helpers run the Qt event loop until a condition holds, so
 * worker messages and timers are handled while a test waits. Teardown runs in a fixed order: the
 * window and its panes go first, then the main frame is closed and the instance exits, but only if
 * InitInstance succeeded.
 */
#include "ui/navigator_harness.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPixmap>
#include <QTest>

#include "app/app_host.h"
#include "app/main_frame.h"
#include "app/transfers_list.h"
#include "app/vexo_app.h"
#include "platform/registry.h"
#include "platform/window_table.h"
#include "ui/navigator.h"

namespace testsupport {

namespace {

// An empty subclass of CAppHost that overrides nothing; it exists only to be passed to
// InitInstance.
class HeadlessHost : public CAppHost {};

HeadlessHost& Host()
{
    // A function-local static, so every harness in the process shares one host, built on the first
    // call.
    static HeadlessHost host;
    return host;
}

}  // namespace

NavigatorHarness::NavigatorHarness(int panes)
{
    // The application's data folder ("korvalo") and its registry ("registry") are both placed
    // under this harness's temporary folder.
    m_pApp = std::make_unique<CVexoApp>(m_data / "korvalo", platform::Registry(m_data / "registry"));
    // Set before InitInstance so the value is already in place when the instance starts.
    m_pApp->m_bResumeTransfersAtStart = false;
    // The destructor shuts the application down only when this is true, so tests assert Started()
    // before they touch the main frame.
    m_bStarted = m_pApp->InitInstance(Host());
    m_pWindow = std::make_unique<QWidget>();
    m_pWindow->setWindowTitle(QStringLiteral("Korvalo panes"));
    auto* layout = new QHBoxLayout(m_pWindow.get());
    for (int i = 0; i < panes; ++i) {
        // Each pane is parented to the window, so Qt deletes it with the window; m_aPanes keeps
        // non-owning pointers that stop being valid once m_pWindow is reset.
        auto* pane = new CdlgNavigator(*m_pApp, m_pWindow.get());
        // Each pane gets its own folder, for example downloads0 and downloads1 for two panes.
        pane->SetDownloadFolder(m_data / ("downloads" + std::to_string(i)));
        layout->addWidget(pane);
        m_aPanes.push_back(pane);
    }
    // The width is 640 px per pane, so two panes give a 1280x480 window.
    m_pWindow->resize(panes * 640, 480);
    m_pWindow->show();
    (void)QTest::qWaitForWindowExposed(m_pWindow.get(), 5000);
}

NavigatorHarness::~NavigatorHarness()
{
    // Destroying the window first deletes the panes while the application and its workers still
    // exist.
    m_pWindow.reset();
    // The panes' workers report their end to windows that are gone: nothing waits.
    QTest::qWait(50);
    if (m_bStarted) {
        // The main frame is closed before ExitInstance, and only when the instance started.
        platform::SendMessage(m_pApp->MainFrame()->m_hWnd, platform::WM_CLOSE);
        m_pApp->ExitInstance(0);
    }
    // This runs whether or not the instance started.
    platform::ResetQuit();
}

// There is no null check: this is valid only after a successful start, while the main frame still
// exists.
CTransfersList& NavigatorHarness::Transfers() { return *m_pApp->MainFrame()->m_pTransfersList; }

bool NavigatorHarness::WaitFor(const std::function<bool()>& condition, int timeoutMs)
{
    // QTest::qWaitFor processes events between checks and returns the condition's last result,
    // which is false once timeoutMs has passed.
    return QTest::qWaitFor(condition, timeoutMs);
}

bool NavigatorHarness::WaitForListing(CdlgNavigator& pane, const std::string& address, int timeoutMs)
{
    return WaitFor([&] {
        return pane.Address().csAddress == address && pane.StatusText().find(" object") != std::string::npos &&
               pane.StatusText().rfind(address, 0) == 0;
    }, timeoutMs);
}

bool NavigatorHarness::WaitForTransfers(std::size_t count, int timeoutMs)
{
    return WaitFor([&] {
        CMainFrame* frame = m_pApp->MainFrame();
        // Rows that are still in the pending queue have not reached the list yet, so the check
        // fails until that queue is empty.
        if (!frame || !frame->m_pTransfersList || !frame->m_pendingQueue.IsEmpty())
            return false;
        const CTransfersList& list = *frame->m_pTransfersList;
        std::size_t complete = 0;
        for (std::size_t i = 0; i < list.GetCount(); ++i)
            if (list.Row(i).nTransfersState == TRANSFER_STATE_COMPLETE)
                ++complete;
        // With count 2: three rows that are all complete pass, but three rows with two complete
        // fail, because every row must be complete.
        return complete >= count && complete == list.GetCount();
    }, timeoutMs);
}

std::string NavigatorHarness::Screenshot(QWidget& widget, const std::string& name)
{
    // KORVALO_SCREENSHOT_DIR comes from the build; saving a second picture with the same name
    // overwrites the first.
    const std::string path = std::string(KORVALO_SCREENSHOT_DIR) + "/" + name + ".png";
    // Pending layout and paint events are processed first, so the grab shows the widget's current
    // state.
    QApplication::processEvents();
    widget.grab().save(QString::fromStdString(path));
    return path;
}

}  // namespace testsupport
