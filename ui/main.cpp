#include <QApplication>
#include <QDBusConnection>
#include <QEvent>
#include <QTimer>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "app/main_frame.h"
#include "app/update_check.h"
#include "app/vexo_app.h"
#include "net/tls_channel.h"
#include "platform/system.h"
#include "ui/desktop_integration.h"
#include "ui/instance_channel.h"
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
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const QStringList links = CInstanceChannel::LinksInArguments(arguments);
    // One program per data folder: a second start hands its links to the first and ends
    // (before it needs a display).
    const std::string workingFolder = CVexoApp::WorkingFolderFor(platform::ExecutablePath());
    const std::string socketPath = CVexoApp::InstancePath(workingFolder, ".socket");
    CVexoApp app;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!app.LockWorkingFolder()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
        // Past the limit, InitInstance tells the user that another program has the data.
        if (left.count() <= 0)
            break;
        if (CInstanceChannel::HandOver(socketPath, links, static_cast<int>(left.count())))
            return 0;
        // The other one is still starting (not listening yet) or ending.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    QApplication application(argc, argv);
    // The menu entry of the installed program: the desktop's name for the window and the notices.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.korvalo.Korvalo"));
    CUiDispatcher dispatcher;
    // Certificates the user chose to trust always; korvalo-cli keeps them in the same file.
    CTlsSettings::SetTrustStorePath(platform::ConfigHome() + "/Korvalo/trusted-certificates");
    CInstanceChannel channel;
    std::unique_ptr<CDesktopIntegration> desktop;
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
            desktop = std::make_unique<CDesktopIntegration>(app, *window, QDBusConnection::sessionBus(),
                                                            QDBusConnection::systemBus());
            QObject::connect(&channel, &CInstanceChannel::LinksReceived, desktop.get(), &CDesktopIntegration::OpenLinks);
            if (!channel.Listen(QString::fromStdString(socketPath)))
                std::fprintf(stderr, "korvalo: links cannot be handed to this program: %s\n",
                             channel.ErrorText().toLocal8Bit().constData());
            if (!links.isEmpty())
                QTimer::singleShot(0, desktop.get(), [&desktop, links] { desktop->OpenLinks(links); });
        }
        code = application.exec();
        if (desktop)
            desktop->Detach();
        desktop.reset();
    }
    code = app.ExitInstance(code);
    // Transfer workers are not waited for: they end with the process.
    std::fflush(nullptr);
    std::_Exit(code);
}
