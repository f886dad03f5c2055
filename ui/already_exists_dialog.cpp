#include "ui/already_exists_dialog.h"

#include <QDialogButtonBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/transfers_list.h"

CdlgAlreadyExists::CdlgAlreadyExists(const QString& text, const QString& title, QWidget* parent)
    : CMyResizingDialog(TEMPLATE_ID, parent), m_nAnswer(ASK_CANCEL)
{
    setWindowTitle(title);
    setObjectName(QStringLiteral("AlreadyExistsDialog"));
    setProperty("korvaloHelpTopic", QStringLiteral("AlreadyExistDialog.htm"));
    auto* layout = new QVBoxLayout(this);
    auto* textField = new QPlainTextEdit(this);
    textField->setReadOnly(true);
    QString shown = text;
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    textField->setPlainText(shown);
    layout->addWidget(textField);

    auto* buttons = new QDialogButtonBox(this);
    auto* overwrite = buttons->addButton(QStringLiteral("Overwrite"), QDialogButtonBox::AcceptRole);
    auto* synchronize = buttons->addButton(QStringLiteral("Synchronize"), QDialogButtonBox::ActionRole);
    auto* cancel = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    synchronize->hide();
    overwrite->setDefault(true);
    connect(overwrite, &QPushButton::clicked, this, [this] { m_nAnswer = ASK_OVERWRITE; accept(); });
    connect(synchronize, &QPushButton::clicked, this, [this] { m_nAnswer = ASK_SYNCHRONIZE; accept(); });
    connect(cancel, &QPushButton::clicked, this, [this] { m_nAnswer = ASK_CANCEL; reject(); });
    layout->addWidget(buttons);
    resize(420, 180);
}

int CdlgAlreadyExists::Ask()
{
    m_nAnswer = ASK_CANCEL;
    exec();
    return m_nAnswer;
}
