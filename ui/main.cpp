#include <QApplication>
#include <QEvent>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/main_frame.h"
#include "app/update_check.h"
#include "app/vexo_app.h"
#include "net/tls_channel.h"
#include "platform/system.h"
#include "ui/main_window.h"
#include "ui/qt_app_host.h"
#include "ui/query_update_dialog.h"
#include "ui/ui_dispatcher.h"

namespace {

// Starts the update check once the program has painted its window for the first time.
class CFirstPaintWatcher : public QObject {
public:
    explicit CFirstPaintWatcher(CMainFrame& frame) : m_frame(frame) {}
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !m_bDone) {
            m_bDone = true;
            QCoreApplication::instance()->removeEventFilter(this);
            QTimer::singleShot(0, [frame = &m_frame] { frame->OnFirstPaint(); });
        }
        return false;
    }

private:
    CMainFrame& m_frame;
    bool m_bDone = false;
};

}  // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    QApplication application(argc, argv);
    CUiDispatcher dispatcher;
    // Certificates the user chose to trust always; korvalo-cli keeps them in the same file.
    CTlsSettings::SetTrustStorePath(platform::ConfigHome() + "/Korvalo/trusted-certificates");
    CVexoApp app;
    CQtAppHost host;
    int code = 0;
    std::unique_ptr<CFirstPaintWatcher> firstPaint;
    if (app.InitInstance(host)) {
        CMainFrame& frame = *app.MainFrame();
        CMainWindow* window = host.MainWindow();
        frame.UpdateCheck().m_ask = [window](const std::string& caption, const std::string& text) {
            return CdlgQueryUpdate::Ask(window, caption, text);
        };
        if (window) {
            firstPaint = std::make_unique<CFirstPaintWatcher>(frame);
            application.installEventFilter(firstPaint.get());
        }
        code = application.exec();
    }
    code = app.ExitInstance(code);
    // Transfer workers are not waited for: they end with the process.
    std::fflush(nullptr);
    std::_Exit(code);
}
