/*
 * Builds the Qt widgets for the wizard's pages: fixed texts, a read-only read-me, the destination
 * and program group choices, and the copy progress view. The destination and group pages write the
 * user's choice straight into strings the caller passes by reference, so those strings must
 * outlive the pages. Long paths are shown through CPathLabel, which keeps the full path and
 * displays a middle-elided copy that is redone on every resize.
 */
#include <QDir>

#include <algorithm>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "setup/setup_paths.h"
#include "setup/wizard_pages.h"

namespace setup {

namespace {

// Labels wrap, so long sentences grow downward instead of widening the page.
QLabel* WrappedLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    return label;
}

}  // namespace

// The Ignored horizontal size policy lets the layout give the label any width, so a long path
// cannot widen the window; the elided text then fits whatever width it gets.
CPathLabel::CPathLabel(QWidget* parent) : QLabel(parent)
{
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
}

// The full path is kept and shown as the tooltip; only the displayed text is shortened.
void CPathLabel::SetPath(const QString& path)
{
    m_path = path;
    setToolTip(path);
    Elide();
}

void CPathLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    Elide();
}

// Drops characters from the middle so the start and the file name stay visible; widths under 40
// pixels are treated as 40.
void CPathLabel::Elide() { setText(fontMetrics().elidedText(m_path, Qt::ElideMiddle, std::max(width(), 40))); }

// Replaces every %s with the product name; the text is read as Latin-1.
QString Product(const char* text) { return QString::fromLatin1(text).replace("%s", "Korvalo"); }

CWelcomePage::CWelcomePage(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);
    auto* top = new QHBoxLayout;
    auto* icon = new QLabel(this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_ComputerIcon).pixmap(32, 32));
    icon->setAlignment(Qt::AlignTop);
    top->addWidget(icon);
    top->addWidget(WrappedLabel(Product("Welcome to %s Setup program. This program will install %s on your computer."), this), 1);
    layout->addLayout(top);
    layout->addWidget(WrappedLabel("It is strongly recommended that you exit all Windows programs before running this Setup Program.", this));
    layout->addWidget(WrappedLabel("Click Cancel to quit Setup and close any programs you have running. Click Next to continue with the Setup program.", this));
    auto* warning = WrappedLabel(
        "WARNING: This program is protected by copyright law and international treaties.\n\n"
        "Unauthorized reproduction or distribution of this program, or any portion of it, may result in "
        "severe civil and criminal penalties, and will be prosecuted to the maximum extent possible under law.",
        this);
    warning->setObjectName("legalWarning");
    layout->addWidget(warning);
    layout->addStretch(1);
}

CReadMePage::CReadMePage(QWidget* parent, const QString& text) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);
    auto* edit = new QPlainTextEdit(text, this);
    edit->setReadOnly(true);
    edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    layout->addWidget(edit);
}

// m_installFolder refers to the caller's string, so the chosen folder is visible there as soon as
// Browse accepts it.
CDestinationPage::CDestinationPage(QWidget* parent, std::string& installFolder)
    : QWidget(parent), m_installFolder(installFolder)
{
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);
    layout->addWidget(WrappedLabel(Product("Setup will install %s in the following folder."), this));
    layout->addWidget(WrappedLabel("To install into a different folder, click Browse, and select another folder.", this));
    layout->addWidget(WrappedLabel(Product("You can choose not to install %s by clicking Cancel to exit Setup."), this));
    layout->addStretch(1);
    auto* box = new QGroupBox("Destination Folder", this);
    auto* row = new QHBoxLayout(box);
    m_folder = new CPathLabel(box);
    m_folder->setObjectName("destinationFolder");
    m_folder->SetPath(QString::fromStdString(installFolder));
    auto* browse = new QPushButton("Browse...", box);
    row->addWidget(m_folder, 1);
    row->addWidget(browse);
    layout->addWidget(box);
    connect(browse, &QPushButton::clicked, this, [this] { Browse(); });
}

// Keeps asking until the user cancels the dialog, which leaves the folder unchanged, or picks a
// folder that holds no foreign files or whose warning is answered OK.
void CDestinationPage::Browse()
{
    QString start = QString::fromStdString(m_installFolder);
    for (;;) {
        QString folder = QFileDialog::getExistingDirectory(this, "Select Destination Directory", start);
        if (folder.isEmpty())
            return;
        // Declining the warning reopens the dialog at the folder just picked rather than at the
        // old one.
        start = folder;
        if (HoldsForeignFiles(folder.toStdString()) &&
            QMessageBox::warning(this, "Attention",
                                 "This folder has some files already.\r\nThe installation to this folder may damage existing data\r\n"
                                 "If you wish to continue the installation to this folder anyway,\r\npress OK button\r\n"
                                 "If you wish to choose another folder for the installation,\r\npress CANCEL",
                                 QMessageBox::Ok | QMessageBox::Cancel) != QMessageBox::Ok)
            continue;
        // cleanPath drops redundant separators and any trailing slash, e.g. /opt/app/ becomes
        // /opt/app, before the choice is stored and shown.
        m_installFolder = QDir::cleanPath(folder).toStdString();
        m_folder->SetPath(QString::fromStdString(m_installFolder));
        return;
    }
}

// The group name is not stored on the page; groupName is captured by reference and must outlive
// the page.
CGroupPage::CGroupPage(QWidget* parent, std::string& groupName, const std::vector<std::string>& groups)
    : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);
    layout->addWidget(WrappedLabel(Product("Enter the name of the Program Manager group to add %s icons to:"), this));
    m_edit = new QLineEdit(QString::fromStdString(groupName), this);
    m_edit->setMaxLength(259);
    layout->addWidget(m_edit);
    m_list = new QListWidget(this);
    m_list->setSortingEnabled(true);
    for (const std::string& group : groups)
        m_list->addItem(QString::fromStdString(group));
    layout->addWidget(m_list, 1);
    // Picking a listed group copies its text into the edit, whose textChanged handler then stores
    // it in groupName, so both kinds of input take the same path.
    connect(m_list, &QListWidget::currentTextChanged, m_edit, &QLineEdit::setText);
    connect(m_edit, &QLineEdit::textChanged, this, [&groupName](const QString& text) { groupName = text.toStdString(); });
}

CTextPage::CTextPage(QWidget* parent, const QString& first, const QString& second) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);
    layout->addWidget(WrappedLabel(first, this));
    layout->addWidget(WrappedLabel(second, this));
    layout->addStretch(1);
}

// Both bars hide their percentage text; the file label, the bars and the time label are kept as
// members and are created empty here.
CInstallingPage::CInstallingPage(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);
    auto* current = new QGroupBox("Current File", this);
    auto* currentLayout = new QVBoxLayout(current);
    currentLayout->addWidget(new QLabel("Copying file:", current));
    m_file = new CPathLabel(current);
    currentLayout->addWidget(m_file);
    m_fileBar = new QProgressBar(current);
    m_fileBar->setTextVisible(false);
    currentLayout->addWidget(m_fileBar);
    layout->addWidget(current);

    auto* all = new QGroupBox("All Files", this);
    auto* allLayout = new QVBoxLayout(all);
    m_time = new QLabel(all);
    allLayout->addWidget(m_time);
    m_allBar = new QProgressBar(all);
    m_allBar->setTextVisible(false);
    allLayout->addWidget(m_allBar);
    layout->addWidget(all);
    layout->addStretch(1);
}

}  // namespace setup
