#pragma once
// A host for explorer panes in tests: the application with its main frame, transfers
// list and workers (a headless application host, as korvalo-cli has), and a real window
// holding one or two panes side by side.
//
//     testsupport::NavigatorHarness harness(2);
//     harness.Pane(0).Go("ftp://...");
//     ASSERT_TRUE(harness.WaitForListing(harness.Pane(0), "ftp://.../"));

#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_folder.h"

class CVexoApp;
class CdlgNavigator;
class CTransfersList;

namespace testsupport {

class NavigatorHarness {
public:
    explicit NavigatorHarness(int panes = 1);
    ~NavigatorHarness();

    bool Started() const { return m_bStarted; }
    CVexoApp& App() { return *m_pApp; }
    CTransfersList& Transfers();
    CdlgNavigator& Pane(int index) { return *m_aPanes[static_cast<std::size_t>(index)]; }
    QWidget& Window() { return *m_pWindow; }

    // Runs the event loop until condition holds; false after timeoutMs.
    static bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 20000);
    // Until the pane shows address with its status line telling the listing is there.
    static bool WaitForListing(CdlgNavigator& pane, const std::string& address, int timeoutMs = 20000);
    // Until every row of the transfers list is complete (and there is at least count).
    bool WaitForTransfers(std::size_t count, int timeoutMs = 60000);
    // Saves a picture of the widget as name.png in the build folder; returns its path.
    static std::string Screenshot(QWidget& widget, const std::string& name);

private:
    TempFolder m_data;
    std::unique_ptr<CVexoApp> m_pApp;
    std::unique_ptr<QWidget> m_pWindow;
    std::vector<CdlgNavigator*> m_aPanes;
    bool m_bStarted = false;
};

}  // namespace testsupport
