// Setup installs Korvalo from its staging folder when started with arguments, and removes
// the installation it belongs to when started without. See unattended.h for the forms
// that need no window.
#include <QApplication>
#include <QMessageBox>
#include <QThread>

#include <cstdio>

#include "platform/registry.h"
#include "platform/system.h"
#include "setup/error_reporter.h"
#include "setup/setup_paths.h"
#include "setup/setup_run.h"
#include "setup/unattended.h"
#include "setup/wizard_frame.h"

namespace {

QString BoxText(const std::string& text) { return QString::fromLocal8Bit(text.c_str()).replace("\r\n", "\n"); }

// Boxes asked for from the worker thread are shown on the window's thread.
void ShowErrorBox(const std::string& text)
{
    auto show = [text] { QMessageBox::critical(nullptr, "Error", BoxText(text)); };
    if (QThread::currentThread() == qApp->thread())
        show();
    else
        QMetaObject::invokeMethod(qApp, show, Qt::BlockingQueuedConnection);
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    platform::Registry registry = platform::Registry::CurrentUser();
    setup::CSetupContext context = setup::MakeStartContext(registry);

    if (setup::IsUnattended(arguments)) {
        setup::UnattendedOptions options;
        std::string error;
        if (!setup::ParseUnattended(arguments, options, error)) {
            std::fprintf(stderr, "korvalo-setup: %s\n", error.c_str());
            return setup::kExitUsage;
        }
        return setup::RunUnattended(options, context, registry);
    }

    QApplication app(argc, argv);
    bool uninstalling = arguments.empty();
    std::string ownFolder = context.csSetupPath.substr(0, context.csSetupPath.rfind('/'));
    platform::SetCurrentFolder(ownFolder);
    std::string unsafe;
    if (!setup::PrepareStagingFolder(context.csStagingFolder, true, unsafe)) {
        QMessageBox::critical(nullptr, "Error", BoxText(unsafe));
        return setup::kExitFailed;
    }

    setup::CErrorReporter reporter;
    reporter.SetLogPath(context.ErrorLogPath());
    reporter.SetBoxHandler(ShowErrorBox);

    using Mode = setup::CWizardFrame::Mode;
    setup::CWizardFrame frame(uninstalling ? Mode::Uninstall : Mode::Install, context, registry, reporter, ownFolder);
    frame.show();
    app.exec();
    if (uninstalling)
        setup::RemoveEmptyStagingFolder(context);

    if (!frame.Completed()) {
        // A run the user ended before anything went wrong needs no report.
        if (!frame.Cancelled() || reporter.Failures() > 0)
            QMessageBox::information(nullptr, "Exit Setup", BoxText(setup::FailureReport(context)));
        return setup::kExitFailed;
    }
    if (!uninstalling && !setup::StartRunTarget(context, reporter))
        return setup::kExitFailed;
    return setup::kExitCompleted;
}
