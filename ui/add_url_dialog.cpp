/*
 * Collects an address, an optional file name and a destination folder, and turns them into a
 * download record. Pressing OK runs Validate, which parses the trimmed address, checks the name,
 * requires an absolute folder and creates it, then fills m_record. Any refusal puts its text in
 * the error label and keeps the dialog open. Editing any field hides that label again.
 */
#include "ui/add_url_dialog.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <filesystem>

#include "http/http_client.h"
#include "http/http_url.h"

CAddUrlDialog::CAddUrlDialog(QWidget* parent, const QString& folder) : QDialog(parent)
{
    setWindowTitle("Add URL");
    m_pUrl = new QLineEdit(this);
    m_pUrl->setObjectName("url");
    m_pUrl->setPlaceholderText("https://");
    m_pName = new QLineEdit(this);
    m_pName->setObjectName("name");
    m_pName->setPlaceholderText("from the address");
    m_pFolder = new QLineEdit(folder, this);
    m_pFolder->setObjectName("folder");
    m_pBrowse = new QPushButton("Browse…", this);
    connect(m_pBrowse, &QPushButton::clicked, this, &CAddUrlDialog::ChooseFolder);
    m_pError = new QLabel(this);
    m_pError->setObjectName("error");
    m_pError->setWordWrap(true);
    m_pError->setStyleSheet("color: #b00020");
    m_pError->hide();

    // textEdited fires only on the user's typing, so SetUrl does not hide an error already shown.
    for (QLineEdit* field : {m_pUrl, m_pName, m_pFolder})
        connect(field, &QLineEdit::textEdited, m_pError, &QLabel::hide);

    auto* folderRow = new QHBoxLayout;
    folderRow->addWidget(m_pFolder, 1);
    folderRow->addWidget(m_pBrowse);
    auto* form = new QFormLayout;
    form->addRow("Address:", m_pUrl);
    form->addRow("Save as:", m_pName);
    form->addRow("Folder:", folderRow);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &CAddUrlDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(m_pError);
    layout->addWidget(buttons);
    setMinimumWidth(480);
}

void CAddUrlDialog::SetUrl(const QString& url) { m_pUrl->setText(url); }

QString CAddUrlDialog::Error() const { return m_pError->isVisible() ? m_pError->text() : QString(); }

void CAddUrlDialog::ChooseFolder()
{
    // An empty result means the chooser was cancelled, and the folder field then stays as it was.
    const QString chosen = QFileDialog::getExistingDirectory(this, "Save into", m_pFolder->text());
    if (!chosen.isEmpty())
        m_pFolder->setText(chosen);
}

bool CAddUrlDialog::Validate(std::string& error)
{
    CHttpUrl url;
    if (!ParseHttpUrl(m_pUrl->text().trimmed().toStdString(), url, error))
        return false;
    const std::string name = m_pName->text().trimmed().toStdString();
    // An empty name passes; otherwise the name must be one path component, so "a/b" or ".." is
    // refused.
    if (name == "." || name == ".." || name.find('/') != std::string::npos) {
        error = "The file name may not hold \"/\" nor be \".\" or \"..\"";
        return false;
    }
    std::string folder = m_pFolder->text().trimmed().toStdString();
    std::error_code failure;
    if (folder.empty() || !std::filesystem::path(folder).is_absolute()) {
        error = "Choose the folder to save into";
        return false;
    }
    // Errors go into failure instead of throwing, and an existing folder is no error. The
    // is_directory test below decides, so a path naming a regular file is refused, with failure's
    // text appended when it is set.
    std::filesystem::create_directories(folder, failure);
    if (!std::filesystem::is_directory(folder)) {
        error = "Cannot make the folder " + folder + (failure ? ": " + failure.message() : std::string());
        return false;
    }
    // The folder is handed on ending with a slash: "/home/u/dl" becomes "/home/u/dl/".
    if (folder.back() != '/')
        folder += '/';
    m_record = HttpDownloadRecord(url, name, folder);
    return true;
}

void CAddUrlDialog::accept()
{
    std::string error;
    if (!Validate(error)) {
        m_pError->setText(QString::fromStdString(error));
        m_pError->show();
        return;
    }
    m_pError->hide();
    QDialog::accept();
}
