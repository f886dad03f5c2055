// Time until an explorer pane shows a server folder: from Go to the first painted list,
// then the time to scroll to its end and paint again. Each run uses a new pane, so each
// one connects, logs in and lists, as `korvalo-cli ls` does.
//
//   bench_navigator URL [RUNS]        (QT_QPA_PLATFORM=offscreen unless a display is set)

#include <QApplication>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QScrollBar>
#include <QTest>
#include <QTreeView>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app_host.h"
#include "app/main_frame.h"
#include "app/vexo_app.h"
#include "platform/registry.h"
#include "platform/window_table.h"
#include "ui/navigator.h"
#include "ui/ui_dispatcher.h"

namespace {

class HeadlessHost : public CAppHost {};

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        // Run without a server (scripts/bench.sh): bench_navigator.sh starts one.
        std::printf("bench_navigator needs a server folder: run bench/bench_navigator.sh\n");
        return 0;
    }
    if (!std::getenv("DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const std::string url = argv[1];
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    QApplication application(argc, argv);
    CUiDispatcher dispatcher;

    char folderTemplate[] = "/tmp/korvalo-bench-nav.XXXXXX";
    const std::string data = ::mkdtemp(folderTemplate);
    HeadlessHost host;
    auto app = std::make_unique<CVexoApp>(data + "/korvalo", platform::Registry(data + "/registry"));
    app->m_bResumeTransfersAtStart = false;
    if (!app->InitInstance(host)) {
        std::fprintf(stderr, "the program could not start\n");
        return 1;
    }

    std::vector<double> shown;
    std::vector<double> scrolled;
    int rows = 0;
    for (int run = 0; run < runs; ++run) {
        QWidget window;
        auto* layout = new QHBoxLayout(&window);
        auto* pane = new CdlgNavigator(*app, &window);
        layout->addWidget(pane);
        window.resize(900, 700);
        window.show();
        (void)QTest::qWaitForWindowExposed(&window, 5000);
        // The pane's own first listing ("My Computer") is not part of the measure.
        (void)QTest::qWaitFor([&] { return pane->StatusText().find(" object") != std::string::npos; }, 10000);

        const int before = pane->ListingsShown();
        QElapsedTimer clock;
        clock.start();
        pane->Go(url);
        const bool listed = QTest::qWaitFor([&] {
            return pane->ListingsShown() > before && pane->StatusText().find(" object") != std::string::npos;
        }, 120000);
        if (!listed) {
            std::fprintf(stderr, "no listing of %s: %s\n", url.c_str(), pane->StatusText().c_str());
            return 1;
        }
        pane->repaint();
        shown.push_back(clock.nsecsElapsed() / 1e9);
        rows = pane->Model().rowCount();

        clock.restart();
        pane->DetailsView()->scrollToBottom();
        pane->repaint();
        scrolled.push_back(clock.nsecsElapsed() / 1e9);
    }
    std::printf("navigator: %d rows; shown after %.3f s (median of %d), scrolled to the end in %.4f s\n", rows,
                Median(shown), runs, Median(scrolled));
    platform::SendMessage(app->MainFrame()->m_hWnd, platform::WM_CLOSE);
    app->ExitInstance(0);
    std::filesystem::remove_all(data);
    std::fflush(nullptr);
    std::_Exit(0);
}
