/*
 * Shows a fixed-size Qt dialog that steps through installation or uninstallation pages. Next and
 * Back move along a fixed page sequence keyed by m_nCurrentPage, and each step replaces the single
 * page widget in the page area through ShowPage. The install or uninstall itself runs as a job on
 * CWizardWorker, whose progress signals are wired to the current page and whose finished signal
 * arrives in OnWorkerFinished. Cancel, the window's close button and reject all lead to AskExit,
 * and each way out ends in EndRun, which acts only once.
 */
#include "setup/wizard_frame.h"

#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <fstream>
#include <sstream>

#include "setup/error_reporter.h"
#include "setup/installer.h"
#include "setup/setup_paths.h"
#include "setup/setup_run.h"
#include "setup/setup_script.h"
#include "setup/uninstaller.h"
#include "setup/wizard_pages.h"
#include "setup/wizard_worker.h"

namespace setup {

namespace {

// Reads the whole file as bytes; it returns false only when the file cannot be opened.
bool ReadText(const std::string& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
    return true;
}

// The setup picture: the product's name over a download arrow.
QPixmap SetupPicture(const QSize& size)
{
    QPixmap picture(size);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient gradient(0, 0, 0, size.height());
    gradient.setColorAt(0, QColor(0x1f, 0x4e, 0x8c));
    gradient.setColorAt(1, QColor(0x0b, 0x1f, 0x3a));
    painter.fillRect(picture.rect(), gradient);
    int w = size.width();
    int h = size.height();
    QPainterPath arrow;
    // Corners are fractions of the size, so the arrow scales with the picture: the shaft spans 38%
    // to 62% of the width, and the tip sits 70% of the way down.
    arrow.moveTo(w * 0.38, h * 0.30);
    arrow.lineTo(w * 0.62, h * 0.30);
    arrow.lineTo(w * 0.62, h * 0.50);
    arrow.lineTo(w * 0.80, h * 0.50);
    arrow.lineTo(w * 0.50, h * 0.70);
    arrow.lineTo(w * 0.20, h * 0.50);
    arrow.lineTo(w * 0.38, h * 0.50);
    arrow.closeSubpath();
    painter.fillPath(arrow, QColor(0xf0, 0xa8, 0x30));
    painter.fillRect(QRectF(w * 0.20, h * 0.74, w * 0.60, h * 0.03), QColor(0xf0, 0xa8, 0x30));
    QFont font = painter.font();
    font.setBold(true);
    // The font is a sixth of the width, with a floor of 12 pixels; at the 150-pixel width the
    // frame uses, that gives 25.
    font.setPixelSize(std::max(12, w / 6));
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRect(0, static_cast<int>(h * 0.08), w, h / 6), Qt::AlignCenter, "Korvalo");
    return picture;
}

// Draws a 32 by 32 icon whose background colour differs between uninstall and install.
QIcon FrameIcon(bool uninstalling)
{
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(uninstalling ? QColor(0x9c, 0x2b, 0x2b) : QColor(0x1f, 0x4e, 0x8c));
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(1, 1, 30, 30, 6, 6);
    painter.setBrush(QColor(0xf0, 0xa8, 0x30));
    QPolygon arrow({QPoint(12, 6), QPoint(20, 6), QPoint(20, 15), QPoint(26, 15), QPoint(16, 25), QPoint(6, 15), QPoint(12, 15)});
    painter.drawPolygon(arrow);
    return QIcon(pixmap);
}

}  // namespace

CWizardFrame::CWizardFrame(Mode mode, CSetupContext& context, platform::Registry& registry, CErrorReporter& reporter,
                           std::string csSetupFolder)
    : m_mode(mode), m_context(context), m_registry(registry), m_reporter(reporter),
      m_csSetupFolder(std::move(csSetupFolder))
{
    setWindowIcon(FrameIcon(mode == Mode::Uninstall));
    setFixedSize(560, 380);

    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    auto* picture = new QLabel(this);
    picture->setObjectName("setupPicture");
    picture->setPixmap(SetupPicture(QSize(150, 300)));
    picture->setAlignment(Qt::AlignTop);
    picture->setFrameShape(QFrame::Panel);
    picture->setFrameShadow(QFrame::Sunken);
    top->addWidget(picture, 0, Qt::AlignTop);
    m_pageArea = new QWidget(this);
    m_pageArea->setObjectName("pageArea");
    auto* pageLayout = new QVBoxLayout(m_pageArea);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    top->addWidget(m_pageArea, 1);
    layout->addLayout(top, 1);

    auto* separator = new QFrame(this);
    separator->setFrameShape(QFrame::HLine);
    separator->setFrameShadow(QFrame::Sunken);
    layout->addWidget(separator);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_back = new QPushButton("< Back", this);
    m_next = new QPushButton("Next >", this);
    m_finish = new QPushButton("Finish >", this);
    m_cancel = new QPushButton("Cancel", this);
    // With auto-default off, Enter triggers only the button set as default: Next at first, Finish
    // later.
    for (QPushButton* button : {m_back, m_next, m_finish, m_cancel}) {
        button->setAutoDefault(false);
        buttons->addWidget(button);
    }
    // Index 4 counts the leading stretch, so the gap falls just before Cancel.
    buttons->insertSpacing(4, 10);
    layout->addLayout(buttons);
    m_back->hide();
    m_finish->hide();
    m_next->setDefault(true);

    m_worker = new CWizardWorker(this);
    connect(m_worker, &CWizardWorker::finished, this, [this](int result) { OnWorkerFinished(result); });
    connect(m_back, &QPushButton::clicked, this, [this] { Back(); });
    connect(m_next, &QPushButton::clicked, this, [this] { Next(); });
    connect(m_finish, &QPushButton::clicked, this, [this] { Finish(); });
    connect(m_cancel, &QPushButton::clicked, this, [this] { AskExit(); });

    // Uninstall mode opens on the method page; install mode reads the script first.
    if (m_mode == Mode::Uninstall)
        ShowPage("Select Uninstall Method", kPageUninstallMethod, new CUninstallMethodPage(m_pageArea, m_bFullUninstall));
    else
        ShowStartPage();
}

CWizardFrame::~CWizardFrame()
{
    // Cancel and then Join, so the worker's job, which uses this frame's members, has ended before
    // they go away.
    m_worker->Cancel();
    m_worker->Join();
}

void CWizardFrame::ShowPage(const QString& title, int nTemplate, QWidget* page)
{
    if (m_page) {
        m_page->hide();
        // deleteLater frees the old page only after the current event is handled, since the call
        // may come from one of its own signals.
        m_page->deleteLater();
    }
    setWindowTitle(title);
    m_page = page;
    m_nCurrentPage = nTemplate;
    m_pageArea->layout()->addWidget(page);
    page->show();
    emit pageShown(nTemplate);
}

void CWizardFrame::ShowStartPage()
{
    std::string script;
    // If the script is missing, the error is reported and Next is disabled, which leaves Cancel as
    // the only way on.
    if (!ReadText(m_context.csStagingFolder + kScriptName, script)) {
        m_reporter.ReportError("Could not create file in dialog's GetViewFile", m_context.csStagingFolder + kScriptName,
                               true, true);
        m_next->setEnabled(false);
        return;
    }
    // The read-me is staged file 2; when it cannot be read, the read-me page shows empty text.
    if (!ReadText(StagedFile(m_context.csStagingFolder, 2), m_csReadMe))
        m_csReadMe.clear();
    // Small mode skips the information pages: the current page is set to kPageStart and Next is
    // queued. Installing therefore begins once the event loop runs, after the constructor has
    // returned.
    if (ReadScript(script).bSmallMode) {
        m_nCurrentPage = kPageStart;
        QMetaObject::invokeMethod(this, [this] { Next(); }, Qt::QueuedConnection);
        return;
    }
    ShowPage("Welcome", kPageWelcome, new CWelcomePage(m_pageArea));
}

void CWizardFrame::Next()
{
    m_back->show();
    // Each case shows the page after the current one. Back reuses this by setting m_nCurrentPage
    // two steps back and calling Next.
    switch (m_nCurrentPage) {
    case kPageWelcome:
        ShowPage("Read Me File", kPageReadMe, new CReadMePage(m_pageArea, QString::fromLocal8Bit(m_csReadMe.c_str())));
        break;
    case kPageReadMe:
        ShowPage("Choose Destination Location", kPageDestination, new CDestinationPage(m_pageArea, m_context.csInstallFolder));
        break;
    case kPageDestination:
        ShowPage("Select Program Manager Group", kPageGroup,
                 new CGroupPage(m_pageArea, m_context.csGroupName,
                                ProgramGroups(m_context.csUserPrograms, m_context.csCommonPrograms)));
        break;
    case kPageGroup:
        ShowPage("Start Installation", kPageStart,
                 new CTextPage(m_pageArea, Product("You are now ready to install %s."),
                               "Press the Next button to begin the installation or the Back button to reenter the "
                               "installation information."));
        break;
    case kPageStart:
        // Navigation is disabled before the worker starts. The installing page is left only
        // through OnWorkerFinished.
        m_next->setEnabled(false);
        m_back->setEnabled(false);
        ShowInstalling();
        break;
    case kPageInstalling:
        // Reached only after the worker has finished, so Cancel is disabled because nothing is
        // left to cancel.
        m_next->hide();
        m_finish->show();
        m_finish->setEnabled(true);
        m_finish->setDefault(true);
        m_cancel->setEnabled(false);
        ShowPage("Installation Complete", kPageComplete,
                 new CTextPage(m_pageArea, Product("%s has been successfully installed."),
                               "Press the Finish button to exit this installation."));
        break;
    case kPageUninstallMethod:
        m_back->setEnabled(true);
        m_next->setEnabled(true);
        ShowPage("Perform Uninstall", kPageUninstallReady,
                 new CTextPage(m_pageArea, Product("You are now ready to uninstall the %s from your system."),
                               "Press the Finish button to perform the uninstall. Press Cancel button to exit the uninstall."));
        // On the ready page, Finish replaces Next and starts the uninstall.
        m_next->hide();
        m_finish->show();
        m_finish->setDefault(true);
        break;
    default:
        break;
    }
}

void CWizardFrame::Back()
{
    switch (m_nCurrentPage) {
    case kPageReadMe:
        // Welcome is the first page, so it has no Back.
        m_back->hide();
        ShowPage("Welcome", kPageWelcome, new CWelcomePage(m_pageArea));
        break;
    case kPageDestination:
        // For example, from Destination the current page becomes Welcome, and Next then shows the
        // Read Me page again.
        m_nCurrentPage = kPageWelcome;
        Next();
        break;
    case kPageGroup:
        m_nCurrentPage = kPageReadMe;
        Next();
        break;
    case kPageStart:
        m_nCurrentPage = kPageDestination;
        Next();
        break;
    // Back from the ready page swaps Finish for Next again and hides Back, since the method page
    // is the first uninstall page.
    case kPageUninstallReady:
        m_finish->hide();
        m_next->show();
        m_back->hide();
        ShowPage("Select Uninstall Method", kPageUninstallMethod, new CUninstallMethodPage(m_pageArea, m_bFullUninstall));
        break;
    default:
        break;
    }
}

void CWizardFrame::Finish()
{
    // In uninstall mode, Finish only starts the uninstall from the ready page; the frame ends
    // later in OnWorkerFinished.
    if (m_mode == Mode::Uninstall) {
        if (m_nCurrentPage == kPageUninstallReady)
            StartUninstall();
        return;
    }
    // The last argument tells ExitSetup whether the install did not complete.
    ExitSetup(m_context, m_reporter, !m_bCompleted);
    EndRun();
}

void CWizardFrame::ShowInstalling()
{
    auto* page = new CInstallingPage(m_pageArea);
    ShowPage("Installing", kPageInstalling, page);
    // Each connection uses the page as its context, so Qt drops it when the page is deleted.
    connect(m_worker, &CWizardWorker::currentFile, page, [page](const QString& path) { page->CurrentFile()->SetPath(path); });
    connect(m_worker, &CWizardWorker::timeRemaining, page->TimeRemaining(), &QLabel::setText);
    connect(m_worker, &CWizardWorker::fileProgress, page, [page](int position, int range) {
        page->FileBar()->setRange(0, range);
        page->FileBar()->setValue(position);
    });
    connect(m_worker, &CWizardWorker::overallProgress, page, [page](int position, int range) {
        page->AllBar()->setRange(0, range);
        page->AllBar()->setValue(position);
    });
    m_worker->Start([this](IProgressSink& progress) {
        CInstaller installer(m_context, m_registry, m_reporter);
        int result = installer.Run(progress);
        // A run that reached its end but left Completed false becomes 1; every other result, such
        // as -1, passes through unchanged.
        return result == 0 && !installer.Completed() ? 1 : result;
    });
}

void CWizardFrame::StartUninstall()
{
    m_finish->setEnabled(false);
    m_back->setEnabled(false);
    m_cancel->setEnabled(false);
    auto* page = new CUninstallingPage(m_pageArea);
    ShowPage("Perform Uninstall", kPageUninstalling, page);
    connect(m_worker, &CWizardWorker::currentFile, page, [page](const QString& path) { page->CurrentFile()->SetPath(path); });
    connect(m_worker, &CWizardWorker::fileProgress, page, [page](int position, int range) {
        page->Bar()->setRange(0, range);
        page->Bar()->setValue(position);
    });
    // The choice is copied when Finish is pressed, so the job does not read the member while the
    // user interface runs.
    bool full = m_bFullUninstall;
    m_worker->Start([this, full](IProgressSink& progress) {
        CUninstaller uninstaller(m_context, m_registry, m_reporter);
        int result = uninstaller.Run(m_csSetupFolder, full, progress);
        return result == 0 && !uninstaller.Completed() ? 1 : result;
    });
}

void CWizardFrame::OnWorkerFinished(int result)
{
    // Join before reading any state the job may have written.
    m_worker->Join();
    // 1 stands for "ran to its end, but something was reported".
    m_nWorkerResult = result == 1 ? 0 : result;
    // For example, result 1 gives m_nWorkerResult 0 but m_bCompleted false.
    m_bCompleted = result == 0;
    if (m_mode == Mode::Uninstall) {
        EndRun();
        return;
    }
    // A negative result leaves the installing page shown with its buttons disabled, so Cancel or
    // closing is left to end the run.
    if (result >= 0 && m_nCurrentPage == kPageInstalling)
        Next();
}

void CWizardFrame::AskExit()
{
    if (m_bEnded)
        return;
    // The worker is suspended while the question is open, and it is resumed on Resume only if it
    // was running before.
    bool running = m_worker->Running();
    if (running)
        m_worker->Suspend();
    QMessageBox box(QMessageBox::Question, "Install",
                    "Setup is not complete. If you quit setup program now, the program will not by installed.\n\n"
                    "You may run the setup program at the latter time to complete the installation.\n\n"
                    "To continue installing, click Resume. To quit the Setup program, click Exit Setup",
                    QMessageBox::NoButton, this);
    QPushButton* resume = box.addButton("Resume", QMessageBox::RejectRole);
    QPushButton* exit = box.addButton("Exit Setup", QMessageBox::AcceptRole);
    box.setDefaultButton(resume);
    box.exec();
    if (box.clickedButton() != exit) {
        if (running)
            m_worker->Resume();
        return;
    }
    // On Exit Setup the job is cancelled and joined before ExitSetup, whose failed flag here is
    // whether any failure has been reported.
    m_worker->Cancel();
    m_worker->Join();
    m_bCompleted = false;
    m_bCancelled = true;
    if (m_mode == Mode::Install)
        ExitSetup(m_context, m_reporter, m_reporter.Failures() > 0);
    EndRun();
}

void CWizardFrame::EndRun()
{
    // m_bEnded makes runEnded fire once, even when Finish, AskExit and OnWorkerFinished overlap.
    if (m_bEnded)
        return;
    m_bEnded = true;
    emit runEnded();
    hide();
    // accept closes the dialog as accepted even after a cancel; callers must use m_bCompleted or
    // m_bCancelled instead.
    accept();
}

void CWizardFrame::closeEvent(QCloseEvent* event)
{
    if (m_bEnded) {
        event->accept();
        return;
    }
    // A close is ignored until the run has ended. While Cancel is enabled it asks like Cancel;
    // otherwise, such as while uninstalling or on the last page, it does nothing.
    event->ignore();
    if (m_cancel->isEnabled())
        AskExit();
}

void CWizardFrame::reject()
{
    // Escape passes through to QDialog only after the run has ended; before that it behaves like
    // Cancel, or does nothing when Cancel is disabled.
    if (m_bEnded)
        QDialog::reject();
    else if (m_cancel->isEnabled())
        AskExit();
}

}  // namespace setup
