/*
 * Builds the explorer pane's small dialogs in code, each a vertical layout of a prompt, its fields
 * and the OK/Cancel box from OkCancel. Callers read the answers through accessors that return the
 * fields' current text. The Copy-to dialog also derives a protocol and a slash-ended folder from
 * what was typed.
 */
#include "ui/pane_dialogs.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/transfers_list.h"

namespace {

// OK is the default button, so Enter in a line edit accepts; the button roles route the buttons to
// accept and reject.
QDialogButtonBox* OkCancel(QDialog* dialog)
{
    auto* buttons = new QDialogButtonBox(dialog);
    buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole)->setDefault(true);
    buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return buttons;
}

// The ending is added only when it is missing: "a" becomes "a/", "a/" stays as it is, and empty
// text becomes just "/".
std::string WithEnding(std::string text, char ending)
{
    if (text.empty() || text.back() != ending)
        text += ending;
    return text;
}

}  // namespace

CAuthorizeDialog::CAuthorizeDialog(const std::string& server, const std::string& user, QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Entry"));
    setObjectName(QStringLiteral("AuthorizeDialog"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Please enter a password for entries on this server"), this));
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("FTP-server:"), new QLabel(QString::fromStdString(server), this));
    m_pUser = new QLineEdit(QString::fromStdString(user), this);
    m_pUser->setObjectName(QStringLiteral("User"));
    m_pPassword = new QLineEdit(this);
    m_pPassword->setObjectName(QStringLiteral("Password"));
    // The password field starts empty and shows masked text; only the user name is prefilled.
    m_pPassword->setEchoMode(QLineEdit::Password);
    form->addRow(QStringLiteral("User name:"), m_pUser);
    form->addRow(QStringLiteral("Password:"), m_pPassword);
    layout->addLayout(form);
    layout->addWidget(OkCancel(this));
    // Focus goes to the password because the user name is already filled in.
    m_pPassword->setFocus();
    // The width is fixed at 360 and the height comes from the layout's size hint; the other
    // dialogs do the same with their own widths.
    resize(360, sizeHint().height());
}

std::string CAuthorizeDialog::User() const { return m_pUser->text().toStdString(); }
std::string CAuthorizeDialog::Password() const { return m_pPassword->text().toStdString(); }

CMakeDirDialog::CMakeDirDialog(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Make Directory"));
    setObjectName(QStringLiteral("MakeDirDialog"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Name of the new folder:"), this));
    m_pName = new QLineEdit(this);
    m_pName->setObjectName(QStringLiteral("Name"));
    layout->addWidget(m_pName);
    layout->addWidget(OkCancel(this));
    resize(320, sizeHint().height());
}

// Surrounding spaces are dropped, so a name made only of spaces comes back empty.
std::string CMakeDirDialog::Name() const { return m_pName->text().trimmed().toStdString(); }

CCopyToDialog::CCopyToDialog(const std::string& destination, QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Copy to..."));
    setObjectName(QStringLiteral("CopyToDialog"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Copy the selected items to this folder or server address:"), this));
    auto* row = new QHBoxLayout;
    m_pDestination = new QLineEdit(QString::fromStdString(destination), this);
    m_pDestination->setObjectName(QStringLiteral("Destination"));
    auto* browse = new QPushButton(QStringLiteral("Browse"), this);
    row->addWidget(m_pDestination, 1);
    row->addWidget(browse);
    layout->addLayout(row);
    layout->addWidget(OkCancel(this));
    // The picker opens at the typed text; cancelling it returns an empty string, and the field
    // keeps its text.
    connect(browse, &QPushButton::clicked, this, [this] {
        const QString folder = QFileDialog::getExistingDirectory(this, QStringLiteral("Select Directory"),
                                                                 m_pDestination->text());
        if (!folder.isEmpty())
            m_pDestination->setText(folder);
    });
    resize(420, sizeHint().height());
}

std::string CCopyToDialog::Protocol() const
{
    const std::string text = m_pDestination->text().trimmed().toStdString();
    const std::size_t scheme = text.find("://");
    if (scheme == std::string::npos)
        return "FILE";
    return QString::fromStdString(text.substr(0, scheme)).toUpper().toStdString();
}

std::string CCopyToDialog::Destination() const
{
    // The text is trimmed and then "/" is appended once: "/home/u/docs" gives "/home/u/docs/", and
    // an address already ending in "/" is unchanged.
    std::string text = m_pDestination->text().trimmed().toStdString();
    return WithEnding(text, '/');
}

