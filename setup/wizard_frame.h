#pragma once
// The wizard frame: the setup picture, the page area and the Back / Next / Finish / Cancel
// buttons. It walks the install pages or the uninstall pages and runs the engine on a
// worker thread when the user starts the work.

#include <QDialog>

#include <string>

#include "platform/registry.h"
#include "setup/setup_context.h"

class QLabel;
class QPushButton;

namespace setup {

class CErrorReporter;
class CWizardWorker;

class CWizardFrame : public QDialog {
    Q_OBJECT
public:
    enum class Mode { Install, Uninstall };

    // csSetupFolder: where the uninstaller finds its log (its own folder).
    CWizardFrame(Mode mode, CSetupContext& context, platform::Registry& registry, CErrorReporter& reporter,
                 std::string csSetupFolder = {});
    ~CWizardFrame() override;

    int CurrentPage() const { return m_nCurrentPage; }
    QWidget* Page() const { return m_page; }
    QPushButton* BackButton() const { return m_back; }
    QPushButton* NextButton() const { return m_next; }
    QPushButton* FinishButton() const { return m_finish; }
    QPushButton* CancelButton() const { return m_cancel; }
    bool FullUninstall() const { return m_bFullUninstall; }

    // The work ran to its end with nothing reported.
    bool Completed() const { return m_bCompleted; }
    // The worker ended with a failure code (-999 ... -1): the error log is worth a report.
    bool WorkerFailed() const { return m_nWorkerResult <= -1 && m_nWorkerResult >= -999; }
    bool Ended() const { return m_bEnded; }
    // The user left through "Exit Setup".
    bool Cancelled() const { return m_bCancelled; }

    // Shows the exit confirmation and acts on its answer.
    void AskExit();

signals:
    void pageShown(int page);
    void runEnded();

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    void ShowPage(const QString& title, int nTemplate, QWidget* page);
    void Next();
    void Back();
    void Finish();
    void ShowStartPage();
    void ShowInstalling();
    void StartUninstall();
    void OnWorkerFinished(int result);
    void EndRun();

    Mode m_mode;
    CSetupContext& m_context;
    platform::Registry& m_registry;
    CErrorReporter& m_reporter;
    std::string m_csSetupFolder;
    std::string m_csReadMe;
    bool m_bFullUninstall = false;
    bool m_bCompleted = false;
    bool m_bEnded = false;
    bool m_bCancelled = false;
    int m_nWorkerResult = 0;
    int m_nCurrentPage = 0;

    QWidget* m_pageArea = nullptr;
    QWidget* m_page = nullptr;
    QPushButton* m_back = nullptr;
    QPushButton* m_next = nullptr;
    QPushButton* m_finish = nullptr;
    QPushButton* m_cancel = nullptr;
    CWizardWorker* m_worker = nullptr;
};

}  // namespace setup
